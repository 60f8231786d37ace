#include "kalvorcore/evaluation/uncertainty/regression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/metrics/regression/NLL.hpp"
#include "kalvorcore/orvik/metrics/regression/QCE.hpp"
#include "kalvorcore/orvik/metrics/regression/QuantileLoss.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/evaluation/uncertainty/support.hpp"

namespace kalvorcore {
namespace {

namespace unc = evaluation::uncertainty;
using data::RegressionData;
using testing::uncertainty::config;
using testing::uncertainty::reasons;
using testing::uncertainty::settings;
using Floats = std::vector<double>;

RegressionData record(const Floats& target, const Floats& mean, const Floats& stddev) {
  return RegressionData{.target = NdArray<double>(target),
                        .predicted = NdArray<double>(mean),
                        .pred_stddev = NdArray<double>(stddev),
                        .n_groundtruth = static_cast<std::int64_t>(target.size()),
                        .n_predictions = static_cast<std::int64_t>(mean.size()),
                        .sensitive_features = {}};
}

// 25 normal predictions whose spread is about 1.3 times too small.
const Floats MU = {-0.107, 0.077, 1.611,  1.105, 0.431, -2.086, 1.022, -1.368, 2.188, -2.542, -0.275, -0.015, -2.649,
                   3.444,  2.921, -0.927, 1.543, 0.757, -5.227, 0.501, -0.123, 0.166, -2.154, -0.539, -0.357};
const Floats SD = {1.622, 1.845, 0.689, 0.776, 1.699, 1.467, 1.581, 1.995, 1.909, 1.765, 1.666, 1.093, 1.462,
                   0.777, 1.639, 1.637, 1.582, 1.167, 1.067, 1.13,  0.55,  1.766, 1.314, 1.081, 1.322};
const Floats Y = {-2.446, -0.083, 2.394,  0.709, -0.071, -2.508, 1.247, -5.499, 1.604,  -4.502, 1.641,  -1.11, -1.552,
                  4.984,  2.253,  -2.207, 1.937, 0.754,  -6.605, 1.178, 1.318,  -0.427, -2.501, -2.007, 0.191};

Value with_levels(Value pinball, Value qce) {
  Value s = settings("regression");
  s["metrics"]["Pinball"]["quantiles"] = std::move(pinball);
  s["metrics"]["QCE"]["quantiles"] = std::move(qce);
  return s;
}

TEST(UncertaintyRegression, ReliabilityFigureCarriesTheLanguageTextsAndTheCoverage) {
  // Coverage of the fixture at the shipped QCE levels 0.1 ... 0.9, 0.95.
  const Floats coverage = {0.08, 0.16, 0.36, 0.48, 0.52, 0.6, 0.64, 0.76, 0.88, 0.88};
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const language::Language language{Value(lang)};
    const auto snippet = [&](const char* key) {
      return language.get("uncertainty", "diagrams", "reliability_regression", key);
    };
    const Dict r = unc::_calculate_rating_regression(config(5, 3, 2, lang), settings("regression"), record(Y, MU, SD));
    const auto fig = utils::as_figure(r.at("uncertainty_reliability_regression_fig"));
    ASSERT_EQ(fig->axes().size(), 1u);
    const plot::Axes& ax = *fig->axes()[0];
    EXPECT_EQ(ax.get_title(), snippet("title"));
    EXPECT_EQ(ax.get_xlabel(), snippet("xlabel"));
    EXPECT_EQ(ax.get_ylabel(), snippet("ylabel"));
    EXPECT_THAT(ax.get_legend()->get_texts(),
                ::testing::ElementsAre(snippet("legend_output"), snippet("legend_perfect")));
    // Chart data: the observed-frequency curve, then the diagonal.
    const Value& data = r.at("reliability_regression");
    EXPECT_EQ(data["type"].as_str(), "line");
    ASSERT_EQ(data["y"].as_list().size(), 2u);
    const List& curve = data["y"].as_list()[0].as_list();
    ASSERT_EQ(curve.size(), coverage.size());
    for (std::size_t k = 0; k < coverage.size(); ++k) EXPECT_NEAR(curve[k].as_float(), coverage[k], 1e-12) << k;
    EXPECT_EQ(data["xlabel"].as_str(), snippet("xlabel"));
    EXPECT_EQ(data["ylabel"].as_str(), snippet("ylabel"));
  }
}

// The diagram counts the targets in the aspect's own pass, at the levels clipped away from 0
// and 1: a target on its mean lies inside level 0 only as clipped, one far out of its interval
// outside level 1 only as clipped. The curve equals the diagram drawn from the samples.
TEST(UncertaintyRegression, ReliabilityCurveCountsAtTheClippedLevels) {
  const Floats mu = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const Floats sd = {1.0, 1.0, 2.0, 1e-3, 1.0, 0.5};
  const Floats y = {0.0, 1.0 + 1e-9, 2.5, 3.0 + 1e12, 3.0, 5.2};
  const Floats levels = {0.0, 0.3, 0.5, 1.0, 0.9};
  List qce;
  for (double q : levels) qce.emplace_back(q);
  const Dict r = unc::_calculate_rating_regression(
      config(5, 3, 2, "en"), with_levels(Value::list({0.5}), Value(std::move(qce))), record(y, mu, sd));
  const List& curve = r.at("reliability_regression")["y"].as_list()[0].as_list();
  const orvik::presentation::ReliabilityRegression diagram(levels);
  const auto drawn = diagram.plot(NdArray<double>(mu), NdArray<double>(sd), NdArray<double>(y), {.kind = "meanstd"});
  const std::vector<double> expected = drawn->axes()[0]->get_lines()[0]->get_ydata();
  ASSERT_EQ(curve.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(curve[k].as_float(), expected[k]) << k;
  // Level 0 as clipped holds the two targets next to their means; level 1 as clipped misses the
  // one 10^15 deviations out.
  EXPECT_EQ(curve.front().as_float(), 2.0 / 6.0);
  EXPECT_EQ(curve.back().as_float(), 5.0 / 6.0);
}

TEST(UncertaintyRegression, MetricsRatingsAndTextsMatchTheReference) {
  // Reference: scipy 1.10 (norm.ppf, norm.logpdf, chi2.ppf) at the shipped levels 0.1 ... 0.9,
  // 0.95; the shipped splines through numpy.interp. Coverage 0.08 0.16 0.36 0.48 0.52 0.6 0.64
  // 0.76 0.88 0.88: QCE 0.041, rated as that fraction (the result holds 4.1 percent).
  unc::UncertaintyEvaluation aspect;
  const Dict r = aspect.calculate_rating_regression(config(), record(Y, MU, SD));
  EXPECT_THAT(r.keys(),
              ::testing::ElementsAre("pinball", "nll", "qce", "uncertainty_reliability_regression_fig",
                                     "reliability_regression", "rating_homogeneity", "rating_outliers", "rating_score",
                                     "rating_reasons", "rating_enum", "rating_uncertainty_fig"));
  EXPECT_NEAR(r.at("pinball").as_float(), 0.24303036322945942, 1e-12);
  EXPECT_NEAR(r.at("nll").as_float(), 1.7572162002383769, 1e-12);
  EXPECT_NEAR(r.at("qce").as_float(), 4.1, 1e-12);
  EXPECT_DOUBLE_EQ(r.at("rating_homogeneity").as_float(), 7.2);
  EXPECT_DOUBLE_EQ(r.at("rating_outliers").as_float(), 8.83);
  EXPECT_DOUBLE_EQ(r.at("rating_score").as_float(), 7.55);
  EXPECT_EQ(str(r.at("rating_enum")), "UncertaintyEnum.GOOD");
  EXPECT_EQ(r.at("rating_reasons").as_str(), reasons("GOOD", "GOOD", "GOOD"));
}

TEST(UncertaintyRegression, OnePassGivesTheEngineMeasurements) {
  const auto X = orvik::make_distribution("meanstd", NdArray<double>(MU), NdArray<double>(SD));
  const std::vector<double> q = {0.05, 0.1, 0.5, 0.9, 0.99};
  const NdArray<double> y(Y);
  const Dict r = unc::_calculate_rating_regression(
      config(), with_levels(Value::list({0.05, 0.1, 0.5, 0.9, 0.99}), Value::list({0.05, 0.1, 0.5, 0.9, 0.99})),
      record(Y, MU, SD));
  using namespace orvik::metrics::regression;
  EXPECT_NEAR(r.at("pinball").as_float(), PinballLoss().measure(X, y, q, "mean").item(), 1e-14);
  EXPECT_NEAR(r.at("nll").as_float(), NLL().measure(X, y, "mean").item(), 1e-14);
  EXPECT_NEAR(r.at("qce").as_float(), 100 * QCE(10, true).measure(X, y, q, "mean").metric.item(), 1e-12);
}

TEST(UncertaintyRegression, DegenerateLevelSetsRateWithoutSpread) {
  // One level: a single coverage error, so neither spread nor outlier (both partial scores 10).
  // Levels 0 and 1: the empty interval holds no target, the whole line every target; both
  // coverage errors and every pinball term are 0.
  struct Case {
    const char* name;
    Value pinball, qce;
    std::optional<double> pinball_loss;
    double qce_percent;
  };
  const std::vector<Case> cases = {
      {"single level", Value::list({0.5}), Value::list({0.5}), std::nullopt, 2.0},
      {"levels 0 and 1", Value::list({0.0, 1.0}), Value::list({0.0, 1.0}), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dict r = unc::_calculate_rating_regression(config(), with_levels(c.pinball, c.qce), record(Y, MU, SD));
    if (c.pinball_loss) {
      EXPECT_EQ(r.at("pinball").as_float(), *c.pinball_loss);
    }
    EXPECT_TRUE(std::isfinite(r.at("pinball").as_float()));
    EXPECT_NEAR(r.at("qce").as_float(), c.qce_percent, 1e-12);
    EXPECT_EQ(r.at("rating_homogeneity").as_float(), 10.0);
    EXPECT_EQ(r.at("rating_outliers").as_float(), 10.0);
  }
}

TEST(UncertaintyRegression, LevelsAreCheckedBeforeAnythingIsComputed) {
  // The record's zero standard deviation would fail the first computation: the level error
  // comes first, for either list.
  const RegressionData bad_record = record({1.0, 2.0}, {1.0, 2.0}, {1.0, 0.0});
  struct Case {
    const char* metric;
    Value levels;
    std::string message;
  };
  const std::string prefix =
      "Dear Lord, please fix the following error: Internal error: malformed settings YAML. The quantile levels ";
  const std::vector<Case> cases = {
      {"QCE", Value::list({0.5, 1.5}), "'metrics.QCE.quantiles' must be numbers in [0, 1], got 1.5."},
      {"QCE", Value::list({-0.1}), "'metrics.QCE.quantiles' must be numbers in [0, 1], got -0.1."},
      {"QCE", Value::list({std::numeric_limits<double>::quiet_NaN()}),
       "'metrics.QCE.quantiles' must be numbers in [0, 1], got nan."},
      {"QCE", Value(List{}), "'metrics.QCE.quantiles' must be numbers in [0, 1], got an empty list."},
      {"Pinball", Value::list({"a"}), "'metrics.Pinball.quantiles' must be numbers in [0, 1], got 'a'."},
      {"Pinball", Value(0.5), "'metrics.Pinball.quantiles' must be numbers in [0, 1], got 0.5."},
  };
  for (const auto& c : cases) {
    Value s = settings("regression");
    s["metrics"][c.metric]["quantiles"] = c.levels;
    try {
      unc::_calculate_rating_regression(config(), s, bad_record);
      FAIL() << c.message;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), prefix + c.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.message << ": " << e.what();
    }
  }
}

TEST(UncertaintyRegression, StandardDeviationsMustBePositive) {
  // The samples are taken in blocks: a bad deviation is found wherever it lies, also in the
  // last, partial block.
  struct Case {
    std::size_t n, at;
    double stddev;
  };
  const std::vector<Case> cases = {
      {2, 1, 0.0}, {400, 300, -1.0}, {600, 511, std::numeric_limits<double>::quiet_NaN()}, {600, 599, -0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Floats sd(c.n, 1.0);
    sd[c.at] = c.stddev;
    try {
      unc::_calculate_rating_regression(config(), settings("regression"),
                                        record(Floats(c.n, 1.0), Floats(c.n, 0.5), sd));
      ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), "Dear Lord, please fix the following error: Found zero or negative stddev.");
    }
  }
}

TEST(UncertaintyRegression, LossesBeyondTheSplinesStillRate) {
  // Targets 1e13 away from unit-spread predictions: pinball loss and NLL lie beyond the last
  // abscissae (1e12) of their splines; both partial scores are 0 and the aspect rates.
  Floats target, mean, stddev;
  for (int i = 0; i < 10; ++i) {
    target.push_back(1e13);
    mean.push_back(0.0);
    stddev.push_back(1.0);
  }
  unc::UncertaintyEvaluation aspect;
  const Dict r = aspect.calculate_rating_regression(config(), record(target, mean, stddev));
  EXPECT_GT(r.at("pinball").as_float(), 1e12);
  EXPECT_GT(r.at("nll").as_float(), 1e12);
  EXPECT_TRUE(std::isfinite(r.at("rating_score").as_float()));
  EXPECT_EQ(str(r.at("rating_enum")), "UncertaintyEnum.BAD");
}

}  // namespace
}  // namespace kalvorcore
