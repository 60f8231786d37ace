#pragma once

// Parser of the reStructuredText subset that the PDF renderer lays out.
//
// Understood: section titles (underline, or overline and underline; levels in the order
// in which adornment styles first appear), paragraphs, inline strong `**…**` and
// emphasis `*…*` with the standard start/end-string recognition rules, backslash
// escapes (an escaped blank `\ ` disappears), substitution references `|name|` to
// `.. |name| image:: path` definitions, line blocks, `.. image::`, `.. list-table::`,
// `.. raw:: pdf` holding `PageBreak <template>` lines, and comments (ignored).
//
// Nothing outside the subset is interpreted: other text constructs (lists, block quotes,
// literal blocks, transitions, inline literals, links) stay as their literal text in a
// paragraph; other directives, raw formats, raw commands, options, hyperlink targets and
// footnotes are rejected.

#include <filesystem>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/rstpdf/Document.hpp"

namespace kalvorcore::rstpdf {

struct ParseOptions {
  // Images are accepted only inside these directories (after resolving "." , ".." and
  // symbolic links). Empty: no image is accepted.
  std::vector<std::filesystem::path> allowed_image_dirs;
};

// Parses `rst` (UTF-8) into a document tree.
// Raises ValueError (marked expected) for a rejected construct, a malformed directive
// option, an undefined or doubly defined substitution, or an image path outside
// `options.allowed_image_dirs`; the message starts with "line N: ".
Document parse(std::string_view rst, const ParseOptions& options);

}  // namespace kalvorcore::rstpdf
