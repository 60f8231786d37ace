#include "kalvorcore/utils/get_pyplot_histbox.hpp"

#include <numeric>

#include <gmock/gmock.h>

#include "kalvorcore/utils/style.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using ::testing::ElementsAre;
using testing::ChartTest;
using testing::expect_error;
using testing::unexpected;

std::vector<double> zero_to_99() {
  std::vector<double> v(100);
  std::iota(v.begin(), v.end(), 0.0);
  // Shuffled order: quantiles and bins must not depend on it.
  std::swap(v[3], v[97]);
  std::swap(v[10], v[50]);
  return v;
}

double sum(const Value& list) {
  double s = 0;
  for (const Value& v : list.as_list()) s += v.as_float();
  return s;
}

TEST_F(ChartTest, HistogramOverTheCentralRangeAndBoxOfAllValues) {
  // 0..99 with qbound 0.1: range [4.95, 94.05] (linear quantiles), 90 values inside.
  auto r = get_histbox_pyplot({.values = zero_to_99(), .nbins = 10, .qbound = 0.1, .title = "Residuals",
                               .xlabel = "residual", .ylabel = "% of samples"});
  const Value& h = r.hist_json;
  EXPECT_THAT(testing::keys(h), ElementsAre("type", "x", "y", "width", "height", "rgba", "xlabel", "ylabel"));
  ASSERT_EQ(h["x"].size(), 10u);
  EXPECT_NEAR(h["x"].at(0).as_float(), 4.95, 1e-12);
  EXPECT_NEAR(h["width"].at(0).as_float(), 8.91, 1e-12);
  EXPECT_NEAR(h["height"].at(0).as_float(), 9.0, 1e-12);  // 5..13, one per cent each
  EXPECT_NEAR(sum(h["height"]), 90.0, 1e-9);
  EXPECT_EQ(h["rgba"].at(0), testing::rgba_value(testing::hex(0x0A2A46)));
  EXPECT_EQ(h["xlabel"], Value("residual"));
  EXPECT_EQ(h["ylabel"], Value("% of samples"));

  const Value& b = r.box_json;
  EXPECT_THAT(testing::keys(b), ElementsAre("type", "x", "y", "rgb", "marker", "xlabel", "ylabel"));
  EXPECT_EQ(b["type"], Value("box"));
  ASSERT_EQ(b["x"].size(), 6u);  // box, whiskers, caps, median
  // Quartiles of all values 24.75, 49.5, 74.25; whiskers end at the data inside [4.95, 94.05].
  EXPECT_EQ(b["x"].at(1), Value::list({24.75, 5.0}));
  EXPECT_EQ(b["x"].at(2), Value::list({74.25, 94.0}));
  EXPECT_EQ(b["x"].at(0).at(3), Value(49.5));  // the notch waist at the median
  EXPECT_EQ(b["rgb"], Value::list({"#0A2A46", "#0A2A46", "#0A2A46", "#0A2A46", "#0A2A46", "#E63241"}));
  EXPECT_EQ(b["xlabel"], Value("residual"));
  EXPECT_EQ(b["ylabel"], Value(""));

  auto axes = r.figure->axes();
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0]->get_title(), "Residuals");
  EXPECT_EQ(axes[0]->get_ylabel(), "% of samples");
  EXPECT_EQ(axes[0]->get_xlabel(), "");
  EXPECT_EQ(axes[1]->get_xlabel(), "residual");
  EXPECT_FALSE(axes[0]->xaxis().labels_on[0]);
  EXPECT_FALSE(axes[1]->yaxis().grid);
  EXPECT_EQ(axes[1]->xaxis().direction, "in");
  EXPECT_EQ(axes[0]->get_xlim(), axes[1]->get_xlim());
  EXPECT_EQ(r.figure->get_layout_engine(), "tight");
  EXPECT_EQ(r.figure->get_size_inches(), std::make_pair(6.7, 4.02));
  EXPECT_FALSE(plot::rc().get_bool("boxplot.notch"));
}

TEST_F(ChartTest, HistogramModes) {
  auto all = get_histbox_pyplot({.values = zero_to_99(), .nbins = 7, .qbound = 0.0});
  EXPECT_NEAR(sum(all.hist_json["height"]), 100.0, 1e-9);  // the maximum is counted in the last bin
  EXPECT_EQ(all.box_json["x"].at(1).at(1), Value(0.0));
  EXPECT_EQ(all.box_json["x"].at(2).at(1), Value(99.0));
  auto counts = get_histbox_pyplot({.values = zero_to_99(), .nbins = 10, .qbound = 0.1, .absolute = true});
  EXPECT_EQ(sum(counts.hist_json["height"]), 90.0);
  auto sized = get_histbox_pyplot({.values = {1, 2, 3}, .nbins = 2, .qbound = 0.0,
                                   .fig_opts = Dict{{"figsize", Value::list({4, 3})}}});
  EXPECT_EQ(sized.figure->get_size_inches(), std::make_pair(4.0, 3.0));
}

TEST_F(ChartTest, HistBoxFailures) {
  expect_error<TypeError>(
      [] { get_histbox_pyplot({.values = {1, 2}, .nbins = 2, .qbound = 0, .fig_opts = Dict{{"layout", "constrained"}}}); },
      unexpected("figure() got multiple values for keyword argument 'layout'"));
  expect_error<ValueError>([] { get_histbox_pyplot({.values = {1, 2}, .nbins = 2, .qbound = 2.5}); },
                           unexpected("Quantiles must be in the range [0, 1]"));
  expect_error<ValueError>([] { get_histbox_pyplot({.values = {1, 2, 3}, .nbins = 2, .qbound = 1.5}); },
                           unexpected("max must be larger than min in range parameter."));
  expect_error<ValueError>([] { get_histbox_pyplot({.values = {1, NAN}, .nbins = 2, .qbound = 0}); },
                           unexpected("supplied range of [nan, nan] is not finite"));
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

}  // namespace
}  // namespace kalvorcore::utils
