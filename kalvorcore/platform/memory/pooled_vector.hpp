#pragma once

// std::vector storage from the calling thread's buffer pool, for the n-sized scratch copies
// of an aspect (sorted copies, residuals, per-group buffers): within a PoolScope a block of
// 1 MB or more comes from the current pool and goes back to it, already faulted in, for the
// next one; elsewhere and below 1 MB storage comes from operator new.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"

namespace kalvorcore::memory {

namespace detail {
// Storage of `bytes` for a PoolAllocator; give back with the same size.
KALVOR_API void* pooled_allocate(std::size_t bytes);
KALVOR_API void pooled_deallocate(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Stateless: every instance is interchangeable, a block records where it came from. An element
// constructed without arguments is default-initialised, so resize(n) and vector(n) of a
// scalar type leave the elements unwritten: use them only where every element is written
// before it is read, and vector(n, 0.0) where zeros are meant.
template <class T>
class PoolAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::pooled_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::pooled_deallocate(p, n * sizeof(T)); }

  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const PoolAllocator&, const PoolAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using PooledVector = std::vector<T, PoolAllocator<T>>;

}  // namespace kalvorcore::memory
