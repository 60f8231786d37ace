// Scatter markers in SVG and PDF: short outlines, one per run of a colour, the marker's
// centre on its point.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/platform/plot/bare_figure.hpp"
#include "tests/platform/plot/raster.hpp"
#include "tests/support/command_output.hpp"

namespace plt = kalvorcore::plot;
using kalvorcore::testing::bare_figure;
namespace fs = std::filesystem;

namespace {

// n points on a spiral inside the plot area, in two colours by halves.
std::shared_ptr<plt::Figure> two_colour_scatter(int n) {
  auto [fig, ax] = bare_figure();
  std::vector<double> x, y, c;
  for (int i = 0; i < n; ++i) {
    const double r = 0.9 * i / n, a = 0.37 * i;
    x.push_back(r * std::cos(a));
    y.push_back(r * std::sin(a));
    c.push_back(i < n / 2 ? 0.0 : 1.0);
  }
  ax->scatter(x, y, {.c = c});
  return fig;
}

// The numbers of every path outline filled in `fill` (an SVG colour such as "rgb(...)"),
// x and y alternating.
std::vector<std::vector<double>> outlines(const std::string& svg, const std::string& fill) {
  std::vector<std::vector<double>> out;
  const std::string mark = "fill:" + fill;
  for (std::size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
    const std::size_t d0 = svg.find("d=\"", at), end = svg.find('"', d0 + 3), close = svg.find('>', at);
    if (d0 == std::string::npos || d0 > close) continue;
    const std::string d = svg.substr(d0 + 3, end - d0 - 3);
    std::vector<double> numbers;
    for (const char* c = d.c_str(); *c;) {
      char* next = nullptr;
      const double v = std::strtod(c, &next);
      if (next == c) {
        ++c;
        continue;
      }
      numbers.push_back(v);
      c = next;
    }
    out.push_back(numbers);
  }
  return out;
}

// Texts of the numbers in the outlines' d attributes with more than three decimals.
std::vector<std::string> long_numbers(const std::string& svg) {
  std::vector<std::string> out;
  for (std::size_t at = svg.find(" d=\""); at != std::string::npos; at = svg.find(" d=\"", at + 1)) {
    const std::size_t end = svg.find('"', at + 4);
    std::size_t digits = 0, start = 0;
    bool after_dot = false;
    for (std::size_t i = at + 4; i < end; ++i) {
      const char c = svg[i];
      if (c == '.')
        after_dot = true, digits = 0, start = i;
      else if (c >= '0' && c <= '9')
        digits += after_dot;
      else {
        if (after_dot && digits > 3) out.push_back(svg.substr(start, i - start));
        after_dot = false;
      }
    }
  }
  return out;
}

// A thousand points of two colours: each colour one outline of all its markers, every
// number at 1/8 pt.
TEST(PlotVectorMarkers, SvgMarkersAreShortOutlinesPerColour) {
  const std::string svg = two_colour_scatter(1000)->to_svg();
  std::size_t markers = 0;
  for (const auto& o : outlines(svg, "rgb(")) markers += o.size() > 200 ? 1 : 0;
  EXPECT_EQ(markers, 2u);
  const std::vector<std::string> long_ones = long_numbers(svg);
  EXPECT_TRUE(long_ones.empty()) << long_ones.size() << " numbers such as " << long_ones.front();
  EXPECT_LT(svg.size(), 1000u * 100u);
}

// The marker's centre lands on its point: (72, 72) for the point (0, 0).
TEST(PlotVectorMarkers, SvgMarkerCentreIsOnItsPoint) {
  auto [fig, ax] = bare_figure();
  ax->scatter({0.0}, {0.0}, {.c = {0.0}});
  const std::string svg = fig->to_svg();
  const auto all = outlines(svg, "rgb(");
  ASSERT_EQ(all.size(), 1u);
  const std::vector<double>& o = all[0];
  ASSERT_GE(o.size(), 8u);
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (std::size_t i = 0; i + 1 < o.size(); i += 2)
    x0 = std::min(x0, o[i]), x1 = std::max(x1, o[i]), y0 = std::min(y0, o[i + 1]), y1 = std::max(y1, o[i + 1]);
  EXPECT_NEAR((x0 + x1) / 2, 72.0, 0.07);
  EXPECT_NEAR((y0 + y1) / 2, 72.0, 0.07);
}

// The PDF of 10^4 points in two colours stays small, and poppler draws its one point of
// (0, 0) centred on pixel (100, 100) at 100 dpi.
TEST(PlotVectorMarkers, PdfMarkersAreShortAndCentred) {
  EXPECT_LT(two_colour_scatter(10000)->to_pdf().size(), 10000u * 24u);
  auto [fig, ax] = bare_figure();
  ax->scatter({0.0}, {0.0}, {.c = {0.0}});
  const fs::path dir = fs::temp_directory_path() / ("kalvor_markers_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fig->savefig(dir / "point.pdf");
  kalvorcore::testing::command_output("pdftoppm -r 100 -png -singlefile '" + (dir / "point.pdf").string() + "' '" +
                                      (dir / "point").string() + "'");
  std::ifstream in(dir / "point.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  const kalvorcore::testing::Raster r = kalvorcore::testing::decode_png(png);
  ASSERT_EQ(r.width, 200);
  double mass = 0, mx = 0, my = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const double ink = (255.0 - r.grey(x, y)) / 255.0;
      mass += ink, mx += ink * (x + 0.5), my += ink * (y + 0.5);
    }
  ASSERT_GT(mass, 20.0);  // a 6 pt marker covers about 50 px
  EXPECT_NEAR(mx / mass, 100.0, 0.3);
  EXPECT_NEAR(my / mass, 100.0, 0.3);
}

}  // namespace
