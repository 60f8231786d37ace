#pragma once

// Detection fairness: per intersection-over-union threshold, the match rates of the
// ground-truth objects of each group and their largest spread, rated per threshold.

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct DetectionData;
}

namespace kalvorcore::evaluation::fairness {

// The detection task function. Reads config.language; task_settings.standard_metrics.
// demographic_parity_difference (ScoreSettings, weight 1), task_settings.rating.iou (the
// rated threshold, compared exactly) and the bands task_settings.rating.
// A new mapping, keys in this order:
//   "iou_<t with 4 decimals>" per threshold of iou_scores: {demographic_parity_difference_score
//     (4 decimals), rating_score (the threshold's score ×10, so 0..100, 2 decimals — kept on
//     that scale as the result format has it), then per attribute
//     selection_rate_diagram_<name>_iou_<t>_fig and selection_rate_diagram_<name>};
//   examined_sensitive_features; rating_score (that of the rated threshold, 0..10,
//   2 decimals); rating_reasons.
// A group's match rate is the share of its objects matched at the threshold, floored at
// selection_rate_floor. Under the error wrapper; RuntimeError "Overall rating score has not
// been computed due to missing IoU score <iou> which is required for rating computation."
// (prefixed) when no threshold equals rating.iou.
Dict _calculate_rating_detection(const Value& config, const Value& task_settings,
                                 const data::DetectionData& application_input);

}  // namespace kalvorcore::evaluation::fairness
