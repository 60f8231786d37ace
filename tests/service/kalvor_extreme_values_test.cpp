// Evaluations with every aspect on, on values at the ends of their types: finite doubles near
// the largest one, integer classes and groups at both ends of int64. Values the intake
// accepts must give a result, with NaN only where a measure is undefined.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/service.hpp"

namespace kalvorcore {
namespace {

Value regression_config() {
  return Value::dict(
      {{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1"}})},
                             {"dataset", Value::dict({{"name", "set"}, {"revision", "2"}})}})},
       {"task", "regression"},
       {"language", "en"},
       {"fairness", Value::dict({{"examine", true}, {"sensitive_attributes", Value::dict({{"g", Value()}})}})},
       {"data_evaluation", Value::dict({{"examine", true}})},
       {"performance", Value::dict({{"examine", true}})},
       {"uncertainty", Value::dict({{"examine", true}})}});
}

struct Sample {
  std::vector<double> target, predicted, stddev;
  std::vector<std::string> group;
};

EvaluationResult evaluate(const Sample& s) {
  const Table predictions = Table::from_columns({{"predictions", s.predicted}, {"stddev", s.stddev}});
  const Table annotations = Table::from_columns({{"target", s.target}, {"g", s.group}});
  return kalvor({.config = regression_config(), .predictions = predictions, .annotations = annotations});
}

