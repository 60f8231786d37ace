/*
 * Produces Python-style text for Values and numbers: repr and str, float repr, quoted strings,
 * tuples and sets, numpy-style array reprs, %-formatting and round(). Shortest round-trip digits
 * from std::to_chars feed repr_float and the numpy forms; paths that need rounding use snprintf
 * under a temporary C locale set by CLocale. append_repr recurses through lists and dicts and
 * hands objects to their own repr. printf_format reads one % directive at a time into a Spec and
 * formats it through format_one, which chooses the text, integer or real path.
 */
#include "kalvorcore/platform/value/repr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <system_error>
#include <vector>

#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore {
namespace {

// The shortest decimal digits that read back as x (x finite, non-zero):
// |x| = 0.d1d2d3... * 10^decpt.
struct Shortest {
  bool negative = false;
  std::string digits;
  int decpt = 0;
};

// Takes apart std::to_chars's shortest scientific text: "-1.25e-03" gives negative, digits "125"
// and exponent -3, so decpt = -2, i.e. 0.125 × 10^-2.
Shortest shortest_digits(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Shortest out;
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exponent = 0;
  std::string_view ex = s.substr(e + 1);
  // from_chars does not accept a leading '+', so it is dropped before the exponent is read.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  out.decpt = exponent + 1;
  return out;
}

// The exponent with its sign and zero-padded to min_digits: (-5, 2) gives "-05", (123, 2) gives
// "+123".
std::string exponent_text(int exponent, int min_digits) {
  std::string digits = std::to_string(std::abs(exponent));
  if (static_cast<int>(digits.size()) < min_digits) digits.insert(0, min_digits - digits.size(), '0');
  return (exponent < 0 ? "-" : "+") + digits;
}

// snprintf and strtod follow the C locale whatever the host has set.
class CLocale {
 public:
  // uselocale changes only the calling thread's locale; the previous one is restored when the
  // object goes out of scope, so nested uses unwind in order.
  CLocale() : previous_(uselocale(c_locale())) {}
  ~CLocale() { uselocale(previous_); }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    return c;
  }
  locale_t previous_;
};

// Two passes: the first measures, the second writes into n + 1 bytes to make room for the
// terminator, which is then cut off. The format must take a precision, then a double.
std::string snprintf_text(const char* format, int precision, double x) {
  const CLocale c_locale;
  const int n = std::snprintf(nullptr, 0, format, precision, x);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, precision, x);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Python's str.isprintable for one code point, short of the unassigned ones.
bool printable(char32_t c) {
  // ASCII controls, DEL through no-break space, and the soft hyphen are escaped.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  // Everything else below 0x300 is printable, so the table is never reached for Latin text.
  if (c < 0x300) return true;
  static constexpr std::pair<char32_t, char32_t> hidden[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The ranges are in ascending order, so the scan stops at the first range that starts above c.
  for (const auto& [lo, hi] : hidden) {
    if (c < lo) return true;
    if (c <= hi) return false;
  }
  return true;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

void append_repr(std::string& out, const Value& v);

// Items are joined by ", ", each written by append_repr, so nested containers recurse.
void append_items(std::string& out, const ListItems& items) {
  bool first = true;
  for (const Value& item : items) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, item);
  }
}

void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: out += repr_float(v.as_float()); return;
    case Value::Kind::Str: out += repr_text(v.as_str()); return;
    case Value::Kind::List: {
      out += '[';
      append_items(out, list_items(v));
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        // Dict keys are written quoted, like any text.
        out += repr_text(key);
        out += ": ";
        append_repr(out, value);
      }
      out += '}';
      return;
    }
    // Objects supply their own repr text.
    case Value::Kind::Object: out += v.as_object()->repr(); return;
  }
}

