#include "kalvorcore/platform/rstpdf/hyphenate.hpp"

#include <glib.h>
#include <hyphen.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "kalvorcore/build_config.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::rstpdf {

namespace {

constexpr int left_min = 2;
constexpr int right_min = 2;
constexpr std::size_t shortest_word = 5;  // letters
constexpr std::size_t longest_word = 100;

bool invalid(gunichar c) { return c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2); }

// The code points of `text` with the byte offset where each starts (one more entry: the
// end); empty for text that is not UTF-8.
struct Decoded {
  std::vector<gunichar> cps;
  std::vector<std::size_t> at;
};
Decoded decode(std::string_view text) {
  Decoded d;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (invalid(c)) return {};
    d.cps.push_back(c);
    d.at.push_back(static_cast<std::size_t>(p - begin));
  }
  d.at.push_back(text.size());
  return d;
}

bool is_quote(gunichar c) { return c == '\'' || c == '`'; }

bool is_opening(gunichar c) {
  return is_quote(c) || c == '"' || c == '(' || c == '[' || c == '{' || c == '<' || c == 0x201E || c == 0x201C ||
         c == 0x201A || c == 0x2018 || c == 0xAB || c == 0xBB || c == 0xBF || c == 0xA1;
}

bool is_closing(gunichar c) {
  return is_quote(c) || c == '"' || c == ')' || c == ']' || c == '}' || c == '>' || c == '.' || c == ',' || c == ';' ||
         c == ':' || c == '!' || c == '?' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019 || c == 0xAB ||
         c == 0xBB || c == 0x2026;
}

bool is_blank(gunichar c) { return g_unichar_isspace(c) && c != 0xA0 && c != 0x202F; }

bool is_break_after(gunichar c) { return c == '_' || c == '/' || c == '.' || c == '-'; }

bool identifier(const std::vector<gunichar>& t) {
  std::size_t from = 0, to = t.size();
  bool quoted_open = false, quoted_close = false;
  // Each step moves its end, whatever the flag already says.
  for (; from < to && is_opening(t[from]); ++from) quoted_open = quoted_open || is_quote(t[from]);
  for (; to > from && is_closing(t[to - 1]); --to) quoted_close = quoted_close || is_quote(t[to - 1]);
  if (from == to) return false;
  if (quoted_open && quoted_close) return true;
  bool alpha = false, digit = false;
  for (std::size_t i = from; i < to; ++i) {
    const gunichar c = t[i];
    if (c < 0x80 && std::string_view("_/\\@=#<>{}[]|~^").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
    if ((c == '.' || c == ':') && i > from && i + 1 < to) {
      const gunichar a = t[i - 1], b = t[i + 1];
      if (g_unichar_isalnum(a) && g_unichar_isalnum(b) && (g_unichar_isalpha(a) || g_unichar_isalpha(b))) return true;
    }
    if (i > from && g_unichar_islower(t[i - 1]) && g_unichar_isupper(c)) return true;
    alpha = alpha || g_unichar_isalpha(c);
    digit = digit || g_unichar_isdigit(c);
  }
  return alpha && digit;
}

// A run of characters without blanks, as code point indices [from, to), and whether it
// is an identifier or a literal.
struct Token {
  std::size_t from, to;
  bool literal;
};

// The quote character that opens (or closes) a token, after (before) other punctuation;
// 0 for none.
gunichar opening_quote(const std::vector<gunichar>& t, const Token& token) {
  for (std::size_t i = token.from; i < token.to && is_opening(t[i]); ++i) {
    if (is_quote(t[i])) return t[i];
  }
  return 0;
}
gunichar closing_quote(const std::vector<gunichar>& t, const Token& token) {
  for (std::size_t i = token.to; i > token.from && is_closing(t[i - 1]); --i) {
    if (is_quote(t[i - 1])) return t[i - 1];
  }
  return 0;
}

// The tokens of `t`. Words quoted together ('age group', up to eight) are a literal as a
// whole: a column name with a blank.
std::vector<Token> tokens_of(const std::vector<gunichar>& t) {
  constexpr std::size_t quoted_words = 8;
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < t.size();) {
    if (is_blank(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && !is_blank(t[j])) ++j;
    const std::vector<gunichar> token(t.begin() + static_cast<std::ptrdiff_t>(i),
                                      t.begin() + static_cast<std::ptrdiff_t>(j));
    tokens.push_back({i, j, identifier(token)});
    i = j;
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const gunichar quote = opening_quote(t, tokens[k]);
    if (quote == 0 || closing_quote(t, tokens[k]) == quote) continue;
    for (std::size_t e = k + 1; e < tokens.size() && e <= k + quoted_words; ++e) {
      if (opening_quote(t, tokens[e]) == quote) break;
      if (closing_quote(t, tokens[e]) == quote) {
        for (std::size_t m = k; m <= e; ++m) tokens[m].literal = true;
        k = e;
        break;
      }
    }
  }
  return tokens;
}

struct DictFree {
  void operator()(HyphenDict* dict) const { hnj_hyphen_free(dict); }
};

const char* dictionary_file(const std::string& language) {
  return language == "en" ? "hyph_en_US.dic" : language == "de" ? "hyph_de_DE.dic" : nullptr;
}

void warn_missing(const std::string& path) {
  log::warning("The hyphenation dictionary " + path +
               " is missing (Debian packages hyphen-en-us, hyphen-de): justified text is not hyphenated.");
}

// Loaded once per process and language; null when the dictionary is missing. libhyphen
// only reads a dictionary once it is loaded, so threads share it.
const HyphenDict* dictionary(const std::string& language) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<HyphenDict, DictFree>> loaded;
  const char* file = dictionary_file(language);
  if (file == nullptr) return nullptr;
  const std::lock_guard lock(mutex);
  auto it = loaded.find(language);
  if (it == loaded.end()) {
    const std::string path = std::string(build_config::hyphen_dir) + "/" + file;
    std::unique_ptr<HyphenDict, DictFree> dict(hnj_hyphen_load(path.c_str()));
    if (!dict) warn_missing(path);
    it = loaded.emplace(language, std::move(dict)).first;
  }
  return it->second.get();
}

