#pragma once

// The evaluation's large temporaries: a pool of mappings kept for one evaluation and the
// buffers drawn from it.
//
// What is pooled: a TemporaryBuffer (or TemporaryArray, or the storage of a PooledVector) of
// 1 MB or more made on a thread while a BufferPool is current there (PoolScope). Everything
// else comes from operator new, but for buffers of 8 MB or more outside every pool, which are
// mappings of their own, given back whole when they go.
// What is zero-filled: nothing is. A fresh mapping reads as zeros, as the kernel hands it out,
// but a reused block holds what its last user wrote: every element must be written before it
// is read.
// What advice is given: a mapping of 2 MB or more asks for transparent huge pages on that
// mapping alone (page_advice.hpp), when it is made; nothing else.
// The host's allocator and its settings are neither read nor changed.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "kalvorcore/export.hpp"

namespace kalvorcore::memory {

namespace detail {
struct PoolState;
}  // namespace detail

// From this size on, buffers made while a pool is current come from the pool.
inline constexpr std::size_t pooled_min_bytes = std::size_t{1} << 20;

// The large temporaries of one evaluation, kept for reuse. A TemporaryBuffer of 1 MB or more
// made on a thread where a pool is current (see PoolScope) is a mapping the pool owns; when
// the buffer goes, its pages go back to the pool, already faulted in, and the next buffer
// that fits takes them instead of a fresh mapping (the kernel zeroes and maps every fresh
// page, which at 10^7 rows costs about as much as the arithmetic). A kept block that cannot
// serve a larger request is given back to the system to make room, so the pool holds at most
// what was in use at once plus the blocks too small for what came after. Everything kept is
// unmapped when the pool goes; a buffer that outlives its pool unmaps itself. The pool is the
// library's own memory: the host's allocator and its settings are neither read nor changed.
class KALVOR_API BufferPool {
 public:
  BufferPool();
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Bytes of the blocks kept for reuse / of every block mapped so far and not yet unmapped
  // (in use or kept).
  std::size_t kept_bytes() const;
  std::size_t mapped_bytes() const;
  // How many buffers were served from kept blocks / from fresh mappings.
  std::size_t reused() const;
  std::size_t fresh() const;

 private:
  friend class TemporaryBuffer;
  detail::PoolState* state_;
};

// Makes `pool` the current pool of the calling thread while it lives and restores the one
// before it (or none) when it goes. Threads other than the caller's see no pool.
class KALVOR_API PoolScope {
 public:
  explicit PoolScope(BufferPool& pool) noexcept;
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  BufferPool* previous_;
};

// The calling thread's current pool, nullptr outside every PoolScope.
KALVOR_API BufferPool* current_pool() noexcept;

// A buffer of n uninitialised elements of a trivially copyable type, for a temporary of
// millions of entries that an evaluation fills and drops. Within a PoolScope, from 1 MB on it
// comes from the current pool. Elsewhere, from 8 MB on it is a mapping of its own, given back
// whole when the buffer goes. Either mapping is the library's own, and where the system offers
// transparent huge pages on request it asks for them on that mapping alone, so filling it
// faults in a page per 2 MB instead of one per 4 kB. Smaller buffers come from operator new.
// Nothing of the process's allocator settings is read or changed.
// Throws std::bad_alloc when the memory cannot be had.
class KALVOR_API TemporaryBuffer {
 public:
  TemporaryBuffer() = default;
  explicit TemporaryBuffer(std::size_t bytes);
  TemporaryBuffer(TemporaryBuffer&& other) noexcept;
  TemporaryBuffer& operator=(TemporaryBuffer&& other) noexcept;
  TemporaryBuffer(const TemporaryBuffer&) = delete;
  TemporaryBuffer& operator=(const TemporaryBuffer&) = delete;
  ~TemporaryBuffer();

  void* data() const { return data_; }
  std::size_t size() const { return bytes_; }
  void swap(TemporaryBuffer& other) noexcept;
  // Gives the memory back to the system now, also a pooled block (which would otherwise stay
  // mapped in its pool): for a large buffer that nothing of the rest of the call will reuse,
  // so that it does not add to the process's peak. The buffer is empty afterwards.
  void give_back_to_system() noexcept;

 private:
  enum class Kind : unsigned char { heap, mapped, pooled };
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t mapped_bytes_ = 0;  // the length of the mapping (pooled blocks are rounded up)
  detail::PoolState* pool_ = nullptr;
  Kind kind_ = Kind::heap;
};

// n elements of T in a TemporaryBuffer.
template <class T>
class TemporaryArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  TemporaryArray() = default;
  explicit TemporaryArray(std::size_t n) : buffer_(n * sizeof(T)), n_(n) {}
  T* data() const { return static_cast<T*>(buffer_.data()); }
  T& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return n_; }
  void give_back_to_system() noexcept {
    buffer_.give_back_to_system();
    n_ = 0;
  }
  void swap(TemporaryArray& other) noexcept {
    buffer_.swap(other.buffer_);
    std::swap(n_, other.n_);
  }

 private:
  TemporaryBuffer buffer_;
  std::size_t n_ = 0;
};

}  // namespace kalvorcore::memory
