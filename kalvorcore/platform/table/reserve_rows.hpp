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

#include <vector>

#include "kalvorcore/platform/memory/page_advice.hpp"

namespace kalvorcore {

template <class T>
void reserve_rows(std::vector<T>& values, std::size_t n) {
  values.reserve(n);
  memory::advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace kalvorcore
