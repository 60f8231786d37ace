#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvorcore::testing {

// The ShortText key of the text's n bytes held in a string of libstdc++'s old layout, and
// whether it was read in place.
struct OldAbiKey {
  bool in_place = false;
  std::uint64_t lo = 0, hi = 0;
};
OldAbiKey old_abi_short_text_key(const char* text, std::size_t n);

}  // namespace kalvorcore::testing
