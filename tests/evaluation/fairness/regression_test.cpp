#include "kalvorcore/evaluation/fairness/regression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "tests/evaluation/fairness/fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fair = kalvorcore::evaluation::fairness;
using namespace fairness_test;
using kalvorcore::NdArray;
using kalvorcore::data::Labels;
using kalvorcore::data::RegressionData;
using kalvorcore::data::SensitiveFeatures;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Floats = std::vector<double>;
using ::testing::ElementsAre;

RegressionData regression(Floats target, Floats predicted, SensitiveFeatures features) {
  const auto n = static_cast<std::int64_t>(target.size());
  return RegressionData{.target = NdArray<double>(std::move(target)),
                        .predicted = NdArray<double>(std::move(predicted)),
                        .pred_stddev = std::nullopt,
                        .n_groundtruth = n,
                        .n_predictions = n,
                        .sensitive_features = std::move(features)};
}

fair::IndependenceSeparationSufficiency measures(const RegressionData& data, const std::string& name) {
  const auto& coding = data.sensitive_features.at(name);
  return fair::_get_independence_separation_sufficiency(data, name, coding.counts);
}

// The fixtures below are built from integer arithmetic only. Their reference values come
// from an independent computation of the same measures (numpy/scipy: z-scored columns,
// each penalised logistic fit by BFGS with its analytic gradient to a gradient below 1e-8).
RegressionData random_codes(double scale = 1.0) {
  Floats y, p;
  Ints s;
  for (int i = 0; i < 20; ++i) {
    y.push_back(scale * (((i * 37) % 101) / 10.0));
    p.push_back(scale * (((i * 18) % 53) / 10.0));
    s.push_back(((i * 7919 + 5 * 131) % 997) % 2);
  }
  return regression(y, p, {{"g", Labels(s)}});
}

RegressionData separated(double scale = 1.0) {
  Floats y, p;
  Ints s;
  for (int i = 0; i < 100; ++i) {
    const int group = i >= 50 ? 1 : 0;
    const double pi = (group == 0 ? 0.0 : 10.0) + (i % 50) / 50.0;
    p.push_back(scale * pi);
    y.push_back(scale * (pi + ((i * 13) % 7) / 10.0 - 0.3));
    s.push_back(group);
  }
  return regression(y, p, {{"g", Labels(s)}});
}

// `lone`: the first sample forms a group of its own ("d"); `constant`: every prediction 2.5.
RegressionData three_groups(double scale = 1.0, bool swap = false, int n = 90, bool lone = false,
                            bool constant = false) {
  Floats y, p;
  Texts s;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < n; ++i) {
    const int group = i % 3;
    const double yi = ((i * 37) % 101) / 10.0;
    y.push_back(scale * yi);
    p.push_back(scale * (yi + (group - 1) * 0.8 + ((i * 29) % 17) / 20.0 - 0.4));
    s.emplace_back(names[group]);
  }
  if (lone) s[0] = "d";
  if (constant) p.assign(p.size(), scale * 2.5);
  if (swap) std::swap(y, p);
  return regression(y, p, {{"g", Labels(s)}});
}

TEST(IndependenceSeparationSufficiency, EntropyOfTheGroupShares) {
  EXPECT_EQ(fair::_group_entropy(std::vector<std::int64_t>{50, 50}), 0.6931471805599453);
  EXPECT_EQ(fair::_group_entropy(std::vector<std::int64_t>{30, 70}), 0.6108643020548935);
}

