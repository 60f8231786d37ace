#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/order_statistics.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "kalvorcore/utils/style.hpp"
#include "support.hpp"
#include "tests/support/xorshift.hpp"

namespace kalvorcore::utils {
namespace {

using testing::ChartTest;
using ::testing::ElementsAre;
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
  auto r = get_histbox_pyplot({.values = zero_to_99(),
                               .nbins = 10,
                               .qbound = 0.1,
                               .title = "Residuals",
                               .xlabel = "residual",
                               .ylabel = "% of samples"});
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
  auto sized = get_histbox_pyplot(
      {.values = {1, 2, 3}, .nbins = 2, .qbound = 0.0, .fig_opts = Dict{{"figsize", Value::list({4, 3})}}});
  EXPECT_EQ(sized.figure->get_size_inches(), std::make_pair(4.0, 3.0));
}

// The chart of values given in ascending order equals the chart of the same values in any
// order, over central ranges whose ends fall on a value and between two values.
TEST_F(ChartTest, HistBoxOfAscendingValuesEqualsTheSelectingOne) {
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) values.push_back(std::fmod(i * 0.618033988749895, 1.0) * 20.0 - 7.0);
  values.push_back(1e300);
  values.push_back(-0.0);
  values.push_back(0.0);
  memory::PooledVector<double> ascending(values.begin(), values.end());
  sort_ascending(ascending);
  for (const double qbound : {0.0, 0.1, 0.05, 0.3333}) {
    SCOPED_TRACE(qbound);
    const auto a = get_histbox_pyplot({.values = values, .nbins = 13, .qbound = qbound});
    const auto b = get_histbox_pyplot({.ascending = ascending, .nbins = 13, .qbound = qbound});
    EXPECT_EQ(a.hist_json, b.hist_json);
    EXPECT_EQ(a.box_json, b.box_json);
  }
  expect_error<ValueError>([&] { get_histbox_pyplot({.ascending = ascending, .nbins = 2, .qbound = 2.5}); },
                           unexpected("Quantiles must be in the range [0, 1]"));
}

// Values ordered only at the ranks the chart reads give the chart of the sorted values, bit
// for bit: ties, one value throughout, values on the bin edges, zeros of both signs, one
// and two values, values on many binades, and sizes whose whisker level (a percentile
// divided by 100) falls on another rank than the central range's end (qbound 0.39 at 5001).
TEST_F(ChartTest, HistBoxOfRankedValuesEqualsTheSortedOne) {
  struct Case {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Case> cases{{"one", {2.5}}, {"two", {-0.0, 0.0}}, {"two apart", {4.0, -1.0}}};
  for (const std::size_t n : {std::size_t{4097}, std::size_t{5001}, std::size_t{60000}}) {
    std::vector<double> ties, equal(n, 0.3), edges, zeros, binades;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (i * 7919) % n;
      ties.push_back(static_cast<double>(k % 5));
      edges.push_back(static_cast<double>(k % 11) / 10.0);  // on or next to the edges of 0.1 wide bins
      zeros.push_back(k % 3 == 0 ? -0.0 : (k % 3 == 1 ? 0.0 : static_cast<double>(k % 7) - 3.0));
      binades.push_back(std::ldexp(1.0 + static_cast<double>(k % 97) / 97.0, static_cast<int>(k % 80) - 40) *
                        (k % 2 ? -1.0 : 1.0));
    }
    cases.push_back({fmt::format("ties {}", n), ties});
    cases.push_back({fmt::format("equal {}", n), equal});
    cases.push_back({fmt::format("edges {}", n), edges});
    cases.push_back({fmt::format("zeros {}", n), zeros});
    cases.push_back({fmt::format("binades {}", n), binades});
  }
  for (const Case& c : cases) {
    memory::PooledVector<double> ascending(c.values.begin(), c.values.end());
    sort_ascending(ascending);
    for (const double qbound : {0.0, 0.05, 0.1, 0.39}) {
      SCOPED_TRACE(fmt::format("{} qbound {}", c.name, qbound));
      std::vector<double> ranked = c.values;
      stats::select_ranks(ranked, histbox_ranks(ranked.size(), qbound));
      const auto a = get_histbox_pyplot({.ascending = ascending, .nbins = 10, .qbound = qbound});
      const auto b = get_histbox_pyplot({.ranked = ranked, .nbins = 10, .qbound = qbound});
      EXPECT_EQ(a.hist_json, b.hist_json);
      EXPECT_EQ(a.box_json, b.box_json);
      // The same bars from the values' counts over the chart's own bins.
      const auto [lo, hi] = histbox_range(ranked, qbound);
      const std::vector<std::int64_t> k = stats::histogram(c.values, 10, lo, hi);
      const std::vector<double> counts(k.begin(), k.end());
      const std::vector<double> edges = stats::histogram_edges(10, lo, hi);
      const auto d = get_histbox_pyplot(
          {.ranked = ranked, .counts = counts, .count_edges = edges, .nbins = 10, .qbound = qbound});
      EXPECT_EQ(a.hist_json, d.hist_json);
    }
  }
  EXPECT_EQ(histbox_ranks(0, 0.1), std::vector<std::size_t>{});
  EXPECT_EQ(histbox_ranks(1, 0.1), std::vector<std::size_t>{0});
  // 0..100 at qbound 0.1: the ends 5 and 95, the quartiles 25, 50, 75, each with its successor.
  EXPECT_EQ(histbox_ranks(101, 0.1), (std::vector<std::size_t>{5, 6, 25, 26, 50, 51, 75, 76, 95, 96}));
}

