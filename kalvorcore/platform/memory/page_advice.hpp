#pragma once

// Advice to the kernel about pages of the process's own memory: mappings with huge pages,
// huge pages inside a block the allocator placed, pages faulted in ahead of their use and
// pages released behind it. Every call is advice only: where the kernel lacks it (or
// declines), the pages behave as ordinary pages and nothing fails. No process setting is
// changed.

#include <cstddef>

namespace kalvorcore::memory {

// Anonymous, private, zero-filled pages of `bytes` (read and write), with transparent huge
// pages asked for on that mapping alone from 2 MB on; nullptr when the system refuses (or
// has no such mappings). Given back whole by unmap_pages with the same length.
void* map_pages(std::size_t bytes) noexcept;
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Asks for transparent huge pages on the whole 2 MB pages inside [p, p + bytes), wherever the
// allocator put the block. A block glibc maps for itself takes the advice with it when freed;
// a block in the heap leaves it on those heap pages, which later allocations reuse.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Faults in the pages holding [p, p + bytes) for writing by one call (MADV_POPULATE_WRITE,
// Linux 5.14 on), when the range spans at least `from_bytes`: on a virtual machine every fault
// of a fresh page is an exit. Elsewhere the pages fault in one by one on their first write.
void populate_for_write(void* p, std::size_t bytes, std::size_t from_bytes) noexcept;

// For a read-only file mapping: the pages of [p, p + bytes) read ahead by one call
// (MADV_POPULATE_READ); the mapping to be read from start to end (MADV_SEQUENTIAL); pages
// already read dropped (MADV_DONTNEED: a file's pages are read again from the file if touched).
// The ranges are whole pages of the mapping.
void populate_for_read(const void* p, std::size_t bytes) noexcept;
void advise_sequential(const void* p, std::size_t bytes) noexcept;
void release_pages(const void* p, std::size_t bytes) noexcept;

}  // namespace kalvorcore::memory
