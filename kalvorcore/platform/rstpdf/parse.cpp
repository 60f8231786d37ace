/*
 * Parses a subset of reStructuredText into a Document of headings, paragraphs, line blocks, list
 * tables, images and page breaks. split_lines normalises the source, then Parser::run walks the
 * lines once, choosing each block by its first line (explicit markup, line block, overlined or
 * underlined title, otherwise paragraph), and every text goes through parse_inline. Substitution
 * references are resolved only after the last line is read, so a definition may follow its use.
 * Each rejection found here is raised through fail as an expected ValueError naming the source
 * line.
 */
#include "kalvorcore/platform/rstpdf/parse.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/rstpdf/Length.hpp"
#include "kalvorcore/platform/rstpdf/image_path.hpp"

namespace kalvorcore::rstpdf {

namespace {

struct Line {
  std::string text;  // tabs expanded, trailing whitespace removed
  int number = 0;    // 1-based
};

// Every rejection in this file comes through here, its message prefixed with the 1-based source
// line.
[[noreturn]] void fail(int line, const std::string& message) {
  throw _expected_error(ValueError("line " + std::to_string(line) + ": " + message));
}

bool blank(const Line& line) { return line.text.empty(); }

// Counts leading spaces only; split_lines has already expanded tabs, so this is the column of the
// first character.
std::size_t indent_of(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx): "Übung" is six bytes and five
  // characters.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Splits on '\n' only; a text ending in a newline gives a final empty line, and an empty text
// gives one empty line.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    ++number;
    std::string expanded;
    for (char c : raw) {
      if (c == '\t') {
        // Advances to the next multiple of eight bytes of the expanded line: after "ab" a tab adds
        // six spaces, so "ab\tc" puts c at column 8.
        expanded.append(8 - expanded.size() % 8, ' ');
      } else if (c == '\r' || c == '\f' || c == '\v') {
        // A carriage return is marked '\0' and erased below; form and vertical feeds become
        // spaces.
        expanded.push_back(c == '\r' ? '\0' : ' ');
      } else {
        expanded.push_back(c);
      }
    }
    std::erase(expanded, '\0');
    while (!expanded.empty() && expanded.back() == ' ') expanded.pop_back();
    lines.push_back({std::move(expanded), number});
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// The ASCII punctuation characters that a section adornment line may repeat.
constexpr std::string_view adornment_chars = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// A non-empty line of one repeated character from that set: "=====" qualifies, "=-=-" and "== =="
// do not.
bool is_adornment(const std::string& s) {
  if (s.empty() || adornment_chars.find(s[0]) == std::string_view::npos) return false;
  for (char c : s) {
    if (c != s[0]) return false;
  }
  return true;
}

// split_lines removes trailing blanks, so an empty line-block line arrives as "|" alone.
bool is_line_block_line(const std::string& s) { return s == "|" || starts_with(s, "| "); }

// ---------------------------------------------------------------- inline markup

struct Char {
  char32_t cp = 0;
  // Set for a character written after a backslash; is_mark never treats such a character as
  // markup.
  bool escaped = false;
  bool dropped = false;  // an escaped blank: separates like whitespace, prints nothing
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  auto next_cp = [&]() -> char32_t {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
  };
  while (i < s.size()) {
    if (s[i] == '\\') {
      ++i;
      if (i >= s.size()) {
        out.push_back({U' ', true, true});
        break;
      }
      const char32_t cp = next_cp();
      const bool space = cp == U' ' || cp == U'\n';
      out.push_back({cp, true, space});
    } else {
      out.push_back({next_cp(), false, false});
    }
  }
  return out;
}

// Encodes a code point as one to four UTF-8 bytes, the inverse of decode for well-formed input.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Dropped characters count as space wherever the markup rules ask for whitespace, as do the
// no-break, typographic and ideographic spaces.
bool is_space(const Char& c) {
  return c.dropped || c.cp == U' ' || c.cp == U'\n' || c.cp == 0xA0 || (c.cp >= 0x2000 && c.cp <= 0x200A) ||
         c.cp == 0x202F || c.cp == 0x3000;
}

// Unicode punctuation that may delimit inline markup (dashes, quotes, general punctuation).
bool is_unicode_punct(char32_t cp) {
  return (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2030 && cp <= 0x205E) || cp == 0xAB || cp == 0xBB || cp == 0xA1 ||
         cp == 0xBF || cp == 0xB7;
}

// A start-string must follow whitespace or one of these opening characters: "x*y*" is not
// emphasis, "(*y*)" is.
bool may_precede_start(const Char& c) {
  if (is_space(c)) return true;
  if (c.cp < 0x80) return std::u32string_view(U"-:/'\"<([{").find(c.cp) != std::u32string_view::npos;
  return is_unicode_punct(c.cp);
}

// An end-string must be followed by whitespace, the end of the text or one of these closing
// characters.
bool may_follow_end(const Char& c) {
  if (is_space(c)) return true;
  if (c.cp < 0x80) return std::u32string_view(U"-.,:;!?\\/'\")]}>").find(c.cp) != std::u32string_view::npos;
  return is_unicode_punct(c.cp);
}

// The closing partner of an opening bracket or quote, 0 for other characters; a start-string
// wrapped in such a pair, as in "(*)", is not markup.
char32_t closer_of(char32_t open) {
  switch (open) {
    case U'\'':
      return U'\'';
    case U'"':
      return U'"';
    case U'<':
      return U'>';
    case U'(':
      return U')';
    case U'[':
      return U']';
    case U'{':
      return U'}';
    default:
      return 0;
  }
}

// True only for an unescaped occurrence of c at an index inside the text.
bool is_mark(const std::vector<Char>& t, std::size_t i, char32_t c) {
  return i < t.size() && t[i].cp == c && !t[i].escaped;
}

// The characters as written, backslashes included: the content of an inline literal,
// where a backslash is no escape.
std::string encode_raw(const std::vector<Char>& t, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (t[i].escaped) out.push_back('\\');
    append_utf8(out, t[i].cp);
  }
  return out;
}

std::string encode(const std::vector<Char>& t, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!t[i].dropped) append_utf8(out, t[i].cp);
  }
  return out;
}

