#pragma once

// A small deterministic generator of 64-bit words (Marsaglia's xorshift), for tests that
// want many varied values and the same ones on every run.

#include <cstdint>

namespace kalvorcore::testing {

struct XorShift64 {
  std::uint64_t state = 88172645463325252u;
  std::uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

}  // namespace kalvorcore::testing
