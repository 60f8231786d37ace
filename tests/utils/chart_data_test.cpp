/*
 * Tests that read the chart data of drawn axes as Values: line, bar, box, scatter and image data,
 * with their keys, packed point lists, colours, markers and labels. Each test first opens a style
 * context and builds a figure and subplot under it. It then draws on the axes and reads the result
 * back through the get_*_json calls. Non-finite points must come back as none, so that dumping
 * with allow_nan false succeeds.
 */
#include "kalvorcore/utils/get_pyplot_json.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/utils/style.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using ::testing::ElementsAre;
using testing::ChartTest;
using testing::expect_error;
using testing::hex;
using testing::rgba_value;
using testing::unexpected;

// Quiet NaN puts a non-finite point into the data; the tests expect it to be written as none
// (Value()).
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(ChartTest, LineDataListsOnlyLinesAndIsJsonSafe) {
  style::mplcontext ctx(style::defaultplotenv());
  auto fig = plot::figure();
  auto ax = fig->add_subplot();
  // Even with nothing drawn, every key is present: the point lists are empty and the labels are
  // the ones passed in.
  Value empty = get_line_chart_json(*ax, "x", "y");
  EXPECT_THAT(testing::keys(empty), ElementsAre("type", "x", "y", "rgb", "marker", "xlabel", "ylabel"));
  EXPECT_EQ(empty["x"], Value(List{}));
  EXPECT_EQ(empty["xlabel"], Value("x"));
  // The scatter is not a line, so the three x lists below come from the three plot calls only.
  ax->scatter({0, 1}, {1, 0});
  ax->plot({0, 1}, {0, kNaN}, {.color = std::string(style::veskogray), .linestyle = "--"});
  ax->plot({0, 1}, {1, 1}, {.marker = "o"});
  ax->plot({0, 1}, {2, 2}, {.color = plot::Rgba{1, 0, 0, 0.5}});
  Value d = get_line_chart_json(*ax, "pred", "target");
  EXPECT_EQ(d["x"], Value::list({Value::list({0.0, 1.0}), Value::list({0.0, 1.0}), Value::list({0.0, 1.0})}));
  EXPECT_EQ(d["y"].at(0), Value::list({0.0, Value()}));  // NaN becomes none
  // An explicit Rgba stays a list of four floats, while string colours and the default colour are
  // written as hex strings.
  EXPECT_EQ(d["rgb"], Value::list({"#7B838C", "#0A2A46", Value::list({1.0, 0.0, 0.0, 0.5})}));
  EXPECT_EQ(d["marker"], Value::list({"None", "o", "None"}));
  // Passes only because the NaN of the second line was turned into none.
  EXPECT_NO_THROW(dump_json(d, {.allow_nan = false}));
  Value box = get_box_chart_json(*ax, "a", "");
  EXPECT_EQ(box["type"], Value("box"));
}

// Point lists are held packed, 8 bytes a point, unless a point is not finite: the written
// chart data are those of the lists of floats (none for a non-finite point).
TEST_F(ChartTest, FinitePointListsArePackedAndWriteAsTheirLists) {
  style::mplcontext ctx(style::defaultplotenv());
  auto fig = plot::figure();
  auto ax = fig->add_subplot();
  // All points are finite, so both lists stay packed; -0.0 keeps its sign when dumped but compares
  // equal to 0.0.
  ax->plot({0, 0.5, 1}, {0.1, 1.0 / 3.0, -0.0});
  // Only y holds the NaN, so x stays packed and y does not.
  ax->plot({0, 1}, {kNaN, 1});
  ax->bar({0.0, 1.0}, {0.25, 0.75});
  ax->bar({2.0}, {kNaN});
  const Value lines = get_line_chart_json(*ax, "x", "y");
  EXPECT_TRUE(lines["x"].at(0).is_packed());
  EXPECT_TRUE(lines["y"].at(0).is_packed());
  EXPECT_TRUE(lines["x"].at(1).is_packed());
  EXPECT_FALSE(lines["y"].at(1).is_packed());
  EXPECT_EQ(dump_json(lines["x"]), "[[0.0, 0.5, 1.0], [0.0, 1.0]]");
  EXPECT_EQ(dump_json(lines["y"]), "[[0.1, 0.3333333333333333, -0.0], [null, 1.0]]");
  EXPECT_EQ(lines["y"].at(0), Value::list({0.1, 1.0 / 3.0, 0.0}));

  // Bar x is the centre minus half the default width 0.8, for example 0 - 0.4 = -0.4 and 2 - 0.4 =
  // 1.6.
  const Value bars = get_bar_chart_json(*ax, "x", "y");
  EXPECT_FALSE(bars["height"].is_packed());  // one bar has no height
  EXPECT_EQ(dump_json(bars["height"]), "[0.25, 0.75, null]");
  EXPECT_TRUE(bars["width"].is_packed());
  EXPECT_EQ(bars["width"], Value::list({0.8, 0.8, 0.8}));
  EXPECT_EQ(dump_json(bars["x"]), "[-0.4, 0.6, 1.6]");
  EXPECT_NO_THROW(dump_json(bars, {.allow_nan = false}));

  auto ax2 = fig->add_subplot(2, 1, 2);
  ax2->scatter({0.1, 0.2}, {0.5, 0.6});
  const Value scatter = get_scatter_plot_json(*ax2, "", "", {0.0, 1.0});
  EXPECT_TRUE(scatter["x"].is_packed());
  EXPECT_EQ(dump_json(scatter["y"]), "[0.5, 0.6]");
}

