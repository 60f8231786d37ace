#pragma once

// The data set aspect for regression: statistics of the ground-truth targets, their
// divergence from an even spread over the central quantile range, and, when the fairness
// aspect is examined, the balance of the sensitive groups and the correlation of the target
// with each group.

#include <cstddef>
#include <span>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct RegressionData;
}  // namespace kalvorcore::data

namespace kalvorcore::evaluation::data_evaluation {

struct TargetStatistics {
  double mean = 0.0;
  double median = 0.0;
  double stddev = 0.0;              // population (divisor n)
  double variance = 0.0;            // population (divisor n)
  double skewness = 0.0;            // g_1, no bias correction
  double kurtosis = 0.0;            // excess g_2, no bias correction
  double variation_coef = 0.0;      // stddev / mean, signed
  double divergence = 0.0;          // in [0, 1]
  double lower = 0.0, upper = 0.0;  // the central range [L, U]
  // The bins' edges over [L, U] and the targets' counts in them, e_k <= x < e_(k+1) (the
  // last bin closed); `other_counts` the same over the edges target_statistics was given as
  // `other_edges`. Counts are empty where no histogram is needed (the divergence is 1.0).
  std::vector<double> edges{}, counts{}, other_counts{};
};

// The statistics of targets x_1 … x_n (n >= 1) with tail mass α and n_bins bins:
// mean, median, population variance v and standard deviation, the coefficient of variation
// √v / mean (0/0 NaN, x/0 ±inf), and
//   L = Q(α/2), U = Q(1 − α/2)   (linear quantiles),
//   p_i = c_i / Σc over n_bins equal bins of [L, U] (numpy's edge rule), raised to 1e-06,
//   q_i = F(e_i) − F(e_(i−1)) of the uniform distribution on [L, U], raised to 1e-06,
//   divergence = 1 − exp(−(KL(p‖q) + KL(q‖p)))   (nothing renormalised).
// Skewness m_3/m_2^1.5 and excess kurtosis m_4/m_2² − 3 are NaN and the divergence is 1.0
// when v <= 0, when L == U (nearly all targets share one value: the range has no width),
// or when the targets are constant up to rounding (scipy's test). No division by a
// zero-width range happens. ValueError for no targets and the quantile and histogram
// errors of platform/stats for α or n_bins out of range (α ∈ [0, 1), n_bins >= 1).
// `ranked`, when not empty, holds the same targets without NaN, each rank of
// target_statistics_ranks(n, α) holding its order statistic (ascending order has them all;
// stats::select_ranks makes them): the median and the quantiles are read at those positions
// instead of selected, with the same results. `other_edges`, when not empty, are the edges
// of a further histogram of the targets (n_bins bins), counted too (once for both when they
// are the central range's edges bit for bit); ValueError for another number of bins.
TargetStatistics target_statistics(std::span<const double> targets, double alpha, std::size_t n_bins,
                                   std::span<const double> ranked = {}, std::span<const double> other_edges = {});

// The ranks (0-based, ascending, distinct, each < n) that target_statistics reads from
// `ranked` for n targets: the median's n/2 (and n/2 − 1 for even n), and ⌊h⌋, ⌊h⌋ + 1
// (below n), h = (n − 1) q, for q = α/2 and 1 − α/2 in [0, 1].
std::vector<std::size_t> target_statistics_ranks(std::size_t n, double alpha);

// The aspect's task function for regression: a new mapping with, in this order,
// "target_mean", "target_median", "target_stddev", "target_variance", "target_skewness",
// "target_kurtosis", "target_variation_coef" (unrounded; NaN and ±inf kept as they are),
// "target_boxplot_hist_fig", "target_boxplot_chart", "target_histogram_chart",
// "examined_sensitive_features"; with fairness the group charts of every attribute, then
// "correlation_target_<name>_fig" / "correlation_target_<name>" of every attribute and
// "correlation_target" ({name: largest absolute significant correlation rounded to 4
// decimals, NaN when none is significant}); then "rating_score" (2 decimals) and
// "rating_reasons".
// Rated: the divergence with task_settings.dataset_divergence ("DATASET_DIVERGENCE"); with
// fairness also the group balance (fairness_features.label_balance, "FAIRNESS_BALANCE") and
// the largest significant correlation over all attributes (fairness_features.
// correlation_target, "FAIRNESS_CORRELATION_TARGET"; 0.0 when none is significant, NaN when
// a correlation is undefined, as for a constant target). Without fairness both fairness
// weights move onto dataset_divergence in `task_settings` itself.
// KeyError for a missing settings node or key; ValueError for n_bins or α that are no
// usable numbers. Under the error wrapper.
Dict _calculate_rating_regression(const Value& config, Value& task_settings,
                                  const data::RegressionData& application_input);

}  // namespace kalvorcore::evaluation::data_evaluation
