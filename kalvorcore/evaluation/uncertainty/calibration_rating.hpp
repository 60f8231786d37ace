#pragma once

// What the three uncertainty tasks share: the binned confidence calibration of one
// population (ECE, MCE, ACE and the per-bin gaps from one binning pass), the homogeneity
// and outlier raw measures over the bins, and the two rating stages.
//
// Internal to the uncertainty aspect; not under the error wrapper (the task functions are).

#include <cstdint>
#include <string>
#include <vector>

#include "kalvorcore/orvik/metrics/Miscalibration.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/value/Value.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"

namespace kalvorcore::evaluation::uncertainty {

// Per-bin statistics of one confidence population, equal-width bins over [0, 1].
struct BinnedCalibration {
  double ece = 0.0;  // sum_b (n_b / N) |acc_b - conf_b|
  double mce = 0.0;  // max_b |acc_b - conf_b|
  double ace = 0.0;  // sum_b |acc_b - conf_b| / #{b : n_b > 0}
  // Per bin: mean of the flags (accuracy or precision) and mean confidence, both 0 where the
  // bin holds fewer than `sample_threshold` samples; and the sample count.
  std::vector<double> accuracy, confidence, num_samples;
};

// The calibration of `confidence` (N) against the 0/1 `flags` (N), with `bins` equal-width bins
// and the engine's sample threshold, through one binning pass of the calibration engine over the
// caller's arrays (nothing of their size is allocated): its ECE, MCE and ACE are the numbers that
// three separate measurements of the one-column problem give. The confidences are clipped to [eps, 1 - eps] (eps =
// 2^-52) by the engine. `detection` selects the engine's detection mode (flags checked as match flags). Raises the
// engine's errors: AssertionError "No samples provided." for N = 0; ValueError "On detection, only binary values for y
// are valid." (detection) or "Label 2 is not a class of the 1 confidence columns." for flags other than 0 and 1.
BinnedCalibration binned_calibration(const NdArray<double>& confidence, const NdArray<double>& flags, std::int64_t bins,
                                     std::int64_t sample_threshold, bool detection);
// The same numbers from a binning `h` of the one-column problem that `engine` made (as its
// binned() or binned_in_place gives it), for a caller that draws that binning as well.
BinnedCalibration binned_calibration(const orvik::metrics::Miscalibration& engine,
                                     const orvik::metrics::Miscalibration::BinningResult& h);

// The raw HOMOGENEITY and OUTLIERS measures of a binned population.
struct SpreadTerms {
  double homogeneity;  // population standard deviation of acc_b - conf_b over the counted bins
  double outliers;     // max(mce - ace, 0)
};
// A bin counts when it holds at least `sample_threshold` samples (with a threshold of 0 or
// less every bin counts, empty bins with the gap 0). One counted bin has the spread 0. With
// no counted bin the spread is not defined: the homogeneity is NaN, and a warning names
// `population` (e.g. "classification", "detection at IoU 0.5000"), the bin count, the
// threshold and the sample count. The outlier measure is NaN when `mce` or `ace` is (their
// binning counted no bin). A NaN measure rates NaN and selects the text that says why.
SpreadTerms spread_terms(const BinnedCalibration& binned, double mce, double ace, std::int64_t sample_threshold,
                         const std::string& population);

// The placeholders of the texts for a measure that no counted bin supports: "bins" (the bin
// count), "threshold", "samples" (in all bins) and "largest" (the most samples in one bin).
utils::SnippetFields bin_count_fields(const BinnedCalibration& binned, std::int64_t sample_threshold);

// The two rating stages of the aspect.
struct TwoStageRating {
  double rating_score;  // stage-2 total, 0..10 (NaN on the NaN path)
  double metrics;       // stage-2 METRICS partial score
  double homogeneity;   // stage-2 HOMOGENEITY partial score
  double outliers;      // stage-2 OUTLIERS partial score
};
// Stage 1 rates `metric_values` with the nodes task_settings.metrics.<metric_names[i]>; its total
// divided by 10 enters stage 2 beside `homogeneity` and `outliers`, rated with the nodes
// "metrics", "homogeneity" and "outliers". Raises KeyError for a missing node and the errors of
// get_rating_score.
TwoStageRating rate_two_stages(const Value& task_settings, const std::vector<std::string>& metric_names,
                               const std::vector<double>& metric_values, double homogeneity, double outliers);

// The recommendation text for the three stage-2 partial scores ("METRICS", "HOMOGENEITY",
// "OUTLIERS" under the snippet node "uncertainty"); `nan_fields` fill the texts of the partial
// scores that are NaN, in that order.
std::string uncertainty_recommendations(const Value& config, const Value& task_settings, const TwoStageRating& rating,
                                        const std::vector<utils::SnippetFields>& nan_fields = {});

// Python's round(x, n), with -0.0 written as 0.0.
double rounded(double x, int decimals);

}  // namespace kalvorcore::evaluation::uncertainty
