// Reference numbers from numpy 1.24 / SciPy 1.10 (Debian 12): numpy.quantile, numpy.histogram,
// scipy.stats.uniform.cdf, skew, kurtosis, variation, pointbiserialr, with the divergence
// sums written out as numpy expressions; computed once outside this code base.

#include "kalvorcore/evaluation/data_evaluation/regression.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/order_statistics.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "tests/evaluation/data_evaluation/fixtures.hpp"

namespace kalvorcore::testing::data_evaluation {
namespace {

namespace de = evaluation::data_evaluation;
using data::Labels;
using ::testing::ElementsAre;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

bool same(double a, double b, double tol = 1e-12) {
  return a == b || (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b));
}

data::RegressionData regression(const Floats& target, data::SensitiveFeatures features = {}) {
  const std::size_t n = target.size();
  return data::RegressionData{.target = NdArray<double>(target, Shape{n}),
                              .predicted = NdArray<double>(target, Shape{n}),
                              .pred_stddev = std::nullopt,
                              .n_groundtruth = static_cast<std::int64_t>(n),
                              .n_predictions = static_cast<std::int64_t>(n),
                              .sensitive_features = std::move(features)};
}

// The statistics from the targets' sorted copy (−0.0 before 0.0, as sort_ascending orders
// them) and from a copy ordered only at the ranks that target_statistics reads are the same
// bit for bit (NaN equal to NaN, −0 apart from 0); the selecting way gives the same values,
// up to the sign of a zero (it takes either of two equal zeros).
void expect_same_from_ascending(const Floats& x, double alpha, std::size_t bins) {
  Floats ascending = x;
  std::sort(ascending.begin(), ascending.end(),
            [](double a, double b) { return stats::order_key(a) < stats::order_key(b); });
  Floats ranked = x;
  stats::select_ranks(ranked, de::target_statistics_ranks(x.size(), alpha));
  const auto bits = [](double v) { return std::isnan(v) ? std::string("nan") : fmt::format("{}", v); };
  const auto value = [&](double v) { return bits(v == 0.0 ? 0.0 : v); };
  const auto expect_same = [](const de::TargetStatistics& a, const de::TargetStatistics& b, auto&& shown) {
    EXPECT_EQ(shown(a.median), shown(b.median));
    EXPECT_EQ(shown(a.lower), shown(b.lower));
    EXPECT_EQ(shown(a.upper), shown(b.upper));
    EXPECT_EQ(shown(a.divergence), shown(b.divergence));
    EXPECT_EQ(shown(a.mean), shown(b.mean));
    EXPECT_EQ(shown(a.variance), shown(b.variance));
    EXPECT_EQ(shown(a.skewness), shown(b.skewness));
    EXPECT_EQ(shown(a.kurtosis), shown(b.kurtosis));
  };
  const de::TargetStatistics sorted = de::target_statistics(x, alpha, bins, ascending);
  {
    SCOPED_TRACE("ranked");
    expect_same(sorted, de::target_statistics(x, alpha, bins, ranked), bits);
  }
  SCOPED_TRACE("selecting");
  expect_same(sorted, de::target_statistics(x, alpha, bins), value);
}

Floats sequence(double from, double to) {
  Floats v;
  for (double x = from; x <= to; x += 1.0) v.push_back(x);
  return v;
}

// x_i = 0.1 ((37 i) mod 101) + 0.01 i + 0.3 (i mod 7)² and y_i = (i mod 50)² / 10, i < 1000.
Floats formula(bool squares) {
  Floats x(1000);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double i = static_cast<double>(k);
    const double r7 = std::fmod(i, 7.0), r50 = std::fmod(i, 50.0);
    x[k] = squares ? (r50 * r50) / 10.0 : 0.1 * std::fmod(37.0 * i, 101.0) + 0.01 * i + 0.3 * (r7 * r7);
  }
  return x;
}

