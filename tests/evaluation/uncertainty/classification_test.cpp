#include "kalvorcore/evaluation/uncertainty/classification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/orvik/metrics/confidence/ACE.hpp"
#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"
#include "kalvorcore/orvik/metrics/confidence/MCE.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "tests/evaluation/uncertainty/support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

namespace unc = evaluation::uncertainty;
using data::ClassificationData;
using data::Labels;
using testing::uncertainty::config;
using testing::uncertainty::reasons;
using testing::uncertainty::settings;
using Ints = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

// Predicted labels: the first class of the largest probability.
ClassificationData record(const Rows& P, const Ints& target, Ints labels = {}) {
  const std::size_t n = P.size(), k = P.front().size();
  std::vector<double> flat;
  for (const auto& row : P) flat.insert(flat.end(), row.begin(), row.end());
  if (labels.empty()) {
    for (const auto& row : P) labels.push_back(std::max_element(row.begin(), row.end()) - row.begin());
  }
  Ints classes(k);
  for (std::size_t c = 0; c < k; ++c) classes[c] = static_cast<std::int64_t>(c);
  return ClassificationData{.distinct_classes = Labels(classes),
                            .target = Labels(target),
                            .labels = Labels(labels),
                            .confidence = NdArray<double>(flat, Shape{n, k}),
                            .n_groundtruth = static_cast<std::int64_t>(n),
                            .n_predictions = static_cast<std::int64_t>(n),
                            .sensitive_features = {},
                            .sensitive_features_to_labels_mapping = {}};
}

// 40 samples over three classes (probabilities to three decimals) and their ground truth.
const Rows P3 = {
    {0.533, 0.182, 0.285}, {0.289, 0.002, 0.709}, {0.565, 0.276, 0.159}, {0.462, 0.482, 0.056}, {0.107, 0.724, 0.169},
    {0.911, 0.05, 0.039},  {0.35, 0.535, 0.115},  {0.768, 0.223, 0.009}, {0.255, 0.233, 0.512}, {0.728, 0.112, 0.16},
    {0.246, 0.516, 0.238}, {0.884, 0.065, 0.051}, {0.654, 0.086, 0.26},  {0.645, 0.036, 0.319}, {0.44, 0.196, 0.364},
    {0.424, 0.032, 0.544}, {0.48, 0.012, 0.508},  {0.197, 0.236, 0.567}, {0.357, 0.11, 0.533},  {0.782, 0.068, 0.15},
    {0.465, 0.01, 0.525},  {0.439, 0.26, 0.301},  {0.385, 0.565, 0.05},  {0.315, 0.682, 0.003}, {0.217, 0.082, 0.701},
    {0.339, 0.379, 0.282}, {0.27, 0.616, 0.114},  {0.541, 0.428, 0.031}, {0.196, 0.42, 0.384},  {0.839, 0.154, 0.007},
    {0.241, 0.155, 0.604}, {0.426, 0.421, 0.153}, {0.108, 0.101, 0.791}, {0.552, 0.269, 0.179}, {0.632, 0.107, 0.261},
    {0.408, 0.563, 0.029}, {0.714, 0.198, 0.088}, {0.174, 0.506, 0.32},  {0.826, 0.113, 0.061}, {0.219, 0.613, 0.168}};
const Ints T3 = {0, 2, 0, 1, 1, 0, 2, 0, 2, 0, 0, 0, 0, 2, 2, 2, 0, 2, 2, 2,
                 2, 2, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 2, 0, 0, 1, 0, 2, 0, 1};
// The same ground truth with class 1 relabelled 0: only two of the three classes occur.
const Ints T3_two_classes = {0, 2, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 2, 2, 2, 0, 2, 2, 2,
                             2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 2, 0, 0};
// 30 binary samples: the probability of class 1, and the ground truth.
const std::vector<double> P1 = {0.204, 0.571, 0.058, 0.79,  0.942, 0.84,  0.069, 0.345, 0.325, 0.128,
                                0.622, 0.786, 0.321, 0.848, 0.785, 0.144, 0.756, 0.867, 0.209, 0.571,
                                0.633, 0.605, 0.112, 0.655, 0.627, 0.811, 0.791, 0.334, 0.713, 0.853};
const Ints T2 = {0, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};

Rows binary_rows(const std::vector<double>& p1) {
  Rows rows;
  for (double p : p1) rows.push_back({1.0 - p, p});
  return rows;
}

