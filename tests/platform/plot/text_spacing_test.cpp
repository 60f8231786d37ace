// Letter and word spacing of chart texts: glyphs sit at the font's own advances, not at
// whole points.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"
#include "tests/platform/plot/text_probe.hpp"

namespace plt = kalvorcore::plot;
namespace fs = std::filesystem;
using kalvorcore::testing::font_advance;
using kalvorcore::testing::layout_advance;
using kalvorcore::testing::word_gap;

namespace {

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// DejaVu Sans' space is 651/2048 em: 3.18 pt at 10 pt, which whole-point rounding makes 3.
TEST(TextSpacing, ChartLayoutKeepsTheSpaceAdvanceOfTheFont) {
  const double expected = font_advance(dejavu, ' ', 10.0);
  ASSERT_NEAR(expected, 3.179, 0.001);
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  plt::set_up_text_context(ctx);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif");
  pango_font_description_set_absolute_size(font, 10.0 * PANGO_SCALE);
  EXPECT_NEAR(layout_advance(ctx, font, "Model hash", 5), expected, 0.05);
  // The same layout with pango's default rounding shows what the probe catches.
  pango_context_set_round_glyph_positions(ctx, TRUE);
  EXPECT_GT(std::fabs(layout_advance(ctx, font, "Model hash", 5) - expected), 0.05);
  pango_font_description_free(font);
  g_object_unref(ctx);
}

TEST(TextSpacing, ChartPdfPlacesWordsOneSpaceAdvanceApart) {
  auto fig = plt::figure({.figsize = std::make_pair(3.0, 1.0), .layout = "none"});
  auto ax = fig->add_subplot();
  ax->axis("off");
  ax->text(0.05, 0.5, "AP per class", {.fontsize = 10.0, .coords = plt::Coords::axes});
  ax->text(0.05, 0.1, "Model hash", {.fontsize = 10.0, .coords = plt::Coords::axes});
  const fs::path pdf = fs::path(KALVOR_BINARY_DIR) / "plot_tests" / "text_spacing.pdf";
  fs::create_directories(pdf.parent_path());
  fig->savefig(pdf);
  const double expected = font_advance(dejavu, ' ', 10.0);
  EXPECT_NEAR(word_gap(pdf.string(), "Model", "hash"), expected, 0.05);
  EXPECT_NEAR(word_gap(pdf.string(), "AP", "per"), expected, 0.05);
  EXPECT_NEAR(word_gap(pdf.string(), "per", "class"), expected, 0.05);
}

}  // namespace