// The lines of a dictionary file, read once per process and language; none for a missing
// file. Loading the whole German dictionary (78 000 patterns) costs libhyphen seconds, so a
// document loads only the patterns its words can match (see Hyphenator).
struct PatternFile {
  bool found = false;
  bool utf8 = false;
  std::vector<std::string> lines;
};
const PatternFile& pattern_file(const std::string& language) {
  static std::mutex mutex;
  static std::map<std::string, PatternFile> read;
  const std::lock_guard lock(mutex);
  auto it = read.find(language);
  if (it != read.end()) return it->second;
  PatternFile f;
  if (const char* file = dictionary_file(language)) {
    const std::string path = std::string(build_config::hyphen_dir) + "/" + file;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
      f.found = true;
      std::string line;
      for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c == '\n') {
          f.lines.push_back(std::move(line));
          line.clear();
        } else {
          line.push_back(static_cast<char>(c));
        }
      }
      if (!line.empty()) f.lines.push_back(std::move(line));
      std::fclose(in);
      f.utf8 = !f.lines.empty() && f.lines.front().rfind("UTF-8", 0) == 0;
    } else {
      warn_missing(path);
    }
  }
  return read.emplace(language, std::move(f)).first->second;
}

// `word` lower case in the dictionary's encoding; nothing when it has a letter the
// encoding lacks or is not UTF-8.
std::optional<std::string> encoded_lower(std::string_view word, bool utf8, std::vector<std::size_t>* ends) {
  std::string encoded;
  const char* const begin = word.data();
  const char* const end = begin + word.size();
  for (const char* p = begin; p < end;) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (invalid(c)) return std::nullopt;
    const char* next = g_utf8_next_char(p);
    const gunichar lower = g_unichar_tolower(c);
    if (utf8) {
      char buffer[6];
      encoded.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(lower, buffer)));
    } else {
      if (lower > 0xFF) return std::nullopt;
      encoded.push_back(static_cast<char>(lower));
    }
    if (ends != nullptr) {
      ends->resize(encoded.size(), std::string::npos);
      ends->back() = static_cast<std::size_t>(next - begin);
    }
    p = next;
  }
  return encoded;
}

std::vector<std::size_t> points_in(const HyphenDict* dict, std::string_view word) {
  if (dict == nullptr || word.empty()) return {};
  // The patterns are lower case, in the dictionary's own encoding (UTF-8 or ISO 8859-1).
  // ends[i]: byte offset in `word` after the character whose encoding ends at byte i.
  std::vector<std::size_t> ends;
  const std::optional<std::string> lower = encoded_lower(word, dict->utf8 != 0, &ends);
  if (!lower) return {};
  const std::string& encoded = *lower;
  std::vector<char> hyphens(encoded.size() + 5, 0);
  char** rep = nullptr;
  int* pos = nullptr;
  int* cut = nullptr;
  auto* d = const_cast<HyphenDict*>(dict);
  const int failed = hnj_hyphen_hyphenate3(d, encoded.c_str(), static_cast<int>(encoded.size()), hyphens.data(),
                                           nullptr, &rep, &pos, &cut, left_min, right_min, 0, 0);
  std::vector<std::size_t> points;
  for (std::size_t i = 0; !failed && i + 1 < encoded.size(); ++i) {
    // Points with a spelling change (old German "ck" to "k-k") are not used.
    const bool changed = rep != nullptr && rep[i] != nullptr;
    if ((hyphens[i] & 1) && !changed && ends[i] != std::string::npos) points.push_back(ends[i]);
  }
  if (rep != nullptr) {
    for (std::size_t i = 0; i < encoded.size(); ++i) free(rep[i]);
    free(rep);
  }
  free(pos);
  free(cut);
  return points;
}

