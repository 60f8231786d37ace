/*
 * Reads JSON text into Value trees and writes Value trees back as JSON text, matching Python's
 * json module. Parser walks a string_view with one cursor, recursing once per nested value while
 * counting depth and, when a repeated-key handler is given, the keys of the enclosing objects.
 * Writer appends to a caller's string, recursing through lists and dicts; when it has a Sink it
 * hands the buffer over whenever an item leaves it at spill_size or more, and finish must run last
 * to pass on the rest. Lists held as doubles take a batched path that formats each number in place
 * through format_float and shortest_digits. write_file joins a Writer to a FileSink and commits
 * the FileWriter only after the final flush.
 */
#include "kalvorcore/platform/value/json.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore {
namespace {

// The C locale is made once, on the first call, so '.' is always the decimal point whatever locale
// the process has set; the end pointer is not needed because parse_number has already cut the text
// to exactly one number, and an overflowing exponent gives ±HUGE_VAL as strtod does.
double c_strtod(const std::string& text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c);
}

// Recursive descent over Python's JSON grammar (plus NaN, Infinity, -Infinity), one level
// of recursion per level of nesting: the depth bound keeps it (and the recursive
// destruction of what it built) well inside a small thread stack.
class Parser {
 public:
  // The handler is only borrowed and must outlive the parser; with none, path_ is never filled and
  // a repeated key just takes the later value.
  explicit Parser(std::string_view text, const RepeatedKeyHandler* on_repeated_key = nullptr)
      : text_(text), on_repeated_key_(on_repeated_key) {}