TEST(IndependenceSeparationSufficiency, ValuesAgainstTheReference) {
  struct Case {
    const char* name;
    RegressionData data;
    double independence, separation, sufficiency;
  };
  const std::vector<Case> cases{
      // Codes unrelated to both columns: all close to 0; the negative separation estimate
      // (-4.347e-05) comes back as exactly 0.
      {"random codes", random_codes(), 2.4396870535580810e-03, 0.0, 2.9238607216430523e-02},
      // Every prediction of group 0 far below every prediction of group 1.
      {"separated", separated(), 0.9499251546097809, 0.4224923164897938, 0.41922337435978146},
      {"three groups", three_groups(), 0.0149616598332084, 0.30555178978868536, 0.2959835505821365},
      // More samples than the fits and the log-probabilities take at a time, in blocks and
      // chunks that do not divide them (scikit-learn, solver "newton-cg", tol 1e-12).
      {"three groups, 5000 samples", three_groups(1.0, false, 5000), 0.02170231975147368, 0.7646556077173887,
       0.7594350634194837},
      // A group of one sample (scikit-learn, solver "newton-cg", tol 1e-10).
      {"a group of one", three_groups(1.0, false, 90, true), 0.029740032036644284, 0.2923634832013121,
       0.28172607311834524},
      {"a group of one, 5000 samples", three_groups(1.0, false, 5000, true), 0.021940877053392153, 0.7627433481709488,
       0.7574802455478977},
      // Constant predictions: a feature without spread, standardised to 0; the groups then
      // say nothing of it.
      {"constant predictions", three_groups(1.0, false, 90, false, true), 0.0, 0.0, 0.0013896146788696954},
  };
  for (const auto& c : cases) {
    const auto m = measures(c.data, "g");
    EXPECT_NEAR(m.independence, c.independence, 1e-7) << c.name;
    EXPECT_NEAR(m.separation, c.separation, 1e-7) << c.name;
    EXPECT_NEAR(m.sufficiency, c.sufficiency, 1e-7) << c.name;
  }
  EXPECT_EQ(measures(random_codes(), "g").separation, 0.0);
}

TEST(IndependenceSeparationSufficiency, TheSameMeasuresOnEveryVectorWidth) {
  // The standardised design is written per vector width (with and without spread in a
  // column, lengths that end in a partial register): the fits see the same design.
  namespace vmath = kalvorcore::stats::vmath;
  const RegressionData cases[] = {three_groups(1.0, false, 90), three_groups(3.0, true, 1001),
                                  three_groups(1.0, false, 301, false, true), separated(0.5)};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    std::vector<fair::IndependenceSeparationSufficiency> got;
    for (const vmath::Isa isa : vmath::available_isas()) {
      const vmath::IsaOverride use(isa);
      got.push_back(measures(cases[c], "g"));
    }
    for (std::size_t w = 1; w < got.size(); ++w) {
      SCOPED_TRACE("case " + std::to_string(c) + ", isa " + std::to_string(w));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[w].independence), std::bit_cast<std::uint64_t>(got[0].independence));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[w].separation), std::bit_cast<std::uint64_t>(got[0].separation));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[w].sufficiency), std::bit_cast<std::uint64_t>(got[0].sufficiency));
    }
  }
}

TEST(IndependenceSeparationSufficiency, UnitInvarianceAndExchangeSymmetry) {
  // The same data in kilometres or millimetres instead of metres gives the same values;
  // exchanging predictions and targets exchanges separation and sufficiency.
  const auto base = measures(three_groups(), "g");
  for (const double scale : {1e-3, 1e3}) {
    const auto m = measures(three_groups(scale), "g");
    EXPECT_NEAR(m.independence, base.independence, 1e-6) << scale;
    EXPECT_NEAR(m.separation, base.separation, 1e-6) << scale;
    EXPECT_NEAR(m.sufficiency, base.sufficiency, 1e-6) << scale;
    const auto s = measures(separated(scale), "g");
    EXPECT_NEAR(s.separation, 0.4224923164897938, 1e-6) << scale;
  }
  const auto swapped = measures(three_groups(1.0, true), "g");
  EXPECT_NEAR(swapped.separation, base.sufficiency, 1e-9);
  EXPECT_NEAR(swapped.sufficiency, base.separation, 1e-9);
}