// numpy's one-dimensional layout: "[" items "]" joined by one blank, wrapped so that no
// line exceeds 75 characters; continuation lines start with one blank.
std::string layout_array(const std::vector<std::string>& words) {
  constexpr std::size_t line_width = 75;
  const std::string indent = " ";
  // Every word, the last included, must leave room for "]" (numpy's elem_width).
  const std::size_t elem_width = line_width - 1;
  std::string s;
  std::string line = indent;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A break happens only when the line already holds a word, so a word wider than the line still
    // sits alone on its own line.
    const bool needs_wrap = line.size() + word.size() > elem_width && line.size() > indent.size();
    if (needs_wrap) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      s += line;
      s += '\n';
      line = indent;
    }
    line += word;
    if (i + 1 < words.size()) line += ' ';
  }
  s += line;
  std::string out = "[";
  // The first line's leading blank is replaced by "[", so continuation lines, which keep their
  // blank, line up under the first item.
  out.append(s, indent.size(), std::string::npos);
  out += ']';
  return out;
}

// numpy's dragon4 forms with "unique" digits capped at `precision` decimals.
std::string positional_capped(double x, int precision) {
  // Zero has no fraction digits in numpy's form: "0." or "-0.".
  if (x == 0.0) return std::signbit(x) ? "-0." : "0.";
  const Shortest d = shortest_digits(x);
  // Digits after the point in the shortest form: 1.25 (digits "125", decpt 1) has 2.
  const int decimals = std::max(0, static_cast<int>(d.digits.size()) - d.decpt);
  std::string out;
  // Within the cap the shortest digits are used as they are; a whole number keeps a bare point,
  // 3.0 giving "3.".
  if (decimals <= precision) {
    if (d.negative) out += '-';
    if (d.decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.decpt), '0');
      out += d.digits;
    } else if (d.decpt >= static_cast<int>(d.digits.size())) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.decpt) - d.digits.size(), '0');
      out += '.';
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(d.decpt));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.decpt));
    }
    return out;
  }
  // Beyond the cap printf rounds to `precision` decimals and trailing zeros are stripped: 1/3 with
  // 8 gives "0.33333333".
  out = snprintf_text("%.*f", precision, x);
  while (out.back() == '0') out.pop_back();
  return out;
}

// Mantissa with its decimals and the exponent, e.g. {"1.5", -5}.
std::pair<std::string, int> scientific_capped(double x, int precision) {
  if (x == 0.0) return {std::signbit(x) ? "-0." : "0.", 0};
  const Shortest d = shortest_digits(x);
  std::string mantissa = d.negative ? "-" : "";
  int exponent = d.decpt - 1;
  // 1.5e-5 has digits "15", one decimal after the first, within the cap: mantissa "1.5", exponent
  // -5.
  if (static_cast<int>(d.digits.size()) - 1 <= precision) {
    mantissa += d.digits.substr(0, 1);
    mantissa += '.';
    mantissa += d.digits.substr(1);
    return {mantissa, exponent};
  }
  // Otherwise printf rounds the mantissa to `precision` decimals; atoi reads the signed exponent
  // after 'e', and trailing zeros of the mantissa are stripped.
  std::string s = snprintf_text("%.*e", precision, x);
  const std::size_t e = s.find('e');
  exponent = std::atoi(s.c_str() + e + 1);
  mantissa = s.substr(0, e);
  while (mantissa.back() == '0') mantissa.pop_back();
  return {mantissa, exponent};
}

// ---------------------------------------------------------------- printf

struct Spec {
  bool left = false, plus = false, blank = false, alternate = false, zero = false;
  // -1 marks a width or precision that was not given.
  int width = -1, precision = -1;
  char conversion = 0;
};

// Pads `body` (with its sign in front) to the width as Python's % does.
std::string pad_number(const Spec& spec, const std::string& sign, const std::string& body) {
  const std::size_t len = sign.size() + body.size();
  if (spec.width < 0 || len >= static_cast<std::size_t>(spec.width)) return sign + body;
  const std::size_t fill = static_cast<std::size_t>(spec.width) - len;
  if (spec.left) return sign + body + std::string(fill, ' ');
  if (spec.zero) return sign + std::string(fill, '0') + body;
  return std::string(fill, ' ') + sign + body;
}

