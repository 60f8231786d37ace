#pragma once

// Hyphenation points of words from the TeX-derived pattern dictionaries of libhyphen
// (Debian's hyphen-en-us and hyphen-de), for the line breaking of justified text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorcore::rstpdf {

// Byte offsets into the UTF-8 `word` (letters only) before which a hyphen may stand, as
// the dictionary of `language` ("en" or "de") gives them, no closer than two letters to
// either end (three at the end for English, as its dictionary asks). Empty for another
// language, a word the dictionary cannot spell (letters outside its character set) or a
// missing dictionary; a missing dictionary is logged once as a warning.
std::vector<std::size_t> hyphenation_points(std::string_view word, const std::string& language);

// `text` with a soft hyphen (U+00AD) inserted at every hyphenation point of each of its
// words: runs of five or more letters that are all lower case after the first. Other runs
// (numbers, acronyms, identifiers with digits or underscores) are left as they are, and
// no hyphen goes between the letters of an f-ligature (ff, fi, fl).
// `inserted`, when given, receives the byte ranges [begin, end) of the changed words in
// the result.
std::string insert_soft_hyphens(std::string_view text, const std::string& language,
                                std::vector<std::pair<std::size_t, std::size_t>>* inserted = nullptr);

}  // namespace kalvorcore::rstpdf
