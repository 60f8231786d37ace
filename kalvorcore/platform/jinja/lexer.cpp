/*
 * Turns template source text into a flat vector of tokens for a Jinja-style parser. tokenize
 * normalises line endings, then the anonymous Lexer walks the text: plain text between tags
 * becomes Data tokens, and each {{ }}, {% %} or {# #} region goes to tag, raw or comment. Inside
 * tags, lex_one splits names, strings, numbers and operators and tracks bracket nesting, so a
 * closing delimiter inside brackets does not end the tag. The methods share pos_, line_ and
 * tokens_, and moving pos_ through advance_to keeps line_ in step. A "-" beside a tag delimiter
 * strips whitespace from the neighbouring data.
 */
#include "kalvorcore/platform/jinja/lexer.hpp"

#include <charconv>
#include <cstdlib>
#include <locale.h>

#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/jinja/text.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::jinja {

// Name and Operator tokens describe themselves by their text; every other kind maps to a fixed
// phrase, and the final empty return is reached only for a value outside the listed kinds.
std::string describe(const Token& token) {
  switch (token.type) {
    case TokenType::Name:
    case TokenType::Operator: return token.value;
    case TokenType::VarBegin: return "begin of print statement";
    case TokenType::VarEnd: return "end of print statement";
    case TokenType::BlockBegin: return "begin of statement block";
    case TokenType::BlockEnd: return "end of statement block";
    case TokenType::String: return "string";
    case TokenType::Integer: return "integer";
    case TokenType::Float: return "float";
    case TokenType::Data: return "template data / text";
    case TokenType::Eof: return "end of template";
  }
  return "";
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) {
  // Any byte of 0x80 or above counts as a name character, so every byte of a multi-byte UTF-8
  // sequence joins a name without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

class Lexer {
 public:
  // name_ is a view, so the template name passed in must outlive the lexer; tokenize meets this
  // because the lexer lives only for that call.
  Lexer(std::string source, std::string_view name) : src_(std::move(source)), name_(name) {}

  // Each iteration takes the text up to the next tag opener as data, applies a left strip
  // requested by the previous tag's closer and a right strip requested by this tag's opener, then
  // passes the tag body on; the handler's return value carries the strip request forward.
  std::vector<Token> run() {
    bool strip_next = false;  // the previous tag ended in "-"
    while (pos_ < src_.size()) {
      const std::size_t k = next_tag(pos_);
      std::string data = src_.substr(pos_, k - pos_);
      if (strip_next) data = std::string(lstrip(data));
      strip_next = false;
      if (k == src_.size()) {
        emit_data(std::move(data));
        pos_ = k;
        break;
      }
      // next_tag guarantees k + 1 exists and holds '{', '%' or '#'; marker is the optional '-' or
      // '+' after the opener, with '\0' standing for the end of the source.
      const char kind = src_[k + 1];
      const char marker = k + 2 < src_.size() ? src_[k + 2] : '\0';
      if (marker == '-') data = std::string(rstrip(data));
      emit_data(std::move(data));
      advance_to(k);
      // p skips the opener and any marker; for "{%- if" at k, p = k + 3. A '+' is consumed here
      // but has no further effect.
      std::size_t p = k + 2 + ((marker == '-' || marker == '+') ? 1 : 0);
      if (kind == '#') {
        strip_next = comment(p);
      } else if (kind == '%' && is_raw(p)) {
        strip_next = raw(p);
      } else {
        strip_next = tag(kind == '{' ? TokenType::VarBegin : TokenType::BlockBegin, p);
      }
    }
    // Eof is appended unconditionally, so an empty source yields a single Eof token.
    tokens_.push_back({TokenType::Eof, "", line_});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message + location(name_, line));
  }

  // A lone '{' is skipped and stays in the data, and a '{' in the last position cannot open a tag;
  // when no opener is found the source size is returned, so the caller treats the rest as data.
  std::size_t next_tag(std::size_t from) const {
    std::size_t p = from;
    while (true) {
      p = src_.find('{', p);
      if (p == std::string::npos || p + 1 >= src_.size()) return src_.size();
      const char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      ++p;
    }
  }

  // Moves pos_ to `to`, counting newlines.
  void advance_to(std::size_t to) {
    // Assumes to is not before pos_; each newline passed over adds one to line_.
    for (std::size_t i = pos_; i < to; ++i) line_ += src_[i] == '\n' ? 1 : 0;
    pos_ = to;
  }

  void emit_data(std::string data) {
    // Adjacent tags, or data stripped to nothing, produce no Data token.
    if (!data.empty()) tokens_.push_back({TokenType::Data, std::move(data), line_});
  }

  // Returns whether the comment ended with "-#}".
  bool comment(std::size_t p) {
    // The first "#}" closes the comment, so comments do not nest.
    const std::size_t end = src_.find("#}", p);
    if (end == std::string::npos) fail("Missing end of comment tag", line_);
    // The end > p test stops the opener's own "-" from counting: in "{#-#}" p already sits past
    // that "-", so end equals p and nothing is stripped.
    const bool strip = end > p && src_[end - 1] == '-';
    advance_to(end + 2);
    return strip;
  }

  // Accepts "{% raw %}" with optional blanks and an optional "-" or "+" before "%}"; since "%}"
  // must follow the blanks after "raw", a name such as "rawx" does not match.
  bool is_raw(std::size_t p) const {
    while (p < src_.size() && is_blank(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    while (p < src_.size() && is_blank(src_[p])) ++p;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
    return src_.compare(p, 2, "%}") == 0;
  }

  // {% raw %}...{% endraw %}: the content is data as it stands.
  bool raw(std::size_t p) {
    const int start_line = line_;
    // is_raw has already confirmed a "%}" after p, so q is never npos here.
    std::size_t q = src_.find("%}", p);
    const bool strip_content_start = src_[q - 1] == '-';
    const std::size_t content = q + 2;
    // Find "{%" [-+] blanks "endraw" blanks [-+] "%}".
    std::size_t search = content;
    while (true) {
      // Each "{%" inside the raw content is tested as an endraw tag; one that is not is skipped by
      // moving search past it. Errors report the line where the raw tag opened.
      const std::size_t open = src_.find("{%", search);
      if (open == std::string::npos) fail("Missing end of raw directive", start_line);
      std::size_t r = open + 2;
      // A "-" right after the endraw opener right-strips the content, while a "+" is accepted and
      // ignored.
      const bool strip_content_end = r < src_.size() && src_[r] == '-';
      if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) ++r;
      while (r < src_.size() && is_blank(src_[r])) ++r;
      if (src_.compare(r, 6, "endraw") == 0) {
        r += 6;
        while (r < src_.size() && is_blank(src_[r])) ++r;
        bool strip_after = false;
        if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) {
          strip_after = src_[r] == '-';
          ++r;
        }
        if (src_.compare(r, 2, "%}") == 0) {
          std::string text = src_.substr(content, open - content);
          if (strip_content_start) text = std::string(lstrip(text));
          if (strip_content_end) text = std::string(rstrip(text));
          // Advancing to the content first gives the Data token the line where the content starts;
          // the second advance counts newlines inside it. The endraw closer's "-" is returned to
          // strip the following data.
          advance_to(content);
          emit_data(std::move(text));
          advance_to(r + 2);
          return strip_after;
        }
      }
      search = open + 2;
    }
  }

  // Lexes the inside of a {{ }} or {% %} tag starting at p; returns whether it ended in "-".
  bool tag(TokenType begin, std::size_t p) {
    // line_ is still the line of the opener here, since run advanced only to the '{'.
    tokens_.push_back({begin, "", line_});
    advance_to(p);
    const bool block = begin == TokenType::BlockBegin;
    // Stack of expected closing brackets; while it is non-empty the closing delimiter is not
    // looked for. In "{{ {'a':1}}}" the first '}' pops the dict's entry, and only then does "}}"
    // end the tag.
    std::vector<char> balance;
    while (true) {
      while (pos_ < src_.size() && is_blank(src_[pos_])) advance_to(pos_ + 1);
      if (pos_ >= src_.size()) {
        fail(std::string("unexpected end of template, expected '") + (block ? "end of statement block" : "end of print statement") + "'.", line_);
      }
      if (balance.empty()) {
        const std::string_view end = block ? "%}" : "}}";
        const char c = src_[pos_];
        // "-" before the closer is allowed in both tag kinds, "+" only in blocks, and they must
        // touch the closer; a "-" followed by a blank falls through to lex_one as a minus
        // operator.
        if ((c == '-' || (block && c == '+')) && src_.compare(pos_ + 1, 2, end) == 0) {
          tokens_.push_back({block ? TokenType::BlockEnd : TokenType::VarEnd, "", line_});
          advance_to(pos_ + 3);
          return c == '-';
        }
        if (src_.compare(pos_, 2, end) == 0) {
          tokens_.push_back({block ? TokenType::BlockEnd : TokenType::VarEnd, "", line_});
          advance_to(pos_ + 2);
          return false;
        }
      }
      lex_one(balance);
    }
  }

  void lex_one(std::vector<char>& balance) {
    const char c = src_[pos_];
    // Order matters: two-character operators are tried before single ones, so "**" and "//" are
    // never split into two tokens.
    if (c == '"' || c == '\'') return lex_string();
    if (is_digit(c)) return lex_number();
    if (is_name_start(c)) {
      std::size_t e = pos_;
      while (e < src_.size() && is_name_char(src_[e])) ++e;
      tokens_.push_back({TokenType::Name, src_.substr(pos_, e - pos_), line_});
      advance_to(e);
      return;
    }
    static constexpr std::string_view two[] = {"**", "//", "==", "!=", "<=", ">="};
    for (std::string_view op : two) {
      if (src_.compare(pos_, 2, op) == 0) {
        tokens_.push_back({TokenType::Operator, std::string(op), line_});
        advance_to(pos_ + 2);
        return;
      }
    }
    static constexpr std::string_view one = "+-/*%~[](){}<>=.:|,;";
    if (one.find(c) == std::string_view::npos) {
      // The reported position is a code-point index from the template start, not a byte offset.
      fail("unexpected char " + repr_char(pos_) + " at " + std::to_string(char_index(pos_)), line_);
    }
    if (c == '(' || c == '[' || c == '{') {
      balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (balance.empty()) fail(std::string("unexpected '") + c + "'", line_);
      // For example "{{ (1] }}" fails with "unexpected ']', expected ')'".
      if (balance.back() != c) fail(std::string("unexpected '") + c + "', expected '" + balance.back() + "'", line_);
      balance.pop_back();
    }
    tokens_.push_back({TokenType::Operator, std::string(1, c), line_});
    advance_to(pos_ + 1);
  }

  std::string repr_char(std::size_t at) const {
    const utf8::Decoded d = utf8::decode(src_, at);
    const std::string ch = src_.substr(at, d.length);
    // Takes the whole UTF-8 sequence at the position; a single quote is shown inside double
    // quotes, anything else inside single quotes.
    return ch == "'" ? "\"'\"" : "'" + ch + "'";
  }

  std::size_t char_index(std::size_t at) const { return utf8::count_code_points(std::string_view(src_).substr(0, at)); }

  void lex_string() {
    const char quote = src_[pos_];
    std::size_t e = pos_ + 1;
    while (e < src_.size() && src_[e] != quote) e += src_[e] == '\\' ? 2 : 1;
    // An unterminated string is reported as an unexpected quote character at its opening position.
    if (e >= src_.size()) fail("unexpected char " + repr_char(pos_) + " at " + std::to_string(char_index(pos_)), line_);
    const int line = line_;
    std::string decoded = unescape(std::string_view(src_).substr(pos_ + 1, e - pos_ - 1));
    tokens_.push_back({TokenType::String, std::move(decoded), line});
    advance_to(e + 1);
  }

  // Python's unicode-escape decoding of a string literal; unknown escapes keep their backslash.
  static std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A lone trailing backslash is copied as it stands.
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out += s[i];
        continue;
      }
      const char e = s[++i];
      // Reads n hex digits after the escape letter at s[i]; returns -1 if any is missing or not
      // hex.
      auto hex = [&](std::size_t n) -> long {
        long v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          if (i + k >= s.size()) return -1;
          const char h = s[i + k];
          v <<= 4;
          if (h >= '0' && h <= '9') v |= h - '0';
          else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
          else return -1;
        }
        return v;
      };
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // A backslash before a real newline drops both, joining the lines.
        case '\n': break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          const long v = hex(n);
          if (v < 0 || v > 0x10FFFF) {
            out += '\\';
            out += e;
          } else {
            utf8::append(out, static_cast<char32_t>(v));
            i += n;
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Up to three octal digits are taken, so "\101" gives 65, the letter 'A'.
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) v = v * 8 + (s[++i] - '0');
            utf8::append(out, static_cast<char32_t>(v));
          } else {
            out += '\\';
            out += e;
          }
      }
    }
    return out;
  }

  void lex_number() {
    // Returns the end of a digit run in which single underscores may sit between digits, or npos
    // if p holds no digit; "1_000" is read whole, "1__0" stops at the first '_'.
    auto digits = [&](std::size_t p) {
      // (\d+_)*\d+
      if (p >= src_.size() || !is_digit(src_[p])) return std::string::npos;
      while (true) {
        while (p < src_.size() && is_digit(src_[p])) ++p;
        if (p + 1 < src_.size() && src_[p] == '_' && is_digit(src_[p + 1])) {
          ++p;
          continue;
        }
        return p;
      }
    };
    // After a "." operator only an integer is read, so "x.0.1" lexes as two integer subscripts
    // instead of the float 0.1.
    const bool after_dot = !tokens_.empty() && tokens_.back().type == TokenType::Operator && tokens_.back().value == "." ;
    // OR-ing with 0x20 lowercases ASCII letters, so "0X", "0O" and "0B" are accepted too.
    const char c1 = pos_ + 1 < src_.size() ? static_cast<char>(src_[pos_ + 1] | 0x20) : '\0';
    if (src_[pos_] == '0' && (c1 == 'x' || c1 == 'o' || c1 == 'b')) {
      const int base = c1 == 'x' ? 16 : c1 == 'o' ? 8 : 2;
      std::size_t e = pos_ + 2;
      std::string clean;
      auto ok = [&](char ch) {
        const char l = static_cast<char>(ch | 0x20);
        return base == 16 ? (is_digit(ch) || (l >= 'a' && l <= 'f')) : base == 8 ? (ch >= '0' && ch <= '7') : (ch == '0' || ch == '1');
      };
      while (e < src_.size() && (ok(src_[e]) || (src_[e] == '_' && e + 1 < src_.size() && ok(src_[e + 1])))) {
        if (src_[e] != '_') clean += src_[e];
        ++e;
      }
      // With no digits after the prefix, as in a bare "0x", lexing falls through to decimal, which
      // reads "0" and leaves "x" to become a name.
      if (!clean.empty()) {
        // The token text keeps the prefix and underscores; only the parsed value uses the cleaned
        // digits.
        Token t{TokenType::Integer, src_.substr(pos_, e - pos_), line_};
        const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), t.integer, base);
        if (r.ec != std::errc()) fail("integer literal out of range", line_);
        tokens_.push_back(std::move(t));
        advance_to(e);
        return;
      }
    }
    std::size_t e = digits(pos_);
    bool is_float = false;
    if (!after_dot) {
      std::size_t f = e;
      // A fraction needs a digit after the ".", so "1." stays integer 1 followed by a "."
      // operator; likewise "1e" stays an integer, leaving "e" as a name.
      if (f < src_.size() && src_[f] == '.') {
        const std::size_t g = digits(f + 1);
        if (g != std::string::npos) {
          f = g;
          is_float = true;
        }
      }
      if (f < src_.size() && (src_[f] == 'e' || src_[f] == 'E')) {
        std::size_t g = f + 1;
        if (g < src_.size() && (src_[g] == '+' || src_[g] == '-')) ++g;
        const std::size_t h = digits(g);
        if (h != std::string::npos) {
          f = h;
          is_float = true;
        }
      }
      if (is_float) e = f;
    }
    std::string clean;
    for (std::size_t i = pos_; i < e; ++i) {
      if (src_[i] != '_') clean += src_[i];
    }
    Token t{is_float ? TokenType::Float : TokenType::Integer, src_.substr(pos_, e - pos_), line_};
    if (is_float) {
      // Parsing in the C locale makes "." the decimal point whatever the process locale is; the
      // locale object is created once and reused.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      t.floating = strtod_l(clean.c_str(), nullptr, c_locale);
    } else {
      const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), t.integer);
      if (r.ec != std::errc()) fail("integer overflow", line_);
    }
    tokens_.push_back(std::move(t));
    advance_to(e);
  }

  std::string src_;
  std::string_view name_;
  // Byte offset into src_; line_ is the 1-based line of that offset.
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

// Jinja joins the source's lines with "\n" and drops one empty last line.
std::string normalise(std::string_view source) {
  // "\r\n" and a lone "\r" both become "\n", and only one trailing newline is dropped:
  // "a\r\nb\r\n" gives "a\nb", while "a\n\n" gives "a\n".
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::vector<Token> tokenize(std::string_view source, std::string_view template_name) {
  return Lexer(normalise(source), template_name).run();
}

}  // namespace kalvorcore::jinja