// Precision truncates the text before padding, and the width is counted in code points, not bytes.
std::string pad_text(const Spec& spec, std::string text) {
  if (spec.precision >= 0) text = std::string(utf8::prefix(text, static_cast<std::size_t>(spec.precision)));
  const std::size_t len = utf8::count_code_points(text);
  if (spec.width < 0 || len >= static_cast<std::size_t>(spec.width)) return text;
  const std::string fill(static_cast<std::size_t>(spec.width) - len, ' ');
  return spec.left ? text + fill : fill + text;
}

// A '+' flag takes priority over a blank flag; negative numbers always get '-'.
std::string sign_of(const Spec& spec, bool negative) {
  if (negative) return "-";
  if (spec.plus) return "+";
  if (spec.blank) return " ";
  return "";
}

bool is_real(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

double real_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.as_float(); }

std::string format_integer(const Spec& spec, const Value& v) {
  const char c = spec.conversion;
  bool negative = false;
  std::string digits;
  if (c == 'x' || c == 'X' || c == 'o') {
    if (!v.is_int() && !v.is_bool()) {
      throw TypeError(std::string("%") + c + " format: an integer is required, not " + v.type_name());
    }
    const std::int64_t i = v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int();
    negative = i < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the least int64, 2^63.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    char buf[32];
    std::snprintf(buf, sizeof buf, c == 'x' ? "%llx" : c == 'X' ? "%llX" : "%llo",
                  static_cast<unsigned long long>(magnitude));
    digits = buf;
  } else {
    if (!is_real(v)) {
      throw TypeError(std::string("%") + c + " format: a real number is required, not " + v.type_name());
    }
    if (v.is_float()) {
      const double x = v.as_float();
      if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
      // Floats are truncated toward zero, so "%d" of -2.7 gives "-2".
      const double t = std::trunc(x);
      negative = t < 0;
      digits = snprintf_text("%.*f", 0, std::fabs(t));  // exact: every integral double prints exactly
    } else {
      const std::int64_t i = v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int();
      negative = i < 0;
      const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      digits = std::to_string(magnitude);
    }
  }
  // Precision is a minimum digit count, and its zeros come before the prefix: "%#.4x" of 255 gives
  // "0x00ff".
  if (spec.precision >= 0 && digits.size() < static_cast<std::size_t>(spec.precision)) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  if (spec.alternate && (c == 'x' || c == 'X' || c == 'o')) {
    digits.insert(0, c == 'x' ? "0x" : c == 'X' ? "0X" : "0o");
  }
  return pad_number(spec, sign_of(spec, negative), digits);
}

std::string format_real(const Spec& spec, const Value& v) {
  if (!is_real(v)) throw TypeError("must be real number, not " + v.type_name());
  const double x = real_of(v);
  const bool upper = spec.conversion == 'E' || spec.conversion == 'F' || spec.conversion == 'G';
  if (!std::isfinite(x)) {
    std::string body = std::isnan(x) ? "nan" : "inf";
    // "nan" and "inf" become "NAN" and "INF" for the uppercase conversions.
    if (upper) std::transform(body.begin(), body.end(), body.begin(), [](char ch) { return ch - 'a' + 'A'; });
    return pad_number(spec, sign_of(spec, std::isinf(x) && x < 0), body);
  }
  std::string format = "%";
  if (spec.alternate) format += '#';
  format += ".*";
  format += spec.conversion;
  // The absolute value is formatted so sign_of alone places the sign; signbit makes -0.0 print
  // "-0.000000". Precision defaults to 6.
  std::string body = snprintf_text(format.c_str(), spec.precision < 0 ? 6 : spec.precision, std::fabs(x));
  return pad_number(spec, sign_of(spec, std::signbit(x)), body);
}

std::string format_one(const Spec& spec, const Value& v) {
  // Only the conversions printf_format accepts arrive here, so the default case handles e, E, f,
  // F, g and G.
  switch (spec.conversion) {
    case 's': return pad_text(spec, str(v));
    case 'r': return pad_text(spec, repr(v));
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': return format_integer(spec, v);
    default: return format_real(spec, v);
  }
}

