/*
 * Runs the whole service on the example data of each task and checks the fairness entry: its keys
 * in exact order, a rating score between 0 and 10, and a non-empty reason text. Helpers load the
 * prediction and annotation tables, either as one table or as one table per image. They also build
 * the expected chart key lists in the order the result holds them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/service.hpp"

namespace kalvorcore {
namespace {

// Reads a JSON file of tables. A single table is taken from the first member; per-image data keeps
// every member under its own key.
data::TableInput tables(const std::string& file, bool per_image) {
  const Dict members = read_json_with_pandas(file);
  if (!per_image) return as_table(members.begin()->second);
  data::ImageTables images;
  for (const auto& [key, value] : members) images.emplace(key, as_table(value));
  return images;
}

// Expected chart keys, with attribute names in the outer loop and prefixes in the inner one, and
// each figure key before its data key: prefixes {"a_", "b_"} and names {"x"} give a_x_fig, a_x,
// b_x_fig, b_x.
std::vector<std::string> chart_keys(const std::vector<std::string>& prefixes, const std::vector<std::string>& names,
                                    bool with_objects = true) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    for (const auto& prefix : prefixes) {
      if (with_objects) out.push_back(prefix + name + "_fig");
      out.push_back(prefix + name);
    }
  }
  return out;
}

// Appends b to a copy of a, keeping the order of both.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FairnessExamples, EveryTaskRatesItsExampleData) {
  const std::vector<std::string> head{"full_title", "short_title"},
      tail{"rating_enum", "rating_fairness_fig", "active"};
  for (const std::string task : {"classification", "regression", "detection"}) {
    // The example data lies under the source tree given by KALVOR_SOURCE_DIR, with one folder per
    // task.
    const std::string dir = std::string(KALVOR_SOURCE_DIR) + "/examples/data/" + task + "/";
    // Only detection reads its tables per image.
    const bool per_image = task == "detection";
    const EvaluationResult result = kalvor({.config = data::get_config(dir + "config.yaml"),
                                            .predictions = tables(dir + "predictions.json", per_image),
                                            .annotations = tables(dir + "annotations.json", per_image),
                                            .return_svg = true});
    const Dict& entry = result.at("fairness").as_dict();
    std::vector<std::string> body;
    if (task == "classification") {
      body = joined({"demographic_parity_difference_score", "equalized_odds_difference_score",
                     "examined_sensitive_features", "rating_score", "rating_reasons"},
                    chart_keys({"selection_rate_diagram_", "disparity_diagram_"}, {"age", "group"}));
    } else if (task == "regression") {
      body = joined(
          {"max_mae_difference", "correlation_prediction", "correlation_error", "independence", "separation",
           "sufficiency", "examined_sensitive_features", "rating_score", "rating_reasons"},
          chart_keys({"residual_distribution_", "disparity_diagram_", "correlation_prediction_", "correlation_error_"},
                     {"region", "sex"}));
    } else {
      // Detection puts one sub-result per IoU threshold first; each holds the parity score, its
      // rating score, and a figure and data pair per attribute.
      body = {"iou_0.2500",   "iou_0.5000",    "iou_0.7500", "examined_sensitive_features",
              "rating_score", "rating_reasons"};
      for (const char* iou : {"0.2500", "0.5000", "0.7500"}) {
        const std::vector<std::string> expected = {"demographic_parity_difference_score",
                                                   "rating_score",
                                                   std::string("selection_rate_diagram_light_iou_") + iou + "_fig",
                                                   "selection_rate_diagram_light",
                                                   std::string("selection_rate_diagram_size_iou_") + iou + "_fig",
                                                   "selection_rate_diagram_size"};
        EXPECT_EQ(entry.at(std::string("iou_") + iou).as_dict().keys(), expected) << iou;
      }
    }
    // For every task, the titles lead the entry, and rating_enum, the rating chart and the active
    // flag close it.
    EXPECT_EQ(entry.keys(), joined(joined(head, body), tail)) << task;
    const double score = entry.at("rating_score").as_float();
    // Rating scores are on the 0..10 scale.
    EXPECT_TRUE(score >= 0.0 && score <= 10.0) << task << " " << score;
    EXPECT_FALSE(entry.at("rating_reasons").as_str().empty()) << task;
  }
}

}  // namespace
}  // namespace kalvorcore
