/*
 * Python-style text helpers over UTF-8: the location suffix for error messages, whitespace
 * stripping, and per-code-point case mapping. The strip functions return views into the caller's
 * string, so they must not outlive it. Case mapping decodes one code point at a time, copies
 * invalid bytes through unchanged, maps ASCII directly, and sends other code points through one
 * shared C.UTF-8 locale, falling back to "C" when that locale cannot be created.
 */
#include "kalvorcore/platform/jinja/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::jinja {

std::string location(std::string_view template_name, int line) {
  return " (template \"" + std::string(template_name) + "\", line " + std::to_string(line) + ")";
}

// The set is wider than C's isspace: it also holds 0x1C–0x1F, U+0085 and the Unicode space
// separators.
bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view lstrip(std::string_view s) {
  std::size_t p = 0;
  while (p < s.size()) {
    const utf8::Decoded d = utf8::decode(s, p);
    // An invalid byte ends the stripping, so malformed input is never dropped.
    if (!d.valid || !is_py_space(d.code_point)) break;
    p += d.length;
  }
  return s.substr(p);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = 0;  // end of the last non-space code point
  // Scans forward and remembers where the last non-space code point ended; input that is all
  // spaces leaves end at 0 and gives an empty view.
  for (std::size_t p = 0; p < s.size();) {
    const utf8::Decoded d = utf8::decode(s, p);
    p += d.length;
    if (!d.valid || !is_py_space(d.code_point)) end = p;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  std::u32string set;
  for (std::size_t p = 0; p < chars.size();) {
    const utf8::Decoded d = utf8::decode(chars, p);
    set += d.code_point;
    p += d.length;
  }
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  // Example: s "xxabxx" with chars "x" gives begin 2 and end 4, so "ab". If chars is empty, the
  // whole of s is kept.
  for (std::size_t p = 0; p < s.size();) {
    const utf8::Decoded d = utf8::decode(s, p);
    const bool in_set = set.find(d.code_point) != std::u32string::npos;
    if (!in_set) {
      if (!seen) begin = p;
      seen = true;
      end = p + d.length;
    }
    p += d.length;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

namespace {

locale_t utf8_locale() {
  static const locale_t loc = [] {
    // Built once on first use and shared by every later call.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return l != locale_t{} ? l : newlocale(LC_CTYPE_MASK, "C", locale_t{});
  }();
  return loc;
}

template <class F>
std::string map_code_points(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    const utf8::Decoded d = utf8::decode(s, p);
    out += f(d, s.substr(p, d.length));
    p += d.length;
  }
  return out;
}

std::string upper_one(const utf8::Decoded& d, std::string_view raw) {
  if (!d.valid) return std::string(raw);
  const char32_t c = d.code_point;
  // ASCII is mapped without the locale, so the result does not depend on which locale loaded.
  if (c < 0x80) return std::string(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c));
  // ß has no single upper-case code point, so it becomes the two letters "SS".
  if (c == 0xDF) return "SS";
  std::string out;
  utf8::append(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale())));
  return out;
}

std::string lower_one(const utf8::Decoded& d, std::string_view raw) {
  if (!d.valid) return std::string(raw);
  const char32_t c = d.code_point;
  if (c < 0x80) return std::string(1, (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
  std::string out;
  utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
  return out;
}

}  // namespace

std::string upper(std::string_view s) { return map_code_points(s, upper_one); }

std::string lower(std::string_view s) { return map_code_points(s, lower_one); }

std::string capitalize(std::string_view s) {
  if (s.empty()) return "";
  const utf8::Decoded d = utf8::decode(s, 0);
  // Python capitalises the first code point with its title case; for the scripts the
  // library meets that equals the upper case (ß becomes "Ss").
  std::string first = d.valid && d.code_point == 0xDF ? "Ss" : upper_one(d, s.substr(0, d.length));
  // The rest is lower-cased, so "hELLO" becomes "Hello".
  return first + lower(s.substr(d.length));
}

}  // namespace kalvorcore::jinja