// Error messages give positions in code points, as Python does.
std::size_t code_point_index(std::string_view text, std::size_t byte_pos) {
  return utf8::count_code_points(text.substr(0, byte_pos));
}

}  // namespace

std::string repr(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// Text comes back unquoted and objects use their own str; every other kind gives its repr.
std::string str(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_object()) return v.as_object()->str();
  return repr(v);
}

std::string repr_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // decpt counts the digits before the point; the four branches below lay out the digits the same
  // way as Python's float repr.
  const Shortest d = shortest_digits(x);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // 1e16 (decpt 17) gives "1e+16" and 0.00001 (decpt -4) gives "1e-05"; 0.0001 stays "0.0001".
  if (d.decpt <= -4 || d.decpt > 16) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += exponent_text(d.decpt - 1, 2);
  } else if (d.decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.decpt), '0');
    out += d.digits;
  } else if (d.decpt >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.decpt - n), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.decpt));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.decpt));
  }
  return out;
}

std::string repr_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes only when the text holds a single quote and no double quote, so "it's" is
  // wrapped in double quotes and needs no escape.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    const char32_t c = d.code_point;
    if (!d.valid) {
      append_hex_escape(out, 0xDC00 + c);
    } else if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (!printable(c)) {
      append_hex_escape(out, c);
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  out += quote;
  return out;
}

std::string repr_tuple(const List& items) {
  std::string out = "(";
  append_items(out, ListItems(items));
  // A one-item tuple needs its trailing comma: "(1,)".
  if (items.size() == 1) out += ',';
  out += ')';
  return out;
}

std::string repr_set(const List& items) {
  // An empty set is "set()" because "{}" would read as a dict.
  if (items.empty()) return "set()";
  std::string out = "{";
  append_items(out, ListItems(items));
  out += '}';
  return out;
}

std::string repr_array(std::span<const std::int64_t> items) {
  std::vector<std::string> words;
  words.reserve(items.size());
  std::size_t width = 0;
  for (std::int64_t i : items) {
    words.push_back(std::to_string(i));
    width = std::max(width, words.back().size());
  }
  // Integers are right-aligned to the widest: [1, -20] gives "[  1 -20]".
  for (std::string& w : words) w.insert(0, width - w.size(), ' ');
  return layout_array(words);
}

std::string repr_array(std::span<const std::string> items) {
  std::vector<std::string> words;
  words.reserve(items.size());
  for (const std::string& s : items) words.push_back(repr_text(s));
  return layout_array(words);
}

