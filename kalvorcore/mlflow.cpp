#include "kalvorcore/mlflow.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kalvorcore/errors/import_exception_wrapper.hpp"
#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "kalvorcore/service.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/recursive_filter_svg.hpp"

namespace kalvorcore {
namespace fs = std::filesystem;
namespace {

using evaluation::AspectAttributes;

// A fresh directory under the system's temporary location, removed with its content when
// the object goes, whichever way the call ends.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kalvor-mlflow-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) errors::raise_os_error(errno, pattern);
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::vector<std::string>& metrics_of(const AspectAttributes& aspect, const std::string& task) {
  return task == "classification" ? aspect.metrics_classification
         : task == "regression"   ? aspect.metrics_regression
                                  : aspect.metrics_detection;
}

const std::vector<std::string>& figures_of(const AspectAttributes& aspect, const std::string& task) {
  return task == "classification" ? aspect.figures_classification
         : task == "regression"   ? aspect.figures_regression
                                  : aspect.figures_detection;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& by) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + by.size())) {
    text.replace(at, placeholder.size(), by);
  }
  return text;
}

constexpr std::string_view feature_placeholder = "{feature_name}";
constexpr std::string_view threshold_placeholder = "{iou_thr:.4f}";

bool has_feature(const std::string& chart) { return chart.find(feature_placeholder) != std::string::npos; }
bool has_threshold(const std::string& chart) { return chart.find("{iou_thr") != std::string::npos; }

// The chart keys of one template: one per attribute when it names the attribute (none without
// attributes), else the template itself.
std::vector<std::string> chart_keys(const std::string& chart, const std::vector<std::string>& attributes) {
  if (!has_feature(chart)) return {chart};
  std::vector<std::string> keys;
  for (const std::string& attribute : attributes) keys.push_back(replaced(chart, feature_placeholder, attribute));
  return keys;
}

// The thresholds of the evaluation: the configured ones in their order, and 0.5 at the end
// when the detection intake appended it. Every rating is computed at 0.5, so its figures are
// logged too.
std::vector<double> evaluated_thresholds(const Value& config) {
  std::vector<double> thresholds;
  bool has_half = false;
  for (const Value& t : config["task_settings"]["detection_bbox_ious"].as_list()) {
    thresholds.push_back(t.as_float());
    has_half = has_half || thresholds.back() == 0.5;
  }
  if (!has_half) thresholds.push_back(0.5);
  return thresholds;
}

std::vector<std::string> sensitive_attributes(const Value& config) {
  std::vector<std::string> names;
  const Value& fairness = config["fairness"];
  if (!fairness["examine"].truthy() || !fairness.contains("sensitive_attributes")) return names;
  for (const auto& [name, classes] : fairness["sensitive_attributes"].as_dict()) names.push_back(name);
  return names;
}

// A failure reported by the tracking service, or by the disk of a local store (a full disk,
// a name too long for the file system), reaches the caller as an expected error of its own
// kind that names the run; its message never holds a secret (the client scrubs them).
template <class F>
void on_service(F&& call) {
  const auto in_run = [](const Error& error) {
    const std::optional<tracking::RunInfo> run = tracking::active_run();
    std::unique_ptr<Error> named =
        error.rebuild(error.message() + " (MLflow run " + (run ? run->run_id : "none") + ")");
    named->set_stack_trace(error.stack_trace());
    named->mark_expected();
    named->raise();
  };
  try {
    call();
  } catch (const tracking::MlflowException& error) {
    in_run(error);
  } catch (const OSError& error) {
    in_run(error);
  }
}

// Ends the current run as FAILED where the store still takes the write; a store that
// refuses (a full disk) must not replace the error that made the run fail, so its refusal
// is only logged.
void end_own_run_failed() {
  const std::optional<tracking::RunInfo> run = tracking::active_run();
  if (!run) return;
  try {
    tracking::end_run(tracking::RunStatus::failed);
  } catch (const std::exception& error) {
    log::warning("Could not mark MLflow run " + run->run_id + " as FAILED: " + error.what());
  }
}

class FigureCollection {
 public:
  // Keeps the chart under "<aspect>/<chart key>"; a name met again takes the newer chart and
  // keeps its first place.
  void add(const std::string& aspect, const std::string& chart_key, const Value& chart) {
    const std::string name = aspect + "/" + chart_key;
    // A chart key holds a sensitive attribute's name: it must stay inside the aspect's folder.
    if (tracking::normalize_artifact_path(name) != name) {
      throw _expected_error(ValueError("The chart '" + chart_key + "' of the aspect '" + aspect +
                                       "' cannot be logged: its name would leave the artifact folder '" + aspect +
                                       "/'. Sensitive attribute names must not hold the path parts '.' or '..'."));
    }
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = utils::as_figure(chart);
        return;
      }
    }
    entries_.emplace_back(name, utils::as_figure(chart));
  }
  const std::vector<std::pair<std::string, std::shared_ptr<plot::Figure>>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<plot::Figure>>> entries_;
};

}  // namespace

