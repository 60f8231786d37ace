#pragma once

// The renderer's style: page set-up, page templates and fonts, read from JSON style
// sheets ("page.json", "pageTemplate.json", "font.json" in the report's set).
//
// Every sheet is one JSON object; the top-level entries of all sheets are merged, a later
// sheet replacing an entry of an earlier one. Entries:
//   "pageSetup"     {"size": "A4" | "A5" | "Letter" | ... | null, "width": len | null,
//                    "height": len | null, "margin-top|bottom|left|right": len,
//                    "margin-gutter": len, "spacing-header": len, "spacing-footer": len}
//   "pageTemplates" {name: {"frames": [[x, y, width, height], ...],
//                    "showHeader": bool, "showFooter": bool}, ...}; the first is used
//                    until a page break names another. Frames lie in the printable area
//                    (inside the margins): x from its left, y from its bottom, percentages
//                    of its width (x, width) or height (y, height).
//   "embeddedFonts" [[regular, bold, italic, bold italic TrueType file names], ...]
//   "fontsAlias"    {"stdFont"|"stdBold"|"stdItalic"|"stdBoldItalic": PostScript name}
//   "styles"        {"bodytext": {"alignment": "justify" | "left"}}
// A length is a number of points or a text with a unit (cm, mm, in, pt, pc, px).
// "showHeader", "showFooter" and the header and footer spacings are read and checked, but
// the renderer has no header or footer text, so they change nothing on the page.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kalvorcore/platform/rstpdf/Document.hpp"

namespace kalvorcore::rstpdf {

struct PageSetup {
  double width = 0.0, height = 0.0;  // points
  double margin_top = 0.0, margin_bottom = 0.0, margin_left = 0.0, margin_right = 0.0;
  double margin_gutter = 0.0;  // added to the inner margin: left on odd pages, right on even ones
  double spacing_header = 0.0, spacing_footer = 0.0;
};

struct FrameSpec {
  Length x, y, width, height;
};

struct PageTemplate {
  std::string name;
  std::vector<FrameSpec> frames;
  bool show_header = false;
  bool show_footer = false;
};

enum class FontRole { regular = 0, bold = 1, italic = 2, bold_italic = 3 };

struct StyleSheet {
  PageSetup page;
  std::vector<PageTemplate> templates;
  // Each family: the files of its regular, bold, italic and bold-italic faces, found in the font path.
  std::vector<std::array<std::filesystem::path, 4>> font_families;
  // PostScript names for stdFont, stdBold, stdItalic, stdBoldItalic; empty: the first family's face.
  std::array<std::string, 4> font_aliases;
  bool justify_body = true;
};

// Finds each of `names` in the first directory of `style_path` that holds it, reads and
// merges the sheets, and finds the font files in `font_path`.
// Raises FileNotFoundError (expected) for a sheet or font file found in no directory;
// ValueError (expected) for a sheet that is not a JSON object, an unknown entry or field,
// a value of the wrong type, an unknown page size or unit, a printable area or frame of
// no size, or a missing "pageSetup", "pageTemplates" or "embeddedFonts".
StyleSheet load_style_sheet(const std::vector<std::string>& names, const std::vector<std::filesystem::path>& style_path,
                            const std::vector<std::filesystem::path>& font_path, double dpi);

}  // namespace kalvorcore::rstpdf