// numpy's FloatingFormat with floatmode "maxprec", precision 8, suppress_small off.
std::string repr_array(std::span<const double> items) {
  constexpr int precision = 8;
  std::vector<double> finite;
  for (double x : items) {
    if (std::isfinite(x)) finite.push_back(x);
  }
  bool exp_format = false;
  double max_val = 0.0;
  double min_val = std::numeric_limits<double>::infinity();
  for (double x : finite) {
    if (x == 0.0) continue;
    max_val = std::max(max_val, std::fabs(x));
    min_val = std::min(min_val, std::fabs(x));
  }
  if (max_val > 0.0) exp_format = max_val >= 1e8 || min_val < 0.0001 || max_val / min_val > 1000.0;

  std::vector<std::string> words(items.size());
  std::size_t pad_left = 0;
  std::size_t pad_right = 0;
  if (exp_format) {
    std::vector<std::pair<std::string, int>> parts;
    std::size_t decimals = 0;
    int exp_size = 2;
    for (double x : finite) {
      parts.push_back(scientific_capped(x, precision));
      const std::string& m = parts.back().first;
      const std::size_t dot = m.find('.');
      decimals = std::max(decimals, m.size() - dot - 1);
      pad_left = std::max(pad_left, dot);
      exp_size = std::max(exp_size, static_cast<int>(std::to_string(std::abs(parts.back().second)).size()));
    }
    // Width right of the point: the decimals, the "e", the exponent sign and its digits.
    pad_right = static_cast<std::size_t>(exp_size) + 2 + decimals;
    std::size_t k = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!std::isfinite(items[i])) continue;
      auto [m, e] = parts[k++];
      const std::size_t dot = m.find('.');
      // Each mantissa is zero-filled to the common number of decimals and padded on the left so
      // all points line up.
      m.append(decimals - (m.size() - dot - 1), '0');
      words[i] = std::string(pad_left - dot, ' ') + m + "e" + exponent_text(e, exp_size);
    }
  } else {
    std::vector<std::string> texts;
    for (double x : finite) {
      texts.push_back(positional_capped(x, precision));
      const std::size_t dot = texts.back().find('.');
      pad_left = std::max(pad_left, dot);
      pad_right = std::max(pad_right, texts.back().size() - dot - 1);
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!std::isfinite(items[i])) continue;
      const std::string& t = texts[k++];
      const std::size_t dot = t.find('.');
      // Points line up with blanks on both sides: [0.5, 10.25] gives " 0.5 " and "10.25".
      words[i] = std::string(pad_left - dot, ' ') + t + std::string(pad_right - (t.size() - dot - 1), ' ');
    }
  }
  if (finite.size() != items.size()) {
    bool neginf = false;
    for (double x : items) neginf = neginf || (std::isinf(x) && x < 0);
    // Non-finite words are right-aligned to the finite width, which grows on the left when they do
    // not fit: [1.0, nan] has pad_right 0, so pad_left becomes 2 and the result is "[ 1. nan]".
    const std::size_t offset = pad_right + 1;
    const std::size_t nan_len = 3;
    const std::size_t inf_len = 3 + (neginf ? 1 : 0);
    if (nan_len > offset) pad_left = std::max(pad_left, nan_len - offset);
    if (inf_len > offset) pad_left = std::max(pad_left, inf_len - offset);
    const std::size_t width = pad_left + pad_right + 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const double x = items[i];
      if (std::isfinite(x)) {
        // A wider non-finite entry widens the integer part of every finite one.
        const std::size_t have = words[i].size();
        if (have < width) words[i].insert(0, width - have, ' ');
        continue;
      }
      const std::string t = std::isnan(x) ? "nan" : x < 0 ? "-inf" : "inf";
      words[i] = std::string(width - t.size(), ' ') + t;
    }
  }
  return layout_array(words);
}

