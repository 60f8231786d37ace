#pragma once

// The host's allocator setting under the name it had before it moved to
// kalvorcore/platform/memory/heap_thresholds.hpp.

#include "kalvorcore/platform/memory/heap_thresholds.hpp"

namespace kalvorcore::io {
using memory::keep_temporaries_in_heap;
}  // namespace kalvorcore::io
