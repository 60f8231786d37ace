#pragma once

// Memory for the evaluation's largest temporaries, kept apart from the host's heap, and an
// allocator setting a host may choose for itself.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "kalvorcore/export.hpp"

namespace kalvorcore::io {

// For the host to call, never called by the library: sets glibc's allocator thresholds of
// the whole process so that blocks up to 32 MB stay in the heap when freed (M_MMAP_THRESHOLD
// 32 MB, the largest glibc accepts on 64-bit systems) and up to 128 MB of free heap are kept
// (M_TRIM_THRESHOLD). Some aspects (the detection uncertainty above all) make and drop many
// temporaries of a few MB; with glibc's defaults each such block is handed back to the
// system when freed and faulted in again on the next allocation, which can make such an
// evaluation two to three times slower. The settings then hold for everything the process
// allocates, which is why choosing them is the host's business. Does nothing and returns
// false where the allocator is not glibc's or the environment sets GLIBC_TUNABLES (the
// process's own allocator settings win); true once the thresholds are set.
KALVOR_API bool keep_temporaries_in_heap();

// A buffer of n uninitialised elements of a trivially copyable type, for a temporary of
// millions of entries that an evaluation fills and drops. From 8 MB on it is a mapping of
// its own, given back whole when the buffer goes; where the system offers transparent huge
// pages on request it asks for them, so filling it faults in a page per 2 MB instead of
// one per 4 kB (at 10^7 entries the faults of 4 kB pages cost more than the arithmetic).
// Smaller buffers come from operator new. Nothing of the process's allocator settings is
// read or changed, and the advice covers only this buffer's own mapping.
// Throws std::bad_alloc when the memory cannot be had.
class TemporaryBuffer {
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

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  bool mapped_ = false;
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
  void swap(TemporaryArray& other) noexcept {
    buffer_.swap(other.buffer_);
    std::swap(n_, other.n_);
  }

 private:
  TemporaryBuffer buffer_;
  std::size_t n_ = 0;
};

}  // namespace kalvorcore::io