// `v` is the single argument, or the mapping that %(key) directives look up; each directive is
// parsed and formatted in turn, the text between them copied as is.
std::string printf_format(std::string_view format, const Value& v) {
  std::string out;
  bool used = false;
  bool used_key = false;
  for (std::size_t pos = 0; pos < format.size();) {
    const std::size_t next = format.find('%', pos);
    if (next == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, next - pos));
    std::size_t p = next + 1;
    auto incomplete = [&] {
      if (p >= format.size()) throw ValueError("incomplete format");
    };
    incomplete();
    const Value* arg = &v;
    if (format[p] == '(') {
      // Keyed directives need a dict; the key is everything up to the next ')'.
      if (!v.is_dict()) throw TypeError("format requires a mapping");
      const std::size_t close = format.find(')', p);
      if (close == std::string_view::npos) throw ValueError("incomplete format key");
      arg = &v.as_dict().at(format.substr(p + 1, close - p - 1));
      used_key = true;
      p = close + 1;
      incomplete();
    }
    Spec spec;
    for (; p < format.size(); ++p) {
      const char c = format[p];
      if (c == '-') spec.left = true;
      else if (c == '+') spec.plus = true;
      else if (c == ' ') spec.blank = true;
      else if (c == '#') spec.alternate = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    incomplete();
    bool star = false;
    auto read_number = [&](int& target) {
      if (p < format.size() && format[p] == '*') {
        star = true;
        ++p;
        return;
      }
      if (p < format.size() && format[p] >= '0' && format[p] <= '9') {
        target = 0;
        while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
          // Numbers stop growing at 2^20, so a long run of digits cannot overflow the int.
          target = std::min(target * 10 + (format[p] - '0'), 1 << 20);
          ++p;
        }
      }
    };
    read_number(spec.width);
    if (p < format.size() && format[p] == '.') {
      ++p;
      spec.precision = 0;
      read_number(spec.precision);
    }
    while (p < format.size() && (format[p] == 'h' || format[p] == 'l' || format[p] == 'L')) ++p;
    incomplete();
    const char c = format[p];
    // '*' asks for an extra argument, which a single Value cannot give.
    if (star) throw TypeError("not enough arguments for format string");
    // "%%" is a literal percent only right after the '%'; "%5%" falls into the
    // unsupported-character error below.
    if (c == '%' && p == next + 1) {
      out += '%';
      pos = p + 1;
      continue;
    }
    static constexpr std::string_view conversions = "sridiuxXoeEfFgG";
    if (c == '%' || conversions.find(c) == std::string_view::npos) {
      // The message shows the whole UTF-8 character, its code point and its position counted in
      // code points.
      const utf8::Decoded d = utf8::decode(format, p);
      char buf[96];
      std::snprintf(buf, sizeof buf, "unsupported format character '%.*s' (0x%x) at index %zu",
                    static_cast<int>(d.length), format.data() + p, static_cast<unsigned>(d.code_point),
                    code_point_index(format, p));
      throw ValueError(buf);
    }
    // Unkeyed directives share the one argument, so a second one raises.
    if (arg == &v) {
      if (used) throw TypeError("not enough arguments for format string");
      used = true;
    }
    spec.conversion = c;
    out += format_one(spec, *arg);
    pos = p + 1;
  }
  // When no directive used `v`, "abc" % 5 raises; a dict with no directives is let through.
  if (!used && !used_key && !v.is_dict()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

double py_round(double x, int ndigits) {
  // Beyond these, x rounds to itself or to a signed zero (CPython's NDIGITS_MAX/MIN).
  if (!std::isfinite(x)) return x;
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  std::string text;
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half-even.
    text = snprintf_text("%.*f", ndigits, x);
  } else {
    // Round the exact integer part at the 10^k digit; the fraction only breaks ties.
    const std::size_t k = static_cast<std::size_t>(-ndigits);
    const double t = std::trunc(x);
    std::string digits = snprintf_text("%.*f", 0, std::fabs(t));
    const bool has_fraction = x != t;
    // Zeros are put in front so head is never empty: 40 with k = 2 becomes "040", head "0", tail
    // "40", which rounds to 0.
    if (digits.size() <= k) digits.insert(0, k + 1 - digits.size(), '0');
    std::string head = digits.substr(0, digits.size() - k);
    const std::string tail = digits.substr(digits.size() - k);
    const std::string half = "5" + std::string(k - 1, '0');
    const int cmp = tail.compare(half);
    const bool odd = (head.back() - '0') % 2 == 1;
    // Ties go to the even head unless a fraction breaks them: 1250 to -2 gives 1200, 1350 gives
    // 1400, 1250.5 gives 1300.
    if (cmp > 0 || (cmp == 0 && (has_fraction || odd))) {
      std::size_t i = head.size();
      while (i > 0 && head[i - 1] == '9') head[--i] = '0';
      if (i == 0) head.insert(0, "1");
      else ++head[i - 1];
    }
    // The sign is kept even when the result is zero, so -40 rounds to -0.0.
    text = (std::signbit(x) ? "-" : "") + head + std::string(k, '0');
  }
  const double rounded = [&] {
    const CLocale c_locale;
    return std::strtod(text.c_str(), nullptr);
  }();
  // Rounding up near the largest double can overflow to infinity, which is refused.
  if (std::isinf(rounded)) throw ValueError("rounded value too large to represent");
  return rounded;
}

}  // namespace kalvorcore
