// The calls kalvor_mlflow makes into the tracking client's current run, recorded in memory:
// for a result of every task (built here, one chart object per listed chart) the exact
// sequence of names, values, steps and artifacts.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/rating_enum.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/mlflow.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/tracking/RecordingBackend.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

using evaluation::AspectAttributes;
using tracking::RecordedCall;
using tracking::RecordingBackend;
using Kind = RecordedCall::Kind;

// The configuration of a task; `attributes` switch the fairness aspect on.
Value config_for(const std::string& task, const std::vector<std::string>& attributes,
                 const Value& thresholds = Value::list({})) {
  // Builds a minimal configuration and runs it through data::get_config: three classes for
  // classification, two for detection with xyxy boxes and the given IoU thresholds, and no task
  // settings at all for regression.
  Dict settings;
  if (task == "classification") settings.set("distinct_classes", Value::list({0, 1, 2}));
  if (task == "detection") {
    settings.set("distinct_classes", Value::list({0, 1}));
    settings.set("detection_bbox_format", "xyxy");
    settings.set("detection_bbox_ious", thresholds);
  }
  // Fairness is examined only when attributes are given, and each attribute takes the value "all".
  Dict fairness{{"examine", !attributes.empty()}};
  if (!attributes.empty()) {
    Dict sensitive;
    for (const auto& name : attributes) sensitive.set(name, "all");
    fairness.set("sensitive_attributes", Value(std::move(sensitive)));
  }
  Dict config{{"meta", Value::dict({{"model", Value::dict({{"name", "m"}, {"revision", "1"}})},
                                    {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
              {"task", task},
              {"language", "en"},
              {"fairness", Value(std::move(fairness))}};
  if (!settings.empty()) config.set("task_settings", Value(std::move(settings)));
  return data::get_config(Value(std::move(config)));
}

// Replaces every copy of the feature placeholder, then every copy of the threshold placeholder;
// "x_{feature_name}_iou_{iou_thr:.4f}" with "age" and "0.2500" becomes "x_age_iou_0.2500", and an
// empty replacement just removes the placeholder.
std::string fill_in(std::string chart, const std::string& attribute, const std::string& threshold) {
  for (const auto& [placeholder, by] :
       {std::pair<std::string, std::string>{"{feature_name}", attribute}, {"{iou_thr:.4f}", threshold}}) {
    // Each search starts again from the beginning, and the loop stops once no copy of the
    // placeholder is left.
    for (std::size_t at = chart.find(placeholder); at != std::string::npos; at = chart.find(placeholder)) {
      chart.replace(at, placeholder.size(), by);
    }
  }
  return chart;
}

// An aspect's result entry holding every listed metric (0.25) and chart, a rating score 7.5
// unless it is the performance aspect, chart data and, for the data set aspect, its band.
Dict entry_for(const AspectAttributes& aspect, const std::string& task, const std::vector<std::string>& attributes,
               const std::vector<std::string>& thresholds, bool active = true) {
  Dict entry{{"full_title", aspect.full_title}, {"short_title", aspect.short_title}};
  // An inactive entry holds only its titles and active false, with no metrics, charts or rating
  // score.
  if (!active) {
    entry.set("active", false);
    return entry;
  }
  // Any task other than classification and regression takes the detection lists.
  const auto& metrics = task == "classification" ? aspect.metrics_classification
                        : task == "regression"   ? aspect.metrics_regression
                                                 : aspect.metrics_detection;
  const auto& figures = task == "classification" ? aspect.figures_classification
                        : task == "regression"   ? aspect.figures_regression
                                                 : aspect.figures_detection;
  // Each call builds a fresh figure object, so no two chart entries share one.
  const auto chart = [] { return utils::figure_value(plot::figure()); };
  if (aspect.short_title != "performance") entry.set("rating_score", 7.5);
  if (aspect.short_title == "data_evaluation") {
    entry.set("rating_enum",
              Value(std::make_shared<evaluation::RatingEnumMemberOf<evaluation::data_evaluation::DataEnum>>(
                  evaluation::data_evaluation::DataEnum::GOOD)));
  }
  entry.set("chart_data", Value::dict({{"type", "bar"}, {"values", Value::list({1.5, 2.5})}}));
  // With no attributes a single empty name is used, so charts still get entries; a chart without
  // the feature placeholder is set once per name under the same key and so ends up once.
  std::vector<std::string> names = attributes.empty() ? std::vector<std::string>{""} : attributes;
  if (task == "detection") {
    // Detection puts the metrics and the threshold charts into one iou_<t> sub-dict per threshold,
    // while charts without a threshold placeholder stay at the aspect's top level.
    for (const auto& t : thresholds) {
      Dict sub;
      for (const auto& metric : metrics) sub.set(metric, 0.25);
      for (const auto& f : figures) {
        if (f.find("{iou_thr") == std::string::npos) continue;
        for (const auto& a : names) sub.set(fill_in(f, a, t), chart());
      }
      entry.set("iou_" + t, Value(std::move(sub)));
    }
    for (const auto& f : figures) {
      if (f.find("{iou_thr") != std::string::npos) continue;
      for (const auto& a : names) entry.set(fill_in(f, a, ""), chart());
    }
  } else {
    for (const auto& metric : metrics) entry.set(metric, 0.25);
    for (const auto& f : figures) {
      for (const auto& a : names) entry.set(fill_in(f, a, ""), chart());
    }
  }
  entry.set("active", true);
  return entry;
}

EvaluationResult result_for(const std::string& task, const std::vector<std::string>& attributes,
                            const std::vector<std::string>& thresholds = {},
                            const std::vector<std::string>& inactive = {}) {
  EvaluationResult result;
  // The four aspects in the order data evaluation, fairness, performance, uncertainty, which is
  // also the order of the logging calls the tests expect.
  for (const AspectAttributes* aspect : {&evaluation::data_evaluation::DataEvaluation::class_attributes(),
                                         &evaluation::fairness::FairnessEvaluation::class_attributes(),
                                         &evaluation::performance::PerformanceEvaluation::class_attributes(),
                                         &evaluation::uncertainty::UncertaintyEvaluation::class_attributes()}) {
    // An aspect is inactive when listed in inactive, and fairness also whenever no attributes are
    // given, just as config_for then switches it off.
    const bool active = std::find(inactive.begin(), inactive.end(), aspect->short_title) == inactive.end() &&
                        (aspect->short_title != "fairness" || !attributes.empty());
    result.set(aspect->short_title, Value(entry_for(*aspect, task, attributes, thresholds, active)));
  }
  return result;
}

class LogEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder becomes the shared client's backend before the run starts, so the run is
    // created in it.
    tracking::default_client().set_backend(recorder);
    run_id = tracking::start_run().run_id;
    // Forgets the calls of the run start, so calls() shows only what _log_evaluation sends.
    recorder->clear_calls();
    // Writes a small file whose exact content the report artifact is later compared with.
    std::ofstream(report.path() / "report.pdf") << "%PDF-1.5 report";
  }
  void TearDown() override {
    // Ends the run and sets the backend back to nullptr, so the next test starts with its own
    // recorder.
    tracking::end_run();
    tracking::default_client().set_backend(nullptr);
  }

  // One line per logging call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const RecordedCall& call : recorder->logging_calls()) {
      // An artifact prints as "artifact <path>", followed by " (file)" when the call uploads a
      // local file.
      if (call.kind == Kind::log_artifact) {
        out.push_back("artifact " + call.artifact_file + (call.from_local_file ? " (file)" : ""));
        continue;
      }
      // A single metric prints as "metric k=v @step" and a batch as "metrics [k=v @step, ...]"; a
      // batch of two at step 7 reads "metrics [a=0.25 @7, b=0.25 @7]" and an empty batch "metrics
      // []".
      std::string line = call.kind == Kind::log_metric ? "metric" : "metrics [";
      for (std::size_t i = 0; i < call.metrics.size(); ++i) {
        const tracking::Metric& m = call.metrics[i];
        // fmt prints doubles in their shortest form, so 7.5 shows as 7.5 and 0.25 as 0.25.
        line += fmt::format("{}{}={} @{}", i == 0 ? (call.kind == Kind::log_metric ? " " : "") : ", ", m.key, m.value,
                            m.step);
      }
      out.push_back(call.kind == Kind::log_metric ? line : line + "]");
    }
    return out;
  }
  // Takes the result by reference because logging removes its chart objects, which the tests check
  // afterwards.
  void log(const Value& config, EvaluationResult& result, std::optional<std::int64_t> step = std::nullopt) {
    _log_evaluation(config, result, step, report.path() / "report.pdf");
  }

  std::shared_ptr<RecordingBackend> recorder = std::make_shared<RecordingBackend>();
  std::string run_id;
  mlflow_test::TempDir report;
};