// Text pushed here joins a preceding text span and empty text is skipped; spans of other kinds are
// always appended.
void push_span(Inline& spans, SpanKind kind, std::string text) {
  if (kind == SpanKind::text) {
    if (text.empty()) return;
    if (!spans.empty() && spans.back().kind == SpanKind::text) {
      spans.back().text += text;
      return;
    }
  }
  Span span;
  span.kind = kind;
  span.text = std::move(text);
  spans.push_back(std::move(span));
}

// Finds the end-string `mark` (1 or 2 characters of `c`) for content starting at `from`.
std::size_t find_end(const std::vector<Char>& t, std::size_t from, char32_t c, std::size_t mark) {
  // Starting one past the content start keeps the content at least one character long. A candidate
  // must not follow a blank and must be followed by the end of the text or a closing character:
  // for "**a b** c" with content at 2, j stops at 5.
  for (std::size_t j = from + 1; j + mark <= t.size(); ++j) {
    bool here = true;
    for (std::size_t k = 0; k < mark; ++k) here = here && is_mark(t, j + k, c);
    if (!here || is_space(t[j - 1])) continue;
    if (j + mark == t.size() || may_follow_end(t[j + mark])) return j;
  }
  return std::string::npos;
}

// Inline markup of one text: strong, emphasis, inline literals and substitution references
// (kept as image spans named by the reference, resolved later).
Inline parse_inline(std::string_view text) {
  // Scans for *, | and a doubled backtick; a single backtick stays plain text. literal_from marks
  // the start of text not yet emitted, flushed before each recognised span and at the end: "a *b*
  // c" gives text "a ", emphasis "b", text " c".
  const std::vector<Char> t = decode(text);
  Inline spans;
  std::size_t literal_from = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char32_t c = t[i].cp;
    const bool literal = c == U'`' && is_mark(t, i + 1, U'`');
    if (t[i].escaped || (c != U'*' && c != U'|' && !literal)) {
      ++i;
      continue;
    }
    // Two characters for a doubled backtick and for a double star, one for a single star and for a
    // bar.
    const std::size_t mark = (literal || (c == U'*' && is_mark(t, i + 1, U'*'))) ? 2 : 1;
    const std::size_t content = i + mark;
    // The character after the start-string must not be a blank, and except at the text's start the
    // one before it must be allowed to precede a start.
    bool start = content < t.size() && !is_space(t[content]);
    if (start && i > 0) {
      start = may_precede_start(t[i - 1]);
      if (start && !t[i - 1].escaped && closer_of(t[i - 1].cp) != 0 && closer_of(t[i - 1].cp) == t[content].cp) {
        start = false;
      }
    }
    const std::size_t end = start ? find_end(t, content, c, mark) : std::string::npos;
    if (end == std::string::npos) {
      // A failed start skips its whole start-string, so the second star of "**" is not retried as
      // emphasis.
      i += mark;
      continue;
    }
    push_span(spans, SpanKind::text, encode(t, literal_from, i));
    const SpanKind kind = literal     ? SpanKind::literal
                          : c == U'|' ? SpanKind::image
                          : mark == 2 ? SpanKind::strong
                                      : SpanKind::emphasis;
    // Literal content keeps its backslashes; other content loses escapes and dropped blanks. An
    // image span holds the substitution name until resolve fills in its image.
    push_span(spans, kind, literal ? encode_raw(t, content, end) : encode(t, content, end));
    i = end + mark;
    literal_from = i;
  }
  push_span(spans, SpanKind::text, encode(t, literal_from, t.size()));
  return spans;
}

