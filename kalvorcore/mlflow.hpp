#pragma once

// The experiment-tracking entry: one evaluation through `kalvor`, logged into the current
// run of the process's MLflow client (tracking::default_client(), which follows
// MLFLOW_TRACKING_URI and starts a run on first use when none is current).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/service.hpp"

namespace kalvorcore {

// The arguments of `kalvor_mlflow`, meant for designated initialisers:
//   kalvor_mlflow({.config = "config.yaml", .predictions = p, .annotations = a, .mlflow_step = 3});
struct KalvorMlflowArgs {
  // A YAML file or an already loaded configuration mapping; never changed.
  data::ConfigSource config;
  // As for `kalvor`: one table, or one table per image identifier (detection).
  data::TableInput predictions;
  data::TableInput annotations;
  // The step of every logged metric (the client logs step 0 when none).
  std::optional<std::int64_t> mlflow_step = std::nullopt;
  // Handed to `kalvor`, which does not read it.
  std::optional<std::map<std::string, data::TableInput>> predictions_perturbations = std::nullopt;
};

// Runs one evaluation and logs it into the client's current run; returns the result without
// chart objects (the mapping stored as "kalvor-result.json", with the rating bands as text
// there). It logs metrics and artifacts only: it names no run and sets no parameters or tags
// of its own. Runs: when one is current on entry (the host's), it is logged into and left to
// the host, whatever happens. When none is, the client starts one on the first logging call
// (with the client's own tags mlflow.runName, mlflow.user, mlflow.source.type and
// mlflow.source.name); after a successful call that run stays current (the client ends it
// FINISHED at normal process exit, or the host ends it), and after a failed call it is ended
// FAILED (see Raises). The evaluation itself fails before any run is started.
//
// The configuration is validated once (data::get_config) and that mapping is evaluated by
// `kalvor`, with the report written into a fresh temporary directory (removed on every exit
// path) and the chart objects kept. Then, per active aspect in the order data_evaluation,
// fairness, performance, uncertainty, with the lists of the aspect's AspectAttributes for the
// configured task:
//   log_metric "<aspect>/rating_score" when the entry holds a rating score (never for
//     performance);
//   classification, regression: one log_metrics call with "<aspect>/<metric>" for every
//     listed metric (also when the list is empty);
//   detection: per threshold of the evaluation (the configured ones in their order, then 0.5
//     when the intake appended it; a repeated threshold is logged again) one log_metrics
//     call with "<aspect>/iou_<t:.4f>/<metric>" from the entry's per-threshold mapping.
// Every metric carries `mlflow_step`. Then every listed chart once, in the order first met, as
// "<aspect>/<chart key>.svg" (templates filled with the sensitive attributes of an examined
// fairness section and with the thresholds), then "kalvor-result.json" and "report.pdf".
//
// Raises: ModuleNotFoundError when the tracking client cannot be initialised (before
// anything else); the configuration errors of data::get_config and every error of `kalvor`,
// unchanged, with nothing logged; ValueError (expected) for a chart name that would leave its
// aspect's artifact folder (a sensitive attribute named like a path); MlflowException
// (expected) for a failure the tracking service reports, with its message and the run id;
// any other failure under the error policy ("Dear Lord, please fix the following error: "
// + message), e.g. a listed metric or chart missing from the result. What was logged before
// a failure stays logged. When no run was current on entry, the run that the client started
// for the first logging call is ended FAILED on such a failure, where the store still takes
// that write; a store that refuses it leaves the original error as it is (a warning on
// "Kalvor" tells of the refusal). A run that was current on entry is left to its holder.
KALVOR_API EvaluationResult kalvor_mlflow(const KalvorMlflowArgs& args);

// The logging steps of `kalvor_mlflow` for a finished evaluation (internal): `config` is the
// validated configuration that was evaluated, `result` the result with its chart objects,
// which are removed from it in place; `report` the PDF to log as "report.pdf".
KALVOR_API void _log_evaluation(const Value& config, EvaluationResult& result, std::optional<std::int64_t> step,
                                const std::filesystem::path& report);

}  // namespace kalvorcore
