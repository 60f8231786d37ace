#pragma once

// The one door through which predictions and annotations enter an evaluation.

#include <map>
#include <string>
#include <variant>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {

// Image identifier -> that image's table (detection; "__meta__" holds the image sizes).
using ImageTables = utils::ImageTables;
// One table (classification, regression), or one table per image (detection).
using TableInput = std::variant<Table, ImageTables>;
using InputRecord = std::variant<ClassificationData, RegressionData, DetectionData>;

// Reads the inputs of the task `config["task"]` ("classification", "regression",
// "detection", exact case) with the reader of that task and returns its record. `config`
// is the validated configuration of this evaluation (the result of get_config); the
// detection reader appends 0.5 to its `task_settings.detection_bbox_ious` when missing.
// The caller's tables are not changed. After the reader returns, logs at info level on
// "Kalvor", in this order:
//   "Obtained <n_groundtruth> ground-truth instances and <n_predictions> predictions"
//   "Hash of joint data set: <hash>"
//   "Hash of prediction data set: <hash_predictions>"
//   "Hash of annotation data set: <hash_annotations>"
// Raises, under the error policy: the expected NotImplementedError "Unknown or unsupported
// task: <task>." for any other task (nothing read, nothing logged), and the readers' errors
// (then nothing is logged).
KALVOR_API InputRecord get_input(Value& config, const TableInput& annotations, const TableInput& predictions);

}  // namespace kalvorcore::data
