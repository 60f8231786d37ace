/*
 * Wraps mmap, munmap and madvise for the process's own pages. Off Linux, or where the kernel
 * headers lack an advice constant, each call does nothing (map_pages returns nullptr). Every
 * advice goes through the shared advise helper, which ignores failures, so callers never see an
 * error except a nullptr from map_pages.
 */
#include "kalvorcore/platform/memory/page_advice.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kalvorcore::memory {

namespace {
constexpr std::uintptr_t page_bytes = 4096;
constexpr std::uintptr_t huge_bytes = std::uintptr_t{2} << 20;

#if defined(__linux__)
void advise(const void* p, std::size_t bytes, int advice) noexcept {
  // Advice only: an error leaves the pages as they were.
  if (bytes != 0) (void)::madvise(const_cast<void*>(p), bytes, advice);
}
#endif
}  // namespace

void* map_pages(std::size_t bytes) noexcept {
#if defined(__linux__)
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  // Only a mapping that is at least one huge page long gets the advice.
  if (bytes >= huge_bytes) advise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
#else
  (void)bytes;
  return nullptr;
#endif
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__)
  if (p != nullptr) ::munmap(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Rounds the start up and the end down to 2 MB boundaries, so that only whole huge pages inside
  // the block get advice. Example: start 0x1F0000 and 3 MB long gives first 0x200000 and last
  // 0x400000, which is one huge page. A block holding no whole huge page gets no advice.
  const std::uintptr_t first = (start + huge_bytes - 1) / huge_bytes * huge_bytes;
  const std::uintptr_t last = (start + bytes) / huge_bytes * huge_bytes;
  if (last > first) advise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void populate_for_write(void* p, std::size_t bytes, std::size_t from_bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Ranges below the caller's threshold are left to fault in lazily on first write.
  if (bytes < from_bytes || bytes == 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Widens the range outward to whole 4 kB pages, because madvise needs a page-aligned start.
  const std::uintptr_t first = start / page_bytes * page_bytes;
  const std::uintptr_t last = (start + bytes + page_bytes - 1) / page_bytes * page_bytes;
  advise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
  (void)from_bytes;
#endif
}

void populate_for_read([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
  advise(p, bytes, MADV_POPULATE_READ);
#endif
}

void advise_sequential([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
  advise(p, bytes, MADV_SEQUENTIAL);
#endif
}

void release_pages([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__)
  advise(p, bytes, MADV_DONTNEED);
#endif
}

}  // namespace kalvorcore::memory
