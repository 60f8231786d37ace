// The uncertainty aspect through the entry, on the example data sets of examples/data (whose
// configurations examine it).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/service.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/evaluation/uncertainty/support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

// Reads the JSON through pandas into a Dict keyed by top-level member. Without per_image, only the
// first member's table is used; with it, each member becomes one image's table under its own key.
data::TableInput tables(const std::string& file, bool per_image) {
  const Dict members = read_json_with_pandas(file);
  if (!per_image) return as_table(members.begin()->second);
  data::ImageTables images;
  for (const auto& [key, value] : members) images.emplace(key, as_table(value));
  return images;
}

struct ExampleCase {
  const char* task;
  std::vector<std::string> keys;  // of the uncertainty entry, chart objects kept
};

// Test listings and failure reports show the task, not the bytes of the case.
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.task; }

class UncertaintyExample : public ::testing::TestWithParam<ExampleCase> {};

// Runs the whole entry on one example task and checks its uncertainty entry: the start message in
// the log, the exact key order, the active flag, the figure, a score in [0, 10], and non-empty
// reasons. It also checks that the band agrees with rating_band for the score.
TEST_P(UncertaintyExample, EntryIsActiveRatedAndInOrder) {
  const ExampleCase& c = GetParam();
  const std::string dir = std::string(KALVOR_SOURCE_DIR) + "/examples/data/" + c.task + "/";
  // Only detection data is split per image; the other tasks read one table per file.
  const bool per_image = std::string(c.task) == "detection";
  // The capture must exist before kalvor runs, or the info-level start message is lost.
  testing::LogCapture log(LogLevel::info);
  const EvaluationResult result = kalvor({.config = dir + "config.yaml",
                                          .predictions = tables(dir + "predictions.json", per_image),
                                          .annotations = tables(dir + "annotations.json", per_image),
                                          .return_svg = true});
  EXPECT_TRUE(log.contains("Starting examinations for evaluation aspect 'uncertainty'"));
  const Dict& entry = result.at("uncertainty").as_dict();
  // The comparison is between vectors, so key order matters as well as the set of keys.
  EXPECT_EQ(entry.keys(), c.keys);
  EXPECT_EQ(entry.at("active"), Value(true));
  EXPECT_TRUE(utils::is_figure(entry.at("rating_uncertainty_fig")));
  const double score = entry.at("rating_score").as_float();
  EXPECT_TRUE(score >= 0.0 && score <= 10.0) << score;
  EXPECT_FALSE(entry.at("rating_reasons").as_str().empty());
  if (per_image) {
    for (const char* iou : {"iou_0.2500", "iou_0.5000", "iou_0.7500"}) {
      EXPECT_EQ(entry.at(iou).as_dict().size(), 16u) << iou;
    }
    // For detection, the top-level score is the one of the IoU 0.5 sub-entry.
    EXPECT_EQ(entry.at("rating_score"), entry.at("iou_0.5000")["rating_score"]);
  }
  const auto band = entry.at("rating_enum").as<evaluation::RatingEnumMember>();
  EXPECT_EQ(band->enumeration(), "UncertaintyEnum");
  // Bands: good covers scores 7 to 10, medium 4 to 7.
  EXPECT_EQ(band->band(),
            evaluation::rating_band(entry.at("rating_score"),
                                    Value::dict({{"rating", Value::dict({{"good", Value::list({7.0, 10.0})},
                                                                         {"medium", Value::list({4.0, 7.0})}})}})));
}

// The keys that close every task's entry, in this order.
const std::vector<std::string> tail = {"rating_homogeneity", "rating_outliers",        "rating_score", "rating_reasons",
                                       "rating_enum",        "rating_uncertainty_fig", "active"};

// Builds the full expected key list: the two titles, then the task's own keys, then tail. For
// detection this gives full_title, short_title, the three IoU keys, then the seven tail keys, 12
// in all.
std::vector<std::string> keys(std::vector<std::string> head) {
  head.insert(head.begin(), {"full_title", "short_title"});
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The name generator uses the task, so each instance shows up as classification, regression or
// detection.
INSTANTIATE_TEST_SUITE_P(
    Tasks, UncertaintyExample,
    ::testing::Values(ExampleCase{"classification",
                                  keys({"ece", "mce", "nll", "brier", "uncertainty_reliability_diagram_fig",
                                        "confidence_histogram", "reliability_diagram"})},
                      ExampleCase{"regression", keys({"pinball", "nll", "qce", "uncertainty_reliability_regression_fig",
                                                      "reliability_regression"})},
                      ExampleCase{"detection", keys({"iou_0.2500", "iou_0.5000", "iou_0.7500"})}),
    [](const auto& info) { return std::string(info.param.task); });

}  // namespace
}  // namespace kalvorcore