// The letters of a pattern line: digits, dots and a spelling change after "/" left out.
std::string_view pattern_letters(std::string_view line, std::string& buffer) {
  buffer.clear();
  for (char c : line.substr(0, line.find('/'))) {
    if ((c >= '0' && c <= '9') || c == '.' || c == ' ' || c == '\t' || c == '\r') continue;
    buffer.push_back(c);
  }
  return buffer;
}

// The dictionary of `language` restricted to the patterns whose letters stand in one of
// `words` (lower case, dictionary encoding): a pattern matches a word, or a part of a
// compound, only where its letters do, so the points of those words stay the same.
// Header and level lines (upper case keywords) and comments are kept.
HyphenDict* load_subset(const std::string& language, const std::set<std::string>& words) {
  const PatternFile& file = pattern_file(language);
  if (!file.found || file.lines.empty()) return nullptr;
  const auto keyword = [](const std::string& line) {
    return !line.empty() && ((line[0] >= 'A' && line[0] <= 'Z') || line[0] == '%' || line[0] == '#');
  };
  std::size_t longest = 0;
  std::string letters;
  for (std::size_t i = 1; i < file.lines.size(); ++i) {
    if (!keyword(file.lines[i])) longest = std::max(longest, pattern_letters(file.lines[i], letters).size());
  }
  std::unordered_set<std::string_view> pieces;
  for (const std::string& w : words) {
    for (std::size_t from = 0; from < w.size(); ++from) {
      for (std::size_t n = 1; n <= longest && from + n <= w.size(); ++n)
        pieces.insert(std::string_view(w).substr(from, n));
    }
  }
  std::string text = file.lines.front() + "\n";
  for (std::size_t i = 1; i < file.lines.size(); ++i) {
    const std::string& line = file.lines[i];
    if (keyword(line)) {
      text += line + "\n";
      continue;
    }
    const std::string_view l = pattern_letters(line, letters);
    if (l.empty() || pieces.count(l) != 0) text += line + "\n";
  }
  FILE* in = fmemopen(text.data(), text.size(), "r");
  if (in == nullptr) return nullptr;
  HyphenDict* dict = hnj_hyphen_load_file(in);
  std::fclose(in);
  return dict;
}

}  // namespace

std::vector<std::size_t> hyphenation_points(std::string_view word, const std::string& language) {
  return points_in(dictionary(language), word);
}

Hyphenator::Hyphenator(std::string language) : language_(std::move(language)), dict_(dictionary(language_)) {}

Hyphenator::Hyphenator(std::string language, const std::vector<std::string_view>& texts)
    : language_(std::move(language)) {
  const PatternFile& file = pattern_file(language_);
  if (!file.found) return;
  std::set<std::string> words;
  for (std::string_view text : texts) {
    const char* const end = text.data() + text.size();
    for (const char* p = text.data(); p < end;) {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      if (invalid(c)) break;
      if (!g_unichar_isalpha(c)) {
        p = g_utf8_next_char(p);
        continue;
      }
      const char* q = p;
      while (q < end) {
        const gunichar w = g_utf8_get_char_validated(q, end - q);
        if (invalid(w) || !g_unichar_isalpha(w)) break;
        q = g_utf8_next_char(q);
      }
      if (auto lower = encoded_lower(std::string_view(p, static_cast<std::size_t>(q - p)), file.utf8, nullptr))
        words.insert(std::move(*lower));
      p = q;
    }
  }
  HyphenDict* dict = load_subset(language_, words);
  own_ = std::shared_ptr<void>(dict, [](void* d) {
    if (d != nullptr) hnj_hyphen_free(static_cast<HyphenDict*>(d));
  });
  dict_ = dict;
}