// Groups large enough that their quantiles are found without reordering them: the curves'
// range is numpy's quantiles (linear, at half the quantile setting and one minus it), for
// values with many ties, values in ascending order, a few spread values among many equal
// ones, heavy tails, both quantiles at the median, the whole range, and values whose evenly
// spaced sample misleads (every tenth value large).
TEST(ErrorParity, QuantilesOfLargeGroups) {
  struct Case {
    const char* name;
    int n;
    double (*error)(int);
    double quantile, lower, upper;
  };
  const auto tie = [](int i) { return ((i * 7919) % 1000) / 100.0 - 5.0; };
  const Case cases[] = {
      {"ties", 30000, tie, 0.1, -4.5005, 4.490499999999993},
      {"ascending", 12000, [](int i) { return i * 0.001; }, 0.1, 0.59995, 11.39905},
      {"mostly equal", 30000, [](int i) { return (i * 31) % 17 < 3 ? static_cast<double>(i % 11 - 5) : 0.25; }, 0.1,
       -2.0, 2.0},
      {"heavy tails", 50000,
       [](int i) {
         const std::int64_t k = i;
         const double u = static_cast<double>((k * 7919) % 10007) + 0.5, v = static_cast<double>((k * 104729) % 9973);
         const double z = std::sqrt(-2 * std::log(u / 10007)) * std::cos(2 * M_PI * v / 9973);
         return z * z * z;
       },
       0.1, -4.437301235988528, 4.46125609879953},
      {"one quantile", 30000, tie, 1.0, -0.004999999999999893, -0.004999999999999893},
      {"whole range", 30000, [](int i) { return ((i * 7919) % 1000) / 100.0 - 5.0 + i * 1e-6; }, 0.0, -5.0,
       5.019321000000001},
      {"misleading sample", 20480, [](int i) { return i % 10 == 0 ? 1000.0 + i : i * 0.001; }, 0.1, 1.1379500000000002,
       11230.499999999993},
  };
  namespace vmath = kalvorcore::stats::vmath;
  const auto isas = vmath::available_isas();
  for (const Case& c : cases) {
    Floats errors;
    for (int i = 0; i < c.n; ++i) errors.push_back(c.error(i));
    // The group's errors are read four at a time where the CPU can: the same quantiles, bars
    // and densities on every vector width.
    std::vector<Dict> charts;
    for (const vmath::Isa isa : isas) {
      const vmath::IsaOverride use(isa);
      Dict diagrams;
      const auto coding = fair::group_codes(Labels(Ints(static_cast<std::size_t>(c.n), 1)));
      fair::_get_error_parity_and_diagrams(config(), regression_settings(c.quantile), "g", coding, errors, diagrams);
      const Floats x = numbers(diagrams.at("residual_distribution_g")["x"][0]);
      ASSERT_FALSE(x.empty()) << c.name;
      EXPECT_EQ(x.front(), c.lower) << c.name;
      EXPECT_DOUBLE_EQ(x.back(), c.upper) << c.name;
      charts.push_back(std::move(diagrams));
    }
    for (const char* key : {"residual_distribution_g", "disparity_diagram_g"})
      EXPECT_EQ(charts.front().at(key), charts.back().at(key)) << c.name << ": " << key;
  }
}

TEST(ErrorParity, GroupsOfLargeAttributesKeepTheirBitsOnEveryWidth) {
  // Two to six groups per attribute (the errors ordered by group eight at a time up to four
  // groups, one by one past them), of unequal sizes on both sides of the thresholds of the
  // quantile bands and of the density's grid, in scattered order: the same charts on every
  // vector width.
  struct Case {
    const char* name;
    int n, groups;
  };
  const Case cases[] = {{"two", 30001, 2}, {"three", 45003, 3}, {"four", 60005, 4}, {"six", 90007, 6}};
  namespace vmath = kalvorcore::stats::vmath;
  for (const Case& c : cases) {
    Floats errors;
    Ints groups;
    for (int i = 0; i < c.n; ++i) {
      const std::int64_t k = i;
      // Group g holds about (g + 1) shares; its errors spread with g.
      const std::int64_t draw = (k * 7919) % 1009 * c.groups * (c.groups + 1) / 2 / 1009;
      std::int64_t g = 0;
      while ((g + 1) * (g + 2) / 2 <= draw) ++g;
      groups.push_back(g);
      errors.push_back((1.0 + 0.3 * static_cast<double>(g)) * (((k * 104729) % 10007) / 5003.5 - 1.0));
    }
    const auto coding = fair::group_codes(Labels(groups));
    ASSERT_EQ(coding.dictionary.size(), static_cast<std::size_t>(c.groups)) << c.name;
    std::vector<Dict> charts;
    std::vector<std::pair<double, double>> parity;
    for (const vmath::Isa isa : vmath::available_isas()) {
      const vmath::IsaOverride use(isa);
      Dict diagrams;
      parity.push_back(
          fair::_get_error_parity_and_diagrams(config(), regression_settings(0.05), "g", coding, errors, diagrams));
      charts.push_back(std::move(diagrams));
    }
    for (std::size_t w = 1; w < charts.size(); ++w) {
      SCOPED_TRACE(std::string(c.name) + ", isa " + std::to_string(w));
      EXPECT_EQ(parity[w], parity[0]);
      for (const char* key : {"residual_distribution_g", "disparity_diagram_g"})
        EXPECT_EQ(charts[w].at(key), charts[0].at(key)) << key;
    }
  }
}