TEST_F(LogEvaluation, ClassificationWithFairnessLogsThePartsTable) {
  // Two attributes, so each attribute chart appears twice, for gender and then for age.
  EvaluationResult result = result_for("classification", {"gender", "age"});
  log(config_for("classification", {"gender", "age"}), result, 7);
  // Every metric call precedes every artifact: each aspect sends its rating score alone, except
  // performance which has none, then its metric batch, which is empty for data evaluation. Charts
  // follow in aspect order, each chart for every attribute before the next chart, then the JSON
  // and, last, the report file.
  EXPECT_THAT(calls(), ::testing::ElementsAreArray(std::vector<std::string>{
                           "metric data_evaluation/rating_score=7.5 @7",
                           "metrics []",
                           "metric fairness/rating_score=7.5 @7",
                           "metrics [fairness/demographic_parity_difference_score=0.25 @7, "
                           "fairness/equalized_odds_difference_score=0.25 @7]",
                           "metrics [performance/accuracy=0.25 @7, performance/balanced_accuracy=0.25 @7, "
                           "performance/precision=0.25 @7, performance/recall=0.25 @7, performance/f1=0.25 @7]",
                           "metric uncertainty/rating_score=7.5 @7",
                           "metrics [uncertainty/ece=0.25 @7, uncertainty/mce=0.25 @7, uncertainty/nll=0.25 @7, "
                           "uncertainty/brier=0.25 @7]",
                           "artifact data_evaluation/cls_ratio_dataset_fig.svg",
                           "artifact data_evaluation/feature_gender_ratio_dataset_fig.svg",
                           "artifact data_evaluation/feature_age_ratio_dataset_fig.svg",
                           "artifact fairness/selection_rate_diagram_gender_fig.svg",
                           "artifact fairness/selection_rate_diagram_age_fig.svg",
                           "artifact fairness/disparity_diagram_gender_fig.svg",
                           "artifact fairness/disparity_diagram_age_fig.svg",
                           "artifact performance/confusion_matrix_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_fig.svg",
                           "artifact kalvor-result.json",
                           "artifact report.pdf (file)",
                       }));

  // The charts are SVG; the result lost its chart objects and is what the JSON artifact holds.
  const auto& artifacts = recorder->artifacts().at(run_id);
  EXPECT_THAT(artifacts.at("performance/confusion_matrix_fig.svg"), ::testing::HasSubstr("<svg"));
  EXPECT_EQ(artifacts.at("report.pdf"), "%PDF-1.5 report");
  // The stored JSON holds the band by its name and keeps the chart data as plain values.
  const Value stored = parse_json(artifacts.at("kalvor-result.json"));
  EXPECT_EQ(stored["data_evaluation"]["rating_enum"], Value("GOOD"));
  EXPECT_EQ(stored["performance"]["chart_data"]["values"], Value::list({1.5, 2.5}));
  // Logging removed the chart objects from the caller's result as well, not just from the
  // artifact.
  EXPECT_FALSE(result.at("performance").as_dict().contains("confusion_matrix_fig"));
  EXPECT_FALSE(stored["performance"].contains("confusion_matrix_fig"));
  Value returned(result);
  // Apart from the band, which the result still holds as an object, the result and the artifact
  // agree.
  returned["data_evaluation"]["rating_enum"] = Value("GOOD");
  EXPECT_EQ(stored, returned);
}