struct ReferenceCase {
  const char* name;
  Rows P;
  Ints target;
  double ece, mce, nll, brier, homogeneity, outliers, score;
  const char* band;
  const char *metrics_band, *homogeneity_band, *outliers_band;
};

TEST(UncertaintyClassification, MetricsRatingsAndTextsMatchTheReference) {
  // Reference: numpy 1.24 over the same samples with 5 equal-width bins and a sample threshold
  // of 3 (top label for three classes, class-1 probability for two), the shipped settings'
  // splines evaluated with numpy.interp; numbers rounded as stored.
  const std::vector<ReferenceCase> cases = {
      {"three classes", P3, T3, 9.0775, 13.64, 0.6725, 0.451, 5.73, 8.0, 6.16, "MEDIUM", "MEDIUM", "MEDIUM", "GOOD"},
      // Three configured classes, two of them in the ground truth: still the top-label form.
      {"three classes, two present", P3, T3_two_classes, 7.9375, 15.7533, 0.765, 0.5215, 3.92, 7.26, 5.7, "MEDIUM",
       "MEDIUM", "BAD", "GOOD"},
      {"two classes", binary_rows(P1), T2, 22.7567, 37.7, 0.68, 0.2883, 9.36, 3.64, 4.55, "MEDIUM", "BAD", "GOOD",
       "BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unc::UncertaintyEvaluation aspect;
    const Dict r = aspect.calculate_rating_classification(config(), record(c.P, c.target));
    EXPECT_THAT(r.keys(), ::testing::ElementsAre("ece", "mce", "nll", "brier", "uncertainty_reliability_diagram_fig",
                                                 "confidence_histogram", "reliability_diagram", "rating_homogeneity",
                                                 "rating_outliers", "rating_score", "rating_reasons", "rating_enum",
                                                 "rating_uncertainty_fig"));
    EXPECT_DOUBLE_EQ(r.at("ece").as_float(), c.ece);
    EXPECT_DOUBLE_EQ(r.at("mce").as_float(), c.mce);
    EXPECT_DOUBLE_EQ(r.at("nll").as_float(), c.nll);
    EXPECT_DOUBLE_EQ(r.at("brier").as_float(), c.brier);
    EXPECT_DOUBLE_EQ(r.at("rating_homogeneity").as_float(), c.homogeneity);
    EXPECT_DOUBLE_EQ(r.at("rating_outliers").as_float(), c.outliers);
    EXPECT_DOUBLE_EQ(r.at("rating_score").as_float(), c.score);
    EXPECT_EQ(str(r.at("rating_enum")), std::string("UncertaintyEnum.") + c.band);
    EXPECT_EQ(r.at("rating_reasons").as_str(), reasons(c.metrics_band, c.homogeneity_band, c.outliers_band));
  }
}

std::vector<std::string> legend_texts(const plot::Axes& ax) { return ax.get_legend()->get_texts(); }

TEST(UncertaintyClassification, ReliabilityFigureCarriesTheLanguageTexts) {
  for (const char* lang : {"en", "de"}) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::string(lang) + (binary ? " binary" : " multi"));
      const language::Language language{Value(lang)};
      const std::string suffix = binary ? "binary_classification" : "multi_classification";
      const auto snippet = [&](const char* diagram, const std::string& key) {
        return language.get("uncertainty", "diagrams", diagram, key);
      };
      const Dict r = unc::_calculate_rating_classification(config(5, 3, 2, lang), settings("classification"),
                                                           binary ? record(binary_rows(P1), T2) : record(P3, T3));
      const auto fig = utils::as_figure(r.at("uncertainty_reliability_diagram_fig"));
      ASSERT_EQ(fig->axes().size(), 2u);
      const plot::Axes& hist = *fig->axes()[0];
      const plot::Axes& rel = *fig->axes()[1];
      EXPECT_EQ(hist.get_title(), snippet("confidence_histogram", "title"));
      EXPECT_EQ(hist.get_xlabel(), snippet("confidence_histogram", "xlabel"));
      EXPECT_EQ(hist.get_ylabel(), language.get("common_diagrams", "sample_percentage"));
      EXPECT_THAT(legend_texts(hist),
                  ::testing::ElementsAre(snippet("confidence_histogram", "legend_accuracy_" + suffix),
                                         snippet("confidence_histogram", "legend_confidence"),
                                         snippet("confidence_histogram", "legend_bars_classification")));
      EXPECT_EQ(rel.get_title(), snippet("reliability_diagram", "title"));
      EXPECT_EQ(rel.get_xlabel(), snippet("reliability_diagram", "xlabel"));
      EXPECT_EQ(rel.get_ylabel(), snippet("reliability_diagram", "ylabel_" + suffix));
      EXPECT_THAT(legend_texts(rel), ::testing::ElementsAre(snippet("reliability_diagram", "legend_perfect"),
                                                            snippet("reliability_diagram", "legend_output"),
                                                            snippet("reliability_diagram", "legend_gap")));
      // Chart data: one histogram bar per bin; accuracy bars then gap bars.
      const Value& histogram = r.at("confidence_histogram");
      EXPECT_EQ(histogram["type"].as_str(), "bar");
      EXPECT_EQ(histogram["x"].as_list().size(), 5u);
      EXPECT_EQ(histogram["xlabel"].as_str(), snippet("confidence_histogram", "xlabel"));
      EXPECT_EQ(histogram["ylabel"].as_str(), language.get("common_diagrams", "sample_percentage"));
      const Value& reliability = r.at("reliability_diagram");
      EXPECT_EQ(reliability["x"].as_list().size(), 10u);
      EXPECT_EQ(reliability["xlabel"].as_str(), snippet("reliability_diagram", "xlabel"));
      EXPECT_EQ(reliability["ylabel"].as_str(), snippet("reliability_diagram", "ylabel_" + suffix));
    }
  }
}

