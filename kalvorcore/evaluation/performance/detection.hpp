#pragma once

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct DetectionData;
}

namespace kalvorcore::evaluation::performance {

// Detection performance: one entry per IoU threshold in ascending order, keyed
// "iou_" + "%.4f" of the threshold (thresholds that print alike share one entry: first
// position, later values), each a mapping with, in this order, "ap", "precision",
// "recall", "f1" (means over the classes where the metric is defined, rounded half-even to
// 4 decimals; NaN when it is defined for no class; never −0.0),
// "precision_recall_curve_iou_<t>_fig", "precision_recall_curve" (line chart data with
// title), "bar_chart_detection_performance_iou_<t>_fig", "bar_chart_detection_performance"
// (bar chart data).
// Per class c at threshold t, an object yields at most one true positive: in falling
// confidence the first prediction matched to an object (`matched_index`) is a true
// positive, a later one matched to the same object a false positive (without indices every
// matched prediction counts). Precision = true positives / c's predictions, recall = share
// of c's ground-truth objects matched (the same count), F1 their harmonic mean (0 when both
// are 0), AP of _average_precision_with_diagram over the true-positive flags. Without
// predictions precision is undefined and recall, F1 and AP are 0 (a class with objects and
// no prediction lowers the means); without ground truth recall, F1 and AP are undefined and
// precision is 0 when the class has predictions (each case logged at info level). Undefined
// values are NaN in the bars (drawn with height 0, labelled "-"). `task_settings` is not
// read. Under the error wrapper.
Dict _calculate_rating_detection(const Value& config, const Value& task_settings,
                                 const data::DetectionData& application_input);

}  // namespace kalvorcore::evaluation::performance