TEST_F(LogEvaluation, FairnessOffAndAnInactiveAspectLogNothingOfTheirOwn) {
  // Fairness is off through the empty attribute list, and uncertainty is marked inactive.
  EvaluationResult result = result_for("classification", {}, {}, {"uncertainty"});
  log(config_for("classification", {}), result);
  // Neither aspect sends metrics or charts, and with no step given every metric is at step 0.
  EXPECT_THAT(calls(),
              ::testing::ElementsAre("metric data_evaluation/rating_score=7.5 @0", "metrics []",
                                     "metrics [performance/accuracy=0.25 @0, performance/balanced_accuracy=0.25 "
                                     "@0, performance/precision=0.25 @0, performance/recall=0.25 @0, "
                                     "performance/f1=0.25 @0]",
                                     "artifact data_evaluation/cls_ratio_dataset_fig.svg",
                                     "artifact performance/confusion_matrix_fig.svg", "artifact kalvor-result.json",
                                     "artifact report.pdf (file)"));
}

TEST_F(LogEvaluation, RegressionLogsRatingScoresAndEmptyMetricCalls) {
  EvaluationResult result = result_for("regression", {"gender"});
  log(config_for("regression", {"gender"}), result, 3);
  // Regression lists no metrics and no charts here, so every aspect sends an empty batch, the
  // three rated aspects also send their score, and only the JSON and the report are uploaded.
  EXPECT_THAT(calls(), ::testing::ElementsAre("metric data_evaluation/rating_score=7.5 @3", "metrics []",
                                              "metric fairness/rating_score=7.5 @3", "metrics []", "metrics []",
                                              "metric uncertainty/rating_score=7.5 @3", "metrics []",
                                              "artifact kalvor-result.json", "artifact report.pdf (file)"));
}

