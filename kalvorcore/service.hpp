#pragma once

// The evaluation entry: one configuration, the predictions and the annotations of one data
// set in; the nested result of the four evaluation aspects out.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

// The result of one evaluation: "data_evaluation", "fairness", "performance",
// "uncertainty" in this order, each holding "full_title", "short_title", the aspect's own
// keys when it ran, and "active" last.
using EvaluationResult = Dict;

// The arguments of `kalvor`, meant for designated initialisers:
//   kalvor({.config = "config.yaml", .predictions = p, .annotations = a});
struct KalvorArgs {
  // A YAML file or an already loaded configuration mapping; never changed.
  data::ConfigSource config;
  // One table (classification, regression) or one table per image identifier (detection,
  // annotations with "__meta__"); read, never changed.
  data::TableInput predictions;
  data::TableInput annotations;
  // Directory of the PDF report "report.pdf" (created with its parents when missing; an
  // existing report is replaced); no report when absent. The report is written before the
  // chart objects are removed, so it shows every chart.
  std::optional<std::filesystem::path> output_dir = std::nullopt;
  // Accepted for compatibility and never read.
  std::optional<std::map<std::string, data::TableInput>> predictions_perturbations = std::nullopt;
  // Keep the chart objects in the result (they then belong to the caller).
  bool return_svg = false;
};

// Runs one evaluation: validates the configuration (a new copy; the caller's stays as it
// was), attaches the language object, reads the input record of the configured task and
// runs the aspects whose section has `examine` set, in the order data set, fairness,
// performance, uncertainty; an aspect not selected gets only its titles and
// "active" = false. Unless `return_svg`, every chart object is removed from the result at
// every depth; chart data stay. The returned mapping is owned by the caller.
//
// Logs on "Kalvor" at info level: "Starting Kalvor", "Prediction task setup: <task>", the
// intake's lines, per aspect "Evaluation aspect '<key>' is not selected for the actual
// examinations" or "Starting examinations for evaluation aspect '<key>'" (followed by the
// aspect's own lines), and "Finished Kalvor successfully" on success only. Sets the
// charting setting "figure.max_open_warning" to 0 for the whole process.
//
// Raises, under the error policy (expected errors reach the caller unchanged, other
// failures carry the prefix "Dear Lord, please fix the following error: "):
//   ModuleNotFoundError with the facility's message when the fonts of the charts or of
//     the report renderer cannot be initialised, before anything is read or logged;
//   the configuration errors of data::get_config, before anything is logged;
//   RuntimeError "Unknown or unsupported language: '<code>'." after the two start lines;
//   the intake's errors, e.g. NotImplementedError "Unknown or unsupported task: <task>.";
//   the errors of an aspect;
//   the errors of the report (reporting/generate.hpp), e.g. the expected PermissionError
//     for an output directory that cannot be written.
KALVOR_API EvaluationResult kalvor(const KalvorArgs& args);

}  // namespace kalvorcore
