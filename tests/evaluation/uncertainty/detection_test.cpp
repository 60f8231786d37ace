/*
 * Tests the detection side of the uncertainty evaluation on a fixed set of 30 predicted boxes with
 * no ground-truth boxes. Only the per-threshold match flags decide which boxes count as correct.
 * The record helper builds a DetectionData from IoU thresholds, flags and confidences, taking box
 * geometry from the shared tables. Each test runs the rating, either through the
 * UncertaintyEvaluation aspect or through the free function with explicit settings. It then checks
 * figure texts, reference metric values, key order, log lines, NaN handling for sparse bins, error
 * messages and spline clamping.
 */
#include "kalvorcore/evaluation/uncertainty/detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/evaluation/uncertainty/support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

namespace unc = evaluation::uncertainty;
using data::DetectionData;
using data::DetectionObjects;
using data::Labels;
using data::MatchedFlags;
using testing::uncertainty::config;
using testing::uncertainty::reasons;
using testing::uncertainty::settings;
using Floats = std::vector<double>;
using Ints = std::vector<std::int64_t>;

// 30 predicted boxes: confidence, centre and size relative to the image, match flags at three thresholds.
const Floats CONF = {0.332, 0.331, 0.698, 0.46,  0.101, 0.946, 0.85,  0.875, 0.272, 0.405,
                     0.254, 0.162, 0.08,  0.503, 0.161, 0.209, 0.824, 0.486, 0.215, 0.653,
                     0.289, 0.524, 0.305, 0.515, 0.616, 0.533, 0.406, 0.762, 0.836, 0.211};
// The coordinate and size tables are indexed in step with CONF, so entry i of every table
// describes the same box.
const Floats CX = {0.173, 0.152, 0.932, 0.897, 0.258, 0.923, 0.237, 0.506, 0.498, 0.873,
                   0.086, 0.334, 0.59,  0.11,  0.263, 0.469, 0.843, 0.735, 0.796, 0.735,
                   0.687, 0.815, 0.663, 0.712, 0.321, 0.201, 0.731, 0.199, 0.878, 0.587};
const Floats CY = {0.346, 0.893, 0.19,  0.513, 0.132, 0.919, 0.568, 0.773, 0.304, 0.772,
                   0.683, 0.629, 0.906, 0.44,  0.424, 0.673, 0.802, 0.352, 0.653, 0.238,
                   0.547, 0.742, 0.109, 0.705, 0.064, 0.913, 0.472, 0.418, 0.698, 0.521};
const Floats W = {0.452, 0.097, 0.36,  0.357, 0.563, 0.072, 0.299, 0.397, 0.353, 0.091,
                  0.376, 0.172, 0.158, 0.533, 0.159, 0.3,   0.463, 0.439, 0.354, 0.494,
                  0.306, 0.391, 0.5,   0.423, 0.403, 0.273, 0.357, 0.268, 0.459, 0.259};
const Floats H = {0.307, 0.466, 0.327, 0.236, 0.505, 0.26,  0.515, 0.482, 0.296, 0.442,
                  0.069, 0.264, 0.523, 0.369, 0.357, 0.416, 0.423, 0.371, 0.281, 0.151,
                  0.211, 0.211, 0.287, 0.599, 0.244, 0.296, 0.254, 0.37,  0.571, 0.539};