// Every threshold of the evaluation: the configured ones in order, then the 0.5 the intake
// appended; a repeated threshold repeats its metric calls and logs its charts once.
TEST_F(LogEvaluation, DetectionLogsEveryEvaluatedThreshold) {
  // The result holds thresholds 0.75 and 0.5 while the configuration lists 0.75 twice.
  EvaluationResult result = result_for("detection", {"gender"}, {"0.7500", "0.5000"});
  log(config_for("detection", {"gender"}, Value::list({0.75, 0.75})), result);
  const std::string perf =
      "performance/iou_{}/ap=0.25 @0, performance/iou_{}/precision=0.25 @0, "
      "performance/iou_{}/recall=0.25 @0, performance/iou_{}/f1=0.25 @0";
  const std::string unc =
      "uncertainty/iou_{}/ece=0.25 @0, uncertainty/iou_{}/mce=0.25 @0, "
      "uncertainty/iou_{}/nll=0.25 @0, uncertainty/iou_{}/brier=0.25 @0, "
      "uncertainty/iou_{}/dece_xy=0.25 @0, uncertainty/iou_{}/dece_wh=0.25 @0";
  // Fills every {} of a pattern with the same threshold; the perf pattern uses four of the six
  // arguments and the uncertainty pattern all six.
  const auto at = [](const std::string& pattern, const char* t) {
    return "metrics [" + fmt::format(fmt::runtime(pattern), t, t, t, t, t, t) + "]";
  };
  const std::string fair = "metrics [fairness/iou_{}/demographic_parity_difference_score=0.25 @0]";
  // Data evaluation has no detection metrics yet sends an empty batch per evaluated threshold,
  // three for 0.75, 0.75 and 0.5. Each threshold's charts go out together before those of the
  // next.
  EXPECT_THAT(calls(), ::testing::ElementsAreArray(std::vector<std::string>{
                           "metric data_evaluation/rating_score=7.5 @0",
                           "metrics []",
                           "metrics []",
                           "metrics []",
                           "metric fairness/rating_score=7.5 @0",
                           fmt::format(fmt::runtime(fair), "0.7500"),
                           fmt::format(fmt::runtime(fair), "0.7500"),
                           fmt::format(fmt::runtime(fair), "0.5000"),
                           at(perf, "0.7500"),
                           at(perf, "0.7500"),
                           at(perf, "0.5000"),
                           "metric uncertainty/rating_score=7.5 @0",
                           at(unc, "0.7500"),
                           at(unc, "0.7500"),
                           at(unc, "0.5000"),
                           "artifact data_evaluation/target_data_distribution_fig.svg",
                           "artifact data_evaluation/pred_data_distribution_fig.svg",
                           "artifact data_evaluation/feature_gender_ratio_dataset_fig.svg",
                           "artifact fairness/selection_rate_diagram_gender_iou_0.7500_fig.svg",
                           "artifact fairness/selection_rate_diagram_gender_iou_0.5000_fig.svg",
                           "artifact performance/bar_chart_detection_performance_iou_0.7500_fig.svg",
                           "artifact performance/precision_recall_curve_iou_0.7500_fig.svg",
                           "artifact performance/bar_chart_detection_performance_iou_0.5000_fig.svg",
                           "artifact performance/precision_recall_curve_iou_0.5000_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_iou_0.7500_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_xy_iou_0.7500_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_wh_iou_0.7500_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_iou_0.5000_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_xy_iou_0.5000_fig.svg",
                           "artifact uncertainty/uncertainty_reliability_diagram_wh_iou_0.5000_fig.svg",
                           "artifact kalvor-result.json",
                           "artifact report.pdf (file)",
                       }));
}

