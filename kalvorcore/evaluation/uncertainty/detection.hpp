#pragma once

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct DetectionData;
}

namespace kalvorcore::evaluation::uncertainty {

// The calibration of a detector's box confidences against the match flags, per threshold of
// application_input.iou_scores (in the record's order); all predicted boxes of all classes form
// one population. A new mapping with, per threshold t, under "iou_" + t written with four
// decimals (a later threshold with the same text replaces the entry in its place):
//   "ece", "mce"        calibration errors as fractions, min(uncertainty.ece_bins,
//                       metrics.ECE.max_bins) equal-width bins;
//   "nll"               -mean(m log2 c + (1 - m) log2 (1 - c)), in bits;
//   "brier"             mean (c - m)^2;
//   "dece_xy", "dece_wh"  ECE over (confidence, cx, cy) and (confidence, width, height),
//                       min(uncertainty.dece_bins, metrics.ECE.max_bins) bins per dimension
//                       (all six rounded to 4 decimals);
//   "rating_homogeneity", "rating_outliers", "rating_score"  (rounded to 2 decimals);
// then "rating_homogeneity", "rating_outliers", "rating_score" of the threshold equal to
// rating.iou and "rating_reasons" (its three recommendations).
// The confidences are clipped to [eps, 1 - eps] (eps = 2^-52) on a copy; the record is not
// changed. uncertainty.ece_sample_threshold is the sample threshold of every binning; a
// measure with no bin at the threshold is NaN (the heat maps mask such cells).
// Raises, under the error wrapper: ValueError (expected) when there is no predicted box; RuntimeError
// "Overall rating score has not been computed due to missing IoU score 0.5 which is required
// for rating computation." when no threshold equals rating.iou (after all thresholds); KeyError
// for missing keys; the errors of the calibration engine and the rating framework.
Dict _calculate_rating_detection(const Value& config, const Value& task_settings,
                                 const data::DetectionData& application_input);

}  // namespace kalvorcore::evaluation::uncertainty
