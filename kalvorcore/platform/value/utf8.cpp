/*
 * Decodes and encodes UTF-8 one code point at a time. count_code_points and prefix step through
 * text by the length that decode reports, so a malformed byte moves them on by exactly one and
 * neither loop stalls.
 */
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::utf8 {

Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the sequence length and the smallest code point that length may carry. For
  // example, C0 80 builds 0, which is below min 0x80, so an overlong form falls back to a lone
  // byte.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  // A sequence cut off by the end of the text is treated as a single lone byte.
  if (pos + len > text.size()) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Leads F4..F7 can build values past the Unicode range. For example, F4 90 80 80 gives 0x110000,
  // which is rejected here.
  if (cp < min || cp > 0x10FFFF) return {b0, 1, false};
  return {cp, len, true};
}

// The byte count follows the code point's size. For example, 0x20AC takes the three-byte branch
// and writes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode(text, pos).length) ++n;
  return n;
}

std::string_view prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // The loop stops when the text runs out, so an n beyond the count returns the whole text, and an
  // n of 0 gives an empty view.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace kalvorcore::utf8
