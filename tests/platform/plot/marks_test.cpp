// Error-bar caps and hatches drawn to the size the common charting library gives them at
// the same settings, read back from PNG pixels at 100 dpi (1 pt = 100/72 px).

#include <gtest/gtest.h>

#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/platform/plot/bare_figure.hpp"
#include "tests/platform/plot/raster.hpp"

namespace plt = kalvorcore::plot;
using kalvorcore::testing::bare_figure;
using kalvorcore::testing::decode_png;
using kalvorcore::testing::Raster;

namespace {

// Darkness of a pixel row, in pixels of full black.
double row_darkness(const Raster& png, int y, int x0, int x1) {
  double sum = 0;
  for (int x = x0; x < x1; ++x) sum += (255.0 - png.grey(x, y)) / 255.0;
  return sum;
}

// Capsize 4 draws caps 8 pt long: 11.1 px, where the reference's caps, snapped to whole
// pixels, cover 12 px (half pixels at both ends).
TEST(PlotMarks, ErrorBarCapsizeIsHalfTheCapLength) {
  for (double capsize : {4.0, 8.0}) {
    auto [fig, ax] = bare_figure(0, 2);
    ax->bar({0}, {1}, {.width = {0.5}, .color = plt::Color("white"), .yerr = {0.5}, .capsize = capsize});
    const Raster png = decode_png(fig->to_png(100));
    ASSERT_EQ(png.width, 200);
    // The caps sit at y = 0.5 and 1.5: rows 150 and 50; the widest dark row near each.
    for (int centre : {50, 150}) {
      double widest = 0;
      for (int y = centre - 2; y <= centre + 2; ++y) widest = std::max(widest, row_darkness(png, y, 60, 140));
      EXPECT_NEAR(widest, 2 * capsize * 100 / 72, 1.0) << "capsize " << capsize << " at row " << centre;
    }
  }
}

// "///" over a white bar filling the figure: the reference draws lines 11.1 px apart along
// a row (8 pt, 18 lines per inch along each edge), each 1 pt wide, crossing a row with
// 1.98 px of darkness: 35.6 px over the 200 px row.
TEST(PlotMarks, HatchDensityAndLineWidthMatchTheReference) {
  auto [fig, ax] = bare_figure(0, 2);
  ax->bar({0}, {2}, {.width = {2}, .color = plt::Color("white"), .linewidth = 0.0, .hatch = "///"});
  const Raster png = decode_png(fig->to_png(100));
  ASSERT_EQ(png.width, 200);
  EXPECT_NEAR(row_darkness(png, 100, 0, 200), 35.6, 3.0);
  // Line centres along the row, as the darkness-weighted centre of each dark run.
  std::vector<double> centres;
  double mass = 0, moment = 0;
  for (int x = 0; x < 200; ++x) {
    const double d = (255.0 - png.grey(x, 100)) / 255.0;
    if (d > 0.02) {
      mass += d, moment += d * x;
    } else if (mass > 0) {
      centres.push_back(moment / mass);
      mass = moment = 0;
    }
  }
  ASSERT_GE(centres.size(), 10u);
  const double spacing = (centres.back() - centres.front()) / static_cast<double>(centres.size() - 1);
  EXPECT_NEAR(spacing, 8.0 * 100 / 72, 0.3);
}

}  // namespace