// Each line is trimmed of spaces and the lines are joined by one space, so line breaks inside a
// paragraph become blanks.
std::string join_lines(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += trim(lines[i].text);
  }
  return out;
}

// ---------------------------------------------------------------- block parser

struct Directive {
  int line = 0;
  std::string name;
  std::string argument;
  // Option keys and values in written order; split_directive rejects a repeated key.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<Line> content;  // dedented
};

// Used once per parse: run advances pos_ through lines_ and moves the document out. options_ is a
// reference, so the options must outlive the parser.
class Parser {
 public:
  Parser(std::string_view rst, const ParseOptions& options) : lines_(split_lines(rst)), options_(options) {}

  Document run() {
    while (pos_ < lines_.size()) {
      if (blank(lines_[pos_])) {
        ++pos_;
        continue;
      }
      const std::string& text = lines_[pos_].text;
      // Checked in this order: explicit markup, line blocks, an overlined title before an
      // underlined one, otherwise a paragraph; each handler advances pos_ past what it reads.
      if (text == ".." || starts_with(text, ".. ")) {
        explicit_markup();
      } else if (is_line_block_line(text)) {
        line_block();
      } else if (!overline_title() && !underline_title()) {
        paragraph();
      }
    }
    // Runs after the last line so that a substitution may be defined after the text that uses it.
    resolve_substitutions();
    return std::move(document_);
  }

 private:
  // block_lines_ stays parallel to document_.blocks so resolve_substitutions can report the line
  // of the block holding an undefined reference.
  void add(Block block, int line) {
    document_.blocks.push_back(std::move(block));
    block_lines_.push_back(line);
  }

