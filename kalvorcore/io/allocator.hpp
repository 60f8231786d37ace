#pragma once

// Memory for the evaluation's largest temporaries, kept apart from the host's heap.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kalvorcore::io {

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