void _log_evaluation(const Value& config, EvaluationResult& result, std::optional<std::int64_t> step,
                     const fs::path& report) {
  const std::array<const AspectAttributes*, 4> aspects = {
      &evaluation::data_evaluation::DataEvaluation::class_attributes(),
      &evaluation::fairness::FairnessEvaluation::class_attributes(),
      &evaluation::performance::PerformanceEvaluation::class_attributes(),
      &evaluation::uncertainty::UncertaintyEvaluation::class_attributes()};
  const std::string task = config["task"].as_str();
  const std::vector<std::string> attributes = sensitive_attributes(config);
  FigureCollection figures;

  for (const AspectAttributes* aspect : aspects) {
    const std::string& key = aspect->short_title;
    if (!result.contains(key)) continue;
    const Dict& entry = result.at(key).as_dict();
    if (!entry.contains("active") || !entry.at("active").truthy()) continue;

    if (entry.contains("rating_score")) {
      const double score = entry.at("rating_score").as_float();
      on_service([&] { tracking::log_metric(key + "/rating_score", score, step); });
    }
    if (task == "classification" || task == "regression") {
      Dict metrics;
      for (const std::string& metric : metrics_of(*aspect, task)) metrics.set(key + "/" + metric, entry.at(metric));
      on_service([&] { tracking::log_metrics(metrics, step); });
      for (const std::string& chart : figures_of(*aspect, task)) {
        for (const std::string& chart_key : chart_keys(chart, attributes))
          figures.add(key, chart_key, entry.at(chart_key));
      }
    } else if (task == "detection") {
      for (const double threshold : evaluated_thresholds(config)) {
        const std::string t = fmt::format("{:.4f}", threshold);
        const std::string sub = "iou_" + t;
        Dict metrics;
        for (const std::string& metric : metrics_of(*aspect, task)) {
          metrics.set(key + "/" + sub + "/" + metric, entry.at(sub).as_dict().at(metric));
        }
        on_service([&] { tracking::log_metrics(metrics, step); });
        for (const std::string& chart : figures_of(*aspect, task)) {
          if (!has_threshold(chart)) continue;
          for (const std::string& chart_key : chart_keys(replaced(chart, threshold_placeholder, t), attributes)) {
            figures.add(key, chart_key, entry.at(sub).as_dict().at(chart_key));
          }
        }
      }
      for (const std::string& chart : figures_of(*aspect, task)) {
        if (has_threshold(chart)) continue;
        for (const std::string& chart_key : chart_keys(chart, attributes))
          figures.add(key, chart_key, entry.at(chart_key));
      }
    } else {
      // `kalvor` has rejected any other task already.
      const std::string message = "Task '" + task + "' currently not supported for MLflow integration.";
      log::error(message);
      throw NotImplementedError(message);
    }
  }

  for (const auto& [name, figure] : figures.entries()) {
    on_service([&] { tracking::log_figure(figure, name + ".svg"); });
  }
  utils::recursive_filter_svg(result);
  const Value stored = evaluation::bands_as_text(Value(result));
  on_service([&] { tracking::log_dict(stored, "kalvor-result.json"); });
  on_service([&] { tracking::log_artifact(report); });
}

EvaluationResult kalvor_mlflow(const KalvorMlflowArgs& args) {
  import_exception_wrapper([] { tracking::load_tracking_client(); });
  // Validated once: the evaluation and the logged lists read the same configuration, even
  // when the file changes meanwhile.
  const Value config = data::get_config(args.config);
  const TemporaryDirectory report_dir;
  EvaluationResult result = kalvor({.config = config,
                                    .predictions = args.predictions,
                                    .annotations = args.annotations,
                                    .output_dir = report_dir.path(),
                                    .predictions_perturbations = args.predictions_perturbations,
                                    .return_svg = true});
  // A run that the client starts for the first logging call belongs to this call: when the
  // call fails, nobody else can tell the store that the run failed (the client would end it as
  // FINISHED at exit). A run the host holds stays the host's to end.
  const bool run_was_current = tracking::active_run().has_value();
  try {
    return _basic_exception_wrapper([&] {
      _log_evaluation(config, result, args.mlflow_step, report_dir.path() / "report.pdf");
      return std::move(result);
    });
  } catch (const std::exception&) {
    if (!run_was_current) end_own_run_failed();
    throw;
  }
}

}  // namespace kalvorcore
