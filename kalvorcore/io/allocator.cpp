#include "kalvorcore/io/allocator.hpp"

#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalvorcore::io {

void keep_temporaries_in_heap() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
    constexpr int mb = 1 << 20;
    // 32 MB is the largest mapping threshold glibc accepts on 64-bit systems.
    mallopt(M_MMAP_THRESHOLD, 32 * mb);
    mallopt(M_TRIM_THRESHOLD, 128 * mb);
  });
#endif
}

}  // namespace kalvorcore::io
