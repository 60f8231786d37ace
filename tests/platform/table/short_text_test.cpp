// The key of a short text is the same whether read in place or copied, for every length and
// either string layout.

#include <gtest/gtest.h>

#include <string>

#include "kalvorcore/platform/table/packed_text.hpp"
#include "tests/platform/table/short_text_old_abi.hpp"

namespace kalvorcore {
namespace {

TEST(ShortText, InPlaceKeyEqualsTheCopiedOneInEitherStringLayout) {
  const std::string bytes = "abcdefghijklmnopq";
  for (std::size_t n = 0; n <= ShortText::longest + 1; ++n) {
    SCOPED_TRACE(n);
    const std::string text = bytes.substr(0, n);
    ShortText key;
    const bool in_place = ShortText::in_place(text, key);
    // The current layout keeps every text of up to 15 bytes inside its object.
    EXPECT_EQ(in_place, n <= ShortText::longest);
    if (in_place) {
      EXPECT_EQ(key, ShortText::of(text));
    }
    if (n > ShortText::longest) continue;
    // The old layout keeps the bytes outside, in a block sized to the text: never read in place.
    const testing::OldAbiKey old = testing::old_abi_short_text_key(text.data(), n);
    EXPECT_FALSE(old.in_place);
    EXPECT_EQ(old.lo, ShortText::of(text).lo);
    EXPECT_EQ(old.hi, ShortText::of(text).hi);
  }
}

}  // namespace
}  // namespace kalvorcore