TEST(UncertaintyClassification, OneBinningGivesTheEngineMeasurements) {
  // The top-label form of the three-class fixture, measured by the three metric objects one by
  // one, and the same numbers from the single binning pass; both against numpy.
  const ClassificationData data = record(P3, T3);
  std::vector<double> top, flags;
  for (std::size_t i = 0; i < P3.size(); ++i) {
    const auto it = std::max_element(P3[i].begin(), P3[i].end());
    top.push_back(*it);
    flags.push_back(it - P3[i].begin() == T3[i] ? 1.0 : 0.0);
  }
  const unc::BinnedCalibration b = unc::binned_calibration(top, flags, 5, 3, false);
  const orvik::metrics::MiscalibrationSettings s{.bins = std::int64_t{5}, .sample_threshold = 3};
  const NdArray<double> y(std::vector<double>(T3.begin(), T3.end()));
  EXPECT_DOUBLE_EQ(b.ece, orvik::metrics::confidence::ECE(s).measure(data.confidence, y));
  EXPECT_DOUBLE_EQ(b.mce, orvik::metrics::confidence::MCE(s).measure(data.confidence, y));
  EXPECT_DOUBLE_EQ(b.ace, orvik::metrics::confidence::ACE(s).measure(data.confidence, y));
  EXPECT_NEAR(b.ece, 0.09077499999999998, 1e-12);
  EXPECT_NEAR(b.mce, 0.13639999999999997, 1e-12);
  EXPECT_NEAR(b.ace, 0.0739, 1e-12);
  EXPECT_THAT(b.num_samples, ::testing::ElementsAre(0, 1, 20, 15, 4));
  // The bin of one sample lies under the threshold: its means are blanked to 0.
  EXPECT_EQ(b.accuracy[1], 0.0);
  EXPECT_EQ(b.confidence[1], 0.0);
}

