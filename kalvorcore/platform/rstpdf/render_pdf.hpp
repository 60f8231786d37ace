#pragma once

// Lays out a parsed reStructuredText document on pages and writes it as PDF.
//
// Layout: body text 10 pt on 12 pt leading, justified unless the style sheet says "left";
// headings of levels 1, 2, 3 at 175 %, 150 %, 125 % of the body size, bold, with space
// before and after, kept on one page with the start of the next block; images at their
// given width (pixels at `dpi`, percentages of the frame width), shrunk to fit the frame
// and moved to the next frame when the space left is too small; inline images aligned
// within their line (a fully transparent image adds horizontal space only); list-tables
// over the frame width in the ratio of their widths, with a thin grid, bold header rows
// and alternating row backgrounds, continued on the next page (the header repeated only on
// request), a row split only when no frame holds it whole (it then fills the room left and
// continues in the next frames); a table starts with its header rows, its first two body rows
// and the caption paragraph above it together, and never leaves its last body row alone;
// an image stays with the caption paragraph below it (a caption of up to five lines goes
// whole, of a longer paragraph the two lines next to the table or image); page breaks
// switching to the named page template (a break on a page that is still empty only
// switches the template); a paragraph never leaves one line alone at a frame's foot or head
// (one of two or three lines moves whole). Justified lines are measured with the hyphen of
// a hyphenated word; identifiers, literals and numbers are never hyphenated and break, when
// longer than a line, only after _ / . or - (hyphenate.hpp). Layout costs time linear in
// the length of a text. No running header or footer. Fonts are embedded as subsets,
// characters the style sheet's fonts lack taken from the fallback faces (FontSet.hpp);
// justified text is hyphenated on request; headings form the document outline.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kalvorcore/platform/rstpdf/Document.hpp"

namespace kalvorcore::rstpdf {

// The document information of the PDF. Empty fields are left out, except that an empty
// title is the text of the document's first heading (its title) and an empty author is
// the creator: a report written by a program names that program as its author.
struct Metadata {
  std::string title{};
  std::string author{};
  std::string subject{};
  std::string creator{};                                                 // the program that made the document
  std::optional<std::chrono::system_clock::time_point> creation_date{};  // written in UTC
};

struct RenderOptions {
  // Style sheets looked up by name in `style_path`, merged in this order.
  std::vector<std::string> stylesheets{"font.json", "page.json", "pageTemplate.json"};
  std::vector<std::filesystem::path> style_path;
  // Directories searched for the TrueType files that the style sheets name.
  std::vector<std::filesystem::path> font_path;
  // Images are loaded only from inside these directories.
  std::vector<std::filesystem::path> allowed_image_dirs;
  double dpi = 300.0;  // for lengths in pixels and images without a width
  // Whether a table's header rows are repeated at the top of each frame it continues into.
  bool repeat_table_rows = false;
  // Language of the hyphenation dictionary for justified text: "en", "de", or empty for
  // none. Where no hyphenation point helps, a justified line whose word gaps would exceed
  // half an em is set ragged.
  std::string hyphenation_language{};
  Metadata metadata;
};

// Writes the PDF of `document` into `out`.
// Raises what `load_style_sheet` raises for the style sheets and fonts; ValueError
// (expected) for an image outside `allowed_image_dirs`, a file that is not a readable PNG,
// an unknown page template, a text line taller than its frame (an inline image), or a dpi
// that is not positive; FileNotFoundError (expected) for a missing image; OSError when `out` fails.
// On an error `out` may hold part of a PDF.
void render_pdf(const Document& document, const RenderOptions& options, std::ostream& out);

// Initialises the renderer's font stack (fontconfig, pango font maps for FreeType fonts)
// once per process; throws ImportError naming what is missing.
void load_renderer();

}  // namespace kalvorcore::rstpdf