// A precision-recall curve held packed is logged as the list it replaces, and logging leaves
// the returned result's curves packed.
TEST_F(LogEvaluation, PackedCurvesAreLoggedAsTheirLists) {
  // 2/3 and -0.0 make sure packed and listed values are printed with the same digits and sign.
  const std::vector<double> recall = {0.0, 0.5, 1.0}, precision = {1.0, 2.0 / 3.0, -0.0};
  // Builds a detection result whose 0.5 curve holds its x and y series either packed or as plain
  // lists, each followed by an empty series.
  const auto with_curves = [&](bool packed) {
    EvaluationResult result = result_for("detection", {}, {"0.5000"});
    const auto box = [&](const std::vector<double>& xs) {
      return packed ? Value::packed(xs) : Value(List(xs.begin(), xs.end()));
    };
    Dict& at_half = result.at("performance").as_dict().at("iou_0.5000").as_dict();
    at_half.set("precision_recall_curve", Value::dict({{"type", "line"},
                                                       {"x", Value::list({box(recall), box({})})},
                                                       {"y", Value::list({box(precision), box({})})}}));
    return result;
  };
  // One configured threshold, 0.5, matching the result's iou_0.5000 entry.
  const Value config = config_for("detection", {}, Value::list({0.5}));
  EvaluationResult listed = with_curves(false);
  log(config, listed);
  // Read before the second log, which uploads kalvor-result.json again and replaces this entry.
  const std::string listed_text = recorder->artifacts().at(run_id).at("kalvor-result.json");
  EvaluationResult packed = with_curves(true);
  log(config, packed);
  const std::string packed_text = recorder->artifacts().at(run_id).at("kalvor-result.json");
  EXPECT_EQ(packed_text, listed_text);
  // 2/3 appears with 16 digits, the shortest text that reads back as the same double.
  EXPECT_THAT(packed_text, ::testing::HasSubstr("0.6666666666666666"));
  const Value& curve = packed.at("performance")["iou_0.5000"]["precision_recall_curve"];
  // Logging left the caller's curves packed; only the artifact received lists.
  EXPECT_TRUE(curve["x"].at(0).is_packed());
  EXPECT_TRUE(curve["y"].at(0).is_packed());
  // A packed curve and the list it stands for compare equal as values.
  EXPECT_EQ(Value(packed), Value(listed));
}

