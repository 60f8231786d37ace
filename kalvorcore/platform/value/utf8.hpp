#pragma once

// UTF-8 helpers shared by the text forms, the JSON codec and the template engine.
// Decoding is lenient: a byte that does not start a well-formed sequence decodes as
// itself (0x80..0xFF) with length 1, so no input is lost or rejected. Encoded
// surrogates (ED A0..BF xx) decode as the surrogate code point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvorcore::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
  bool valid;          // false for a lone byte decoded as itself
};

// Decodes the sequence starting at text[pos]; precondition pos < text.size().
Decoded decode(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of `cp` (surrogates are written as three bytes).
void append(std::string& out, char32_t cp);
// Code points in `text` (lenient decoding).
std::size_t count_code_points(std::string_view text);
// The first `n` code points of `text`.
std::string_view prefix(std::string_view text, std::size_t n);

// The character a one-letter JSON escape (the letter after the backslash) stands for, or
// '\0' when the letter is not one (\u escapes included).
constexpr char json_escaped_char(char letter) noexcept {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

}  // namespace kalvorcore::utf8
