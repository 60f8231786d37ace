/*
 * Owns a scratch buffer. On Linux it is anonymously mapped from 8 MiB up and otherwise comes from
 * operator new; it records which path was taken so the destructor releases it the matching way.
 * Move operations transfer ownership and leave the source empty. `keep_temporaries_in_heap` raises
 * the glibc malloc thresholds.
 */
#include "kalvorcore/io/allocator.hpp"

#include <cstdlib>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalvorcore::io {

namespace {
constexpr std::size_t mapping_threshold = std::size_t{8} << 20;
}  // namespace

bool keep_temporaries_in_heap() {
#if defined(__GLIBC__)
  // When the environment already sets glibc tunables, those are left alone and the function
  // reports false.
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return false;
  constexpr int mb = 1 << 20;
  // Both settings must succeed for true; if the first fails, the second is never tried.
  return mallopt(M_MMAP_THRESHOLD, 32 * mb) == 1 && mallopt(M_TRIM_THRESHOLD, 128 * mb) == 1;
#else
  return false;
#endif
}

TemporaryBuffer::TemporaryBuffer(std::size_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
#if defined(__linux__)
  // For example, a request of exactly 8388608 bytes is mapped, and one byte fewer goes to operator
  // new.
  if (bytes >= mapping_threshold) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the mapping works with small ones.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    data_ = p;
    mapped_ = true;
    return;
  }
#endif
  data_ = ::operator new(bytes);
}

TemporaryBuffer::TemporaryBuffer(TemporaryBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

TemporaryBuffer& TemporaryBuffer::operator=(TemporaryBuffer&& other) noexcept {
  // Move-and-swap: the old contents end up in the temporary and are released when it is destroyed.
  TemporaryBuffer(std::move(other)).swap(*this);
  return *this;
}

void TemporaryBuffer::swap(TemporaryBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(bytes_, other.bytes_);
  std::swap(mapped_, other.mapped_);
}

TemporaryBuffer::~TemporaryBuffer() {
  if (data_ == nullptr) return;
#if defined(__linux__)
  if (mapped_) {
    ::munmap(data_, bytes_);
    return;
  }
#endif
  ::operator delete(data_);
}

}  // namespace kalvorcore::io
