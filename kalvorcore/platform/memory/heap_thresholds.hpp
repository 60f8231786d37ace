#pragma once

// An allocator setting a host may choose for itself; the library never calls it.

#include "kalvorcore/export.hpp"

namespace kalvorcore::memory {

// Sets glibc's allocator thresholds of the whole process so that blocks up to 32 MB stay in
// the heap when freed (M_MMAP_THRESHOLD 32 MB, the largest glibc accepts on 64-bit systems)
// and up to 128 MB of free heap are kept (M_TRIM_THRESHOLD). Some aspects (the detection
// uncertainty above all) make and drop many temporaries of a few MB; with glibc's defaults
// each such block is handed back to the system when freed and faulted in again on the next
// allocation, which can make such an evaluation two to three times slower. The settings then
// hold for everything the process allocates, which is why choosing them is the host's
// business. Does nothing and returns false where the allocator is not glibc's or the
// environment sets GLIBC_TUNABLES (the process's own allocator settings win); true once the
// thresholds are set.
KALVOR_API bool keep_temporaries_in_heap();

}  // namespace kalvorcore::memory
