// Built with libstdc++'s old string layout (a string object of one pointer to shared bytes):
// the short-text key read where the text lies outside a 16-byte object. No std::string
// crosses into the other test files, whose layout is the current one.

#include <cstdint>
#include <string>

#include "kalvorcore/platform/table/packed_text.hpp"
#include "tests/platform/table/short_text_old_abi.hpp"

namespace kalvorcore::testing {

OldAbiKey old_abi_short_text_key(const char* text, std::size_t n) {
  static_assert(sizeof(std::string) < 16, "built without the old string layout");
  const std::string s(text, n);
  OldAbiKey out;
  ShortText key;
  out.in_place = ShortText::in_place(s, key);
  const ShortText plain = out.in_place ? key : ShortText::of(s);
  out.lo = plain.lo;
  out.hi = plain.hi;
  return out;
}

}  // namespace kalvorcore::testing