std::vector<std::pair<std::size_t, std::size_t>> unbreakable_ranges(std::string_view text, std::size_t min_characters,
                                                                    bool literal) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const Decoded d = decode(text);
  const auto& t = d.cps;
  for (const Token& token : tokens_of(t)) {
    const std::size_t from = token.from, to = token.to;
    if (to - from < min_characters) continue;
    const bool number =
        std::any_of(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to),
                    [](gunichar c) { return g_unichar_isdigit(c); });
    if (!number && !token.literal && !literal) continue;
    std::size_t piece = from;
    auto close = [&](std::size_t end) {
      if (end - piece >= 2) ranges.emplace_back(d.at[piece], d.at[end]);
      piece = end;
    };
    for (std::size_t i = from + 1; i + 1 < to; ++i) {
      if (!is_break_after(t[i]) || is_break_after(t[i + 1])) continue;
      if (t[i] != '_' && t[i] != '/' && g_unichar_isdigit(t[i - 1]) && g_unichar_isdigit(t[i + 1])) continue;
      close(i + 1);
    }
    close(to);
  }
  return ranges;
}

const std::vector<std::size_t>& Hyphenator::points(std::string_view word) {
  auto it = cache_.find(word);
  if (it == cache_.end())
    it = cache_.emplace(std::string(word), points_in(static_cast<const HyphenDict*>(dict_), word)).first;
  return it->second;
}

std::string insert_soft_hyphens(std::string_view text, const std::string& language,
                                std::vector<std::pair<std::size_t, std::size_t>>* inserted) {
  Hyphenator hyphenator(language);
  return insert_soft_hyphens(text, hyphenator, inserted);
}

std::string insert_soft_hyphens(std::string_view text, Hyphenator& hyphenator,
                                std::vector<std::pair<std::size_t, std::size_t>>* inserted) {
  // Identifiers pass unchanged: their byte ranges are skipped below.
  std::vector<std::pair<std::size_t, std::size_t>> skipped;
  {
    const Decoded d = decode(text);
    for (const Token& token : tokens_of(d.cps)) {
      if (token.literal) skipped.emplace_back(d.at[token.from], d.at[token.to]);
    }
  }
  auto next_skip = skipped.begin();
  std::string out;
  out.reserve(text.size());
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    if (next_skip != skipped.end() && static_cast<std::size_t>(p - begin) >= next_skip->first) {
      out.append(begin + next_skip->first, begin + next_skip->second);
      p = begin + next_skip->second;
      ++next_skip;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {  // not UTF-8: leave the rest
      out.append(p, end);
      break;
    }
    if (!g_unichar_isalpha(c)) {
      const char* next = g_utf8_next_char(p);
      out.append(p, next);
      p = next;
      continue;
    }
    // A run of letters, and whether it reads as a word: no digit, underscore or other
    // letter-like character glued to it, no capital after the first letter.
    const char* word_end = p;
    std::size_t letters = 0;
    bool plain = true;
    while (word_end < end) {
      const gunichar w = g_utf8_get_char_validated(word_end, end - word_end);
      if (w == static_cast<gunichar>(-1) || w == static_cast<gunichar>(-2) || !g_unichar_isalpha(w)) break;
      if (letters > 0 && !g_unichar_islower(w)) plain = false;
      ++letters;
      word_end = g_utf8_next_char(word_end);
    }
    if (word_end < end) {
      const gunichar after = g_utf8_get_char_validated(word_end, end - word_end);
      if (after == '_' || g_unichar_isdigit(after)) plain = false;
    }
    if (p > begin) {
      const gunichar before = g_utf8_get_char(g_utf8_prev_char(p));
      if (before == '_' || g_unichar_isdigit(before)) plain = false;
    }
    const std::string_view word(p, static_cast<std::size_t>(word_end - p));
    static const std::vector<std::size_t> none;
    const std::vector<std::size_t>& points =
        plain && letters >= shortest_word && letters <= longest_word ? hyphenator.points(word) : none;
    const std::size_t start = out.size();
    std::size_t from = 0;
    for (std::size_t point : points) {
      // Not inside an f-ligature (ff, fi, fl): the ligature's glyph would carry the soft
      // hyphen into the text layer even where the line does not break.
      const char before = word[point - 1], after = word[point];
      if ((before == 'f' || before == 'F') && (after == 'f' || after == 'i' || after == 'l')) continue;
      out.append(word.substr(from, point - from));
      out.append("\xC2\xAD");
      from = point;
    }
    out.append(word.substr(from));
    if (inserted != nullptr && !points.empty()) inserted->emplace_back(start, out.size());
    p = word_end;
  }
  return out;
}

}  // namespace kalvorcore::rstpdf
