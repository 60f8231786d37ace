/*
 * Checks the fairness rating for object detection. Ground-truth objects carry per-threshold
 * matched flags and sensitive attributes, and each IoU threshold gets its own demographic parity
 * result with selection-rate charts. A small builder fills in the detection input with no
 * predictions and fixed boxes, so only the flags, the group labels and the mapping of attributes
 * to classes decide the numbers. The tests cover result key order, the choice of rated threshold,
 * the error raised when that threshold is absent, and the extra keys the aspect method appends.
 */
#include "kalvorcore/evaluation/fairness/detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "tests/evaluation/fairness/fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fair = kalvorcore::evaluation::fairness;
using namespace fairness_test;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::data::DetectionData;
using kalvorcore::data::DetectionObjects;
using kalvorcore::data::Label;
using kalvorcore::data::Labels;
using kalvorcore::data::MatchedFlags;
using kalvorcore::data::SensitiveFeatures;
using kalvorcore::data::SensitiveFeaturesToLabels;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Floats = std::vector<double>;
using ::testing::ElementsAre;

// Rate that a group with no matched object shows in the charts: at 0.75 group 3 of "z" matches
// nothing, and its bar has this height instead of 0.
constexpr double floor_rate = 1.1920928955078125e-07;

// Builds detection input from ground truth alone: m objects of the given classes, one flag list
// per IoU threshold in ious, and the attribute-to-class mapping in covered. Predictions stay empty
// and n_predictions is 0, so the rates depend only on the flags.
DetectionData detection(Floats ious, Ints classes_of_objects, MatchedFlags flags, SensitiveFeatures features,
                        SensitiveFeaturesToLabels covered) {
  const Labels classes(Ints{0, 1});
  const std::size_t m = classes_of_objects.size();
  // Every box coordinate is 0.5; boxes(0) gives the empty columns that the prediction side needs.
  const auto boxes = [](std::size_t n) { return NdArray<double>(Shape{n}, 0.5); };
  DetectionObjects predictions{.distinct_classes = classes,
                               .labels = Labels(Ints{}),
                               .confidence = NdArray<double>(Floats{}),
                               .centerx = boxes(0),
                               .centery = boxes(0),
                               .width = boxes(0),
                               .height = boxes(0),
                               .matched = {},
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  // An attribute holds one label per object of the classes it covers, so "z" in the first test
  // gives two labels for six objects.
  DetectionObjects groundtruth{.distinct_classes = classes,
                               .labels = Labels(std::move(classes_of_objects)),
                               .confidence = std::nullopt,
                               .centerx = boxes(m),
                               .centery = boxes(m),
                               .width = boxes(m),
                               .height = boxes(m),
                               .matched = std::move(flags),
                               .sensitive_features = std::move(features),
                               .sensitive_features_to_labels_mapping = std::move(covered)};
  return DetectionData{.iou_scores = NdArray<double>(std::move(ious)),
                       .predictions = std::move(predictions),
                       .groundtruth = std::move(groundtruth),
                       .n_groundtruth = static_cast<std::int64_t>(m),
                       .n_predictions = 0};
}

// Mapping for an attribute that covers both classes, and therefore every object.
std::vector<Label> both() { return {Label(std::int64_t{0}), Label(std::int64_t{1})}; }

TEST(DetectionFairness, MatchRatesPerThresholdWithKeysInConfiguredOrder) {
  // Worked example: group a (4 objects) flags 1 1 0 0 at 0.5 and 1 0 0 0 at 0.75, group b
  // (2 objects) 1 1 and 1 0: rates 0.5/1.0 and 0.25/0.5. Attribute "z" (class 1 only,
  // objects 4 and 5) is matched at 0.5 for one group and not at all at 0.75.
  const auto data = detection({0.5, 0.75}, Ints{0, 0, 0, 0, 1, 1},
                              MatchedFlags{{0.5, Floats{1, 1, 0, 0, 1, 1}}, {0.75, Floats{1, 0, 0, 0, 1, 0}}},
                              {{"g", Labels(Texts{"a", "a", "a", "a", "b", "b"})}, {"z", Labels(Ints{7, 3})}},
                              {{"g", both()}, {"z", {Label(std::int64_t{1})}}});
  // Captures info messages so the test can check that there is one log line per threshold, in
  // threshold order.
  kalvorcore::testing::LogCapture log(kalvorcore::LogLevel::info);
  const Dict r = fair::_calculate_rating_detection(config(), detection_settings(0.5), data);
  EXPECT_THAT(r.keys(),
              ElementsAre("iou_0.5000", "iou_0.7500", "examined_sensitive_features", "rating_score", "rating_reasons"));
  const Dict& half = r.at("iou_0.5000").as_dict();
  EXPECT_THAT(half.keys(), ElementsAre("demographic_parity_difference_score", "rating_score",
                                       "selection_rate_diagram_g_iou_0.5000_fig", "selection_rate_diagram_g",
                                       "selection_rate_diagram_z_iou_0.5000_fig", "selection_rate_diagram_z"));
  EXPECT_EQ(half.at("demographic_parity_difference_score"), Value(0.5));
  EXPECT_EQ(numbers(half.at("selection_rate_diagram_g")["height"]), (Floats{0.5, 1.0}));
  // z groups in ascending order: 3 (object 5), 7 (object 4).
  EXPECT_EQ(numbers(half.at("selection_rate_diagram_z")["height"]), (Floats{1.0, 1.0}));
  const Dict& three_quarters = r.at("iou_0.7500").as_dict();
  // g spread 0.25, z spread 1 - 2^-23: the larger one counts.
  EXPECT_EQ(numbers(three_quarters.at("selection_rate_diagram_z")["height"]), (Floats{floor_rate, 1.0}));
  EXPECT_EQ(three_quarters.at("demographic_parity_difference_score"), Value(1.0));
  // The threshold's score is stored x10; the rated one (0.5) is the aspect's score.
  EXPECT_EQ(half.at("rating_score"), Value(50.0));
  // A spread of 1 - floor_rate gives a partial score of 10·floor_rate, which is stored ×10 and
  // rounded to two places.
  EXPECT_EQ(three_quarters.at("rating_score"), Value(kalvorcore::py_round(100.0 * floor_rate, 2)));
  // Only the threshold named in detection_settings (0.5) feeds the aspect: 10·(1 − 0.5) = 5 lies
  // in the medium band 4..7, hence the MEDIUM_SELECTION reason.
  EXPECT_EQ(r.at("rating_score"), Value(5.0));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value::list({"g", "z"}));
  EXPECT_EQ(r.at("rating_reasons").as_str(), snippet("en", {"fairness", "recommendations", "MEDIUM_SELECTION"}));
  EXPECT_THAT(log.messages(kalvorcore::LogLevel::info),
              ElementsAre("Calculate fairness metrics for IoU 0.5000", "Calculate fairness metrics for IoU 0.7500"));
  EXPECT_EQ(axes_of(half, "selection_rate_diagram_z_iou_0.5000_fig")->get_title(), "Selection rate per group of 'z'");
}

