#pragma once

// How the process's allocator treats the evaluation's temporaries.

namespace kalvorcore::io {

// The aspects make and drop many temporaries of a few MB, per chart and per threshold.
// glibc's allocator hands blocks of that size back to the system on each free (its trim
// threshold follows the largest block freed so far) and faults them in again on the next
// allocation: the uncertainty aspect of a detection ran four to five times slower after
// the performance aspect than alone, most of it in page faults. This keeps blocks up to
// 32 MB in the heap and up to 128 MB of free heap in the process; larger arrays are still
// mapped and given back at once. Once per process, glibc only, and not at all when the
// environment sets GLIBC_TUNABLES (the caller's own allocator settings win).
void keep_temporaries_in_heap();

}  // namespace kalvorcore::io
