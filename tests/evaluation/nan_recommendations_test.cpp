// Partial scores that are not a number, across the rated aspects: each one's text says that
// its measure could not be formed, never a band's verdict. Performance rates nothing; the
// other paths (classification and detection data set and fairness, regression uncertainty)
// have no NaN partial score: empty groups rate 0, shares are clamped, coverage is defined, and
// an undefined error correlation of the fairness aspect is discarded as not significant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/language/Language.hpp"

namespace kalvorcore {
namespace {

using data::Labels;
using Floats = std::vector<double>;
using Ints = std::vector<std::int64_t>;

// Wraps a Language object, built from a language code, in a Value so that it can stand as the
// "language" entry of a configuration dict.
Value language(const char* lang) { return Value(std::make_shared<language::Language>(Value(lang))); }

// The uncertainty aspect is switched on with 20 ECE bins and a sample threshold of 10, so any bin
// holding fewer than ten samples stays below the threshold. The detection confidence threshold of
// 0.3 lies under every confidence in few_boxes, so no box falls below it.
Value uncertainty_config(const char* lang) {
  return Value::dict(
      {{"language", language(lang)},
       {"task_settings", Value::dict({{"detection_confidence_thr", 0.3}})},
       {"uncertainty",
        Value::dict({{"examine", true}, {"ece_bins", 20}, {"ece_sample_threshold", 10}, {"dece_bins", 5}})}});
}

// Twelve samples, three in each of four of the 20 confidence bins.
data::ClassificationData few_samples() {
  // Each confidence p gives three rows (1 - p, p): the first has target 0 and the other two have
  // target 1, and all three predict 1. Every bin therefore has an accuracy of 2/3 but only three
  // samples.
  Floats flat;
  Ints target, labels;
  for (const double p : {0.55, 0.65, 0.75, 0.85}) {
    for (int i = 0; i < 3; ++i) {
      flat.insert(flat.end(), {1.0 - p, p});
      target.push_back(i == 0 ? 0 : 1);
      labels.push_back(1);
    }
  }
  // The twelve rows of two columns fit Shape{12, 2}, and no sensitive features are given, so only
  // the uncertainty path is exercised.
  return data::ClassificationData{.distinct_classes = Labels(Ints{0, 1}),
                                  .target = Labels(target),
                                  .labels = Labels(labels),
                                  .confidence = NdArray<double>(flat, Shape{12, 2}),
                                  .n_groundtruth = 12,
                                  .n_predictions = 12,
                                  .sensitive_features = {},
                                  .sensitive_features_to_labels_mapping = {}};
}

// Six boxes of 20 images' worth of detections, at most two per confidence bin.
data::DetectionData few_boxes() {
  // The same six values serve as centre, width and height. At IoU 0.5 four of the six predictions
  // are flagged as matched.
  const Floats conf{0.35, 0.36, 0.52, 0.61, 0.77, 0.93};
  const Floats position{0.2, 0.4, 0.5, 0.6, 0.7, 0.8};
  const Labels classes(Ints{0});
  data::DetectionObjects predictions{.distinct_classes = classes,
                                     .labels = Labels(Ints(6, 0)),
                                     .confidence = NdArray<double>(conf),
                                     .centerx = NdArray<double>(position),
                                     .centery = NdArray<double>(position),
                                     .width = NdArray<double>(position),
                                     .height = NdArray<double>(position),
                                     .matched = data::MatchedFlags{{0.5, NdArray<double>(Floats{1, 0, 1, 1, 0, 1})}},
                                     .sensitive_features = std::nullopt,
                                     .sensitive_features_to_labels_mapping = std::nullopt};
  // The ground truth is empty and n_groundtruth is 0, so the rating rests on the predictions'
  // confidences and matched flags alone.
  data::DetectionObjects groundtruth{.distinct_classes = classes,
                                     .labels = Labels(Ints{}),
                                     .confidence = std::nullopt,
                                     .centerx = NdArray<double>(Floats{}),
                                     .centery = NdArray<double>(Floats{}),
                                     .width = NdArray<double>(Floats{}),
                                     .height = NdArray<double>(Floats{}),
                                     .matched = {},
                                     .sensitive_features = std::nullopt,
                                     .sensitive_features_to_labels_mapping = std::nullopt};
  return data::DetectionData{.iou_scores = NdArray<double>(Floats{0.5}),
                             .predictions = std::move(predictions),
                             .groundtruth = std::move(groundtruth),
                             .n_groundtruth = 0,
                             .n_predictions = 6};
}

// The samples alternate between groups "a" and "b" under the sensitive feature "group". No
// predicted standard deviation is given.
data::RegressionData regression(Floats target, Floats predicted) {
  const auto n = static_cast<std::int64_t>(target.size());
  std::vector<std::string> groups;
  for (std::int64_t i = 0; i < n; ++i) groups.push_back(i % 2 == 0 ? "a" : "b");
  return data::RegressionData{.target = NdArray<double>(std::move(target)),
                              .predicted = NdArray<double>(std::move(predicted)),
                              .pred_stddev = std::nullopt,
                              .n_groundtruth = n,
                              .n_predictions = n,
                              .sensitive_features = {{"group", Labels(groups)}}};
}

struct Case {
  const char* name;
  const char* aspect;  // the snippet node
  // Runs one evaluation in the given language and returns its result dict, which holds
  // "rating_reasons" and "rating_score".
  std::function<Dict(const Value& language)> run;
  std::vector<std::string> not_formed;  // items whose partial score is NaN
  std::vector<std::string> banded;      // items rated as usual
};

TEST(NotFormedPartialScores, SayWhyInEveryAspectAndLanguage) {
  const std::vector<Case> cases = {
      {"uncertainty, classification: no bin reaches the sample threshold",
       "uncertainty",
       [](const Value& lang) {
         return evaluation::uncertainty::UncertaintyEvaluation().calculate_rating_classification(
             uncertainty_config(lang.as_str().c_str()), few_samples());
       },
       {"METRICS", "HOMOGENEITY", "OUTLIERS"},
       {}},
      {"uncertainty, detection: no bin reaches the sample threshold",
       "uncertainty",
       [](const Value& lang) {
         return evaluation::uncertainty::UncertaintyEvaluation().calculate_rating_detection(
             uncertainty_config(lang.as_str().c_str()), few_boxes());
       },
       {"METRICS", "HOMOGENEITY", "OUTLIERS"},
       {}},
      {"data set, regression: constant targets have no correlation with the groups",
       "data_evaluation",
       [](const Value& lang) {
         const Value config = Value::dict(
             {{"language", language(lang.as_str().c_str())}, {"fairness", Value::dict({{"examine", true}})}});
         return evaluation::data_evaluation::DataEvaluation().calculate_rating_regression(
             config, regression(Floats(20, 3.0), Floats(20, 3.0)));
       },
       {"FAIRNESS_CORRELATION_TARGET"},
       {"DATASET_DIVERGENCE", "FAIRNESS_BALANCE"}},
  };
  // Each case runs in both languages, and the expected texts come from the same Language tables
  // that the evaluation uses.
  for (const char* lang : {"en", "de"}) {
    const language::Language texts{Value(lang)};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lang) + ": " + c.name);
      const Dict result = c.run(Value(lang));
      const std::string reasons = result.at("rating_reasons").as_str();
      for (const std::string& item : c.not_formed) {
        // The text up to its first field, and none of the band texts of the item.
        const std::string text = texts.get(c.aspect, "recommendations", "NAN_" + item);
        // Only the part before the first '{' placeholder is searched, because the filled-in fields
        // differ from case to case. For example, "Cannot form {x}" would be searched as "Cannot
        // form ".
        EXPECT_NE(reasons.find(text.substr(0, text.find('{'))), std::string::npos) << item << "\n" << reasons;
        for (const char* band : {"GOOD_", "MEDIUM_", "BAD_"}) {
          // A not-formed item must give no band verdict, whatever its score would otherwise fall
          // into.
          EXPECT_EQ(reasons.find(texts.get(c.aspect, "recommendations", band + item)), std::string::npos)
              << band << item;
        }
      }
      for (const std::string& item : c.banded) {
        // Rated items must show exactly one of their three band texts, neither none nor two.
        int found = 0;
        for (const char* band : {"GOOD_", "MEDIUM_", "BAD_"}) {
          found += reasons.find(texts.get(c.aspect, "recommendations", band + item)) != std::string::npos;
        }
        EXPECT_EQ(found, 1) << item << "\n" << reasons;
      }
      // An unfilled placeholder anywhere in the reasons would mean that some field was not
      // substituted.
      EXPECT_EQ(reasons.find('{'), std::string::npos) << reasons;
      // Every case here also expects the overall rating score to be NaN.
      EXPECT_TRUE(std::isnan(result.at("rating_score").as_float()));
    }
  }
}

}  // namespace
}  // namespace kalvorcore