TEST(TargetStatistics, WorkedExamplesAndReferenceSamples) {
  Floats near_constant(99, 1.0);
  near_constant.push_back(2.0);
  struct Case {
    const char* name;
    Floats x;
    double alpha;
    std::size_t bins;
    double mean, median, stddev, variance, skewness, kurtosis, variation, divergence;
  };
  const std::vector<Case> cases{
      {"constant", {2, 2, 2}, 0.05, 20, 2.0, 2.0, 0.0, 0.0, nan, nan, 0.0, 1.0},
      {"single zero", {0.0}, 0.05, 20, 0.0, 0.0, 0.0, 0.0, nan, nan, nan, 1.0},
      {"zero mean", {-1, 1}, 0.0, 2, 0.0, 0.0, 1.0, 1.0, 0.0, -2.0, inf, 0.0},
      {"one per bin", {1, 2, 3, 4}, 0.0, 4, 2.5, 2.5, std::sqrt(1.25), 1.25, 0.0, -1.36, 0.447213595499958, 0.0},
      {"an empty bin",
       {1, 1, 1, 4},
       0.0,
       3,
       1.75,
       1.0,
       std::sqrt(1.6875),
       1.6875,
       1.1547005383792515,
       -0.6666666666666665,
       0.7423074889580903,
       0.9899563478308356},
      // Positive variance, but Q(0.025) = Q(0.975) = 1: no range to spread over.
      {"bounds coincide", near_constant, 0.05, 20, 1.01, 1.0, std::sqrt(0.009899999999999999), 0.009899999999999999,
       nan, nan, std::sqrt(0.009899999999999999) / 1.01, 1.0},
      {"formula", formula(false), 0.05, 20, 13.889100000000001, 13.754999999999999, 5.5698229047250685,
       31.022927189999997, 0.19965520944141918, -0.36608908551183283, 0.4010211536186699, 0.29549635818565756},
      {"squares", formula(true), 0.05, 20, 80.85, 60.05, 73.12052037561001, 5346.6105, 0.6489449650083229,
       -0.8474090204590317, 0.9043972835573286, 0.3565852776085784},
      {"a third",
       {0, 0, 1},
       0.0,
       2,
       0.3333333333333333,
       0.0,
       std::sqrt(2.0 / 9.0),
       2.0 / 9.0,
       0.7071067811865476,
       -1.5,
       std::sqrt(2.0 / 9.0) / (1.0 / 3.0),
       1.0 - std::exp(-(2.0 / 3.0 * std::log(4.0 / 3.0) + 1.0 / 3.0 * std::log(2.0 / 3.0) + 0.5 * std::log(3.0 / 4.0) +
                        0.5 * std::log(3.0 / 2.0)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const de::TargetStatistics s = de::target_statistics(c.x, c.alpha, c.bins);
    expect_same_from_ascending(c.x, c.alpha, c.bins);
    EXPECT_TRUE(same(s.mean, c.mean)) << s.mean;
    EXPECT_TRUE(same(s.median, c.median)) << s.median;
    EXPECT_TRUE(same(s.stddev, c.stddev)) << s.stddev;
    EXPECT_TRUE(same(s.variance, c.variance)) << s.variance;
    EXPECT_TRUE(same(s.skewness, c.skewness, 1e-10)) << s.skewness;
    EXPECT_TRUE(same(s.kurtosis, c.kurtosis, 1e-10)) << s.kurtosis;
    EXPECT_TRUE(same(s.variation_coef, c.variation)) << s.variation_coef;
    EXPECT_TRUE(same(s.divergence, c.divergence, 1e-10)) << s.divergence;
  }
  // The mean of 0, 0, 1 is kept unrounded.
  EXPECT_EQ(de::target_statistics(Floats{0, 0, 1}, 0.0, 2).mean, 0.3333333333333333);
  // α = 0.5 over 1 … 101: the central range is [26, 76].
  const auto s = de::target_statistics(sequence(1, 101), 0.5, 5);
  EXPECT_EQ(s.lower, 26.0);
  EXPECT_EQ(s.upper, 76.0);
}

// Targets on and next to the bin edges (0.3 lies below the edge 0.30000000000000004), many
// repeats, odd and even counts, tail masses whose quantiles fall on a value and between
// two: the statistics from the sorted targets equal those selected from the targets.
TEST(TargetStatistics, FromAscendingTargetsEqualsSelecting) {
  Floats tenths;
  for (int i = 0; i <= 1000; ++i) tenths.push_back((i % 11) / 10.0);
  for (int i = 0; i < 500; ++i) tenths.push_back((i % 11) * 0.1);
  Floats spread;
  for (int i = 0; i < 2000; ++i) spread.push_back(std::fmod(i * 0.754877666246693, 1.0) * 1e6 - 3e5);
  for (const Floats* x : {&tenths, &spread}) {
    for (const std::size_t n : {x->size(), x->size() - 1}) {
      const Floats part(x->begin(), x->begin() + static_cast<std::ptrdiff_t>(n));
      for (const double alpha : {0.0, 0.05, 0.1, 0.5}) {
        for (const std::size_t bins : {std::size_t{1}, std::size_t{10}, std::size_t{20}, std::size_t{97}}) {
          SCOPED_TRACE(std::to_string(n) + " " + std::to_string(alpha) + " " + std::to_string(bins));
          expect_same_from_ascending(part, alpha, bins);
        }
      }
    }
  }
}

// Large samples ordered only at the ranks read, against numpy (median, quantile, histogram,
// the divergence written out): tenths on and next to the bin edges (0.3 below the edge
// 0.30000000000000004, 0.1·3 on it), where one value counted in the neighbouring bin moves
// the divergence by about 1e-4; values over 80 binades of both signs, 200001 of them; and
// bit for bit the statistics from the sorted targets.
TEST(TargetStatistics, RankedLargeSamplesGiveNumpysNumbers) {
  Floats tenths;
  for (int i = 0; i <= 1000; ++i) tenths.push_back((i % 11) / 10.0);
  for (int i = 0; i < 500; ++i) tenths.push_back((i % 11) * 0.1);
  // 1 + k/10 on the edges of [1, 2] in ten bins, where 1.2 and 1.4 lie a rounding below
  // their bins' positions in the range.
  Floats above_one;
  for (int i = 0; i < 6001; ++i) above_one.push_back(1.0 + (i % 11) / 10.0);
  Floats binades;
  const std::int64_t n = 200001;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = (i * 7919) % n;
    binades.push_back(std::ldexp(1.0 + static_cast<double>(k % 97) / 97.0, static_cast<int>(k % 80) - 40) *
                      (k % 2 ? -1.0 : 1.0));
  }
  struct Case {
    const char* name;
    const Floats* x;
    double alpha;
    std::size_t bins;
    double lower, upper, median, divergence;
  };
  const Case cases[] = {
      {"tenths", &tenths, 0.0, 10, 0.0, 1.0, 0.5, 0.23032287395234852},
      {"tenths, 20 bins", &tenths, 0.1, 20, 0.0, 1.0, 0.5, 0.9691273016599513},
      {"above one", &above_one, 0.0, 10, 1.0, 2.0, 1.5, 0.7148451452405724},
      {"binades", &binades, 0.05, 20, -68365252629.1134, 34182626314.5567, 9.094947017729282e-13, 0.9983681820774052},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Floats ranked = *c.x;
    stats::select_ranks(ranked, de::target_statistics_ranks(ranked.size(), c.alpha));
    const de::TargetStatistics s = de::target_statistics(*c.x, c.alpha, c.bins, ranked);
    EXPECT_TRUE(same(s.lower, c.lower)) << s.lower;
    EXPECT_TRUE(same(s.upper, c.upper)) << s.upper;
    EXPECT_TRUE(same(s.median, c.median)) << s.median;
    EXPECT_TRUE(same(s.divergence, c.divergence, 1e-10)) << s.divergence;
    expect_same_from_ascending(*c.x, c.alpha, c.bins);
    // One fewer: the quantiles fall between two values, the median between the middle two.
    expect_same_from_ascending(Floats(c.x->begin(), c.x->end() - 1), c.alpha, c.bins);
  }
  // A range wider than the largest double: no guess from the position, bin_index's own search.
  expect_same_from_ascending(Floats{-1e308, 1e308, 0.0, 1.0, -0.0}, 0.0, 4);
}

// The ranks read: the median's (one or two), the quantiles' with their successors.
TEST(TargetStatistics, RanksRead) {
  using Ranks = std::vector<std::size_t>;
  EXPECT_EQ(de::target_statistics_ranks(0, 0.05), Ranks{});
  EXPECT_EQ(de::target_statistics_ranks(1, 0.05), Ranks{0});
  EXPECT_EQ(de::target_statistics_ranks(2, 0.0), (Ranks{0, 1}));
  EXPECT_EQ(de::target_statistics_ranks(101, 0.1), (Ranks{5, 6, 50, 95, 96}));
  EXPECT_EQ(de::target_statistics_ranks(100, 0.1), (Ranks{4, 5, 49, 50, 94, 95}));
  // α outside [0, 1] reads no quantile (target_statistics raises for it).
  EXPECT_EQ(de::target_statistics_ranks(100, 3.0), (Ranks{49, 50}));
}

// The counts over the central range's edges and over further edges of as many bins are
// those of e_k <= x < e_(k+1) (the last bin closed) per value: further edges from a range
// narrower, wider, shifted by a few steps of the last digit, the range's own; targets on
// and next to the edges, between the two ranges' ends, outside both.
TEST(TargetStatistics, CountsOverFurtherEdgesAreThoseOfTheirBins) {
  constexpr std::size_t bins = 8;
  const auto by_value = [](const Floats& x, std::span<const double> edges) {
    std::vector<double> c(edges.size() - 1, 0.0);
    for (double v : x) {
      const std::ptrdiff_t k = stats::bin_index(edges, v);
      if (k >= 0) c[static_cast<std::size_t>(k)] += 1.0;
    }
    return c;
  };
  Floats x;
  for (int i = 0; i <= 400; ++i) x.push_back(static_cast<double>(i % 101) / 10.0);  // on edges of many ranges
  const de::TargetStatistics own = de::target_statistics(x, 0.1, bins);
  const std::vector<double> at_edges = own.edges;
  for (double e : at_edges) x.insert(x.end(), {std::nextafter(e, -inf), e, std::nextafter(e, inf)});
  const auto shifted = [](double v, int steps) {
    for (int i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps < 0 ? -inf : inf);
    return v;
  };
  const double lo = own.lower, hi = own.upper;
  const std::vector<std::pair<double, double>> ranges{
      {lo, hi}, {lo + 0.5, hi - 0.5}, {lo - 0.55, hi + 0.3}, {shifted(lo, 3), shifted(hi, -2)},
      {shifted(lo, -1), shifted(hi, 1)}, {lo - 2.0, lo - 1.0}};
  for (const auto& [a, b] : ranges) {
    SCOPED_TRACE(fmt::format("{} .. {}", a, b));
    const std::vector<double> other = stats::histogram_edges(bins, a, b);
    const de::TargetStatistics s = de::target_statistics(x, 0.1, bins, {}, other);
    EXPECT_EQ(s.counts, by_value(x, s.edges));
    EXPECT_EQ(s.other_counts, by_value(x, other));
  }
  EXPECT_THROW(de::target_statistics(x, 0.1, bins, {}, stats::histogram_edges(3, lo, hi)), ValueError);
}

TEST(TargetStatistics, SettingsOutOfRangeFail) {
  const Floats x{1, 2, 3};
  EXPECT_THROW(de::target_statistics(x, 0.05, 0), ValueError);
  EXPECT_THROW(de::target_statistics(x, 2.5, 10), ValueError);
  EXPECT_THROW(de::target_statistics(Floats{}, 0.05, 10), ValueError);
  EXPECT_THROW(de::target_statistics(x, 0.05, 0, x), ValueError);
  EXPECT_THROW(de::target_statistics(x, 2.5, 10, x), ValueError);
  EXPECT_THROW(de::target_statistics(x, -0.5, 10, x), ValueError);
}

Value regression_settings(double alpha, double bins, double divergence_weight = 0.5, double balance_weight = 0.3,
                          double correlation_weight = 0.2) {
  Value divergence = linear_node(divergence_weight);
  divergence["quantile_bounds_alpha"] = alpha;
  divergence["n_bins"] = bins;
  Value correlation = linear_node(correlation_weight);
  correlation["pvalue"] = 0.05;
  return Value::dict({{"rating", bands()},
                      {"dataset_divergence", divergence},
                      {"fairness_features", Value::dict({{"label_balance", linear_node(balance_weight)},
                                                         {"correlation_target", correlation}})}});
}

TEST(RegressionDataset, KeysWithoutFairnessTheWeightMoveAndTheChart) {
  // Divergence 0.98996 with weight 0.5 + 0.3 + 0.2: 9.9, not 4.95. n_bins 3.7 is cut to 3.
  Value settings = regression_settings(0.0, 3.7);
  const Dict r = de::_calculate_rating_regression(config(false), settings, regression({1, 1, 1, 4}));
  EXPECT_THAT(keys(r),
              ElementsAre("target_mean", "target_median", "target_stddev", "target_variance", "target_skewness",
                          "target_kurtosis", "target_variation_coef", "target_boxplot_hist_fig", "target_boxplot_chart",
                          "target_histogram_chart", "examined_sensitive_features", "rating_score", "rating_reasons"));
  EXPECT_EQ(r.at("target_mean"), Value(1.75));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value(List{}));
  EXPECT_EQ(r.at("rating_score"), Value(9.9));
  EXPECT_EQ(r.at("rating_reasons"), Value(recommendation("GOOD_DATASET_DIVERGENCE")));
  EXPECT_EQ(settings["dataset_divergence"]["weight"], Value(1.0));
  EXPECT_EQ(settings["fairness_features"]["label_balance"]["weight"], Value(0.0));
  EXPECT_EQ(settings["fairness_features"]["correlation_target"]["weight"], Value(0.0));
  EXPECT_EQ(r.at("target_boxplot_chart")["type"], Value("box"));
  EXPECT_EQ(r.at("target_histogram_chart")["type"], Value("bar"));
  EXPECT_EQ(r.at("target_histogram_chart")["height"].as_list().size(), 3u);
  EXPECT_EQ(utils::as_figure(r.at("target_boxplot_hist_fig"))->axes().front()->get_title(),
            "Distribution of the target values");
}

TEST(RegressionDataset, ChartBarsAreSharesOfAllTargetsAndAConstantTargetIsStillCharted) {
  Value settings = regression_settings(0.5, 5);
  const Dict r = de::_calculate_rating_regression(config(false), settings, regression(sequence(1, 101)));
  double total = 0.0;
  for (const Value& h : r.at("target_histogram_chart")["height"].as_list()) total += h.as_float();
  EXPECT_NEAR(total, 50.495049504950494, 1e-9);  // 51 of 101 targets inside [26, 76]

  Value constant = regression_settings(0.05, 20);
  const Dict c = de::_calculate_rating_regression(config(false), constant, regression({2, 2, 2}));
  EXPECT_TRUE(std::isnan(c.at("target_skewness").as_float()));
  EXPECT_EQ(c.at("target_variation_coef"), Value(0.0));
  EXPECT_TRUE(utils::is_figure(c.at("target_boxplot_hist_fig")));
  EXPECT_EQ(c.at("rating_score"), Value(10.0));  // linear node: divergence 1.0 → 10 (the stored curve inverts)
}

// The chart's central range starts one step of the last digit away from the statistics'
// (219 spread targets at α = 0.3), and one more target lies on an inner edge of the chart's
// bins that the statistics' bins have moved: the chart counts it in its own bin, as the
// chart of the targets alone does.
TEST(RegressionDataset, ChartBarsAreThoseOfItsOwnBinsWhereTheRangesDiffer) {
  Floats x;
  for (int i = 0; i < 219; ++i) x.push_back(std::fmod(i * 0.6180339887498949, 1.0) * 10.0 - 3.0);
  x.push_back(-0.10892228796922443);
  Value settings = regression_settings(0.3, 10);
  const Dict r = de::_calculate_rating_regression(config(false), settings, regression(x));
  const utils::HistBox alone = utils::get_histbox_pyplot({.values = x, .nbins = 10, .qbound = 0.3});
  const List& got = r.at("target_histogram_chart")["height"].as_list();
  const List& want = alone.hist_json["height"].as_list();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].as_float()), std::bit_cast<std::uint64_t>(want[i].as_float())) << i;
}

