// Error-bar caps and hatches drawn to the size the common charting library gives them at
// the same settings, read back from PNG pixels at 100 dpi (1 pt = 100/72 px); series and
// curves beyond the colour cycle told apart in the pixels.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/platform/plot/bare_figure.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "tests/platform/plot/raster.hpp"
#include "tests/support/command_output.hpp"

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

// How a reader tells a box (in points; `scale` pixels per point) from another: its mean
// colour, each channel to 4 bits, and whether it is flat (0) or textured by a hatch whose
// lines rise (1, "/") or fall (2, "\\") to the right.
std::array<int, 4> look(const Raster& png, const kalvorcore::plot::detail::Box& b, double scale) {
  double n = 0, r = 0, g = 0, bl = 0, grey = 0, grey2 = 0, rising = 0, falling = 0;
  const int x0 = std::max(0, static_cast<int>(std::ceil(b.x * scale)) + 1);
  const int x1 = std::min(png.width, static_cast<int>(b.right() * scale) - 1);
  const int y0 = std::max(0, static_cast<int>(std::ceil(b.y * scale)) + 1);
  const int y1 = std::min(png.height, static_cast<int>(b.bottom() * scale) - 1);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      n += 1, r += png.red(x, y), g += png.green(x, y), bl += png.blue(x, y);
      grey += png.grey(x, y), grey2 += png.grey(x, y) * png.grey(x, y);
      if (x + 1 < x1 && y + 1 < y1) {
        falling += std::fabs(static_cast<double>(png.grey(x, y)) - png.grey(x + 1, y + 1));
        rising += std::fabs(static_cast<double>(png.grey(x, y + 1)) - png.grey(x + 1, y));
      }
    }
  if (n == 0) return {-1, -1, -1, -1};
  const double spread = std::sqrt(std::max(0.0, grey2 / n - (grey / n) * (grey / n)));
  return {static_cast<int>(r / n) >> 4, static_cast<int>(g / n) >> 4, static_cast<int>(bl / n) >> 4,
          spread <= 20 ? 0 : rising <= falling ? 1 : 2};
}

// Series beyond the colour cycle (ten colours) take a hatch per turn of it: every legend
// entry and its bars look different from every other, in PNG and PDF pixels, and the SVG
// strokes one hatch per bar and legend entry of the later turns.
TEST(PlotMarks, SeriesBeyondTheColourCycleStayApartInBarsAndLegend) {
  for (std::size_t series : {12u, 21u}) {
    auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
    auto ax = fig->add_subplot();
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < series; ++i) {
      ax->bar({static_cast<double>(i)}, {1.0 + static_cast<double>(i % 3)});
      labels.push_back("class " + std::to_string(i + 1));
    }
    ax->legend({.labels = labels, .loc = "center left", .bbox_to_anchor = std::array<double, 2>{1.02, 0.5}});
    const auto layout = kalvorcore::plot::detail::compute_layout(*fig);
    const auto scene = kalvorcore::plot::detail::build_scene(*ax, layout.boxes.at(ax.get()));
    ASSERT_TRUE(scene.legend);
    ASSERT_EQ(scene.legend->entries.size(), series);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kalvor_cycle_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    fig->savefig(dir / "bars.pdf");
    kalvorcore::testing::command_output("pdftoppm -r 144 -png -singlefile '" + (dir / "bars.pdf").string() + "' '" +
                                        (dir / "bars").string() + "'");
    std::ifstream in(dir / "bars.png", std::ios::binary);
    const std::string from_pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    const std::vector<std::pair<std::string, Raster>> drawn = {{"png", decode_png(fig->to_png(144))},
                                                               {"pdf", decode_png(from_pdf)}};
    for (const auto& [format, png] : drawn) {
      ASSERT_EQ(png.width, 965) << format;
      std::set<std::array<int, 4>> looks;
      for (const auto& e : scene.legend->entries) looks.insert(look(png, e.handle_box, 2.0));
      EXPECT_EQ(looks.size(), series) << series << " series, " << format;
      // A bar of the cycle's second turn shows its hatch too.
      const auto& bar = ax->containers()[10]->patches()[0];
      const kalvorcore::plot::detail::Box bar_box{scene.px(bar->get_x()), scene.py(bar->get_height()),
                                                 scene.px(bar->get_x() + bar->get_width()) - scene.px(bar->get_x()),
                                                 scene.py(0) - scene.py(bar->get_height())};
      EXPECT_NE(look(png, bar_box, 2.0)[3], 0) << series << " series, " << format;
    }
    // Without frame and ticks, the SVG's only white or black strokes are hatches.
    ax->axis("off");
    const std::string svg = fig->to_svg();
    std::size_t hatches = 0;
    for (const char* colour : {"stroke:rgb(100%,100%,100%)", "stroke:rgb(0%,0%,0%)"})
      for (std::size_t at = svg.find(colour); at != std::string::npos; at = svg.find(colour, at + 1)) ++hatches;
    EXPECT_EQ(hatches, 2 * (series - 10)) << series << " series, svg";
  }
}

}  // namespace