TEST(UncertaintyClassification, OnePassBinsAsTheEngineReadsTheArrays) {
  // The aspect sums its populations in one pass over the confidences and the class codes.
  // Its figure must show the engine's binning of (confidences, targets) and its ECE and MCE
  // the engine's measurements: confidences on bin edges (0.6 and 0.2 * 3 differ in the last
  // bit), top probabilities tied only once clipped (1 - eps/2 and 1.0: the first wins), a
  // class nobody predicts; a NaN confidence takes the engine's arrays instead.
  constexpr double eps = 2.220446049250313e-16;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Rows three = {{1.0 - eps / 2, 1.0, 0.0}, {0.2, 0.4, 0.4},   {0.6, 0.2, 0.2},
                      {0.2 * 3, 0.3, 0.1},       {0.8, 0.1, 0.1},   {0.0, 0.0, 1.0},
                      {0.4, 0.4, 0.2},           {0.5, 0.25, 0.25}, {1.0 / 3, 1.0 / 3, 1.0 / 3},
                      {0.3, 0.6, 0.1},           {0.2, 0.2, 0.6},   {0.45, 0.45, 0.1}};
  const Ints three_target = {0, 2, 0, 1, 0, 2, 1, 0, 1, 1, 2, 0};
  const Ints three_labels = {1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0};  // class 2 never predicted
  Rows with_nan = three;
  with_nan[3] = {nan, 0.5, 0.5};
  const std::vector<double> p1 = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.0 - eps / 2, 0.2 * 3, 0.5, 0.3, 0.6, 0.8};
  const Ints binary_target = {0, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1};
  const struct {
    const char* name;
    ClassificationData data;
    bool scores;  // the metric objects read NaN as the aspect's figure does not
  } cases[] = {
      {"three classes", record(three, three_target, three_labels), true},
      {"two classes", record(binary_rows(p1), binary_target, Ints(12, 0)), true},
      {"a NaN confidence", record(with_nan, three_target, three_labels), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::int64_t threshold : {std::int64_t{1}, std::int64_t{2}}) {
      SCOPED_TRACE(threshold);
      const Dict r = unc::_calculate_rating_classification(config(5, threshold), settings("classification"), c.data);
      const std::vector<std::int64_t> t = c.data.target_int().to_vector();
      const NdArray<double> y(std::vector<double>(t.begin(), t.end()));
      orvik::presentation::ReliabilityDiagram diagram({.bins = std::int64_t{5}});
      const std::shared_ptr<plot::Figure> fig = diagram.plot(c.data.confidence, y);
      for (const char* key : {"height", "y", "x"}) {
        EXPECT_EQ(r.at("confidence_histogram")[key], utils::get_bar_chart_json(*fig->axes()[0], "", "")[key]) << key;
        EXPECT_EQ(r.at("reliability_diagram")[key], utils::get_bar_chart_json(*fig->axes()[1], "", "")[key]) << key;
      }
      if (!c.scores) continue;
      const orvik::metrics::MiscalibrationSettings s{.bins = std::int64_t{5}, .sample_threshold = threshold};
      EXPECT_EQ(r.at("ece").as_float(),
                unc::rounded(orvik::metrics::confidence::ECE(s).measure(c.data.confidence, y) * 100.0, 4));
      EXPECT_EQ(r.at("mce").as_float(),
                unc::rounded(orvik::metrics::confidence::MCE(s).measure(c.data.confidence, y) * 100.0, 4));
    }
  }
}

TEST(UncertaintyClassification, RowsInBlocksGiveTheNumbersOfEveryRow) {
  // 1000 rows (blocks of rows do not divide them) of random probabilities for class counts with
  // their own unrolled loops (2, 3, 4), the general loop (5) and more classes than one byte
  // codes (300): NLL and Brier against plain sums over the rows, ECE and MCE against the
  // engine's measurement of the arrays.
  std::uint64_t state = 12345;
  const auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (const std::size_t k : {2u, 3u, 4u, 5u, 300u}) {
    SCOPED_TRACE(k);
    constexpr std::size_t n = 1000;
    Rows P(n, std::vector<double>(k));
    Ints target(n), labels(n);
    double log_likelihood = 0.0, squared_error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (double& p : P[i]) sum += p = uniform() * uniform();
      for (double& p : P[i]) p /= sum;
      target[i] = static_cast<std::int64_t>(uniform() * static_cast<double>(k));
      // Mostly the top class, now and then another one.
      labels[i] = uniform() < 0.8 ? std::max_element(P[i].begin(), P[i].end()) - P[i].begin()
                                  : static_cast<std::int64_t>(uniform() * static_cast<double>(k));
      log_likelihood += std::log(P[i][static_cast<std::size_t>(target[i])]) / std::log(static_cast<double>(k));
      for (std::size_t c = 0; c < k; ++c) {
        const double d = P[i][c] - (static_cast<std::int64_t>(c) == target[i] ? 1.0 : 0.0);
        squared_error += d * d;
      }
    }
    const ClassificationData data = record(P, target, labels);
    const Dict r = unc::_calculate_rating_classification(config(10, 3), settings("classification"), data);
    EXPECT_EQ(r.at("nll").as_float(), py_round(-log_likelihood / n, 4));
    EXPECT_EQ(r.at("brier").as_float(), py_round(squared_error / n, 4));
    const NdArray<double> y(std::vector<double>(target.begin(), target.end()));
    const orvik::metrics::MiscalibrationSettings s{.bins = std::int64_t{10}, .sample_threshold = 3};
    EXPECT_EQ(r.at("ece").as_float(),
              unc::rounded(orvik::metrics::confidence::ECE(s).measure(data.confidence, y) * 100.0, 4));
    EXPECT_EQ(r.at("mce").as_float(),
              unc::rounded(orvik::metrics::confidence::MCE(s).measure(data.confidence, y) * 100.0, 4));
  }
}

