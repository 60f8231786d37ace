#include "kalvorcore/io/pandas_json_read.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/io/mapped_file.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/table/table_json_escaped.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::io {
namespace {

// Strict UTF-8 (no surrogates, no overlong forms), as the text decoding of the file demands.
void check_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII runs, eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto d = utf8::decode(bytes, pos);
    if (!d.valid || (d.code_point >= 0xD800 && d.code_point <= 0xDFFF)) {
      const auto byte = static_cast<unsigned char>(bytes[pos]);
      const bool start = byte < 0x80 || (byte >= 0xC2 && byte <= 0xF4);
      throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", byte, pos,
                                   start ? "invalid continuation byte" : "invalid start byte"));
    }
    pos += d.length;
  }
}

// Checks the file's bytes as UTF-8 and hands their memory back, window by window just
// behind the parser, so that a large file is never held whole.
class Utf8Window {
 public:
  explicit Utf8Window(MappedFile& file) : file_(file), checked_(file.data()), released_(file.data()) {}
  static constexpr std::size_t window = std::size_t{1} << 20;
  static constexpr std::ptrdiff_t release_step = std::ptrdiff_t{16} << 20;

  // Everything before `reached` has been parsed. False when those bytes are not UTF-8.
  bool advance(const char* reached) {
    const char* end = file_.data() + file_.size();
    // Stop before a character that may go on past `reached`; the next window checks it.
    const char* cut = reached;
    if (cut < end) {
      for (int back = 0; back < 4 && cut > checked_ && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80; ++back) {
        --cut;
      }
    }
    if (cut > checked_) {
      if (!simdjson::validate_utf8(checked_, static_cast<std::size_t>(cut - checked_))) return false;
      checked_ = cut;
      // Each release flushes the TLB: hand pages back in larger steps than they are checked.
      if (checked_ - released_ >= release_step || checked_ == end) {
        file_.release_before(checked_);
        released_ = checked_;
      }
    }
    return true;
  }
  bool all_checked() const { return checked_ == file_.data() + file_.size(); }

 private:
  MappedFile& file_;
  const char* checked_;   // the bytes before it are UTF-8
  const char* released_;  // the pages before it are handed back
};

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (before end), or -1.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// A member name: `p` is just past its opening quote, and is left just past the closing one.
// Escapes are decoded; a lone surrogate, a control character or any other oddity is left to
// the general reader.
bool member_name(const char*& p, const char* end, std::string& out) {
  out.clear();
  while (true) {
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p >= end || static_cast<unsigned char>(*p) < 0x20) return false;
    if (*p == '"') {
      ++p;
      return true;
    }
    if (end - p < 2) return false;
    const char e = p[1];
    p += 2;
    if (const char plain = utf8::json_escaped_char(e); plain != '\0') {
      out += plain;
      continue;
    }
    switch (e) {
      case 'u': {
        long cp = hex4(p, end);
        if (cp < 0) return false;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long low = end - p >= 2 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end) : -1;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
}

// The common file straight into tables: an object whose members are table texts in the
// common layout. Anything else (a null member, a duplicated name, a member that is not a
// text, a table outside the common layout, bytes that are not UTF-8, anything after the
// object) gives std::nullopt, and the general reader takes over with its rules and messages.
std::optional<Dict> read_common_layout(MappedFile& file) {
  const char* p = file.data();
  const char* const end = p + file.size();
  Utf8Window checked(file);
  EscapedReadOptions options;
  options.progress = [&checked](const char* reached) { return checked.advance(reached); };
  options.progress_every = Utf8Window::window;
  const auto skip_blanks = [&p, end] {
    while (p < end && json_blank(*p)) ++p;
  };

  skip_blanks();
  if (p >= end || *p != '{') return std::nullopt;
  ++p;
  skip_blanks();
  Dict members;  // a repeated name is left to the general reader, which decides what it means
  if (p < end && *p == '}') {
    ++p;
  } else {
    std::string name, text;
    while (true) {
      if (p >= end || *p != '"') return std::nullopt;
      ++p;
      if (!member_name(p, end, name) || members.contains(name)) return std::nullopt;
      skip_blanks();
      if (p >= end || *p != ':') return std::nullopt;
      ++p;
      skip_blanks();
      if (p >= end || *p != '"') return std::nullopt;
      const char* after = nullptr;
      std::optional<Table> table = table_from_escaped_json(p + 1, end, after, options);
      if (table) {
        p = after;
        if (!checked.advance(p)) return std::nullopt;
      } else {
        // A table outside the common layout (row labels other than 0..n-1, such as the
        // image sizes keyed by image) is read alone by the general table reader, as the
        // general path would read it, rather than sending the whole file there. Should it
        // fail, the general path gives its message.
        ++p;
        if (!member_name(p, end, text) || !checked.advance(p)) return std::nullopt;
        try {
          table = table_from_json(text);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
      members.set(name, table_value(std::move(*table)));
      skip_blanks();
      if (p < end && *p == ',') {
        ++p;
        skip_blanks();
        continue;
      }
      if (p >= end || *p != '}') return std::nullopt;
      ++p;
      break;
    }
  }
  skip_blanks();
  if (p != end) return std::nullopt;
  if (!checked.advance(end) || !checked.all_checked()) return std::nullopt;
  return members;
}

}  // namespace

Dict read_json_with_pandas(const std::string& json_filename) {
  log::info(fmt::format("Read JSON input file '{}'", json_filename));
  MappedFile bytes(json_filename);
  const std::string_view text = bytes.text();
  if (text.starts_with("\xEF\xBB\xBF")) {
    check_utf8(text);
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // The fast reader checks UTF-8 as it goes, so the file's bytes are scanned here only when
  // it refuses them, for the message that names the byte.
  if (std::optional<Dict> common = read_common_layout(bytes)) {
    log::info("Done reading input JSON file");
    return std::move(*common);
  }
  check_utf8(text);
  Value document = parse_json(text);
  if (!document.is_dict()) {
    throw AttributeError(fmt::format("'{}' object has no attribute 'items'", document.type_name()));
  }
  Dict& members = document.as_dict();
  for (auto& [key, value] : members) {
    if (value.is_none()) {
      value = table_value(table_from_json(""));
    } else if (value.is_str()) {
      value = table_value(table_from_json(value.as_str()));
    } else {
      throw TypeError(fmt::format("initial_value must be str or None, not {}", value.type_name()));
    }
  }
  log::info("Done reading input JSON file");
  return std::move(members);
}

}  // namespace kalvorcore::io