  // Levels follow the order in which each (character, overline) style first appears: "="
  // overlined, then "-", then "=" without overline give levels 1, 2 and 3; a repeated style reuses
  // its level.
  int level_of(char adornment, bool overline) {
    for (std::size_t i = 0; i < styles_.size(); ++i) {
      if (styles_[i] == std::pair(adornment, overline)) return static_cast<int>(i) + 1;
    }
    styles_.emplace_back(adornment, overline);
    return static_cast<int>(styles_.size());
  }

  bool overline_title() {
    const std::string& over = lines_[pos_].text;
    // Needs the overline, a title and an underline identical to the overline, so at least two
    // lines must follow.
    if (!is_adornment(over) || pos_ + 2 >= lines_.size()) return false;
    const Line& title = lines_[pos_ + 1];
    if (blank(title) || is_adornment(title.text) || lines_[pos_ + 2].text != over) return false;
    // The title, trimmed of its indentation, may be no longer than the adornment; the adornment is
    // ASCII, so its byte size is its length.
    if (char_count(trim(title.text)) > over.size()) return false;
    add(Heading{level_of(over[0], true), parse_inline(trim(title.text))}, title.number);
    pos_ += 3;
    return true;
  }

  bool underline_title() {
    const Line& title = lines_[pos_];
    // An indented line never becomes an underlined title.
    if (pos_ + 1 >= lines_.size() || indent_of(title.text) > 0) return false;
    const std::string& under = lines_[pos_ + 1].text;
    if (!is_adornment(under)) return false;
    // An underline shorter than the title counts only from four characters on; shorter
    // ones are ordinary text.
    if (under.size() < char_count(title.text) && under.size() < 4) return false;
    // For the title "Introduction" (12 characters), "----" already makes a heading, while "---"
    // leaves both lines to paragraph.
    add(Heading{level_of(under[0], false), parse_inline(title.text)}, title.number);
    pos_ += 2;
    return true;
  }

  void paragraph() {
    const std::size_t from = pos_;
    while (pos_ < lines_.size() && !blank(lines_[pos_])) ++pos_;
    // Every line up to the next blank one belongs to the paragraph, even one that would start
    // another block; the block's line is its first line.
    add(Paragraph{parse_inline(join_lines(lines_, from, pos_))}, lines_[from].number);
  }

  void line_block() {
    LineBlock block;
    const int first = lines_[pos_].number;
    while (pos_ < lines_.size() && !blank(lines_[pos_])) {
      const std::string& text = lines_[pos_].text;
      if (is_line_block_line(text)) {
        // Drops the "| " prefix; a bare "|" gives an empty line.
        block.lines.push_back(parse_inline(text.size() > 2 ? std::string_view(text).substr(2) : ""));
        ++pos_;
        continue;
      }
      // An unindented line that is not a line-block line ends the block; run reads it as the next
      // block.
      if (indent_of(text) == 0) break;
      // A continuation line: joined to the line before it.
      std::size_t from = pos_;
      while (pos_ < lines_.size() && !blank(lines_[pos_]) && indent_of(lines_[pos_].text) > 0) ++pos_;
      Inline more = parse_inline(join_lines(lines_, from, pos_));
      // run calls line_block only on a line-block line, so block.lines already holds a line here.
      Inline& last = block.lines.back();
      // Continuation text follows one blank and merges into the last text span; spans of other
      // kinds are moved over unchanged.
      push_span(last, SpanKind::text, " ");
      for (auto& span : more) {
        if (span.kind == SpanKind::text)
          push_span(last, SpanKind::text, span.text);
        else
          last.push_back(std::move(span));
      }
    }
    add(std::move(block), first);
  }

