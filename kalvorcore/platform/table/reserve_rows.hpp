#pragma once

// Room for a column-sized vector, asked of the kernel in huge pages where it spans some:
// filling n fresh rows then takes one page fault per 2 MB instead of one per 4 KB (faults
// are dear on virtual machines). Only advice: a kernel without transparent huge pages, or
// one that declines, leaves the ordinary pages.
//
// The advice covers the whole 2 MB pages inside the vector's room, wherever the allocator put
// it. A block glibc maps for itself (from its M_MMAP_THRESHOLD on, 32 MB at most) takes the
// advice with it when freed; a block in the heap leaves it on those heap pages, which later
// allocations of the process reuse. Limiting the advice to mapped blocks costs the detection
// flattening (columns of a few MB) about a tenth of its run on a virtual machine.

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kalvorcore {

template <class T>
void reserve_rows(std::vector<T>& values, std::size_t n) {
  values.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t first = (start + huge - 1) / huge * huge;
  const std::uintptr_t last = (start + values.capacity() * sizeof(T)) / huge * huge;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kalvorcore
