/*
 * Sets the process-wide glibc malloc thresholds only if glibc is the allocator and GLIBC_TUNABLES
 * is unset; returns true only if both mallopt calls succeed.
 */
#include "kalvorcore/platform/memory/heap_thresholds.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalvorcore::memory {

bool keep_temporaries_in_heap() {
#if defined(__GLIBC__)
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return false;
  constexpr int mb = 1 << 20;
  return mallopt(M_MMAP_THRESHOLD, 32 * mb) == 1 && mallopt(M_TRIM_THRESHOLD, 128 * mb) == 1;
#else
  return false;
#endif
}

}  // namespace kalvorcore::memory
