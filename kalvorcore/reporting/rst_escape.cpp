/*
 * Makes caller text literal in reStructuredText in two passes: each UTF-8 sequence is copied or
 * escaped in turn, then the first non-blank character of the result gets one more backslash when
 * it could open a block.
 */
#include "kalvorcore/reporting/rst_escape.hpp"

#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::reporting {
namespace {

bool is_line_break(char32_t c) {
  return c == U'\r' || c == U'\n' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1. ", "12) ", "(3) " or the same at the end of the text.
bool starts_enumerator(std::string_view s) {
  std::size_t i = 0;
  const bool open = !s.empty() && s[0] == '(';
  if (open) ++i;
  const std::size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // At least one digit is required, and a character must follow it: "12" alone or "()" is no
  // enumerator, while "(3." fails below because an opening parenthesis takes only ")".
  if (i == digits || i >= s.size()) return false;
  if (open ? s[i] != ')' : (s[i] != '.' && s[i] != ')')) return false;
  ++i;
  return i == s.size() || s[i] == ' ';
}

}  // namespace

std::string rst_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // Only a sequence the decoder marks valid can become a blank; anything else is copied as its
    // own bytes.
    if (d.valid && is_line_break(d.code_point)) {
      out.push_back(' ');
    } else {
      if (d.length == 1 && std::string_view("\\*`|_").find(text[pos]) != std::string_view::npos) out.push_back('\\');
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  const std::size_t lead = out.find_first_not_of(" \t");
  if (lead != std::string::npos) {
    const char c = out[lead];
    const bool punctuation = std::string_view("!\"#$%&'()+,-./:;<=>?@[]^{}~").find(c) != std::string_view::npos;
    if (punctuation || starts_enumerator(std::string_view(out).substr(lead))) out.insert(lead, 1, '\\');
  }
  return out;
}

}  // namespace kalvorcore::reporting
