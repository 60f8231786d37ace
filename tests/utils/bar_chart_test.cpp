/*
 * Tests the bar chart that get_bar_chart_pyplot draws and the data get_bar_chart_json reads back
 * from its axes, using the ChartTest fixture. Each case draws from an options struct holding one
 * list of values per series and one category name per value. It then inspects the rectangles,
 * value labels, tick labels, legend and zero line. All the geometry checks follow one layout: with
 * n series, width = 1/(n + 0.1·(n−1) + 0.75), series s is shifted right by s·1.1·width, and each
 * tick sits at the middle of its category's group.
 */
#include "kalvorcore/utils/get_pyplot_bar.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using ::testing::ElementsAre;
using testing::ChartTest;
using testing::expect_error;
using testing::hex;
using testing::unexpected;

// NaN stands for a missing value: it is labelled "-" and drawn as a bar of height 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Collects the text of every text artist on the axes, in the axes' order; in these charts these
// are the value labels, one per bar.
std::vector<std::string> texts(const plot::Axes& ax) {
  std::vector<std::string> out;
  for (const auto& t : ax.texts()) out.push_back(t->get_text());
  return out;
}

// With no decimals the label is written in %g's general form (1 as "1", 1e6 as "1e+06"); with
// decimals it is fixed-point. A value that rounds to zero loses its sign (−0.04 at one decimal
// gives "0.0"). 0.125 is exact in binary, so "0.12" shows the tie going to the even digit.
TEST(BarLabel, Formats) {
  struct Case {
    double value;
    std::optional<int> decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"}, {0.25, std::nullopt, "0.25"}, {1.0, std::nullopt, "1"}, {3.0, std::nullopt, "3"},
      {0.5, std::nullopt, "0.5"}, {1e6, std::nullopt, "1e+06"}, {0.00001, std::nullopt, "1e-05"},
      {-0.04, 1, "0.0"}, {-0.05, 1, "-0.1"}, {2.0, 1, "2.0"}, {-0.4, 0, "0"}, {kNaN, 2, "-"}, {kNaN, std::nullopt, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bar_label(c.value, c.decimals), c.text) << c.value;
}

// One series: width = 1/1.75, bar c starts at x = c and its tick sits at c + width/2 = c + 0.2857.
// With label_decimals left unset, the labels show one decimal ("1.0").
TEST_F(ChartTest, OneSeriesGeometry) {
  auto chart = get_bar_chart_pyplot({.values = {{1, 2, 3}}, .category_names = {"a", "b", "c"}, .title = "T",
                                     .xlabel = "X", .ylabel = "Y"});
  auto rects = chart.axes->patches();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_NEAR(rects[2]->get_x(), 2.0, 1e-12);
  EXPECT_NEAR(rects[2]->get_width(), 1 / 1.75, 1e-12);
  EXPECT_NEAR(chart.axes->get_xticks()[2], 2 + 0.285714285714, 1e-9);
  EXPECT_EQ(chart.axes->get_title(), "T");
  EXPECT_EQ(chart.axes->get_xlabel(), "X");
  EXPECT_EQ(chart.figure->get_size_inches(), std::make_pair(6.7, 4.02));
  EXPECT_EQ(chart.axes->get_legend(), nullptr);
  EXPECT_THAT(texts(*chart.axes), ElementsAre("1.0", "2.0", "3.0"));
  EXPECT_EQ(chart.axes->get_ylim().first, 0.0);
  EXPECT_TRUE(chart.axes->get_lines().empty());  // positive values only: no zero line
  // The settings are back to the defaults.
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

// Two series: width = 1/2.85 = 0.350877. The second series starts 1.1·width = 0.385965 to the
// right. Category 1's tick sits at 1 + 1.05·width = 1.368421, midway across both bars and the gap
// between them.
TEST_F(ChartTest, TwoSeriesInCycleColoursWithAnOutsideLegend) {
  auto chart = get_bar_chart_pyplot({.values = {{0.5, kNaN}, {0.25, 1.0}},
                                     .category_names = {1, 2},
                                     .legend_opts = plot::LegendArgs{.labels = {"p", "r"}},
                                     .label_decimals = std::nullopt});
  auto rects = chart.axes->patches();
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_NEAR(rects[2]->get_x(), 0.385964912, 1e-9);
  EXPECT_NEAR(rects[3]->get_x(), 1.385964912, 1e-9);
  EXPECT_NEAR(chart.axes->get_xticks()[1], 1.368421053, 1e-9);
  // The series take the colour cycle in order; rects 0–1 belong to the first series and rects 2–3
  // to the second.
  EXPECT_EQ(rects[0]->get_facecolor(), hex(0x0A2A46));
  EXPECT_EQ(rects[2]->get_facecolor(), hex(0x8E0F58));
  EXPECT_EQ(rects[1]->get_height(), 0.0);  // NaN drawn as 0 …
  EXPECT_THAT(texts(*chart.axes), ElementsAre("0.5", "-", "0.25", "1"));  // … and labelled "-"
  auto lg = chart.axes->get_legend();
  ASSERT_TRUE(lg);
  EXPECT_THAT(lg->get_texts(), ElementsAre("p", "r"));
  // The legend's handles are the series' bar containers.
  EXPECT_EQ(lg->entries()[1].handle, chart.axes->containers()[1]);
  // The legend sits outside the axes: anchored at 1.02 of their width, centred vertically, with no
  // padding.
  EXPECT_EQ(lg->loc(), "center left");
  EXPECT_EQ(lg->bbox_to_anchor(), (std::array<double, 2>{1.02, 0.5}));
  EXPECT_EQ(lg->borderaxespad(), 0.0);
  std::vector<std::string> ticks;
  for (auto& t : chart.axes->get_xticklabels()) ticks.push_back(t->get_text());
  EXPECT_THAT(ticks, ElementsAre("1", "2"));
}

// The grey line at y = 0 appears only when zero lies inside the y range. Limits 0..1.05 put zero
// on the edge and draw none; automatic limits around a negative value draw one.
TEST_F(ChartTest, ZeroLineWhenTheRangeSpansZero) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::optional<std::pair<double, double>> ylimits;
    bool line;
  };
  const Case cases[] = {
      {"limits -1..1", {0.5, 0.2}, std::make_pair(-1.0, 1.0), true},
      {"limits 0..1.05", {0.5, 0.2}, std::make_pair(0.0, 1.05), false},
      {"automatic, both signs", {0.5, -0.2}, std::nullopt, true},
      {"automatic, positive", {0.5, 0.2}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto chart = get_bar_chart_pyplot({.values = {c.values}, .category_names = {"a", "b"}, .ylimits = c.ylimits});
    auto lines = chart.axes->get_lines();
    ASSERT_EQ(lines.size(), c.line ? 1u : 0u) << c.name;
    if (c.line) {
      EXPECT_EQ(lines[0]->get_color().text(), style::veskogray);
      EXPECT_THAT(lines[0]->get_ydata(), ElementsAre(0, 0));
    }
  }
}

// Four names of eight characters are turned, while three names of ten stay upright. So the length
// of one name alone does not decide the rotation.
TEST_F(ChartTest, CrowdedLabelsAreTurned) {
  auto crowded = get_bar_chart_pyplot({.values = {{1, 2, 3, 4}}, .category_names = {"abcdefgh", "abcdefgh", "abcdefgh", "abcdefgh"}});
  auto labels = crowded.axes->get_xticklabels();
  EXPECT_EQ(labels[0]->get_rotation(), 45);
  EXPECT_EQ(labels[0]->get_ha(), "right");
  auto upright = get_bar_chart_pyplot({.values = {{1, 2, 3}}, .category_names = {"abcdefghij", "abcdefghij", "abcdefghij"}});
  EXPECT_EQ(upright.axes->get_xticklabels()[0]->get_rotation(), 0);
  EXPECT_EQ(upright.axes->get_xticklabels()[0]->get_ha(), "center");
}

TEST_F(ChartTest, OptionsAndFailures) {
  auto hidden = get_bar_chart_pyplot({.values = {{1, 2}}, .category_names = {"a", "b"}, .hide_bar_labels = true});
  EXPECT_TRUE(hidden.axes->texts().empty());
  std::vector<std::size_t> called;
  // bar_cb runs once per series, in order, with the series' index and bar container, so it can
  // restyle bars that are already drawn.
  get_bar_chart_pyplot({.values = {{1}, {2}}, .category_names = {"a"},
                        .bar_cb = [&](std::size_t i, plot::BarContainer& bars) {
                          called.push_back(i);
                          bars[0].set_hatch("///");
                        }});
  EXPECT_THAT(called, ElementsAre(0, 1));
  expect_error<RuntimeError>([] { get_bar_chart_pyplot({.values = {}, .category_names = {}}); },
                             unexpected("No series elements given for drawing bar chart."));
  // The chart sets the legend's loc itself, so a loc passed by the caller arrives as a duplicate
  // keyword.
  expect_error<TypeError>(
      [] {
        get_bar_chart_pyplot({.values = {{1}}, .category_names = {"a"}, .legend_opts = plot::LegendArgs{.loc = "best"}});
      },
      unexpected("legend() got multiple values for keyword argument 'loc'"));
  // The series has two values but there is only one category name, so the tick locations and
  // labels disagree.
  expect_error<ValueError>([] { get_bar_chart_pyplot({.values = {{1, 2}}, .category_names = {"a"}}); },
                           unexpected("The number of x tick locations (2) does not match the number of labels (1)."));
  // This is checked after the failures above, so the settings are restored even when drawing
  // raised.
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

// get_bar_chart_json reads the bars as they are drawn. A colour changed after drawing therefore
// shows in rgba, y holds each bar's bottom (0), and height keeps a negative value's sign.
TEST_F(ChartTest, BarChartDataReadsTheDrawnBars) {
  auto chart = get_bar_chart_pyplot({.values = {{0.5, -0.25}}, .category_names = {"a", "b"}});
  (*chart.axes->containers()[0])[1].set_facecolor(std::string(style::veskogray));
  Value data = get_bar_chart_json(*chart.axes, "groups", "rate");
  EXPECT_THAT(testing::keys(data), ElementsAre("type", "x", "y", "width", "height", "rgba", "xlabel", "ylabel"));
  EXPECT_EQ(data["type"], Value("bar"));
  EXPECT_EQ(data["x"], Value::list({0.0, 1.0}));
  EXPECT_EQ(data["y"], Value::list({0.0, 0.0}));
  EXPECT_EQ(data["height"], Value::list({0.5, -0.25}));
  EXPECT_EQ(data["rgba"].at(0), testing::rgba_value(hex(0x0A2A46)));
  EXPECT_EQ(data["rgba"].at(1), testing::rgba_value(hex(0x7B838C)));
  EXPECT_EQ(data["xlabel"], Value("groups"));
  EXPECT_EQ(data["ylabel"], Value("rate"));
}

// A chart of many categories (an identifier taken for an attribute) keeps every bar, value
// label and tick label, and its data hold every bar with its own colour, written as the
// list of its four channels.
TEST_F(ChartTest, ManyCategoriesKeepEveryBarInTheChartData) {
  // 2000 categories × 3 series: width = 1/3.95. Bar s·m + c (series s, category c) starts at c +
  // s·1.1·width. The values (7c + 3s) mod 11 / 10 lie in 0..1.
  constexpr std::size_t m = 2000, n = 3;
  std::vector<std::vector<double>> values(n, std::vector<double>(m));
  List names;
  for (std::size_t c = 0; c < m; ++c) {
    names.emplace_back(static_cast<std::int64_t>(c));
    for (std::size_t s = 0; s < n; ++s) values[s][c] = static_cast<double>((c * 7 + s * 3) % 11) / 10.0;
  }
  auto chart = get_bar_chart_pyplot({.values = values, .category_names = names, .label_decimals = 2});
  // One bar in the middle of the second series restyled after drawing.
  (*chart.axes->containers()[1])[m / 2].set_facecolor(std::string(style::veskogray));
  const Value data = get_bar_chart_json(*chart.axes, "g", "rate");
  const auto rects = chart.axes->patches();
  ASSERT_EQ(rects.size(), n * m);
  ASSERT_EQ(data["x"].size(), n * m);
  ASSERT_EQ(data["rgba"].size(), n * m);
  const double width = 1.0 / (3 + 0.1 * 2 + 0.75);
  const plot::Rgba first = rects[0]->get_facecolor(), second = rects[m]->get_facecolor();
  EXPECT_EQ(first, hex(0x0A2A46));
  EXPECT_EQ(second, hex(0x8E0F58));
  const auto texts_drawn = chart.axes->texts();
  ASSERT_EQ(texts_drawn.size(), n * m);
  List rgba_lists;
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t c = 0; c < m; ++c) {
      // Patches, texts and data entries all run series by series, then category by category within
      // each series.
      const std::size_t i = s * m + c;
      ASSERT_NEAR(data["x"].at(i).as_float(), static_cast<double>(c) + static_cast<double>(s) * 1.1 * width, 1e-9) << i;
      ASSERT_NEAR(data["width"].at(i).as_float(), width, 1e-15) << i;
      ASSERT_EQ(data["height"].at(i), Value(values[s][c])) << i;
      ASSERT_EQ(data["y"].at(i), Value(0.0)) << i;
      // Each bar takes its series' colour, read from the series' first bar, except for the one bar
      // restyled above.
      const plot::Rgba want = s == 1 && c == m / 2 ? hex(0x7B838C) : rects[s * m]->get_facecolor();
      ASSERT_EQ(data["rgba"].at(i), testing::rgba_value(want)) << i;
      ASSERT_EQ(texts_drawn[i]->get_text(), format_bar_label(values[s][c], 2)) << i;
      rgba_lists.push_back(testing::rgba_value(want));
    }
  }
  // The third series takes a colour of its own, distinct from the second's.
  EXPECT_NE(rects[2 * m]->get_facecolor(), second);
  EXPECT_EQ(dump_json(data["rgba"]), dump_json(Value(std::move(rgba_lists))));
  const auto ticks = chart.axes->get_xticklabels();
  ASSERT_EQ(ticks.size(), m);
  // Integer names come back as their decimal text, and the first and last tick labels share one
  // rotation.
  EXPECT_EQ(ticks[1234]->get_text(), "1234");
  EXPECT_EQ(ticks[0]->get_rotation(), ticks[m - 1]->get_rotation());
}

}  // namespace
}  // namespace kalvorcore::utils
