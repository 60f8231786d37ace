#pragma once

// The fonts of one rendering: the style sheet's TrueType files, added to the drawing
// thread's font map (plot::thread_font_map), whose private fontconfig configuration also
// holds the fallback faces (plot::fallback_families, found on the system), so that no other
// system font can stand in for a missing one. Internal to the renderer (pango types).

#include <pango/pango.h>

#include <array>
#include <string>

#include "kalvorcore/platform/plot/text_context.hpp"
#include "kalvorcore/platform/rstpdf/StyleSheet.hpp"

namespace kalvorcore::rstpdf {

// Initialises, once per process, what every FontSet needs: fontconfig and pango font maps
// for FreeType fonts over cairo. Throws ImportError naming what is missing; a failure is
// final for the process.
void load_font_stack();

namespace detail {
// The check behind load_font_stack: "" when the stack works, else the failure's text.
// A variable so that tests can make the initialisation fail.
extern std::string (*probe_font_stack)();
}  // namespace detail

class FontSet {
 public:
  // Raises ValueError (expected) for a file fontconfig cannot read as a font, or an alias
  // naming a PostScript name that none of the files provides.
  explicit FontSet(const StyleSheet& sheet);
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  PangoFontMap* font_map() const { return font_map_; }
  // A new description (caller frees it) of the face standing for `role`, at `size` points,
  // followed by the fallback families.
  PangoFontDescription* description(FontRole role, double size) const;

 private:
  struct Face {
    std::string family;
    PangoWeight weight = PANGO_WEIGHT_NORMAL;
    PangoStyle style = PANGO_STYLE_NORMAL;
  };
  plot::FontScope scope_;  // keeps the map for this rendering at least
  std::array<Face, 4> faces_;
  PangoFontMap* font_map_ = nullptr;
};

}  // namespace kalvorcore::rstpdf