// Twelve targets, two attributes (reference: scipy.stats.pointbiserialr):
//   age 1 / 2 / 3: r = −0.0605 / −0.0907 / 0.1512, p = 0.85 / 0.78 / 0.64 (none significant);
//   sex f / m: r = ∓0.6143151705389049, p = 0.033563730739004566.
const Floats twelve{1.0, 2.5, 2.0, 4.0, 3.5, 5.0, 7.0, 6.5, 8.0, 9.5, 8.5, 10.0};
data::SensitiveFeatures two_attributes() {
  data::SensitiveFeatures f;
  f.set("age", Labels(Ints{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
  f.set("sex", Labels(Texts{"f", "f", "m", "f", "f", "m", "m", "f", "m", "m", "m", "m"}));
  return f;
}

TEST(RegressionDataset, KeysCorrelationsAndRatingWithFairness) {
  Value settings = regression_settings(0.0, 4);
  const Dict r = de::_calculate_rating_regression(config(true), settings, regression(twelve, two_attributes()));
  EXPECT_THAT(
      keys(r),
      ElementsAre("target_mean", "target_median", "target_stddev", "target_variance", "target_skewness",
                  "target_kurtosis", "target_variation_coef", "target_boxplot_hist_fig", "target_boxplot_chart",
                  "target_histogram_chart", "examined_sensitive_features", "feature_age_ratio_dataset_fig",
                  "feature_age_ratio_dataset_chart", "feature_sex_ratio_dataset_fig", "feature_sex_ratio_dataset_chart",
                  "correlation_target_age_fig", "correlation_target_age", "correlation_target_sex_fig",
                  "correlation_target_sex", "correlation_target", "rating_score", "rating_reasons"));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value(texts({"age", "sex"})));
  const Dict& corr = r.at("correlation_target").as_dict();
  EXPECT_THAT(keys(corr), ElementsAre("age", "sex"));
  EXPECT_TRUE(std::isnan(corr.at("age").as_float()));
  EXPECT_EQ(corr.at("sex"), Value(0.6143));
  EXPECT_EQ(r.at("correlation_target_sex")["xlabel"], Value("Attribute 'sex'"));
  EXPECT_EQ(utils::as_figure(r.at("correlation_target_sex_fig"))->axes().front()->get_title(),
            "Correlation of the target value with 'sex'");
  // 0.5 · 10 · 0.0561257 + 0.3 · 10 · (0.7776076 + 1) / 2 + 0.2 · 10 · 0.6143152 = 4.1757.
  EXPECT_EQ(r.at("rating_score"), Value(4.18));
  EXPECT_EQ(r.at("rating_reasons"),
            Value(recommendation("BAD_DATASET_DIVERGENCE") + "\n\n" + recommendation("GOOD_FAIRNESS_BALANCE") + "\n\n" +
                  recommendation("MEDIUM_FAIRNESS_CORRELATION_TARGET")));
  EXPECT_EQ(settings["dataset_divergence"]["weight"], Value(0.5));
}

TEST(RegressionDataset, NoSignificantCorrelationIsTheBestCaseAConstantTargetIsUndefined) {
  data::SensitiveFeatures age;
  age.set("age", two_attributes().at("age"));
  de::DataEvaluation aspect;
  const Dict r = aspect.calculate_rating_regression(config(true), regression(twelve, age));
  EXPECT_TRUE(std::isnan(r.at("correlation_target")["age"].as_float()));
  EXPECT_FALSE(std::isnan(r.at("rating_score").as_float()));
  const std::string reasons = r.at("rating_reasons").as_str();
  EXPECT_NE(reasons.find(recommendation("GOOD_FAIRNESS_CORRELATION_TARGET")), std::string::npos) << reasons;

  // Constant target: every correlation is 0/0, so the largest and the rating are NaN (BAD).
  const Dict c = aspect.calculate_rating_regression(config(true), regression(Floats(12, 3.0), two_attributes()));
  EXPECT_TRUE(std::isnan(c.at("correlation_target")["age"].as_float()));
  EXPECT_TRUE(std::isnan(c.at("correlation_target")["sex"].as_float()));
  EXPECT_TRUE(std::isnan(c.at("rating_score").as_float()));
  EXPECT_EQ(str(c.at("rating_enum")), "DataEnum.BAD");
}

TEST(RegressionDataset, AspectRatesTheSameTwiceWithoutFairness) {
  de::DataEvaluation aspect;
  const auto data = regression(formula(true));
  const Dict first = aspect.calculate_rating_regression(config(false), data);
  const Dict second = aspect.calculate_rating_regression(config(false), data);
  EXPECT_EQ(first.at("rating_score"), second.at("rating_score"));
  EXPECT_THAT(keys(first).back(), "rating_data_evaluation_fig");
  // The stored curve: divergence 0.357 lies between 0.3 (0.7) and 0.6 (0.4): 6.43.
  EXPECT_EQ(first.at("rating_score"), Value(6.43));
  EXPECT_EQ(str(first.at("rating_enum")), "DataEnum.MEDIUM");
}

}  // namespace
}  // namespace kalvorcore::testing::data_evaluation
