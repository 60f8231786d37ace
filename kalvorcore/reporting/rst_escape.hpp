#pragma once

// Caller-given text (model and data-set names and revisions, sensitive-attribute names,
// the positive label) as literal reStructuredText, so that it cannot change the document
// it is placed into: the report templates pass such values through the filter "rst".

#include <string>
#include <string_view>

namespace kalvorcore::reporting {

// `text` with
//   - line breaks (CR, LF, VT, FF, NEL, U+2028, U+2029) replaced by one blank each, so the
//     value stays on its line (a table cell, a caption, a directive option);
//   - a backslash before every \ * ` | _ (inline markup and substitution references);
//   - a backslash before the first non-blank character when it is ASCII punctuation or
//     starts an enumerator ("1. ", "2) ", "(3) "), so that the value cannot open a list,
//     a directive, a comment, a line block or a field list.
// The renderer prints the result as the original characters.
std::string rst_escape(std::string_view text);

}  // namespace kalvorcore::reporting
