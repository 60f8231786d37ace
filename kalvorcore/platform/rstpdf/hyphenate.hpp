#pragma once

// Hyphenation points of words from the TeX-derived pattern dictionaries of libhyphen
// (Debian's hyphen-en-us and hyphen-de), for the line breaking of justified text.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvorcore::rstpdf {

// Byte offsets into the UTF-8 `word` (letters only) before which a hyphen may stand, as
// the dictionary of `language` ("en" or "de") gives them, no closer than two letters to
// either end (three at the end for English, as its dictionary asks). Empty for another
// language, a word the dictionary cannot spell (letters outside its character set) or a
// missing dictionary; a missing dictionary is logged once as a warning.
std::vector<std::size_t> hyphenation_points(std::string_view word, const std::string& language);

// hyphenation_points of one language, each distinct word looked up in the dictionary once:
// a document repeats its words (and lays a paragraph out more than once). Given the texts
// of a document, it loads only the dictionary's patterns that the words of those texts can
// match (the same points for them, at a fraction of the cost of loading the whole German
// dictionary); other words then get fewer points or none. One per document; not for use
// by two threads at once.
class Hyphenator {
 public:
  explicit Hyphenator(std::string language);
  Hyphenator(std::string language, const std::vector<std::string_view>& texts);
  const std::string& language() const { return language_; }
  const std::vector<std::size_t>& points(std::string_view word);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string language_;
  std::shared_ptr<void> own_;   // the document's own dictionary, when it has one
  const void* dict_ = nullptr;  // libhyphen's HyphenDict, kept out of this header
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> cache_;
};

// An identifier or literal is a token (a run of characters without blanks, quotes and
// closing punctuation included) quoted in ' or `, or holding one of _ / \ @ = # < > { } [ ]
// | ~ ^, a dot or colon between a letter and a letter or digit (configuration keys, file
// names, URLs), letters and digits together, or a capital after a small letter; and each
// of up to eight words quoted together ('age group'). Identifiers are never hyphenated:
// hyphenated, a copied key would be a wrong key.

// Byte ranges [begin, end) of `text` inside which no line may break: each identifier or
// literal and each token holding a digit, of at least `min_characters` characters, is cut
// into pieces that end after _ / . or - (never at a dot or hyphen between two digits, never
// after the token's first character), and every piece of two or more characters is one
// range; with `literal`, every token counts as a literal (an inline literal's text). A
// line breaks in such a token only between its pieces, so a number stays whole.
std::vector<std::pair<std::size_t, std::size_t>> unbreakable_ranges(std::string_view text,
                                                                    std::size_t min_characters = 0,
                                                                    bool literal = false);

// `text` with a soft hyphen (U+00AD) inserted at every hyphenation point of each of its
// words: runs of five to a hundred letters that are all lower case after the first. Other
// runs (numbers, acronyms) and every identifier or literal are left as they are, and
// no hyphen goes between the letters of an f-ligature (ff, fi, fl).
// `inserted`, when given, receives the byte ranges [begin, end) of the changed words in
// the result.
std::string insert_soft_hyphens(std::string_view text, Hyphenator& hyphenator,
                                std::vector<std::pair<std::size_t, std::size_t>>* inserted = nullptr);
std::string insert_soft_hyphens(std::string_view text, const std::string& language,
                                std::vector<std::pair<std::size_t, std::size_t>>* inserted = nullptr);

}  // namespace kalvorcore::rstpdf