TEST(UncertaintyClassification, UniformProbabilitiesGiveAnNllOfOneForEveryClassCount) {
  for (const std::size_t k : {2u, 3u, 4u}) {
    Rows P(12, std::vector<double>(k, 1.0 / static_cast<double>(k)));
    Ints target(12), labels(12, 0);
    for (std::size_t i = 0; i < 12; ++i) target[i] = static_cast<std::int64_t>(i % k);
    const Dict r =
        unc::_calculate_rating_classification(config(5, 1), settings("classification"), record(P, target, labels));
    EXPECT_EQ(r.at("nll").as_float(), 1.0) << k;
    // sum_k (1/K - onehot)^2 = (K - 1)/K
    EXPECT_DOUBLE_EQ(r.at("brier").as_float(), py_round((k - 1.0) / static_cast<double>(k), 4)) << k;
  }
}

TEST(UncertaintyClassification, EceIsStoredInPercentRoundedToFourDecimals) {
  // Two bins of ten samples: confidence 0.5246912 at accuracy 0.5 (gap 0.0246912) and 0.9 at
  // accuracy 0.9: ECE = 0.0123456, stored as 1.2346; MCE 2.4691.
  Rows P;
  Ints target;
  for (int i = 0; i < 10; ++i) {
    P.push_back({1.0 - 0.5246912, 0.5246912});
    target.push_back(i < 5 ? 1 : 0);
  }
  for (int i = 0; i < 10; ++i) {
    P.push_back({0.1, 0.9});
    target.push_back(i < 9 ? 1 : 0);
  }
  const Dict r = unc::_calculate_rating_classification(config(), settings("classification"), record(P, target));
  EXPECT_EQ(r.at("ece").as_float(), 1.2346);
  EXPECT_EQ(r.at("mce").as_float(), 2.4691);
}

TEST(UncertaintyClassification, BinsCappedByMaxBins) {
  // ece_bins 5 with max_bins 2 rates and draws exactly as ece_bins 2 does (the figures are
  // distinct objects; their chart data is compared).
  Value capped = settings("classification");
  capped["metrics"]["ECE"]["max_bins"] = 2;
  const ClassificationData data = record(P3, T3);
  Dict a = unc::_calculate_rating_classification(config(5, 3), capped, data);
  Dict b = unc::_calculate_rating_classification(config(2, 3), settings("classification"), data);
  const Dict c = unc::_calculate_rating_classification(config(5, 3), settings("classification"), data);
  EXPECT_EQ(a.at("confidence_histogram")["x"].as_list().size(), 2u);
  a.erase("uncertainty_reliability_diagram_fig");
  b.erase("uncertainty_reliability_diagram_fig");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.at("ece"), c.at("ece"));
}