// Expected values by hand: with two values a = ±1e308 among small ones the small ones vanish
// in every sum, so a mean of |errors| is 2a/12, a standard deviation |a|·√(2/12), an excess
// kurtosis (2/12)/(2/12)² − 3 = 3, and a mean squared error (2a²/12) exceeds the largest
// double (inf, as r² = −inf does).
TEST(KalvorExtremeValues, FiniteValuesNearTheLargestDoubleGiveAResult) {
  const double big = 1e308;
  const double inf = INFINITY;
  const double sixth_root = 0.408248290463863;  // √(2/12)
  const std::vector<double> t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<double> p{1.5, 1.7, 3.2, 4.6, 4.1, 6.9, 7.4, 7.2, 9.8, 9.1, 11.3, 12.8};
  const std::vector<double> sd(12, 1.0);
  const std::vector<std::string> g{"a", "b", "a", "b", "a", "b", "a", "b", "a", "b", "a", "b"};
  const auto with = [](std::vector<double> v, double first, double second) {
    v[0] = first;
    v[1] = second;
    return v;
  };
  struct Case {
    const char* name;
    Sample sample;
    // aspect, key, value
    std::vector<std::tuple<const char*, const char*, double>> values;
  };
  const std::vector<Case> cases{
      {"two predictions of 1e308",
       {t, with(p, big, big), sd, g},
       {{"performance", "mae", big / 6},
        {"performance", "medae", 0.8},
        {"performance", "rmse", big * sixth_root},
        {"performance", "mse", inf},
        {"performance", "r2_score", -inf},
        {"data_evaluation", "target_mean", 6.5}}},
      {"predictions of +1e308 and -1e308",
       {t, with(p, big, -big), sd, g},
       {{"performance", "mae", big / 6}, {"performance", "rmse", big * sixth_root}}},
      {"targets of +1e308 and -1e308",
       {with(t, big, -big), p, sd, g},
       {{"data_evaluation", "target_mean", 75.0 / 12},
        {"data_evaluation", "target_stddev", big * sixth_root},
        {"data_evaluation", "target_variance", inf},
        {"data_evaluation", "target_skewness", 0.0},  // -4.6e-307
        {"data_evaluation", "target_kurtosis", 3.0},
        {"data_evaluation", "target_variation_coef", big * sixth_root / (75.0 / 12)},
        {"performance", "mae", big / 6},
        {"performance", "r2_score", 0.0}}},  // 1 − (2a² + …)/(2a² + …)
      {"two exact predictions of 1e308",
       {with(t, big, big), with(p, big, big), sd, g},
       {{"data_evaluation", "target_mean", big / 6 + 75.0 / 12},
        {"data_evaluation", "target_stddev", std::sqrt(20.0) / 12 * big},
        {"performance", "mae", 6.6 / 12},
        {"performance", "mse", 0.4167},
        {"performance", "r2_score", 1.0}}},
      {"a predicted spread of 1e308", {t, p, with(sd, big, big), g}, {{"performance", "mae", 0.6167}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationResult r;
    try {
      r = evaluate(c.sample);
    } catch (const Error& e) {
      ADD_FAILURE() << e.kind() << ": " << e.message();
      continue;
    }
    for (const char* aspect : {"data_evaluation", "fairness", "uncertainty"}) {
      const double score = r.at(aspect)["rating_score"].as_float();
      EXPECT_TRUE(score >= 0.0 && score <= 10.0) << aspect << " " << score;
    }
    for (const auto& [aspect, key, want] : c.values) {
      const double got = r.at(aspect)[key].as_float();
      if (std::isinf(want) || want == 0.0) {
        EXPECT_EQ(got, want) << aspect << "/" << key;
      } else {
        EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << aspect << "/" << key;
      }
    }
  }
}

// Classes at both ends of int64 (the positive one the largest) and a group attribute
// holding the smallest int64, which is a value and no missing cell: twelve samples, two of
// them wrong, so accuracy 10/12.
TEST(KalvorExtremeValues, IntegersAtTheEndsOfTheRangeAreClassesAndGroups) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> target{min, max, min, max, min, max, min, max, min, max, min, max};
  const std::vector<std::int64_t> labels{min, max, min, max, min, min, min, max, max, max, min, max};
  const std::vector<double> confidence{0.1, 0.8, 0.3, 0.9, 0.2, 0.4, 0.1, 0.7, 0.6, 0.9, 0.3, 0.8};
  const std::vector<std::int64_t> group{min, min, 0, 0, max, max, min, min, 0, 0, max, max};
  Value config = regression_config();
  config["task"] = "classification";
  config["task_settings"] = Value::dict({{"distinct_classes", Value::list({min, max})}, {"binary_positive_label", max}});
  // Few bins, so that the calibration measures rest on some.
  config["uncertainty"] = Value::dict({{"examine", true}, {"ece_bins", 2}, {"ece_sample_threshold", 2}});
  EvaluationResult r;
  try {
    r = kalvor({.config = config,
                .predictions = Table::from_columns({{"labels", labels}, {"confidence", confidence}}),
                .annotations = Table::from_columns({{"target", target}, {"g", group}})});
  } catch (const Error& e) {
    FAIL() << e.kind() << ": " << e.message();
  }
  EXPECT_NEAR(r.at("performance")["accuracy"].as_float(), 10.0 / 12, 1e-4);
  for (const char* aspect : {"data_evaluation", "fairness", "uncertainty"}) {
    const double score = r.at(aspect)["rating_score"].as_float();
    EXPECT_TRUE(score >= 0.0 && score <= 10.0) << aspect << " " << score;
  }

  // The same groups in a regression.
  const std::vector<double> t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<double> p{1.5, 1.7, 3.2, 4.6, 4.1, 6.9, 7.4, 7.2, 9.8, 9.1, 11.3, 12.8};
  try {
    r = kalvor({.config = regression_config(),
                .predictions = Table::from_columns({{"predictions", p}, {"stddev", std::vector<double>(12, 1.0)}}),
                .annotations = Table::from_columns({{"target", t}, {"g", group}})});
  } catch (const Error& e) {
    FAIL() << e.kind() << ": " << e.message();
  }
  const double score = r.at("fairness")["rating_score"].as_float();
  EXPECT_TRUE(score >= 0.0 && score <= 10.0) << score;
}

}  // namespace
}  // namespace kalvorcore
