#pragma once

// Room for a column-sized vector, asked of the kernel in huge pages where it is large enough
// to be a mapping of its own: filling n fresh rows then takes one page fault per 2 MB instead
// of one per 4 KB (faults are dear on virtual machines). Only advice: a kernel without
// transparent huge pages, or one that declines, leaves the ordinary pages.
//
// The advice is given only from 32 MB on. glibc serves a block that large from a mapping of
// its own whatever its thresholds (32 MB is the largest M_MMAP_THRESHOLD it takes on 64-bit
// systems), so the advice covers that vector's pages alone and ends when the vector does.
// Smaller vectors live in the heap, whose pages outlive them and serve the host's other
// allocations; they get no advice. (A host that disables glibc's mappings with M_MMAP_MAX 0, or
// brings another allocator, may find the advice on heap pages it later reuses.)

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kalvorcore {

// The smallest vector, in bytes, whose room is advised huge pages.
inline constexpr std::size_t huge_page_advice_bytes = std::size_t{32} << 20;

template <class T>
void reserve_rows(std::vector<T>& values, std::size_t n) {
  values.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (values.capacity() * sizeof(T) <= huge_page_advice_bytes) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t first = (start + huge - 1) / huge * huge;
  const std::uintptr_t last = (start + values.capacity() * sizeof(T)) / huge * huge;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kalvorcore