// The radix sort against a comparison sort: negative and positive values, zeros of both
// signs, infinities, denormals, repeats, values that differ in their last bit only, keys that
// share their upper or lower digits, below and above the size where the radix sort starts.
TEST(SortAscending, OrdersAsAComparisonSortDoes) {
  kalvorcore::testing::XorShift64 next;
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one", {3.5}});
  cases.push_back({"specials", {1.0, -0.0, 0.0, INFINITY, -INFINITY, 4.9e-324, -4.9e-324, -1.0, 1e308, -1e308}});
  for (const std::size_t n :
       {std::size_t{4095}, std::size_t{4096}, std::size_t{4099}, std::size_t{70001}, std::size_t{70003}}) {
    std::vector<double> wide, narrow, equal(n, -2.25), lowbits, decimals, descending;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = next();
      wide.push_back(std::ldexp(static_cast<double>(r >> 11), static_cast<int>(r % 200) - 100) * (r & 1 ? -1.0 : 1.0));
      narrow.push_back(static_cast<double>(r % 50) - 25.0);  // many repeats, whole numbers
      // 1 and its next three neighbours, of both signs: keys that differ in their lowest digit.
      lowbits.push_back((1.0 + static_cast<double>(r % 4) * 0x1p-52) * (r & 8 ? -1.0 : 1.0));
      // Four decimals on [0, 10]: their lower digits take a few hundred patterns only.
      decimals.push_back(static_cast<double>(r % 100001) / 1e4);
      // Falling, in runs of three equal values.
      descending.push_back(static_cast<double>(n - i / 3) * 0.5);
    }
    cases.push_back({"wide", wide});
    cases.push_back({"decimals", decimals});
    cases.push_back({"descending", descending});
    cases.push_back({"narrow", narrow});
    cases.push_back({"equal", equal});
    cases.push_back({"low bits", lowbits});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.values.size()));
    std::vector<double> expected = c.values;
    std::stable_sort(expected.begin(), expected.end());
    memory::PooledVector<double> v(c.values.begin(), c.values.end());
    sort_ascending(v);
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Equal values may come in another order; only −0.0 and 0.0 are equal with other bits.
      ASSERT_TRUE(v[i] == expected[i]) << i << ": " << v[i] << " vs " << expected[i];
      if (i > 0 && v[i] == 0.0 && v[i - 1] == 0.0) {
        ASSERT_FALSE(!std::signbit(v[i - 1]) && std::signbit(v[i])) << i;
      }
    }
    // The copying sort gives the same bits, into an empty vector, over a vector's former
    // contents, and from that vector's own elements.
    const auto same_bits = [&](const memory::PooledVector<double>& sorted) {
      ASSERT_EQ(sorted.size(), v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(sorted[i]), std::bit_cast<std::uint64_t>(v[i])) << i;
    };
    memory::PooledVector<double> into;
    sort_ascending(c.values, into);
    same_bits(into);
    memory::PooledVector<double> used(5, 7.0);
    sort_ascending(c.values, used);
    same_bits(used);
    memory::PooledVector<double> own(c.values.begin(), c.values.end());
    sort_ascending(std::span<const double>(own.data(), own.size()), own);
    same_bits(own);
  }
}

TEST_F(ChartTest, HistBoxFailures) {
  expect_error<TypeError>(
      [] {
        get_histbox_pyplot({.values = {1, 2}, .nbins = 2, .qbound = 0, .fig_opts = Dict{{"layout", "constrained"}}});
      },
      unexpected("figure() got multiple values for keyword argument 'layout'"));
  expect_error<ValueError>(
      [] {
        get_histbox_pyplot({.values = {1, 2}, .nbins = 2, .qbound = 2.5});
      },
      unexpected("Quantiles must be in the range [0, 1]"));
  expect_error<ValueError>(
      [] {
        get_histbox_pyplot({.values = {1, 2, 3}, .nbins = 2, .qbound = 1.5});
      },
      unexpected("max must be larger than min in range parameter."));
  expect_error<ValueError>(
      [] {
        get_histbox_pyplot({.values = {1, NAN}, .nbins = 2, .qbound = 0});
      },
      unexpected("supplied range of [nan, nan] is not finite"));
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

}  // namespace
}  // namespace kalvorcore::utils