TEST_F(LogEvaluation, ConfiguredHalfIsNotRepeatedAndAnEmptyListLogsOnlyHalf) {
  // A configured 0.5 keeps its place and is not appended again, and an empty list evaluates 0.5
  // alone.
  for (const auto& [configured, expected] : std::vector<std::pair<Value, std::vector<std::string>>>{
           {Value::list({0.5, 0.25}), {"0.5000", "0.2500"}}, {Value::list({}), {"0.5000"}}}) {
    recorder->clear_calls();
    // The result always holds 0.25 and 0.5; which thresholds are logged follows the configuration,
    // not the result's keys.
    EvaluationResult result = result_for("detection", {}, {"0.2500", "0.5000"});
    log(config_for("detection", {}, configured), result);
    std::vector<std::string> thresholds;
    for (const RecordedCall& call : recorder->logging_calls()) {
      if (call.kind == Kind::log_metrics && !call.metrics.empty() &&
          call.metrics[0].key.rfind("performance/", 0) == 0) {
        // "performance/" is 12 characters and "iou_" 4, so offset 16 and length 6 pick "0.5000"
        // out of "performance/iou_0.5000/ap".
        thresholds.push_back(call.metrics[0].key.substr(16, 6));
      }
    }
    EXPECT_EQ(thresholds, expected);
  }
}

// The configuration refuses such names already; the entry checks the names it builds again.
TEST_F(LogEvaluation, ChartNamesStayInsideTheirAspectFolder) {
  // The attribute is swapped in after get_config has checked the configuration, so only the
  // logging step can refuse it.
  Value config = config_for("classification", {"g"});
  config["fairness"]["sensitive_attributes"] = Value::dict({{"x/../../y", "all"}});
  EvaluationResult climbing = result_for("classification", {"x/../../y"});
  try {
    log(config, climbing);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_TRUE(_is_error_expected(error));
    EXPECT_EQ(error.message(),
              "The chart 'feature_x/../../y_ratio_dataset_fig' of the aspect 'data_evaluation' cannot be logged: its "
              "name would leave the artifact folder 'data_evaluation/'. Sensitive attribute names must not hold the "
              "path parts '.' or '..'.");
  }
  // The name is refused before any artifact goes out, not merely before the offending chart.
  for (const RecordedCall& call : recorder->logging_calls()) EXPECT_NE(call.kind, Kind::log_artifact);
}

TEST_F(LogEvaluation, AMissingListedMetricFails) {
  EvaluationResult result = result_for("classification", {});
  // Dropping a metric the performance aspect lists makes logging raise KeyError rather than skip
  // it.
  result.at("performance").as_dict().erase("f1");
  EXPECT_THROW(log(config_for("classification", {}), result), KeyError);
}

TEST_F(LogEvaluation, AnUnknownTaskIsLoggedAsAnErrorAndRaised) {
  // `kalvor` refuses such a task before; this entry refuses it again at its own step.
  EvaluationResult result = result_for("regression", {});
  Value config = config_for("regression", {});
  // The task is changed after get_config, so only the logging step sees the unsupported value.
  config["task"] = "segmentation";
  testing::LogCapture log_lines(LogLevel::info);
  const std::string message = "Task 'segmentation' currently not supported for MLflow integration.";
  try {
    log(config, result);
    ADD_FAILURE();
  } catch (const NotImplementedError& error) {
    EXPECT_EQ(error.message(), message);
    // Unlike the configuration errors above, this one counts as unexpected and is also written
    // once to the error log, with no warning.
    EXPECT_FALSE(_is_error_expected(error));
  }
  EXPECT_THAT(log_lines.messages(LogLevel::error), ::testing::ElementsAre(message));
  EXPECT_THAT(log_lines.messages(LogLevel::warning), ::testing::ElementsAre());
  // The rating score of the first active aspect went out before its metrics were refused.
  EXPECT_THAT(calls(), ::testing::ElementsAre("metric data_evaluation/rating_score=7.5 @0"));
}

}  // namespace
}  // namespace kalvorcore
