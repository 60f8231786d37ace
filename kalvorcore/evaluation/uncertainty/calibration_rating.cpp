/*
 * Computes what the uncertainty tasks share. A population's confidences are binned once by the
 * Miscalibration engine, and that one binning is reduced to ECE, MCE and ACE. spread_terms turns
 * those bins, plus the MCE and ACE, into the raw HOMOGENEITY and OUTLIERS measures.
 * rate_two_stages then rates the metrics first, and rates their total together with the two spread
 * measures second. uncertainty_recommendations writes texts for the stage-2 partial scores. For
 * any partial score that is NaN, the caller fills the texts with the fields from bin_count_fields.
 */
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalvorcore/log.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::uncertainty {

namespace {

// Marks a measure that no counted bin defines.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> as_vector(const NdArray<double>& a) { return a.to_vector(); }

}  // namespace

BinnedCalibration binned_calibration(const NdArray<double>& confidence, const NdArray<double>& flags, std::int64_t bins,
                                     std::int64_t sample_threshold, bool detection) {
  using orvik::metrics::Miscalibration;
  const Miscalibration engine(
      {.bins = bins, .equal_intervals = true, .detection = detection, .sample_threshold = sample_threshold});
  // What ECE, MCE and ACE each do in their measurement, done once: bin the one batch (in one
  // pass over the caller's arrays) and reduce the same histograms three ways.
  return binned_calibration(engine, engine.binned(confidence, flags));
}

BinnedCalibration binned_calibration(const orvik::metrics::Miscalibration& engine,
                                     const orvik::metrics::Miscalibration::BinningResult& h) {
  BinnedCalibration out;
  // The first letter picks the field, which works because "ece", "mce" and "ace" start with
  // different letters. All three reductions read the same histograms.
  for (const char* metric : {"ece", "mce", "ace"}) {
    const double score =
        engine.process(metric, h.histograms[0], h.histograms[1], h.histograms[2], h.num_samples_hist).miscalibration;
    if (metric[0] == 'e') out.ece = score;
    if (metric[0] == 'm') out.mce = score;
    if (metric[0] == 'a') out.ace = score;
  }
  // The per-bin means and counts are copied out, so the result does not depend on the binning `h`
  // after return.
  out.accuracy = as_vector(h.histograms[0]);
  out.confidence = as_vector(h.histograms[1]);
  out.num_samples = as_vector(h.num_samples_hist);
  return out;
}

SpreadTerms spread_terms(const BinnedCalibration& binned, double mce, double ace, std::int64_t sample_threshold,
                         const std::string& population) {
  // Population standard deviation (divisor: the number of counted bins) of the gaps
  // acc_b - conf_b over the bins holding at least sample_threshold samples.
  const double threshold = static_cast<double>(sample_threshold);
  std::vector<double> gaps;
  double total = 0.0;
  // `total` adds every bin, including skipped ones, so the warning reports all samples.
  for (std::size_t b = 0; b < binned.num_samples.size(); ++b) {
    total += binned.num_samples[b];
    // With num_samples {5, 0, 12} and threshold 10, only the third bin contributes a gap. With a
    // threshold of 0 or less, no bin is skipped.
    if (binned.num_samples[b] < threshold) continue;
    gaps.push_back(binned.accuracy[b] - binned.confidence[b]);
  }
  // Computed before the empty check so it is returned on both paths. The clamp keeps it at 0 or
  // above: mce 0.12 and ace 0.05 give 0.07.
  const double outliers = std::isnan(mce) || std::isnan(ace) ? nan : std::max(mce - ace, 0.0);
  if (gaps.empty()) {
    log::warning(fmt::format(
        "Uncertainty evaluation ({}): 0 of the {} confidence bins hold at least {} samples ({} samples in total); "
        "the calibration errors and the homogeneity and outlier measures rest on no bin and are not a number, so "
        "the uncertainty rating score is not a number (band BAD). Provide more samples, or lower "
        "'uncertainty.ece_bins' or 'uncertainty.ece_sample_threshold'.",
        population, binned.num_samples.size(), sample_threshold, static_cast<std::int64_t>(total)));
    return {nan, outliers};
  }
  double mean = 0.0;
  for (double g : gaps) mean += g;
  mean /= static_cast<double>(gaps.size());
  double ss = 0.0;
  for (double g : gaps) ss += (g - mean) * (g - mean);
  // Gaps 0.1 and -0.1 give mean 0, ss 0.02 and homogeneity sqrt(0.02 / 2) = 0.1. A single gap
  // gives 0.
  const double homogeneity = std::sqrt(ss / static_cast<double>(gaps.size()));
  return {homogeneity, outliers};
}

// Counts cover all bins regardless of the threshold and are truncated to whole numbers for the
// texts.
utils::SnippetFields bin_count_fields(const BinnedCalibration& binned, std::int64_t sample_threshold) {
  double total = 0.0, largest = 0.0;
  for (const double n : binned.num_samples) {
    total += n;
    largest = std::max(largest, n);
  }
  return {{"bins", std::to_string(binned.num_samples.size())},
          {"threshold", std::to_string(sample_threshold)},
          {"samples", std::to_string(static_cast<std::int64_t>(total))},
          {"largest", std::to_string(static_cast<std::int64_t>(largest))}};
}

TwoStageRating rate_two_stages(const Value& task_settings, const std::vector<std::string>& metric_names,
                               const std::vector<double>& metric_values, double homogeneity, double outliers) {
  const Value& metrics = task_settings["metrics"];
  List stage1_scores, stage1_nodes;
  for (std::size_t i = 0; i < metric_names.size(); ++i) {
    // .at() raises std::out_of_range when fewer values than names are given.
    stage1_scores.emplace_back(metric_values.at(i));
    stage1_nodes.push_back(metrics[metric_names[i]]);
  }
  const utils::RatingScore stage1 =
      utils::get_rating_score(stage1_scores, stage1_nodes, {.aspect = "uncertainty", .measures = metric_names});
  // Stage 1's total is on 0..10 and enters stage 2 divided by 10, so 8.5 becomes 0.85. The
  // "metrics" node serves both as the parent of the per-metric nodes and as the rating node for
  // METRICS.
  const utils::RatingScore stage2 =
      utils::get_rating_score({Value(stage1.rating_score / 10.0), Value(homogeneity), Value(outliers)},
                              {metrics, task_settings["homogeneity"], task_settings["outliers"]},
                              {.aspect = "uncertainty", .measures = {"METRICS", "HOMOGENEITY", "OUTLIERS"}});
  // separate_scores follows the order of the stage-2 measures list.
  return {.rating_score = stage2.rating_score,
          .metrics = stage2.separate_scores.at(0),
          .homogeneity = stage2.separate_scores.at(1),
          .outliers = stage2.separate_scores.at(2)};
}

std::string uncertainty_recommendations(const Value& config, const Value& task_settings, const TwoStageRating& rating,
                                        const std::vector<utils::SnippetFields>& nan_fields) {
  // Scores, labels and nan_fields must all keep the order METRICS, HOMOGENEITY, OUTLIERS.
  return utils::get_rating_recommendations(config, "uncertainty", task_settings,
                                           Value::list({rating.metrics, rating.homogeneity, rating.outliers}),
                                           Value::list({"METRICS", "HOMOGENEITY", "OUTLIERS"}), nan_fields);
}

// Adding 0.0 turns -0.0 into +0.0, so rounded(-0.00001, 2) gives 0.0 rather than -0.0.
double rounded(double x, int decimals) { return py_round(x, decimals) + 0.0; }

}  // namespace kalvorcore::evaluation::uncertainty