namespace {

// How a reader tells a line (one pixel row from x0 to x1) from another: the mean colour of
// its inked pixels, each channel to 4 bits (antialiasing may move it by one), and the lengths of its dashes, in whole pixels,
// in the order drawn (a solid line is one dash across the row).
std::vector<int> line_look(const Raster& png, int y, int x0, int x1) {
  std::vector<int> out(3, 0);
  double n = 0, r = 0, g = 0, b = 0;
  int run = 0;
  for (int x = x0; x <= x1; ++x) {
    const bool inked = x < x1 && png.grey(x, y) < 230;
    if (inked) {
      ++run, n += 1, r += png.red(x, y), g += png.green(x, y), b += png.blue(x, y);
    } else if (run > 0) {
      out.push_back(run);
      run = 0;
    }
  }
  if (n == 0) return {};
  out[0] = static_cast<int>(r / n) >> 4, out[1] = static_cast<int>(g / n) >> 4, out[2] = static_cast<int>(b / n) >> 4;
  // A dash cut by the row's ends tells nothing of the pattern.
  if (out.size() > 4) out.erase(out.begin() + 3), out.pop_back();
  return out;
}

// 25 curves, more than two turns of the ten-colour cycle (as a detection set of 25 classes
// draws its precision-recall curves): no two alike in colour and dashes, in the plot and
// in the legend, read from the pixels.
TEST(PlotMarks, CurvesBeyondTheColourCycleStayApartInPlotAndLegend) {
  constexpr std::size_t curves = 25;
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < curves; ++i) {
    // Flat curves a row apart, from the plot's left edge to its right.
    ax->plot({0.0, 1.0}, {static_cast<double>(i), static_cast<double>(i)}, {.linewidth = 1.0});
    labels.push_back("class " + std::to_string(i));
  }
  ax->set_xlim(0, 1);
  ax->set_ylim(-1, static_cast<double>(curves));
  ax->legend({.labels = labels, .loc = "center left", .bbox_to_anchor = std::array<double, 2>{1.02, 0.5}});
  const auto layout = kalvorcore::plot::detail::compute_layout(*fig);
  const auto scene = kalvorcore::plot::detail::build_scene(*ax, layout.boxes.at(ax.get()));
  ASSERT_TRUE(scene.legend);
  ASSERT_EQ(scene.legend->entries.size(), curves);
  const double scale = 4.0;  // pixels per point
  const Raster png = decode_png(fig->to_png(72 * scale));
  std::set<std::vector<int>> in_plot, in_legend;
  for (std::size_t i = 0; i < curves; ++i) {
    const int y = static_cast<int>(std::lround(scene.py(static_cast<double>(i)) * scale));
    const auto plotted = line_look(png, y, static_cast<int>(scene.box.x * scale) + 2,
                                   static_cast<int>(scene.box.right() * scale) - 2);
    const auto& h = scene.legend->entries[i].handle_box;
    const auto handle = line_look(png, static_cast<int>(std::lround((h.y + h.h / 2) * scale)),
                                  static_cast<int>(h.x * scale) - 2, static_cast<int>(h.right() * scale) + 2);
    EXPECT_TRUE(in_plot.insert(plotted).second) << "curve " << i << " looks like an earlier one";
    EXPECT_TRUE(in_legend.insert(handle).second) << "legend entry " << i << " looks like an earlier one";
    // The legend draws the curve's own colour and dashes (its handle is shorter: it shows
    // the start of the pattern).
    ASSERT_GE(plotted.size(), 4u) << i;
    ASSERT_GE(handle.size(), 4u) << i;
    for (std::size_t channel = 0; channel < 3; ++channel)
      EXPECT_LE(std::abs(plotted[channel] - handle[channel]), 1) << i << ": colour";
    EXPECT_EQ(plotted.size() == 4, handle.size() == 4) << i << ": solid in one, dashed in the other";
  }
}

// Own dash patterns come in pairs of lengths above 0; a named style drops them.
TEST(PlotMarks, DashPatternsAreCheckedAndNamedStylesReplaceThem) {
  plt::Line2D line;
  line.set_dashes({4, 2});
  EXPECT_EQ(line.get_linestyle(), "--");
  EXPECT_THROW(line.set_dashes({4, 2, 1}), kalvorcore::ValueError);
  EXPECT_THROW(line.set_dashes({4, 0}), kalvorcore::ValueError);
  EXPECT_EQ(line.get_dashes(), (std::vector<double>{4, 2}));
  line.set_linestyle(":");
  EXPECT_TRUE(line.get_dashes().empty());
  // Every turn of the cycle its own pattern, however many.
  std::set<std::pair<std::string, std::vector<double>>> seen;
  for (std::size_t round = 0; round < 12; ++round) {
    plt::set_cycle_round(line, round);
    EXPECT_TRUE(seen.insert({line.get_linestyle(), line.get_dashes()}).second) << round;
  }
}

}  // namespace
