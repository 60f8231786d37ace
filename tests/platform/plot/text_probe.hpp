#pragma once

// Probes for text spacing shared by the chart and the PDF tests: a glyph's advance as the
// font file gives it, the advance pango lays out for it, and the gap between two words as
// poppler reads it back from a written PDF.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tests/support/command_output.hpp"

namespace kalvorcore::testing {

// The advance of `ch` at `size` points from the font's unscaled metrics: no hinting, no
// rounding. NaN when the file cannot be read.
inline double font_advance(const std::string& file, unsigned long ch, double size) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  double advance = NAN;
  if (FT_Init_FreeType(&lib) == 0 && FT_New_Face(lib, file.c_str(), 0, &face) == 0) {
    FT_Fixed units = 0;
    if (FT_Get_Advance(face, FT_Get_Char_Index(face, ch), FT_LOAD_NO_SCALE, &units) == 0)
      advance = static_cast<double>(units) / face->units_per_EM * size;
    FT_Done_Face(face);
  }
  if (lib) FT_Done_FreeType(lib);
  return advance;
}

// The advance pango gives the character at byte `index` of `text` laid out in `ctx`.
inline double layout_advance(PangoContext* ctx, const PangoFontDescription* font, const std::string& text, int index) {
  PangoLayout* layout = pango_layout_new(ctx);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  PangoRectangle pos;
  pango_layout_index_to_pos(layout, index, &pos);
  g_object_unref(layout);
  return pos.width / double(PANGO_SCALE);
}

// The horizontal gap between the words `left` and `right` on the first page of a PDF, as
// pdftotext reads their boxes (glyph origins plus advances); NaN when either is missing.
inline double word_gap(const std::string& pdf, const std::string& left, const std::string& right) {
  const std::string html = kalvorcore::testing::command_output("pdftotext -bbox -f 1 -l 1 '" + pdf + "' - 2>/dev/null");
  auto field = [&](const std::string& word, const char* name) -> double {
    const std::size_t at = html.find(">" + word + "</word>");
    if (at == std::string::npos) return NAN;
    const std::size_t f = html.find(std::string(name) + "=\"", html.rfind("<word", at));
    return std::stod(html.substr(f + std::string(name).size() + 2));
  };
  return field(right, "xMin") - field(left, "xMax");
}

}  // namespace kalvorcore::testing