  Value parse_document() {
    skip_blanks();
    Value v = parse_value();
    skip_blanks();
    // Anything but blanks after the first value fails at its first byte: "1 2" raises "Extra data"
    // at char 2.
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what, std::size_t at) const {
    // Python counts characters (code points), lines from 1 and columns from 1.
    const std::string_view before = text_.substr(0, at);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::size_t line = 1;
    for (char c : before) line += c == '\n' ? 1 : 0;
    const std::size_t chars = utf8::count_code_points(before);
    const std::size_t column = utf8::count_code_points(before.substr(line_start)) + 1;
    throw ValueError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                     " (char " + std::to_string(chars) + ")");
  }

  // Only these four bytes count as blanks; any other byte, a form feed included, is left for the
  // caller and fails as unexpected text.
  void skip_blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // substr clamps at the end of the text, so a word cut short there simply does not match; pos_
  // stays put on a miss.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value parse_value() {
    // The count rises before the value is read, so a top-level scalar is level 1: one hundred
    // nested arrays parse, but a value inside the hundredth fails here at that value's position.
    if (++depth_ > json_max_depth) fail("Nesting too deep", pos_);
    Value v = parse_value_inner();
    --depth_;
    return v;
  }

  Value parse_value_inner() {
    // Reached for empty text, text of blanks, or text that ends right after '[', ',' or ':'.
    if (pos_ >= text_.size()) fail("Expecting value", pos_);
    const char c = text_[pos_];
    switch (c) {
      case '{':
        return parse_object();
      case '[':
        return parse_array();
      case '"':
        return parse_text();
      default:
        // Digits, '-', letters and stray delimiters all land here; parse_number raises "Expecting
        // value" when none of them starts a number.
        return parse_scalar();
    }
  }

  // Kept out of the recursion's frames, which stay small.
  [[gnu::noinline]] Value parse_text() { return Value(parse_string()); }

  // Words are matched case-sensitively and only as prefixes, so "nullx" reads null and leaves "x"
  // to fail at the caller; "-Infinity" has to come before parse_number, which would fail on the
  // 'I' after the '-'.
  [[gnu::noinline]] Value parse_scalar() {
    if (take("null")) return Value();
    if (take("true")) return Value(true);
    if (take("false")) return Value(false);
    if (take("NaN")) return Value(std::nan(""));
    if (take("Infinity")) return Value(HUGE_VAL);
    if (take("-Infinity")) return Value(-HUGE_VAL);
    return parse_number();
  }

  // Python's NUMBER_RE: (-?(?:0|[1-9]\d*))(\.\d+)?([eE][-+]?\d+)?
  [[gnu::noinline]] Value parse_number() {
    // The number ends at the first byte the grammar does not take; that byte is left for the
    // caller, which then reports extra data or a missing delimiter.
    const std::size_t start = pos_;
    std::size_t p = pos_;
    auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (p < text_.size() && text_[p] == '-') ++p;
    if (!digit(p)) fail("Expecting value", start);
    // A leading 0 ends the integer part: "012" reads 0 and leaves "12" behind.
    if (text_[p] == '0') {
      ++p;
    } else {
      while (digit(p)) ++p;
    }
    bool is_float = false;
    // A point not followed by a digit is not part of the number: "1." reads the integer 1 and
    // leaves ".".
    if (p < text_.size() && text_[p] == '.' && digit(p + 1)) {
      is_float = true;
      ++p;
      while (digit(p)) ++p;
    }
    // An 'e' without digits after it (and an optional sign) is likewise left out: "1e" reads 1 and
    // leaves "e".
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      if (digit(q)) {
        is_float = true;
        p = q;
        while (digit(p)) ++p;
      }
    }
    pos_ = p;
    const std::string_view number = text_.substr(start, p - start);
    // The copy gives strtod the NUL-terminated text it needs.
    if (is_float) return Value(c_strtod(std::string(number)));
    std::int64_t i = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), i);
    // from_chars reports result_out_of_range for anything beyond int64: "9223372036854775808"
    // fails at the number's first byte, while "-9223372036854775808" still fits.
    if (r.ec != std::errc()) fail("Integer out of range", start);
    return Value(i);
  }

  // Reads exactly four hex digits of either case starting at `at`, most significant first ("00E9"
  // gives 0xE9); errors point at at - 1, the 'u' of the escape.
  unsigned parse_hex4(std::size_t at) {
    if (at + 4 > text_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned u = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        u |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        u |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape", at - 1);
    }
    return u;
  }

  // pos_ must sit on the opening quote. Plain bytes, non-ASCII ones included, are copied as they
  // are without any UTF-8 check; only bytes below 0x20 are refused.
  [[gnu::noinline]] std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("Unterminated string starting at", start);
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", start);
      const char e = text_[pos_ + 1];
      // A zero result means `e` is not one of the one-letter escapes and goes on to the switch.
      if (const char plain = utf8::json_escaped_char(e); plain != '\0') {
        out += plain;
        pos_ += 2;
        continue;
      }
      switch (e) {
        case 'u': {
          char32_t u = parse_hex4(pos_ + 2);
          pos_ += 6;
          if (u >= 0xD800 && u <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const unsigned low = parse_hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          utf8::append(out, u);
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // pos_ sits on '['. A comma followed by ']' sends the ']' to parse_value, so "[1,]" fails with
  // "Expecting value".
  [[gnu::noinline]] Value parse_array() {
    ++pos_;
    List items;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      skip_blanks();
      items.push_back(parse_value());
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  // pos_ sits on '{'. Keys can only be strings, and the same trailing-comma rule as in parse_array
  // holds for "{...,}".
  [[gnu::noinline]] Value parse_object() {
    ++pos_;
    Dict items;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_blanks();
      if (on_repeated_key_ == nullptr) {
        items.set(key, parse_value());
      } else {
        // The handler runs before the repeated key's new value is read and sees only the keys of
        // the enclosing objects; if it throws, parsing stops there.
        if (items.contains(key)) (*on_repeated_key_)(path_, key);
        // The key stays on path_ while its value is parsed, so a repeated key deeper down is
        // reported with the full chain of keys, outermost first.
        path_.push_back(key);
        Value value = parse_value();
        path_.pop_back();
        items.set(key, std::move(value));
      }
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return Value(std::move(items));
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  const RepeatedKeyHandler* on_repeated_key_;
  std::vector<std::string> path_;  // keys of the enclosing objects, kept for on_repeated_key_
};

void append_u_escape(std::string& out, unsigned u) {
  static constexpr char hex[] = "0123456789abcdef";
  const char e[6] = {'\\', 'u', hex[(u >> 12) & 0xF], hex[(u >> 8) & 0xF], hex[(u >> 4) & 0xF], hex[u & 0xF]};
  out.append(e, sizeof e);
}

// Bytes that stand for themselves in a JSON string: printable ASCII but the quote and
// the backslash (0x7F is escaped like the characters outside ASCII when ensure_ascii is set).
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Copies `text` into `out` with JSON escapes, leaving the quotes to the caller; plain runs are
// copied whole and every other byte or UTF-8 sequence is handled one at a time.
void append_escaped_body(std::string& out, std::string_view text, bool ensure_ascii) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of plain bytes are copied at once; most texts are one such run.
    std::size_t end = pos;
    while (end < text.size() && plain_byte(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) {
      out.append(text.data() + pos, end - pos);
      pos = end;
      if (pos == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || ensure_ascii)
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    // A byte of 0x80 or more starts a UTF-8 sequence; decode gives its length, whether it is
    // valid, and its code point.
    const utf8::Decoded d = utf8::decode(text, pos);
    if (!ensure_ascii) {
      // Without ensure_ascii the bytes pass through unchanged, invalid sequences included.
      out.append(text.substr(pos, d.length));
    } else if (!d.valid) {
      // Python's surrogateescape form of an undecodable byte.
      append_u_escape(out, 0xDC00 + d.code_point);
    } else if (d.code_point >= 0x10000) {
      const char32_t v = d.code_point - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, d.code_point);
    }
    pos += d.length;
  }
}

// The longest text format_float writes: a sign, 17 digits, the point, "e-308".
constexpr std::size_t max_float_chars = 32;

// The shortest decimal digits that read back as x (finite, not zero, positive), written
// into `digits` (at least 20 chars): their count, and the decimal exponent of the first.
struct ShortestDigits {
  // The number of significant digits, with no trailing zeros: 1234.5 gives "12345" and 5.
  int count;
  // The power of ten of the first digit, so x = d1.d2d3... × 10^exponent: 1234.5 gives 3, 0.001
  // gives -3.
  int exponent;
};

ShortestDigits shortest_digits(double x, char* digits) {
#if defined(FMT_VERSION) && FMT_VERSION >= 80000
  // fmt's Dragonbox: the same shortest, nearest digits as std::to_chars, in less than half
  // its time, which counts for the millions of points of a detection result's curves.
  const auto decimal = fmt::detail::dragonbox::to_decimal(x);
  // Dragonbox can leave trailing zeros in the significand; they are moved into the exponent so
  // count is the least: 1500 × 10^-2 becomes 15 × 10^0, count 2, first-digit exponent 0 + 2 - 1 =
  // 1.
  std::uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  // A 64-bit significand has at most 20 decimal digits, which is why `digits` must hold 20.
  const auto r = std::to_chars(digits, digits + 20, significand);
  const int count = static_cast<int>(r.ptr - digits);
  return {count, exponent + count - 1};
#else
  // std::to_chars in scientific form without a precision writes the shortest round-trip digits,
  // e.g. "1.5e+01", which is taken apart below.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* s = sci;
  const char* const end = r.ptr;
  // d[.ddd]e±XX
  int count = 0;
  digits[count++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[count++] = *s++;
  }
  ++s;  // 'e'
  // The exponent after 'e' always carries a sign in this output, so the sign byte is always
  // skipped.
  const bool negative_exponent = *s == '-';
  ++s;
  int exponent = 0;
  while (s < end) exponent = exponent * 10 + (*s++ - '0');
  return {count, negative_exponent ? -exponent : exponent};
#endif
}

// repr_float's layout of a finite x into `p`, returning the end: composed from the shortest
// round-trip digits in place, scientific from a decimal exponent below -4 or above 15,
// positional otherwise, and always a fraction or an exponent.
char* format_float(char* p, double x) {
  // Zero keeps its sign: -0.0 is written "-0.0".
  if (x == 0.0) {
    if (std::signbit(x)) *p++ = '-';
    *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  if (x < 0) {
    *p++ = '-';
    x = -x;
  }
  char digits[24];
  const auto [count, exponent] = shortest_digits(x, digits);
  // decpt is how many digits stand before the point: 12.5 has exponent 1, decpt 2.
  const int decpt = exponent + 1;
  // 1e-05 has exponent -5, decpt -4, so it goes scientific; 0.0001 (decpt -3) stays positional;
  // 1e16 (decpt 17) is written "1e+16".
  if (decpt <= -4 || decpt > 16) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
      p += count - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // A double's decimal exponent never exceeds three digits; two are always written, so 1e-05
    // keeps its leading zero.
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (decpt <= 0) {
    *p++ = '0';
    *p++ = '.';
    // 0.00123 has digits "123" and decpt -2: "0." then two zeros then "123".
    for (int i = 0; i < -decpt; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    p += count;
  } else if (decpt >= count) {
    // 1500.0 has digits "15" and decpt 4: "15", two zeros, then ".0".
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    p += count;
    for (int i = count; i < decpt; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else {
    // 12.5 has digits "125" and decpt 2: "12" then "." then "5".
    std::memcpy(p, digits, static_cast<std::size_t>(decpt));
    p += decpt;
    *p++ = '.';
    std::memcpy(p, digits + decpt, static_cast<std::size_t>(count - decpt));
    p += count - decpt;
  }
  return p;
}

template <typename Int>
void append_integer(std::string& out, Int i) {
  // 24 bytes hold any 64-bit integer with its sign (at most 20 characters).
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Where a streaming writer's text goes once its buffer is full.
class Sink {
 public:
  virtual void flush(std::string_view bytes) = 0;

 protected:
  // Protected so a Sink is never destroyed through this base; Writer only borrows it.
  ~Sink() = default;
};

class Writer {
 public:
  // out and opts are held by reference and must outlive the writer; with an indent the default
  // separator has no trailing blank, so each indented line ends at the comma.
  Writer(std::string& out, const JsonDumpOptions& opts, Sink* sink = nullptr)
      : out_(out),
        opts_(opts),
        sink_(sink),
        item_separator_(opts.item_separator ? *opts.item_separator
                        : opts.indent >= 0  ? ","
                                            : ", ") {}

  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::None:
        out_ += "null";
        return;
      case Value::Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case Value::Kind::Int:
        // A List's fast path and its general path below give the same text for the same floats.
        append_integer(out_, v.as_int());
        return;
      case Value::Kind::Float:
        write_float(v.as_float());
        return;
      case Value::Kind::Str:
        append_json_string(out_, v.as_str(), opts_.ensure_ascii);
        return;
      case Value::Kind::List: {
        // Items held as doubles take the fast path, to the same text.
        const ListItems items = list_items(v);
        if (const auto floats = items.floats())
          write_floats(*floats, level);
        else
          write_items(items, level);
        return;
      }
      case Value::Kind::Dict:
        write(v.as_dict(), level);
        return;
      case Value::Kind::Object:
        // The hook's result is written at the same level, and an object it returns is passed to
        // the hook again.
        if (opts_.default_object) {
          // Written as any value: objects inside the stand-in go through the hook again.
          write(opts_.default_object(*v.as_object()), level);
          return;
        }
        throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
    }
  }

  void write_float(double x) {
    if (!std::isfinite(x)) {
      // allow_nan unset makes every NaN or infinity raise, whether it stands alone or in a dict.
      if (!opts_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
      out_ += std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity";
    } else {
      append_json_float(out_, x);
    }
  }

  // With indent 2, [1, 2] becomes "[", then "\n  1", ",", "\n  2", then "\n]"; spill runs after
  // each item, so a sink is handed text only between items.
  void write_items(const ListItems& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Value& item : items) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(level + 1);
      write(item, level + 1);
      spill();
    }
    newline(level);
    out_ += ']';
  }

  // The same text as write_items over these floats. Curves hold millions of
  // points: each batch of items is formatted straight into room made at the buffer's end,
  // and a float equal to the one before it (curves repeat many values in a row) copies that
  // one's text instead of formatting it again.
  void write_floats(std::span<const double> items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    // What goes before every item but the first: the separator and the item's line start.
    std::string lead = item_separator_;
    if (opts_.indent >= 0) {
      lead += '\n';
      lead.append(static_cast<std::size_t>(opts_.indent) * static_cast<std::size_t>(level + 1), ' ');
    }
    // The first item has no separator before it, only the newline and indent (empty on one line).
    const std::size_t first_lead = lead.size() - item_separator_.size();
    // Each item's room is its lead plus the longest float text, which also covers "-Infinity".
    const std::size_t room_per_item = lead.size() + max_float_chars;
    // On one line the lead ", " gives 2 + 32 = 34 bytes per item, so 32768 / 34 = 963 items per
    // batch; at least one item always fits.
    const std::size_t batch = std::max<std::size_t>(1, packed_batch_bytes / room_per_item);
    char last_text[max_float_chars];
    std::size_t last_size = 0;
    std::uint64_t last_bits = 0;
    out_ += '[';
    for (std::size_t start = 0; start < items.size(); start += batch) {
      const std::size_t count = std::min(batch, items.size() - start);
      const std::size_t old_size = out_.size();
      // The batch's worst-case room is made at once and trimmed to what was written after the
      // loop.
      out_.resize(old_size + count * room_per_item);
      // data() is read after the resize; nothing in the batch grows out_ again, so the pointer
      // stays valid until the trim.
      char* const begin = out_.data();
      char* p = begin + old_size;
      for (std::size_t i = start; i < start + count; ++i) {
        if (i == 0) {
          std::memcpy(p, lead.data() + item_separator_.size(), first_lead);
          p += first_lead;
        } else {
          std::memcpy(p, lead.data(), lead.size());
          p += lead.size();
        }
        const double x = items[i];
        const auto bits = std::bit_cast<std::uint64_t>(x);
        // Compared by bit pattern, so 0.0 and -0.0 are never confused; last_size is 0 only before
        // the first item.
        if (last_size != 0 && bits == last_bits) {
          std::memcpy(p, last_text, last_size);
          p += last_size;
          continue;
        }
        char* const text = p;
        if (std::isfinite(x)) {
          p = format_float(p, x);
        } else {
          if (!opts_.allow_nan) {
            // The unused zero-filled room is cut off before throwing, leaving out_ ending just
            // before the refused float.
            out_.resize(static_cast<std::size_t>(text - begin));
            throw ValueError("Out of range float values are not JSON compliant");
          }
          const std::string_view token = std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity";
          std::memcpy(p, token.data(), token.size());
          p += token.size();
        }
        last_size = static_cast<std::size_t>(p - text);
        std::memcpy(last_text, text, last_size);
        last_bits = bits;
      }
      out_.resize(static_cast<std::size_t>(p - begin));
      // Flushing per batch keeps the buffer near spill_size even for lists of millions of floats.
      spill();
    }
    newline(level);
    out_ += ']';
  }

  void write(const Dict& items, int level) {
    if (items.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : items) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(level + 1);
      // Keys are always written as JSON strings, then key_separator, then the value one level
      // deeper.
      append_json_string(out_, key, opts_.ensure_ascii);
      out_ += opts_.key_separator;
      write(value, level + 1);
      spill();
    }
    newline(level);
    out_ += '}';
  }

  // Hands the buffered text to the sink, whatever its size.
  void finish() {
    // Without a sink the text stays in out_ for the caller.
    if (sink_ != nullptr && !out_.empty()) {
      sink_->flush(out_);
      out_.clear();
    }
  }

  // A buffer this large is written out in one go: few system calls, little memory.
  static constexpr std::size_t spill_size = std::size_t{1} << 20;
  // Room made at once for a packed list's items: well inside what the buffer holds beyond
  // spill_size, so a batch never moves it.
  static constexpr std::size_t packed_batch_bytes = std::size_t{1} << 15;

 private:
  void spill() {
    // Checked only between items, so the buffer can pass spill_size by the size of the last item
    // written.
    if (sink_ != nullptr && out_.size() >= spill_size) {
      sink_->flush(out_);
      out_.clear();
    }
  }

  void newline(int level) {
    // An indent of 0 still starts a new line, just with no blanks.
    if (opts_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(opts_.indent) * static_cast<std::size_t>(level), ' ');
  }

  std::string& out_;
  const JsonDumpOptions& opts_;
  Sink* sink_;
  std::string item_separator_;
};

// The writer's output going into the file as it is produced.
class FileSink final : public Sink {
 public:
  explicit FileSink(files::FileWriter& file) : file_(file) {}
  // Every flush goes straight to the file writer; no bytes are held back here.
  void flush(std::string_view bytes) override { file_.write(bytes); }

 private:
  files::FileWriter& file_;
};

// Serializes `root` through a FileSink and commits only after the ending is appended and the
// buffer's last part flushed; an exception from the writer or the file leaves the FileWriter
// uncommitted.
template <class Root>
void write_file(files::FileWriter& file, const Root& root, const JsonDumpOptions& opts, std::string_view ending) {
  FileSink sink(file);
  std::string buffer;
  // The reserve is spill_size plus one sixteenth, 64 KiB beyond it, which exceeds a packed batch
  // of 32 KiB.
  buffer.reserve(Writer::spill_size + (Writer::spill_size >> 4));
  Writer writer(buffer, opts, &sink);
  writer.write(root, 0);
  // The ending goes into the buffer after the root and leaves with finish's final flush.
  buffer.append(ending);
  writer.finish();
  file.commit();
}

}  // namespace

Value parse_json(std::string_view text) { return Parser(text).parse_document(); }

Value parse_json(std::string_view text, const RepeatedKeyHandler& on_repeated_key) {
  return Parser(text, &on_repeated_key).parse_document();
}

std::string dump_json(const Value& v, const JsonDumpOptions& opts) {
  std::string out;
  append_json(out, v, opts);
  return out;
}

// No sink here: spill never fires and the whole document builds up in `out`.
void append_json(std::string& out, const Value& v, const JsonDumpOptions& opts) { Writer(out, opts).write(v, 0); }

void write_json_file(const std::string& path, const Value& v, const JsonDumpOptions& opts, std::string_view ending) {
  files::FileWriter file(path);
  write_file(file, v, opts, ending);
}

// Takes the Dict directly, so no Value has to wrap it.
void write_json_file(const std::string& path, const Dict& v, const JsonDumpOptions& opts, std::string_view ending) {
  files::FileWriter file(path);
  write_file(file, v, opts, ending);
}

void write_json_file(files::FileWriter& file, const Dict& v, const JsonDumpOptions& opts, std::string_view ending) {
  write_file(file, v, opts, ending);
}

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  append_escaped_body(out, text, ensure_ascii);
  out += '"';
}

void append_json_float(std::string& out, double x) {
  char buf[max_float_chars];
  // format_float writes at most max_float_chars bytes for a finite x; its end pointer gives the
  // length.
  out.append(buf, static_cast<std::size_t>(format_float(buf, x) - buf));
}

}  // namespace kalvorcore