  // The lines of an explicit markup block after its first line: indented or blank ones,
  // dedented, without trailing blanks.
  std::vector<Line> markup_body() {
    // Takes lines while they are blank or indented, so the body ends at the first unindented
    // non-blank line; then the common indentation is removed: "   :width: 5cm" and "      x"
    // become ":width: 5cm" and "   x".
    std::vector<Line> body;
    while (pos_ < lines_.size() && (blank(lines_[pos_]) || indent_of(lines_[pos_].text) > 0)) {
      body.push_back(lines_[pos_++]);
    }
    while (!body.empty() && blank(body.back())) body.pop_back();
    std::size_t common = std::string::npos;
    for (const auto& line : body) {
      if (!blank(line)) common = std::min(common, indent_of(line.text));
    }
    for (auto& line : body) {
      if (!blank(line)) line.text.erase(0, common);
    }
    return body;
  }

  void explicit_markup() {
    const Line first = lines_[pos_++];
    // The text after ".. "; empty for a bare "..".
    const std::string rest = first.text.size() > 3 ? first.text.substr(3) : "";
    // The body is read before dispatch, so a comment's indented lines are skipped along with it.
    std::vector<Line> body = markup_body();

    if (starts_with(rest, "|")) {
      substitution_definition(first.number, rest, body);
      return;
    }
    const std::size_t colons = rest.find("::");
    // For ".. image:: a.png", rest is "image:: a.png", the name "image" and the argument "a.png".
    // A name with a blank, or "::" glued to more text, makes the block no directive.
    const std::string name = colons == std::string::npos ? "" : rest.substr(0, colons);
    const bool is_directive =
        !name.empty() && name.find(' ') == std::string::npos && (colons + 2 == rest.size() || rest[colons + 2] == ' ');
    if (!is_directive) {
      // Hyperlink targets (".. _") and footnotes or citations (".. [") are rejected; any other
      // non-directive block is a comment and produces nothing.
      if (starts_with(rest, "_") || starts_with(rest, "[")) {
        fail(first.number, "unsupported explicit markup \"" + first.text + "\"");
      }
      return;  // a comment
    }
    // The argument is only the rest of the first line; further body lines become options or
    // content.
    Directive directive = split_directive(first.number, name, trim(rest.substr(colons + 2)), body);
    if (name == "image") {
      add(Image{image_spec(directive, false)}, first.number);
    } else if (name == "list-table") {
      add(list_table(directive), first.number);
    } else if (name == "raw") {
      raw(directive);
    } else {
      fail(first.number, "the directive \"" + name + "\" is not supported");
    }
  }

  Directive split_directive(int line, const std::string& name, std::string argument, const std::vector<Line>& body) {
    Directive directive{line, name, std::move(argument), {}, {}};
    std::size_t i = 0;
    // Options are the leading body lines that start with ':'. For ":width: 50%" the second colon
    // is at 6, the key is "width" and the value "50%"; an empty key, a missing second colon or one
    // followed by anything but a blank is rejected.
    for (; i < body.size() && !blank(body[i]) && starts_with(body[i].text, ":"); ++i) {
      const std::string& text = body[i].text;
      const std::size_t close = text.find(':', 1);
      if (close == std::string::npos || close == 1 || (close + 1 < text.size() && text[close + 1] != ' ')) {
        fail(body[i].number, "malformed option \"" + text + "\" of the directive \"" + name + "\"");
      }
      std::string key = text.substr(1, close - 1);
      for (const auto& [k, v] : directive.options) {
        if (k == key) fail(body[i].number, "duplicate option \"" + key + "\" of the directive \"" + name + "\"");
      }
      directive.options.emplace_back(std::move(key), trim(text.substr(close + 1)));
    }
    // Content may follow options only after a blank line; without options it starts at the first
    // non-blank body line.
    if (i < body.size() && !blank(body[i]) && !directive.options.empty()) {
      fail(body[i].number, "the options of the directive \"" + name + "\" must be followed by an empty line");
    }
    while (i < body.size() && blank(body[i])) ++i;
    directive.content.assign(body.begin() + static_cast<std::ptrdiff_t>(i), body.end());
    return directive;
  }