TEST(DetectionFairness, MissingRatedThresholdFailsAfterEveryThreshold) {
  const auto data = detection({0.5, 0.7}, Ints{0, 0}, MatchedFlags{{0.5, Floats{1, 0}}, {0.7, Floats{0, 0}}},
                              {{"g", Labels(Ints{1, 2})}}, {{"g", both()}});
  kalvorcore::testing::LogCapture log(kalvorcore::LogLevel::info);
  try {
    fair::_calculate_rating_detection(config(), detection_settings(0.75), data);
    // Reached only if no exception is thrown; the rated threshold 0.75 is neither 0.5 nor 0.7.
    FAIL();
  } catch (const kalvorcore::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Dear Lord, please fix the following error: Overall rating score has not been computed due to missing "
                 "IoU score 0.75 which is required for rating computation.");
  }
  // Both thresholds were computed and logged before the missing rated one raised the error.
  EXPECT_EQ(log.messages(kalvorcore::LogLevel::info).size(), 2u);
}

TEST(DetectionFairness, AspectRatesTheTopLevelScoreOnly) {
  const auto data = detection({0.5}, Ints{0, 0, 0, 0}, MatchedFlags{{0.5, Floats{1, 1, 1, 1}}},
                              {{"g", Labels(Ints{1, 2, 1, 2})}}, {{"g", both()}});
  fair::FairnessEvaluation aspect;
  // The aspect method takes no settings argument; with every object matched, the parity difference
  // is 0.
  const Dict r = aspect.calculate_rating_detection(config(), data);
  // Top-level score 10 and threshold score 100 (the ×10 form); the method appends rating_enum and
  // the rating chart after the other keys.
  EXPECT_EQ(r.at("rating_score"), Value(10.0));
  EXPECT_EQ(r.at("iou_0.5000")["rating_score"], Value(100.0));
  const auto keys = r.keys();
  EXPECT_THAT(std::vector<std::string>(keys.end() - 2, keys.end()), ElementsAre("rating_enum", "rating_fairness_fig"));
}

}  // namespace