TEST(UncertaintyClassification, ChartDataDrawsEveryBinWhateverTheSampleThreshold) {
  // The threshold masks bins from the scores only: the diagram and its chart data draw every
  // bin with at least one sample, so a binning made with the scores' threshold cannot serve them.
  const struct {
    const char* name;
    ClassificationData data;
  } cases[] = {{"three classes", record(P3, T3)}, {"two classes", record(binary_rows(P1), T2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dict low = unc::_calculate_rating_classification(config(10, 1), settings("classification"), c.data);
    const Dict high = unc::_calculate_rating_classification(config(10, 20), settings("classification"), c.data);
    EXPECT_EQ(low.at("reliability_diagram"), high.at("reliability_diagram"));
    EXPECT_EQ(low.at("confidence_histogram"), high.at("confidence_histogram"));
  }
}

TEST(UncertaintyClassification, OneCountedBinHasNoSpread) {
  // All samples in one confidence bin: the spread of the gaps over that bin is 0 and the MCE
  // equals the ACE, so both partial scores are perfect; the rating rests on the metrics.
  struct Case {
    const char* name;
    Rows P;
    Ints target;
    std::int64_t bins, threshold;
    double ece_percent, rating;
    const char* metrics_band;
  };
  Ints eight_of_twelve(12, 0);
  std::fill_n(eight_of_twelve.begin(), 8, 1);
  const std::vector<Case> cases = {
      // ECE |1 - 0.98| = 0.02 (spline 0.95), NLL -log2 0.98 = 0.029146 bits (0.985427):
      // stage 1 9.641707, total 0.6 * 9.641707 + 0.2 * 10 + 0.2 * 10 = 9.785024.
      {"300 correct samples at 0.98", Rows(300, {0.02, 0.98}), Ints(300, 1), 20, 10, 2.0, 9.79, "GOOD"},
      // ECE |8/12 - 0.7| = 0.033333, NLL 0.922037 bits: stage 1 6.718296, total 8.030977.
      {"12 samples at 0.7, 8 positive", Rows(12, {0.3, 0.7}), eight_of_twelve, 5, 10, 3.3333, 8.03, "MEDIUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unc::UncertaintyEvaluation aspect;
    const Dict r = aspect.calculate_rating_classification(config(c.bins, c.threshold), record(c.P, c.target));
    EXPECT_DOUBLE_EQ(r.at("ece").as_float(), c.ece_percent);
    EXPECT_DOUBLE_EQ(r.at("mce").as_float(), c.ece_percent);
    EXPECT_EQ(r.at("rating_homogeneity").as_float(), 10.0);
    EXPECT_EQ(r.at("rating_outliers").as_float(), 10.0);
    EXPECT_EQ(r.at("rating_score").as_float(), c.rating);
    EXPECT_EQ(str(r.at("rating_enum")), "UncertaintyEnum.GOOD");
    EXPECT_EQ(r.at("rating_reasons").as_str(), reasons(c.metrics_band, "GOOD", "GOOD"));
  }
}

TEST(UncertaintyClassification, NoCountedBinIsNotANumberAndSaysWhy) {
  // Twelve samples, three in each of four of the 20 bins, under the threshold of 10: no bin
  // measures anything, so ECE and MCE are NaN (not a perfect 0), and each partial score's
  // text says that it could not be formed, with the counts and what to change.
  Rows P;
  Ints target;
  for (const double p : {0.55, 0.65, 0.75, 0.85}) {
    for (int i = 0; i < 3; ++i) {
      P.push_back({1.0 - p, p});
      target.push_back(i == 0 ? 0 : 1);
    }
  }
  testing::LogCapture log(LogLevel::warning);
  unc::UncertaintyEvaluation aspect;
  const Dict r = aspect.calculate_rating_classification(config(20, 10), record(P, target));
  for (const char* key : {"ece", "mce", "rating_homogeneity", "rating_outliers", "rating_score"}) {
    EXPECT_TRUE(std::isnan(r.at(key).as_float())) << key;
  }
  EXPECT_EQ(str(r.at("rating_enum")), "UncertaintyEnum.BAD");
  const std::string counts =
      "none of the 20 confidence bins holds at least 10 samples (12 in total, no more than 3 in any bin)";
  const std::string change =
      "Evaluate more samples, or lower 'uncertainty.ece_bins' (fewer, wider bins) or "
      "'uncertainty.ece_sample_threshold' in the configuration.";
  EXPECT_EQ(r.at("rating_reasons").as_str(),
            "The calibration error could not be measured: " + counts +
                ", so no bin shows how well the confidences match the observed errors. This is no sign of good "
                "calibration. " +
                change + "\n\nWhether the calibration is consistent across the confidence levels could not be " +
                "assessed: " + counts + ". " + change +
                "\n\nWhether single confidence levels deviate from the average calibration could not be assessed: " +
                counts + ". " + change);
  EXPECT_TRUE(log.contains(
      "Uncertainty evaluation (classification): 0 of the 20 confidence bins hold at least 10 samples (12 samples in "
      "total); the calibration errors and the homogeneity and outlier measures rest on no bin and are not a number, "
      "so the uncertainty rating score is not a number (band BAD). Provide more samples, or lower "
      "'uncertainty.ece_bins' or 'uncertainty.ece_sample_threshold'."))
      << ::testing::PrintToString(log.messages());

  const Dict de = aspect.calculate_rating_classification(config(20, 10, 2, "de"), record(P, target));
  EXPECT_THAT(de.at("rating_reasons").as_str(),
              ::testing::StartsWith("Der Kalibrierungsfehler ließ sich nicht messen: Keiner der 20 "
                                    "Konfidenzbereiche enthält mindestens 10 Datenpunkte (insgesamt 12, in keinem "
                                    "Bereich mehr als 3)"));
}

TEST(UncertaintyClassification, HomogeneityBinsTheProbabilityOfThePredictedLabel) {
  // Predicted labels that are not the argmax: the homogeneity term bins the probability of the
  // predicted class against prediction == ground truth (numpy, 5 bins): gaps 0.45 (eight
  // samples at 0.3, label 1, six of them class 1), 0.05 (0.7, three of four right) and 0.1
  // (0.9, all right); population std 0.17795130420052183. Binning the argmax instead gives
  // 0.15456; the argmax confidence against the label's flags 0.08498.
  Rows P;
  Ints target, labels;
  const auto add = [&](std::vector<double> p, std::int64_t t, std::int64_t label, int times) {
    for (int i = 0; i < times; ++i) {
      P.push_back(p);
      target.push_back(t);
      labels.push_back(label);
    }
  };
  add({0.5, 0.3, 0.2}, 1, 1, 6);
  add({0.5, 0.3, 0.2}, 0, 1, 2);
  add({0.05, 0.05, 0.9}, 2, 2, 4);
  add({0.7, 0.2, 0.1}, 0, 0, 3);
  add({0.7, 0.2, 0.1}, 1, 0, 1);
  // A linear homogeneity node (partial score 10 x raw) shows the raw value.
  Value linear = settings("classification");
  linear["homogeneity"] = Value::dict({{"weight", 0.2}, {"invert", false}});
  const Dict r = unc::_calculate_rating_classification(config(5, 1), linear, record(P, target, labels));
  EXPECT_EQ(r.at("rating_homogeneity").as_float(), py_round(10.0 * 0.17795130420052183, 2));
}

TEST(UncertaintyClassification, NegativeSampleThresholdIsAcceptedAndMasksNoBin) {
  // The configuration takes any integer; below 1 no bin is masked, and below 0 rates exactly
  // as 0 does (empty bins enter the homogeneity with the gap 0).
  for (const std::int64_t threshold : {-1, -25}) {
    Value given = Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1"}})},
                                                     {"dataset", Value::dict({{"name", "set"}, {"revision", "2"}})}})},
                               {"task", "regression"},
                               {"language", "en"},
                               {"uncertainty", Value::dict({{"examine", true}, {"ece_sample_threshold", threshold}})}});
    const Value checked = data::get_config(given);
    EXPECT_EQ(checked["uncertainty"]["ece_sample_threshold"].as_int(), threshold);
    Dict negative =
        unc::_calculate_rating_classification(config(5, threshold), settings("classification"), record(P3, T3));
    Dict zero = unc::_calculate_rating_classification(config(5, 0), settings("classification"), record(P3, T3));
    negative.erase("uncertainty_reliability_diagram_fig");
    zero.erase("uncertainty_reliability_diagram_fig");
    EXPECT_EQ(negative, zero) << threshold;
  }
}

