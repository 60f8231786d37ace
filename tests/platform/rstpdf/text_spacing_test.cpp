// Letter and word spacing of the PDF text: glyphs sit at the font's own advances, not at
// whole points ("Model hash" must not read "Modelhash").

#include <gtest/gtest.h>

#include "kalvorcore/platform/plot/text_context.hpp"
#include "kalvorcore/platform/rstpdf/FontSet.hpp"
#include "render_fixture.hpp"
#include "tests/platform/plot/text_probe.hpp"

namespace kalvorcore::rstpdf {
namespace {

using namespace testing;
using kalvorcore::testing::font_advance;
using kalvorcore::testing::layout_advance;
using kalvorcore::testing::word_gap;

// Roboto's space is 508/2048 em: 2.48 pt at the body size of 10 pt, 2 pt when rounded.
TEST(PdfTextSpacing, LayoutKeepsTheSpaceAdvanceOfTheFont) {
  RenderDir d("text_spacing_layout");
  const RenderOptions o = d.options();
  const FontSet fonts(load_style_sheet(o.stylesheets, o.style_path, o.font_path, o.dpi));
  const double expected = font_advance((roboto_dir / "Roboto-Regular.ttf").string(), ' ', 10.0);
  ASSERT_NEAR(expected, 2.480, 0.001);
  PangoContext* ctx = pango_font_map_create_context(fonts.font_map());
  plot::set_up_text_context(ctx);
  PangoFontDescription* font = fonts.description(FontRole::regular, 10.0);
  EXPECT_NEAR(layout_advance(ctx, font, "Model hash", 5), expected, 0.05);
  pango_context_set_round_glyph_positions(ctx, TRUE);  // pango's default, for contrast
  EXPECT_GT(std::fabs(layout_advance(ctx, font, "Model hash", 5) - expected), 0.05);
  pango_font_description_free(font);
  g_object_unref(ctx);
}

TEST(PdfTextSpacing, WordsInParagraphsAndTablesAreOneSpaceAdvanceApart) {
  RenderDir d("text_spacing");
  d.render("AP per class\n\n.. list-table::\n   :widths: 25 50\n\n   * - Model hash\n     - IoU 0.5000\n");
  const double expected = font_advance((roboto_dir / "Roboto-Regular.ttf").string(), ' ', 10.0);
  for (auto [left, right] : {std::pair{"AP", "per"}, {"per", "class"}, {"Model", "hash"}, {"IoU", "0.5000"}})
    EXPECT_NEAR(word_gap(d.pdf().string(), left, right), expected, 0.05) << left << " " << right;
}

}  // namespace
}  // namespace kalvorcore::rstpdf