// One flag per box at each IoU threshold. A box matched at a stricter threshold is also matched at
// every looser one, for example box 7 at 0.25 but not at 0.5.
const Floats M25 = {1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0};
const Floats M50 = {1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0};
// This is the strictest threshold, so it has the fewest matches, which is why its precision and
// rating differ most in the reference rows.
const Floats M75 = {1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// The conf argument sets the box count n, and CX, CY, W and H are sliced to their first n entries,
// so conf may hold at most 30 values. ious becomes iou_scores, and flags must carry one array of
// length n per threshold.
DetectionData record(const Floats& ious, MatchedFlags flags, const Floats& conf = CONF) {
  const std::size_t n = conf.size();
  // Two distinct classes are declared, but every predicted label is 0.
  const Labels classes(Ints{0, 1});
  DetectionObjects predictions{.distinct_classes = classes,
                               .labels = Labels(Ints(n, 0)),
                               .confidence = NdArray<double>(conf),
                               .centerx = NdArray<double>(Floats(CX.begin(), CX.begin() + n)),
                               .centery = NdArray<double>(Floats(CY.begin(), CY.begin() + n)),
                               .width = NdArray<double>(Floats(W.begin(), W.begin() + n)),
                               .height = NdArray<double>(Floats(H.begin(), H.begin() + n)),
                               .matched = std::move(flags),
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  // The ground truth is empty and n_groundtruth is 0, so every result in these tests comes from
  // the predictions' confidences and match flags alone.
  DetectionObjects groundtruth{.distinct_classes = classes,
                               .labels = Labels(Ints{}),
                               .confidence = std::nullopt,
                               .centerx = NdArray<double>(Floats{}),
                               .centery = NdArray<double>(Floats{}),
                               .width = NdArray<double>(Floats{}),
                               .height = NdArray<double>(Floats{}),
                               .matched = {},
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  return DetectionData{.iou_scores = NdArray<double>(ious),
                       .predictions = std::move(predictions),
                       .groundtruth = std::move(groundtruth),
                       .n_groundtruth = 0,
                       .n_predictions = static_cast<std::int64_t>(n)};
}

// One row of expected per-threshold results. The metrics have four decimals and the ratings two,
// matching how the rated output is compared below.
struct ThresholdReference {
  const char* key;
  double ece, mce, nll, brier, dece_xy, dece_wh, homogeneity, outliers, score;
};

// Checks that the standard, xy and wh figures for each threshold take their titles, axis labels
// and legends from the language tables. Both languages are run in one loop.
TEST(UncertaintyDetection, ThreeFiguresPerThresholdCarryTheLanguageTexts) {
  // A single threshold of 0.5, so the result holds just one per-threshold dictionary.
  const DetectionData data = record({0.5}, MatchedFlags{{0.5, M50}});
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const language::Language language{Value(lang)};
    const auto snippet = [&](const char* diagram, const char* key) {
      return language.get("uncertainty", "diagrams", diagram, key);
    };
    // The three numbers follow the order in the reference comment below: confidence bins, sample
    // threshold per bin, and D-ECE bins per dimension.
    const Dict r = unc::_calculate_rating_detection(config(5, 3, 2, lang), settings("detection"), data);
    // Thresholds become keys with four decimals, so 0.5 gives "iou_0.5000".
    const Dict& t = r.at("iou_0.5000").as_dict();
    const auto standard = utils::as_figure(t.at("uncertainty_reliability_diagram_iou_0.5000_fig"));
    // The standard figure holds the confidence histogram first, then the reliability diagram.
    ASSERT_EQ(standard->axes().size(), 2u);
    const plot::Axes& hist = *standard->axes()[0];
    const plot::Axes& rel = *standard->axes()[1];
    EXPECT_EQ(hist.get_title(), snippet("confidence_histogram", "title"));
    EXPECT_EQ(hist.get_ylabel(), language.get("common_diagrams", "sample_percentage"));
    EXPECT_THAT(hist.get_legend()->get_texts(),
                ::testing::ElementsAre(snippet("confidence_histogram", "legend_accuracy_detection"),
                                       snippet("confidence_histogram", "legend_confidence"),
                                       snippet("confidence_histogram", "legend_bars_detection")));
    EXPECT_EQ(rel.get_ylabel(), snippet("reliability_diagram", "ylabel_detection"));
    EXPECT_THAT(rel.get_legend()->get_texts(), ::testing::ElementsAre(snippet("reliability_diagram", "legend_perfect"),
                                                                      snippet("reliability_diagram", "legend_output"),
                                                                      snippet("reliability_diagram", "legend_gap")));
    // Five x entries, one per confidence bin from config(5, 3, 2, lang).
    EXPECT_EQ(t.at("confidence_histogram")["x"].as_list().size(), 5u);
    EXPECT_EQ(t.at("reliability_diagram")["ylabel"].as_str(), snippet("reliability_diagram", "ylabel_detection"));
    // The xy and wh maps are built the same way, so one loop checks both figures and their chart
    // values.
    for (const char* which : {"xy", "wh"}) {
      SCOPED_TRACE(which);
      const std::string diagram = std::string("reliability_diagram_") + which;
      const auto fig =
          utils::as_figure(t.at("uncertainty_reliability_diagram_" + std::string(which) + "_iou_0.5000_fig"));
      // The map and its colour bar.
      ASSERT_EQ(fig->axes().size(), 2u);
      const plot::Axes& map = *fig->axes()[0];
      EXPECT_EQ(map.get_title(), snippet(diagram.c_str(), "title"));
      EXPECT_EQ(map.get_xlabel(), snippet(diagram.c_str(), "xlabel"));
      EXPECT_EQ(map.get_ylabel(), snippet(diagram.c_str(), "ylabel"));
      EXPECT_EQ(map.images()[0]->colorbar()->get_label(), snippet(diagram.c_str(), "zlabel"));
      const Value& chart = t.at("uncertainty_reliability_diagram_" + std::string(which));
      EXPECT_EQ(chart["type"].as_str(), "image");
      EXPECT_EQ(chart["values"].as_list().size(), 2u);  // two rows of two D-ECE bins
      EXPECT_EQ(chart["xlabel"].as_str(), snippet(diagram.c_str(), "xlabel"));
    }
  }
}

// Checks every metric and rating of the three thresholds against the reference values. It also
// checks the key order of the result and the progress log line for each threshold.
TEST(UncertaintyDetection, PerThresholdMetricsAndOverallRatingMatchTheReference) {
  // Configured thresholds 0.25 and 0.75, with 0.5 added by the intake. Reference: numpy 1.24 with
  // 5 confidence bins, 2 bins per dimension for the D-ECE and a sample threshold of 3; the
  // shipped splines through numpy.interp; the overall values are those of 0.5.
  const DetectionData data = record({0.25, 0.5, 0.75}, MatchedFlags{{0.25, M25}, {0.5, M50}, {0.75, M75}});
  // Captures info-level log lines while the rating runs, so the progress messages can be checked
  // at the end.
  testing::LogCapture log(LogLevel::info);
  unc::UncertaintyEvaluation aspect;
  // The aspect's method takes no explicit settings, unlike _calculate_rating_detection in the
  // other tests.
  const Dict r = aspect.calculate_rating_detection(config(5, 3, 2), data);
  // Keys come in ascending threshold order, followed by the overall rating entries and the overall
  // figure.
  EXPECT_THAT(r.keys(),
              ::testing::ElementsAre("iou_0.2500", "iou_0.5000", "iou_0.7500", "rating_homogeneity", "rating_outliers",
                                     "rating_score", "rating_reasons", "rating_enum", "rating_uncertainty_fig"));
  const std::vector<ThresholdReference> expected = {
      {"iou_0.2500", 0.2065, 0.2869, 0.8079, 0.1959, 0.1653, 0.1596, 2.97, 6.21, 3.59},
      {"iou_0.5000", 0.1952, 0.2869, 0.9015, 0.2209, 0.1987, 0.155, 2.43, 5.8, 3.31},
      {"iou_0.7500", 0.1438, 0.4662, 1.0248, 0.2527, 0.2039, 0.155, 1.87, 2.32, 2.97},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const Dict& t = r.at(e.key).as_dict();
    // Drops the "iou_" prefix, so "iou_0.2500" becomes "0.2500" for building the figure key names.
    const std::string k = std::string(e.key).substr(4);
    EXPECT_THAT(t.keys(),
                ::testing::ElementsAre("ece", "mce", "nll", "brier", "dece_xy", "dece_wh",
                                       "uncertainty_reliability_diagram_iou_" + k + "_fig",
                                       "uncertainty_reliability_diagram_xy_iou_" + k + "_fig",
                                       "uncertainty_reliability_diagram_wh_iou_" + k + "_fig", "confidence_histogram",
                                       "reliability_diagram", "uncertainty_reliability_diagram_xy",
                                       "uncertainty_reliability_diagram_wh", "rating_homogeneity", "rating_outliers",
                                       "rating_score"));
    EXPECT_DOUBLE_EQ(t.at("ece").as_float(), e.ece);
    EXPECT_DOUBLE_EQ(t.at("mce").as_float(), e.mce);
    EXPECT_DOUBLE_EQ(t.at("nll").as_float(), e.nll);
    EXPECT_DOUBLE_EQ(t.at("brier").as_float(), e.brier);
    EXPECT_DOUBLE_EQ(t.at("dece_xy").as_float(), e.dece_xy);
    EXPECT_DOUBLE_EQ(t.at("dece_wh").as_float(), e.dece_wh);
    EXPECT_DOUBLE_EQ(t.at("rating_homogeneity").as_float(), e.homogeneity);
    EXPECT_DOUBLE_EQ(t.at("rating_outliers").as_float(), e.outliers);
    EXPECT_DOUBLE_EQ(t.at("rating_score").as_float(), e.score);
  }
  // These are exact comparisons against the 0.5 row's ratings, so the overall values must be taken
  // over unchanged rather than recomputed.
  EXPECT_EQ(r.at("rating_homogeneity").as_float(), 2.43);
  EXPECT_EQ(r.at("rating_outliers").as_float(), 5.8);
  EXPECT_EQ(r.at("rating_score").as_float(), 3.31);
  EXPECT_EQ(str(r.at("rating_enum")), "UncertaintyEnum.BAD");
  // The reasons text is built from the per-aspect verdicts in the order given to the support
  // helper.
  EXPECT_EQ(r.at("rating_reasons").as_str(), reasons("BAD", "BAD", "MEDIUM"));
  std::vector<std::string> progress;
  for (const auto& m : log.messages(LogLevel::info)) {
    // An rfind at position 0 is a prefix test, so only the progress messages are kept.
    if (m.rfind("Calculate uncertainty", 0) == 0) progress.push_back(m);
  }
  EXPECT_THAT(progress, ::testing::ElementsAre("Calculate uncertainty calibration metrics for IoU 0.2500",
                                               "Calculate uncertainty calibration metrics for IoU 0.5000",
                                               "Calculate uncertainty calibration metrics for IoU 0.7500"));
}

// Checks that a threshold where no box matches still yields finite calibration metrics and a
// finite rating.
TEST(UncertaintyDetection, ThresholdWithoutMatchesMeasuresConfidenceAgainstZeroPrecision) {
  // Nothing matches at 0.75: precision 0 in every bin, NLL = mean -log2(1 - c), Brier = mean c^2.
  const DetectionData data = record({0.5, 0.75}, MatchedFlags{{0.5, M50}, {0.75, Floats(30, 0.0)}});
  const Dict r = unc::_calculate_rating_detection(config(5, 3, 2), settings("detection"), data);
  const Dict& t = r.at("iou_0.7500").as_dict();
  EXPECT_DOUBLE_EQ(t.at("ece").as_float(), 0.4605);
  EXPECT_DOUBLE_EQ(t.at("mce").as_float(), 0.8662);
  EXPECT_DOUBLE_EQ(t.at("nll").as_float(), 1.1404);
  EXPECT_DOUBLE_EQ(t.at("brier").as_float(), 0.2742);
  EXPECT_TRUE(std::isfinite(t.at("rating_score").as_float()));
}

// Checks that bins below the sample threshold are left out instead of counting as zero error. When
// every bin is empty, NaN propagates to the scores.
TEST(UncertaintyDetection, TooFewBoxesPerBinAreNotAPerfectScore) {
  // The first eight boxes over 20 bins with the default threshold of 10: no bin of the ECE and
  // no cell of the heat maps is counted. ECE, MCE and both D-ECEs are NaN, not 0; every cell of
  // the maps is masked; the texts say why, with the counts (0.332 and 0.331 share bin 6, the
  // fullest).
  const Floats conf(CONF.begin(), CONF.begin() + 8);
  const Floats m50(M50.begin(), M50.begin() + 8);
  // The sample threshold is 10, five D-ECE bins per dimension, and only eight boxes, so no bin can
  // reach the threshold.
  const Dict r = unc::_calculate_rating_detection(config(20, 10, 5), settings("detection"),
                                                  record({0.5}, MatchedFlags{{0.5, m50}}, conf));
  const Dict& t = r.at("iou_0.5000").as_dict();
  for (const char* key : {"ece", "mce", "dece_xy", "dece_wh", "rating_score"}) {
    EXPECT_TRUE(std::isnan(t.at(key).as_float())) << key;
  }
  // NLL is taken per box, not per bin, so it stays finite even with no counted bins.
  EXPECT_TRUE(std::isfinite(t.at("nll").as_float()));
  for (const char* map : {"uncertainty_reliability_diagram_xy", "uncertainty_reliability_diagram_wh"}) {
    for (const Value& row : t.at(map)["values"].as_list()) {
      // A masked cell may appear either as None or as NaN; both are accepted.
      for (const Value& cell : row.as_list()) EXPECT_TRUE(cell.is_none() || std::isnan(cell.as_float())) << map;
    }
  }
  // With 0.5 as the only threshold, the overall score inherits its NaN.
  EXPECT_TRUE(std::isnan(r.at("rating_score").as_float()));
  EXPECT_THAT(r.at("rating_reasons").as_str(),
              ::testing::StartsWith("The calibration error could not be measured: none of the 20 confidence bins "
                                    "holds at least 10 samples (8 in total, no more than 2 in any bin)"));
}

// Checks that an empty prediction set raises a ValueError flagged as expected, with a message that
// names the confidence threshold setting and the switch-off option.
TEST(UncertaintyDetection, NoPredictedBoxIsAnExpectedError) {
  // The empty conf gives n = 0, so every box array is empty and the 0.5 flags are empty too.
  const DetectionData data = record({0.5}, MatchedFlags{{0.5, Floats{}}}, Floats{});
  unc::UncertaintyEvaluation aspect;
  try {
    // The default config() supplies the threshold of 0.3 quoted in the message.
    aspect.calculate_rating_detection(config(), data);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_TRUE(e.expected());
    EXPECT_STREQ(e.what(),
                 "The uncertainty evaluation needs at least one predicted box with a confidence at or above the "
                 "confidence threshold (task_settings.detection_confidence_thr: 0.3), but there is none. Provide "
                 "predicted boxes or lower the threshold, or switch the uncertainty aspect off with 'uncertainty: "
                 "{examine: false}' in the configuration.");
  }
}

// Checks that confidences of exactly 0 and 1 still give a finite NLL, and that the input record is
// left unchanged afterwards.
TEST(UncertaintyDetection, ConfidencesOfExactlyZeroAndOneAreClippedOnACopy) {
  // A record built without the intake: confidences 0 and 1 give a finite NLL, and the record
  // keeps its values.
  Floats conf = CONF;
  // Box 0 is flagged as matched in M50 and box 4 is not, so both extremes agree with their flags.
  conf[0] = 1.0;  // matched
  conf[4] = 0.0;  // not matched
  const DetectionData data = record({0.5}, MatchedFlags{{0.5, M50}}, conf);
  const Dict r = unc::_calculate_rating_detection(config(5, 3, 2), settings("detection"), data);
  EXPECT_TRUE(std::isfinite(r.at("iou_0.5000")["nll"].as_float()));
  // The comparison is exact, so any clipped value written back into the record would fail here.
  EXPECT_EQ(data.predictions.confidence->to_vector(), conf);
  EXPECT_EQ(data.predictions.matched.at(0.5).to_vector(), M50);
}

// Checks that a rating IoU missing from the computed thresholds raises a RuntimeError whose
// message quotes that IoU.
TEST(UncertaintyDetection, RatingThresholdMustBeListed) {
  // Compared without tolerance, after every threshold was computed.
  for (const double iou : {0.6, 0.50000001}) {
    Value s = settings("detection");
    s["rating"]["iou"] = iou;
    testing::LogCapture log(LogLevel::info);
    try {
      unc::_calculate_rating_detection(config(), s, record({0.5, 0.75}, MatchedFlags{{0.5, M50}, {0.75, M75}}));
      FAIL() << iou;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Dear Lord, please fix the following error: Overall rating score has not been computed due to missing "
                "IoU score " +
                    repr_float(iou) + " which is required for rating computation.");
    }
    // 0.75 is the last threshold, so its progress line shows that the missing rating threshold was
    // reported only after the loop ended.
    EXPECT_TRUE(log.contains("Calculate uncertainty calibration metrics for IoU 0.7500"));
  }
}

// Checks that an NLL lying past the end of the NLL evaluation spline is clamped and still gives a
// finite rating.
TEST(UncertaintyDetection, NllBeyondTheSplineStillRates) {
  // The shipped NLL spline reaches 100 bits, beyond any clipped confidence; a narrower one shows
  // the clamping: NLL 0.9 bits against a spline that ends at 0.5.
  Value s = settings("detection");
  // A two-point spline from (0, 1) to (0.5, 0). Interpolation in the numpy style returns the end y
  // value, 0, for any NLL above 0.5.
  s["metrics"]["NLL"]["evaluation_spline"] =
      Value::dict({{"x", Value::list({0.0, 0.5})}, {"y", Value::list({1.0, 0.0})}});
  const Dict r = unc::_calculate_rating_detection(config(5, 3, 2), s, record({0.5}, MatchedFlags{{0.5, M50}}));
  // This confirms the measured NLL really lies outside the spline's x range, so the clamping path
  // is the one being tested.
  EXPECT_GT(r.at("iou_0.5000")["nll"].as_float(), 0.5);
  EXPECT_TRUE(std::isfinite(r.at("rating_score").as_float()));
}

}  // namespace
}  // namespace kalvorcore