TEST(UncertaintyClassification, NllBeyondTheSplineStillRates) {
  // A true class at probability 1e-100 in a third of the samples: NLL above 110 bits, beyond
  // the spline's last abscissa (100); the NLL partial score is 0 and the aspect rates.
  Rows P;
  Ints target;
  for (int i = 0; i < 20; ++i) {
    P.push_back({1.0 - 1e-100, 1e-100});
    target.push_back(i % 2);
  }
  for (int i = 0; i < 10; ++i) {
    P.push_back({0.3, 0.7});
    target.push_back(i < 7 ? 1 : 0);
  }
  unc::UncertaintyEvaluation aspect;
  const Dict r = aspect.calculate_rating_classification(config(5, 1), record(P, target));
  EXPECT_GT(r.at("nll").as_float(), 100.0);
  EXPECT_TRUE(std::isfinite(r.at("rating_score").as_float()));
}

TEST(UncertaintyClassification, MissingSettingsKeyFailsInTheGeneralForm) {
  Value broken = settings("classification");
  broken["metrics"]["ECE"].as_dict().erase("max_bins");
  try {
    unc::_calculate_rating_classification(config(), broken, record(P3, T3));
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Dear Lord, please fix the following error: 'max_bins'");
  }
}

}  // namespace
}  // namespace kalvorcore