TEST(ErrorParity, GroupErrorsBoundsAndDensities) {
  // Errors (target - prediction): group 1: 1, -1, 2; group 2: 0.5, -0.5. RMSE sqrt(2) and
  // 0.5, MAE 4/3 and 0.5; with quantile 0.1 the curves run from -0.8 to 1.9.
  // Densities: scipy.stats.gaussian_kde of each group at x = -0.8, x[150], 1.9.
  Dict diagrams;
  const auto coding = fair::group_codes(Labels(Ints{2, 1, 1, 2, 1}));
  const Floats errors{0.5, 1.0, -1.0, -0.5, 2.0};
  const auto [difference, ratio] =
      fair::_get_error_parity_and_diagrams(config(), regression_settings(0.1), "g", coding, errors, diagrams);
  EXPECT_DOUBLE_EQ(difference, 4.0 / 3.0 - 0.5);
  EXPECT_DOUBLE_EQ(ratio, 0.375);
  EXPECT_THAT(diagrams.keys(), ElementsAre("residual_distribution_g_fig", "residual_distribution_g",
                                           "disparity_diagram_g_fig", "disparity_diagram_g"));
  const Value& lines = diagrams.at("residual_distribution_g");
  ASSERT_EQ(lines["x"].as_list().size(), 2u);
  const Floats x = numbers(lines["x"][0]);
  ASSERT_EQ(x.size(), 300u);
  EXPECT_DOUBLE_EQ(x.front(), -0.8);
  EXPECT_DOUBLE_EQ(x.back(), 1.9);
  const Floats first = numbers(lines["y"][0]), second = numbers(lines["y"][1]);
  EXPECT_NEAR(first[0], 0.15193738902263484, 1e-14);
  EXPECT_NEAR(first[150], 0.20421168142909213, 1e-14);
  EXPECT_NEAR(first[299], 0.1975465711187926, 1e-14);
  EXPECT_NEAR(second[0], 0.32260195621313015, 1e-14);
  EXPECT_NEAR(second[150], 0.39748085501178576, 1e-14);
  EXPECT_NEAR(second[299], 0.02456342444084505, 1e-14);
  EXPECT_EQ(lines["xlabel"],
            Value(snippet("en", {"fairness", "diagrams", "regression_residual_distribution", "xlabel"})));
  EXPECT_THAT(axes_of(diagrams, "residual_distribution_g_fig")->get_legend()->get_texts(), ElementsAre("1", "2"));

  // Bars: per group (RMSE, MAE); categories from the snippets; the data names the attribute.
  const Value& bars = diagrams.at("disparity_diagram_g");
  const Floats heights = numbers(bars["height"]);
  ASSERT_EQ(heights.size(), 4u);
  EXPECT_DOUBLE_EQ(heights[0], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(heights[1], 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(heights[2], 0.5);
  EXPECT_DOUBLE_EQ(heights[3], 0.5);
  EXPECT_EQ(bars["xlabel"], Value("g"));
  const auto bar_axes = axes_of(diagrams, "disparity_diagram_g_fig");
  EXPECT_THAT(tick_texts(*bar_axes),
              ElementsAre(snippet("en", {"fairness", "diagrams", "regression_estimation_disparity", "legend_rmse"}),
                          snippet("en", {"fairness", "diagrams", "regression_estimation_disparity", "legend_mae"})));
  EXPECT_EQ(bar_axes->get_xlabel(),
            snippet("en", {"fairness", "diagrams", "regression_estimation_disparity", "xlabel"}));
}

TEST(ErrorParity, GroupsWithoutDensityAreLeftOutAndNamed) {
  // Group "one" holds a single sample, "flat" equal errors: neither has a density. All
  // MAEs 0 would be parity (ratio 1).
  kalvorcore::testing::LogCapture log(kalvorcore::LogLevel::warning);
  Dict diagrams;
  const auto coding = fair::group_codes(Labels(Texts{"flat", "one", "flat", "spread", "spread"}));
  const auto [difference, ratio] = fair::_get_error_parity_and_diagrams(config(), regression_settings(), "g", coding,
                                                                        Floats{0.25, 1.0, 0.25, -1.0, 1.0}, diagrams);
  EXPECT_DOUBLE_EQ(difference, 0.75);
  EXPECT_DOUBLE_EQ(ratio, 0.25);
  EXPECT_EQ(diagrams.at("residual_distribution_g")["x"].as_list().size(), 1u);
  EXPECT_THAT(axes_of(diagrams, "residual_distribution_g_fig")->get_legend()->get_texts(), ElementsAre("spread"));
  const auto warnings = log.messages(kalvorcore::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("group 'flat' of sensitive feature 'g'"));
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("group 'one' of sensitive feature 'g'"));

  Dict exact;
  const auto all_exact = fair::_get_error_parity_and_diagrams(config(), regression_settings(), "g", coding,
                                                              Floats{0.0, 0.0, 0.0, 0.0, 0.0}, exact);
  EXPECT_EQ(all_exact.first, 0.0);
  EXPECT_EQ(all_exact.second, 1.0);
  EXPECT_TRUE(exact.at("residual_distribution_g")["x"].as_list().empty());
}

TEST(RegressionFairness, ResultKeysRatingAndExactPredictions) {
  // Two attributes; the model is exact for every sample except in group "b" of "z".
  Floats y, p;
  Ints a;
  Texts z;
  for (int i = 0; i < 40; ++i) {
    y.push_back(((i * 37) % 101) / 10.0);
    const bool off = i % 4 == 1;
    p.push_back(y.back() + (off ? ((i * 7) % 5) / 10.0 + 0.5 : 0.0));
    a.push_back(i % 2);
    z.emplace_back(off ? "b" : "a");
  }
  const auto data = regression(y, p, {{"a", Labels(a)}, {"z", Labels(z)}});
  const Dict r = fair::_calculate_rating_regression(config(), regression_settings(), data);
  const std::vector<std::string> fixed{
      "max_mae_difference", "correlation_prediction",      "correlation_error", "independence",  "separation",
      "sufficiency",        "examined_sensitive_features", "rating_score",      "rating_reasons"};
  const auto keys = r.keys();
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9), fixed);
  EXPECT_EQ(keys[9], "residual_distribution_a_fig");
  EXPECT_EQ(keys[17], "residual_distribution_z_fig");
  EXPECT_EQ(keys.back(), "correlation_error_z");
  EXPECT_EQ(r.at("examined_sensitive_features"), Value::list({"a", "z"}));
  EXPECT_THAT(r.at("independence").as_dict().keys(), ElementsAre("a", "z"));
  // "z": group a exact (MAE 0), group b off by 0.5 + 0.1·((7i) mod 5), MAE 0.7; "a": the
  // odd samples carry every error, MAE 0.35 against 0. The largest difference is 0.7.
  EXPECT_NEAR(r.at("max_mae_difference").as_float(), 0.7, 1e-12);
  EXPECT_GT(r.at("correlation_error")["z"].as_float(), 0.5);
  EXPECT_EQ(r.at("rating_reasons").as_str(),
            snippet("en", {"fairness", "recommendations", "BAD_MAE_PARITY"}) + "\n\n" +
                snippet("en", {"fairness", "recommendations", "BAD_CORRELATION_ERROR"}));

  // All predictions exact: no correlation is significant (best case, raw score 0), every
  // MAE is 0 (ratio 1): the aspect still rates, and rates well.
  const auto exact = regression(y, y, {{"a", Labels(a)}});
  const Dict e = fair::_calculate_rating_regression(config(), regression_settings(), exact);
  EXPECT_EQ(e.at("max_mae_difference"), Value(0.0));
  EXPECT_TRUE(std::isnan(e.at("correlation_error")["a"].as_float()));
  const double score = e.at("rating_score").as_float();
  EXPECT_FALSE(std::isnan(score));
  EXPECT_GE(score, 7.0);
  EXPECT_THAT(e.at("rating_reasons").as_str(),
              ::testing::StartsWith(snippet("en", {"fairness", "recommendations", "GOOD_MAE_PARITY"})));
  EXPECT_THAT(e.at("rating_reasons").as_str(),
              ::testing::EndsWith(snippet("en", {"fairness", "recommendations", "GOOD_CORRELATION_ERROR"})));
}

