#pragma once

// Fills the one placeholder of a language snippet ("Group distribution of '%s'").
// A snippet is never used as a format string: the value is inserted as plain text, so a
// value holding '%', '{}' or "%s" comes out exactly as given.

#include <string>
#include <string_view>

namespace kalvorcore::utils {

// Returns `snippet` with its single "%s" replaced by `value` and every "%%" turned into "%".
// Raises RuntimeError (not an input error: snippets are the library's own) when the snippet
// holds no "%s", more than one, or a '%' followed by anything else.
std::string fill_snippet(std::string_view snippet, std::string_view value);

}  // namespace kalvorcore::utils
