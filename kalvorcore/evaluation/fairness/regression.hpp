#pragma once

// Regression fairness: per sensitive attribute the independence, separation and
// sufficiency of predictions and targets with respect to the groups, the error parity of
// the groups (RMSE, MAE, residual densities) and the point-biserial correlations of the
// predictions and the absolute errors with group membership; rated and with
// recommendation texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct RegressionData;
}

namespace kalvorcore::evaluation::fairness {

struct IndependenceSeparationSufficiency {
  double independence = 0.0;
  double separation = 0.0;
  double sufficiency = 0.0;
};

// The entropy of the group shares, −Σ_k (c_k/N) ln(c_k/N) (natural logarithm).
double _group_entropy(std::span<const std::int64_t> feature_counts);

// Normalised mutual information between the groups s of `feature_name` and the
// predictions p and targets y, from three L2-penalised logistic regressions of s (C = 1,
// stats::logistic_regression_fits, side by side) on P = (p), T = (y) and J = (p, y), with ℓ the
// log-probability of each sample's own group and c_k the group sizes, N samples:
//   independence = mean(ℓ_P − ln(c_s / N)) / H(c/N)
//   separation   = mean(ℓ_J − ℓ_T) / mean(−ℓ_T)
//   sufficiency  = mean(ℓ_J − ℓ_P) / mean(−ℓ_P)
// each clipped to [0, 1] (NaN stays NaN). Each feature column is standardised first (z-score
// with the population deviation; a constant column becomes 0), so that the values do not
// depend on the unit of predictions and targets under the fixed penalty.
// `feature_counts` are the group sizes in ascending order of the group values (the counts
// of the attribute's codes).
// Under the error wrapper.
IndependenceSeparationSufficiency _get_independence_separation_sufficiency(
    const data::RegressionData& application_input, const std::string& feature_name,
    std::span<const std::int64_t> feature_counts);

// Group error parity of one attribute: RMSE and MAE of every group's prediction errors
// (target − prediction), a density chart of the errors per group (Gaussian KDE, Scott's
// rule, over the common range of the groups' q/2 .. 1 − q/2 error quantiles, q =
// task_settings.residual_distribution.quantile, at style::curve_points points) and an
// RMSE/MAE bar chart, appended to `diagrams` as residual_distribution_<name>_fig,
// residual_distribution_<name>, disparity_diagram_<name>_fig, disparity_diagram_<name>.
// A group with a single sample or with equal errors has no density: its curve is left out
// and a warning names it. Returns (largest MAE minus smallest MAE, smallest MAE over the
// largest; 1.0 when the largest MAE is 0). Runs in the caller's error wrapper.
std::pair<double, double> _get_error_parity_and_diagrams(const Value& config, const Value& task_settings,
                                                         const std::string& feature_name, const GroupCoding& groups,
                                                         std::span<const double> prediction_errors, Dict& diagrams);

// The point-biserial correlations of membership of each group with the predictions and
// with the absolute errors (significance levels standard_metrics.correlation_prediction.
// pvalue and .correlation_error.pvalue), charted and appended to `diagrams` as
// correlation_prediction_<name>_fig, correlation_prediction_<name>,
// correlation_error_<name>_fig, correlation_error_<name>. Returns per kind the largest
// absolute significant correlation, or none when no correlation is significant (an
// undefined correlation counts as not significant). Runs in the caller's error wrapper.
std::pair<std::optional<double>, std::optional<double>> _get_correlations_and_diagrams(
    const Value& config, const Value& task_settings, const std::string& feature_name, const GroupCoding& coding,
    std::span<const double> predicted, std::span<const double> prediction_errors, Dict& diagrams);

// The regression task function. A new mapping, keys in this order: max_mae_difference,
// correlation_prediction, correlation_error, independence, separation, sufficiency
// (mappings attribute -> value; NaN where no correlation is significant; all unrounded),
// examined_sensitive_features, rating_score (2 decimals), rating_reasons, then the eight
// chart entries of every attribute. The rating combines the smallest MAE ratio, the
// largest significant error correlation (0.0 when none is significant), the largest
// separation and the largest sufficiency (standard_metrics.mae_error_ratio,
// .correlation_error, .separation, .sufficiency); the recommendations follow the first
// two ("MAE_PARITY", "CORRELATION_ERROR"). Under the error wrapper.
Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input);

}  // namespace kalvorcore::evaluation::fairness