  // Each option key must be one of `allowed`; an empty list rejects every option.
  static void allow_options(const Directive& d, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : d.options) {
      bool ok = false;
      for (auto a : allowed) ok = ok || a == key;
      if (!ok) fail(d.line, "unknown option \"" + key + "\" of the directive \"" + d.name + "\"");
    }
  }

  // inline_image selects the alignment names: block images take left, center or right,
  // substitution images top, middle or bottom. The path must lie in an allowed directory, but the
  // file need not exist at this point.
  ImageSpec image_spec(const Directive& d, bool inline_image) {
    allow_options(d, {"width", "align", "alt"});
    if (d.argument.empty()) fail(d.line, "the directive \"image\" needs an image path");
    if (!d.content.empty()) fail(d.content.front().number, "the directive \"image\" takes no content");
    ImageSpec spec;
    spec.path = d.argument;
    for (const auto& [key, value] : d.options) {
      if (key == "width") {
        spec.width = parse_length(value);
        // parse_length must accept the text and give a positive value.
        if (!spec.width || spec.width->value <= 0.0) fail(d.line, "invalid image width \"" + value + "\"");
      } else if (key == "align") {
        static const std::map<std::string, ImageAlign> block{
            {"left", ImageAlign::left}, {"center", ImageAlign::center}, {"right", ImageAlign::right}};
        static const std::map<std::string, ImageAlign> inline_{
            {"top", ImageAlign::top}, {"middle", ImageAlign::middle}, {"bottom", ImageAlign::bottom}};
        const auto& table = inline_image ? inline_ : block;
        const auto it = table.find(value);
        if (it == table.end()) {
          fail(d.line, "invalid image alignment \"" + value + "\" (expected " +
                           (inline_image ? "top, middle or bottom" : "left, center or right") + ")");
        }
        spec.align = it->second;
      } else {
        // Only "alt" reaches this branch, as allow_options has rejected every other key.
        spec.alt = value;
      }
    }
    if (!allowed_image_path(spec.path, options_.allowed_image_dirs, false)) {
      fail(d.line, "image path \"" + spec.path + "\" is outside the allowed image directories");
    }
    return spec;
  }

  void substitution_definition(int line, const std::string& rest, const std::vector<Line>& body) {
    const std::size_t close = rest.find('|', 1);
    // The name must be non-empty, so "||" is rejected.
    if (close == std::string::npos || close == 1) fail(line, "malformed substitution definition \".. " + rest + "\"");
    // ".. |logo| image:: logo.png" gives rest "|logo| image:: logo.png", the name "logo" and the
    // image argument "logo.png"; only image substitutions are accepted.
    const std::string name = rest.substr(1, close - 1);
    const std::string after = trim(rest.substr(close + 1));
    const std::size_t colons = after.find("::");
    const std::string type = colons == std::string::npos ? after : after.substr(0, colons);
    if (colons == std::string::npos || type != "image") {
      fail(line, "unsupported substitution definition \"|" + name + "| " + after + "\"");
    }
    Directive directive = split_directive(line, "image", trim(after.substr(colons + 2)), body);
    // Names are compared exactly here, so "Logo" and "logo" may both be defined.
    if (substitutions_.count(name) != 0) fail(line, "substitution \"|" + name + "|\" is defined twice");
    substitutions_.emplace(name, image_spec(directive, true));
  }

  // Only raw pdf without options is accepted. Each non-blank content line must read "PageBreak",
  // optionally followed by one more word stored in the PageBreak, and becomes its own block at
  // that line.
  void raw(const Directive& d) {
    if (d.argument != "pdf") fail(d.line, "unsupported raw format \"" + d.argument + "\"");
    allow_options(d, {});
    for (const auto& line : d.content) {
      if (blank(line)) continue;
      std::vector<std::string> words;
      // Words are split on single spaces; runs of spaces give no empty words.
      std::size_t i = 0;
      while (i < line.text.size()) {
        const std::size_t j = line.text.find(' ', i);
        const std::size_t end = j == std::string::npos ? line.text.size() : j;
        if (end > i) words.push_back(line.text.substr(i, end - i));
        i = end + 1;
      }
      if (words.empty() || words[0] != "PageBreak" || words.size() > 2) {
        fail(line.number, "unsupported raw pdf command \"" + line.text + "\"");
      }
      add(PageBreak{words.size() == 2 ? words[1] : ""}, line.number);
    }
  }

  // Items of a bullet list (all with the same bullet character), each dedented to its
  // content column.
  static std::vector<std::vector<Line>> bullet_items(const std::vector<Line>& lines, const std::string& what) {
    // The first item fixes the bullet; a line with another bullet, or a non-blank line indented
    // less than the content column, is rejected. offset is that column: "* a" gives 2, "*   a"
    // gives 4, a bare "*" 2, and continuation lines lose that indentation. Blank lines before the
    // first item are dropped.
    std::vector<std::vector<Line>> items;
    char bullet = 0;
    std::size_t offset = 0;
    for (const auto& line : lines) {
      const std::string& t = line.text;
      const bool starts_item =
          !t.empty() && (t[0] == '*' || t[0] == '-' || t[0] == '+') && (t.size() == 1 || t[1] == ' ');
      if (starts_item && (bullet == 0 || t[0] == bullet)) {
        bullet = t[0];
        offset = t.size() == 1 ? 2 : 1 + indent_of(t.substr(1));
        items.push_back({{t.size() > offset ? t.substr(offset) : "", line.number}});
      } else if (blank(line)) {
        if (!items.empty()) items.back().push_back(line);
      } else if (!items.empty() && indent_of(t) >= offset) {
        items.back().push_back({t.substr(offset), line.number});
      } else {
        fail(line.number, "malformed " + what + " \"" + trim(t) + "\"");
      }
    }
    for (auto& item : items) {
      while (!item.empty() && blank(item.back())) item.pop_back();
    }
    return items;
  }

  // Blank lines separate paragraphs, each joined and parsed as inline text; an empty cell has no
  // paragraphs.
  static TableCell cell_of(const std::vector<Line>& lines) {
    TableCell cell;
    std::size_t i = 0;
    while (i < lines.size()) {
      if (blank(lines[i])) {
        ++i;
        continue;
      }
      const std::size_t from = i;
      while (i < lines.size() && !blank(lines[i])) ++i;
      cell.paragraphs.push_back(parse_inline(join_lines(lines, from, i)));
    }
    return cell;
  }

  static int non_negative_int(const Directive& d, const std::string& key, const std::string& text) {
    // At most six digits, so std::stoi cannot overflow; the empty text and signs are rejected.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
      fail(d.line, "invalid value \"" + text + "\" of the option \"" + key + "\" of the directive \"list-table\"");
    }
    return std::stoi(text);
  }

  Table list_table(const Directive& d) {
    allow_options(d, {"widths", "header-rows"});
    if (!d.argument.empty()) fail(d.line, "list-table titles are not supported");
    Table table;
    // Bullets are parsed twice: the outer items are rows and each row's body is itself a bullet
    // list of cells, so "* - a" followed by "  - b" is one row of two cells.
    for (const auto& row_lines : bullet_items(d.content, "list-table")) {
      std::vector<TableCell> row;
      for (const auto& cell_lines : bullet_items(row_lines, "list-table row")) row.push_back(cell_of(cell_lines));
      if (row.empty()) fail(d.line, "a list-table row holds no cells");
      // Every row must have as many cells as the first, which fixes the column count.
      if (!table.rows.empty() && row.size() != table.rows.front().size()) {
        fail(d.line, "list-table rows have different numbers of cells (" + std::to_string(table.rows.front().size()) +
                         " and " + std::to_string(row.size()) + ")");
      }
      table.rows.push_back(std::move(row));
    }
    if (table.rows.empty()) fail(d.line, "the list-table holds no rows");
    const std::size_t columns = table.rows.front().size();
    for (const auto& [key, value] : d.options) {
      if (key == "header-rows") {
        table.header_rows = non_negative_int(d, key, value);
        // header-rows may be 0 or equal the row count, making every row a header row.
        if (static_cast<std::size_t>(table.header_rows) > table.rows.size()) {
          fail(d.line,
               "the list-table has " + std::to_string(table.rows.size()) + " rows but " + value + " header rows");
        }
      } else {
        std::string word;
        // "30 70", "30,70" and "30, 70" all give 30 and 70: spaces and commas separate, and empty
        // words between them are skipped.
        for (std::size_t i = 0; i <= value.size(); ++i) {
          if (i == value.size() || value[i] == ' ' || value[i] == ',') {
            if (!word.empty()) table.widths.push_back(non_negative_int(d, key, word));
            word.clear();
          } else {
            word.push_back(value[i]);
          }
        }
        for (int w : table.widths) {
          if (w == 0)
            fail(d.line, "invalid value \"" + value + "\" of the option \"widths\" of the directive \"list-table\"");
        }
        if (table.widths.size() != columns) {
          fail(d.line, "the list-table has " + std::to_string(columns) + " columns but " +
                           std::to_string(table.widths.size()) + " widths");
        }
      }
    }
    // Without a widths option every column gets the same weight 1.
    if (table.widths.empty()) table.widths.assign(columns, 1);
    return table;
  }

  void resolve(Inline& spans, int line) {
    for (auto& span : spans) {
      if (span.kind != SpanKind::image) continue;
      // An exact name wins; otherwise the ASCII case-insensitive scan keeps the last match in the
      // map's sorted order.
      auto it = substitutions_.find(span.text);
      if (it == substitutions_.end()) {
        // Substitution names match case-insensitively when no exact match exists.
        auto lower = [](std::string s) {
          for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return s;
        };
        for (auto candidate = substitutions_.begin(); candidate != substitutions_.end(); ++candidate) {
          if (lower(candidate->first) == lower(span.text)) it = candidate;
        }
      }
      // The error names the line where the block holding the reference starts, not the reference's
      // own line.
      if (it == substitutions_.end()) fail(line, "undefined substitution \"|" + span.text + "|\"");
      span.image = it->second;
    }
  }

  void resolve_substitutions() {
    for (std::size_t b = 0; b < document_.blocks.size(); ++b) {
      const int line = block_lines_[b];
      // Only headings, paragraphs, line blocks and table cells hold inline text here; other block
      // kinds are left untouched.
      std::visit(
          [&](auto& block) {
            using T = std::decay_t<decltype(block)>;
            if constexpr (std::is_same_v<T, Heading>) resolve(block.title, line);
            if constexpr (std::is_same_v<T, Paragraph>) resolve(block.content, line);
            if constexpr (std::is_same_v<T, LineBlock>) {
              for (auto& l : block.lines) resolve(l, line);
            }
            if constexpr (std::is_same_v<T, Table>) {
              for (auto& row : block.rows)
                for (auto& cell : row)
                  for (auto& p : cell.paragraphs) resolve(p, line);
            }
          },
          document_.blocks[b]);
    }
  }

  std::vector<Line> lines_;
  const ParseOptions& options_;
  // Index of the next unread line in lines_.
  std::size_t pos_ = 0;
  Document document_;
  std::vector<int> block_lines_;
  // Heading styles in first-seen order; a style's index plus one is its level.
  std::vector<std::pair<char, bool>> styles_;
  // Image substitutions by exact name, filled while reading and looked up by resolve after the
  // last line.
  std::map<std::string, ImageSpec> substitutions_;
};

}  // namespace

// Builds a new Parser for each call and runs it once.
Document parse(std::string_view rst, const ParseOptions& options) { return Parser(rst, options).run(); }

}  // namespace kalvorcore::rstpdf
