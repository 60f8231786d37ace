#pragma once

// Detection intake: one table per image on either side, matched box by box.

#include "kalvorcore/data/get_input.hpp"

namespace kalvorcore::data {

// The record of a detection task. `config` is the evaluation's own validated configuration:
// when `task_settings.detection_bbox_ious` holds no 0.5, 0.5 is appended to it (in place,
// before the matching; it stays appended when a later step fails). `iou_scores` is that list
// sorted ascending; the `matched` mappings hold one entry per distinct threshold, ascending,
// with 0.0/1.0 flags. The boxes are matched and flattened by match_bboxes_and_flatten (the
// caller's tables are not changed); then the classes (get_class_labels), the confidence
// (get_confidence_binary), the sensitive features of the ground truth, the match flags and
// the columns "cx", "cy", "width", "height" of both sides are read.
// Raises, as expected errors, under the error policy, in this order:
//   TypeError "On detection mode, the 'predictions' must be given as a dictionary with image
//     identifiers as keys and pd.DataFrame instances with predicted objects."
//   TypeError "On detection mode, the 'annotations' must be given as a dictionary with image
//     identifiers as keys and pd.DataFrame instances with ground-truth objects."
//   ValueError "Detected no entries in the annotations and predictions dictionaries."
//   ValueError "All annotations and predictions dataframes for images are empty." (no row
//     outside "__meta__" on either side)
//   the errors of the called functions.
KALVOR_API DetectionData get_input_detection(Value& config, const TableInput& annotations,
                                             const TableInput& predictions);

}  // namespace kalvorcore::data