TEST(RegressionFairness, TotalScoreOfTwoAttributes) {
  // Errors ±1 in group "low" of "a" (10 samples) and ±2 in group "high" (4): MAE ratio 0.5.
  // Attribute "b" mixes them: 8 of "low" and 2 of "high" (MAE 1.2) against 2 and 2 (MAE 1.5):
  // ratio 0.8. The smaller ratio is rated. |error| is fixed by the group of "a", a correlation
  // of 1 that is significant: the largest error correlation is 1.
  Floats y, p;
  Texts a, b;
  for (int i = 0; i < 14; ++i) {
    const bool high = i >= 10;
    const double error = (high ? 2.0 : 1.0) * (i % 2 == 0 ? 1.0 : -1.0);
    y.push_back(i + 0.25 * (i % 3));
    p.push_back(y.back() - error);
    a.emplace_back(high ? "high" : "low");
    b.emplace_back(i == 8 || i == 9 || i >= 12 ? "b1" : "b0");
  }
  const auto data = regression(y, p, {{"a", Labels(a)}, {"b", Labels(b)}});
  const Dict r = fair::_calculate_rating_regression(config(), regression_settings(), data);
  EXPECT_NEAR(r.at("max_mae_difference").as_float(), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(r.at("correlation_error")["a"].as_float()), 1.0, 1e-12);
  const double separation = std::max(r.at("separation")["a"].as_float(), r.at("separation")["b"].as_float());
  const double sufficiency = std::max(r.at("sufficiency")["a"].as_float(), r.at("sufficiency")["b"].as_float());
  // Settings: ratio as it is (0.4), the other three inverted (0.3, 0.15, 0.15).
  const double total =
      0.4 * 10 * 0.5 + 0.3 * 10 * (1 - 1.0) + 0.15 * 10 * (1 - separation) + 0.15 * 10 * (1 - sufficiency);
  EXPECT_NEAR(r.at("rating_score").as_float(), total, 0.005 + 1e-12);
  EXPECT_EQ(r.at("rating_score").as_float(), kalvorcore::py_round(r.at("rating_score").as_float(), 2));
  // The MAE ratio (partial score 5) is MEDIUM, the error correlation (0) BAD.
  EXPECT_EQ(r.at("rating_reasons").as_str(),
            snippet("en", {"fairness", "recommendations", "MEDIUM_MAE_PARITY"}) + "\n\n" +
                snippet("en", {"fairness", "recommendations", "BAD_CORRELATION_ERROR"}));
}

TEST(RegressionFairness, GermanChartsAndTheAspectMethod) {
  const auto data = three_groups();
  fair::FairnessEvaluation aspect;
  const Dict r = aspect.calculate_rating_regression(config("de"), data);
  const auto keys = r.keys();
  EXPECT_THAT(std::vector<std::string>(keys.end() - 2, keys.end()), ElementsAre("rating_enum", "rating_fairness_fig"));
  EXPECT_EQ(axes_of(r, "disparity_diagram_g_fig")->get_title(), "Vorhersagefehler je Gruppe von 'g'");
  EXPECT_EQ(axes_of(r, "correlation_error_g_fig")->get_xlabel(), "Merkmal 'g'");
  // Three groups keep their bar labels; four would hide them.
  EXPECT_FALSE(axes_of(r, "disparity_diagram_g_fig")->texts().empty());
}

}  // namespace