TEST_F(ChartTest, ScatterDataColoursThePassedDensities) {
  style::mplcontext ctx(style::defaultplotenv());
  auto fig = plot::figure();
  auto ax = fig->add_subplot();
  // With vmin 0 and vmax 2, a density of 0 takes the first colour of the map and 2 takes the last.
  ax->scatter({0.1, 0.2, 0.3}, {0.5, 0.6, 0.7}, {.c = {0.0, 1.0, 2.0}, .vmin = 0.0, .vmax = 2.0});
  ax->axhline(0.5);
  // Only the first three densities are read, one per point, so 99 is never used.
  Value d = get_scatter_plot_json(*ax, "cx", "cy", {0.0, 2.0, 1.0, 99.0});  // extra values ignored
  EXPECT_THAT(testing::keys(d), ElementsAre("type", "x", "y", "rgba", "marker", "xlabel", "ylabel"));
  EXPECT_EQ(d["x"], Value::list({0.1, 0.2, 0.3}));
  ASSERT_EQ(d["rgba"].size(), 3u);
  EXPECT_EQ(d["rgba"].at(0), rgba_value(hex(0x440154)));  // lower bound: the first colour
  EXPECT_EQ(d["rgba"].at(1), rgba_value(hex(0xFDE725)));  // upper bound: the last
  EXPECT_EQ(d["marker"], Value("o"));
  EXPECT_EQ(get_line_chart_json(*ax, "", "")["x"].size(), 1u);  // the reference line only
  // Fewer densities than points fail at the first missing index.
  expect_error<IndexError>([&] { get_scatter_plot_json(*ax, "", "", {1.0}); },
                           unexpected("index 1 is out of bounds for axis 0 with size 1"));

  auto ax2 = fig->add_subplot(2, 1, 2);
  // An axes with no scatter has nothing to read offsets from.
  expect_error<AttributeError>([&] { get_scatter_plot_json(*ax2, "", "", {}); },
                               unexpected("'NoneType' object has no attribute 'get_offsets'"));
  ax2->plot({0}, {0});
  expect_error<AttributeError>([&] { get_scatter_plot_json(*ax2, "", "", {}); },
                               unexpected("'Line2D' object has no attribute 'get_offsets'"));
  auto ax3 = fig->add_subplot(2, 2, 1);
  // An empty scatter gives an empty colour list, whatever colour was asked for.
  ax3->scatter({}, {}, {.color = "red"});
  Value none = get_scatter_plot_json(*ax3, "", "", {});
  EXPECT_EQ(none["rgba"], Value(List{}));
}

TEST_F(ChartTest, ImageDataReadsTheFirstImageTicksAndLabels) {
  style::mplcontext ctx(style::matrixplotenv());
  auto fig = plot::figure({.layout = "compressed"});
  auto ax = fig->add_subplot();
  // The image data are read from the first image, so an axes without one fails.
  expect_error<IndexError>([&] { get_images_json(*ax); }, unexpected("list index out of range"));
  // Integer-valued data keep their int type in the written values (checked below).
  auto im = ax->imshow({{45, 3}, {0, 12000}}, {.integer_valued = true});
  fig->colorbar(*im);
  ax->set_xticks({0, 1}, {"cat", "dog"});
  ax->set_yticks({0, 1}, {"cat", "dog"});
  Value d = get_images_json(*ax);
  EXPECT_THAT(testing::keys(d),
              ElementsAre("type", "values", "xticks", "yticks", "xticklabels", "yticklabels", "xlabel", "ylabel"));
  EXPECT_EQ(d["values"], Value::list({Value::list({45, 3}), Value::list({0, 12000})}));
  EXPECT_TRUE(d["values"].at(0).at(0).is_int());
  EXPECT_EQ(d["xticks"], Value::list({0.0, 1.0}));
  EXPECT_EQ(d["yticklabels"], Value::list({"cat", "dog"}));
  EXPECT_EQ(d["xlabel"], Value(""));
  ax->set_xlabel("predicted");
  EXPECT_EQ(get_images_json(*ax)["xlabel"], Value("predicted"));

  auto ax2 = fig->add_subplot(1, 2, 2);
  // A NaN pixel is written as none, just like a NaN point.
  ax2->imshow({{0.5, kNaN}});
  EXPECT_EQ(get_images_json(*ax2)["values"], Value::list({Value::list({0.5, Value()})}));
}

}  // namespace
}  // namespace kalvorcore::utils
