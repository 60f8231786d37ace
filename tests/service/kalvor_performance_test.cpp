/*
 * Runs the evaluation on each example data set under examples/data with only the performance
 * aspect on. It runs twice, once keeping chart objects (return_svg) and once with the default
 * stripping, and compares the two results. The example helper loads the set's configuration and
 * tables and switches the other three aspects off, and find_figures walks a result to collect
 * chart objects at any depth. The kept run fixes the performance entry's key order, the entry's
 * log lines and the caller's unchanged mapping. The stripped run must equal the kept one once
 * recursive_filter_svg has been applied to it, so stripping removes nothing but chart objects.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/service.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/recursive_filter_svg.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

using testing::LogCapture;

// The example data sets of examples/data: performance examined, every other aspect off.
struct ExampleData {
  std::string task;
  Value config;  // the validated configuration, passed as a mapping
  data::TableInput predictions, annotations;
};

// Reads a pandas-style JSON file into a mapping of members. Without per_image only the first
// member becomes the table; with it every member becomes one table of the image collection, under
// the member's own key.
data::TableInput tables(const std::string& file, bool per_image) {
  const Dict members = read_json_with_pandas(file);
  if (!per_image) return as_table(members.begin()->second);
  data::ImageTables images;
  for (const auto& [key, value] : members) images.emplace(key, as_table(value));
  return images;
}

ExampleData example(const std::string& task) {
  // per_image is true only for detection, whose files hold one table per image.
  const std::string dir = std::string(KALVOR_SOURCE_DIR) + "/examples/data/" + task + "/";
  const bool per_image = task == "detection";
  Value config = data::get_config(dir + "config.yaml");
  // Only performance keeps the example file's own examine setting, which the test expects to be
  // on.
  for (const char* aspect : {"data_evaluation", "fairness", "uncertainty"}) config[aspect]["examine"] = false;
  return {task, std::move(config), tables(dir + "predictions.json", per_image),
          tables(dir + "annotations.json", per_image)};
}

// Every chart object at any depth, lists included, as key paths.
void find_figures(const Value& value, const std::string& path, std::vector<std::string>& found) {
  // Finding a chart object does not stop the descent: if the same value is a dict or a list, its
  // members are walked as well.
  if (utils::is_figure(value)) found.push_back(path);
  if (value.is_dict()) {
    for (const auto& [key, item] : value.as_dict()) find_figures(item, path + "/" + key, found);
  } else if (value.is_list()) {
    for (std::size_t i = 0; i < value.as_list().size(); ++i) {
      // A list element gets its index as the path segment, as in "/a/0".
      find_figures(value.as_list()[i], path + "/" + std::to_string(i), found);
    }
  }
}

std::vector<std::string> without_figures(const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  for (const auto& key : keys) {
    // Keys shorter than four characters are kept untested, because the start position key.size() -
    // 4 would wrap around and compare would throw.
    if (key.size() < 4 || key.compare(key.size() - 4, 4, "_fig") != 0) kept.push_back(key);
  }
  return kept;
}

struct TaskCase {
  const char* task;
  std::vector<std::string> keys;  // of the performance entry, chart objects kept
};
// Names each parameter by its task in the test output.
void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.task; }

class PerformanceOnly : public ::testing::TestWithParam<TaskCase> {};

// The IoU thresholds under which a detection entry holds its per-threshold results.
const std::vector<std::string> detection_thresholds = {"iou_0.2500", "iou_0.5000", "iou_0.7500"};

// Keys of one threshold's entry in order, with the chart objects whose names carry the threshold.
std::vector<std::string> threshold_keys(const std::string& iou) {
  return {"ap",
          "precision",
          "recall",
          "f1",
          "precision_recall_curve_" + iou + "_fig",
          "precision_recall_curve",
          "bar_chart_detection_performance_" + iou + "_fig",
          "bar_chart_detection_performance"};
}

TEST_P(PerformanceOnly, EntryKeysInOrderAndChartsStrippedAtEveryDepth) {
  const TaskCase& c = GetParam();
  const ExampleData data = example(c.task);
  // A deep copy, so that the comparison at the end catches any change the evaluation makes to the
  // caller's mapping in place.
  const Value config_before = data.config.deep_copy();

  // The capture is read before the second run, so only the kept run's lines are checked.
  LogCapture log(LogLevel::info);
  const EvaluationResult kept = kalvor(
      {.config = data.config, .predictions = data.predictions, .annotations = data.annotations, .return_svg = true});
  const Dict& entry = kept.at("performance").as_dict();
  EXPECT_EQ(entry.keys(), c.keys);
  EXPECT_EQ(entry.at("active"), Value(true));
  for (const char* off : {"data_evaluation", "fairness", "uncertainty"}) {
    // An aspect that is switched off keeps just three members.
    EXPECT_EQ(kept.at(off).as_dict().size(), 3u) << off;
  }
  std::vector<std::string> figures;
  find_figures(Value(kept), "", figures);
  EXPECT_FALSE(figures.empty());
  // Only detection nests its measures under the IoU thresholds.
  if (std::string(c.task) == "detection") {
    for (const auto& iou : detection_thresholds) {
      EXPECT_EQ(entry.at(iou).as_dict().keys(), threshold_keys(iou)) << iou;
    }
  }
  // The caller's mapping keeps its language code and, for detection, its thresholds.
  EXPECT_EQ(data.config, config_before);

  std::vector<std::string> lines;
  // The "Starting " prefix takes both the entry's opening line and each aspect's start line; the
  // intake's lines and the task setup line match none of the prefixes.
  for (const auto& message : log.messages(LogLevel::info)) {
    if (message.rfind("Evaluation aspect '", 0) == 0 || message.rfind("Starting ", 0) == 0 ||
        message.rfind("Finished Kalvor", 0) == 0) {
      lines.push_back(message);
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Starting Kalvor",
                                      "Evaluation aspect 'data_evaluation' is not selected for the actual examinations",
                                      "Evaluation aspect 'fairness' is not selected for the actual examinations",
                                      "Starting examinations for evaluation aspect 'performance'",
                                      "Evaluation aspect 'uncertainty' is not selected for the actual examinations",
                                      "Finished Kalvor successfully"}));

  // Stripped (the default); perturbations are accepted and change nothing.
  std::map<std::string, data::TableInput> perturbations{{"noise", data.predictions}};
  // return_svg is left out, so this run uses the default stripping; the perturbation map reuses
  // the predictions under one name.
  const EvaluationResult stripped = kalvor({.config = data.config,
                                            .predictions = data.predictions,
                                            .annotations = data.annotations,
                                            .predictions_perturbations = perturbations});
  figures.clear();
  find_figures(Value(stripped), "", figures);
  // The streamed message is evaluated only when the expectation fails, that is when figures holds
  // an element, so front() has one to return.
  EXPECT_TRUE(figures.empty()) << figures.front();
  const Dict& lean = stripped.at("performance").as_dict();
  EXPECT_EQ(lean.keys(), without_figures(c.keys));
  if (std::string(c.task) == "detection") {
    for (const auto& iou : detection_thresholds) {
      EXPECT_EQ(lean.at(iou).as_dict().keys(), without_figures(threshold_keys(iou))) << iou;
    }
  }
  // Everything but the chart objects is the same as in the kept result, chart data included.
  Value expected(kept);
  // Stripping the chart objects from a copy of the kept result must give exactly the stripped
  // result, so both runs agree on every number and on the chart data.
  utils::recursive_filter_svg(expected);
  EXPECT_EQ(Value(stripped), expected);
}

// The last argument names each instance after its task.
INSTANTIATE_TEST_SUITE_P(
    Tasks, PerformanceOnly,
    ::testing::Values(
        TaskCase{"classification",
                 {"full_title", "short_title", "accuracy", "balanced_accuracy", "precision", "recall", "f1",
                  "confusion_diagram", "confusion_matrix_fig", "active"}},
        TaskCase{"regression",
                 {"full_title", "short_title", "mae", "medae", "mse", "rmse", "mape", "r2_score",
                  "linear_regression_fig", "linear_regression", "error_hist_fig", "error_hist", "error_box", "active"}},
        TaskCase{"detection", {"full_title", "short_title", "iou_0.2500", "iou_0.5000", "iou_0.7500", "active"}}),
    [](const auto& info) { return std::string(info.param.task); });

}  // namespace
}  // namespace kalvorcore
