#pragma once

#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct RegressionData;
}

namespace kalvorcore::evaluation::uncertainty {

// The calibration of a regression model's normal predictions N(predicted_i, pred_stddev_i^2)
// against the targets. A new mapping with, in this order:
//   "pinball"  mean pinball loss over the levels metrics.Pinball.quantiles and the samples;
//   "nll"      mean negative log-likelihood (nats) of the targets;
//   "qce"      100 x the quantile calibration error over metrics.QCE.quantiles (percent);
//              all three unrounded;
//   "rating_homogeneity", "rating_outliers", "rating_score"  (rounded to 2 decimals);
//   "rating_reasons".
// Coverage of level q: the share of targets inside the closed central interval of probability
// q, (y - mu)^2 / sigma^2 <= chi2_ppf(q, 1). The QCE is mean_q |coverage_q - q| and is rated as
// the fraction; HOMOGENEITY rates the population standard deviation of q - coverage_q over the
// QCE levels, OUTLIERS max(max_q |q - coverage_q| - mean_q |q - coverage_q|, 0).
// Levels 0 and 1 are valid (the interval of probability 1 is the whole line: every target is
// covered and its pinball loss is 0).
// Under the error wrapper. Before anything is computed both level lists are checked: RuntimeError
// "Internal error: malformed settings YAML. The quantile levels 'metrics.QCE.quantiles' must be
// numbers in [0, 1], got 1.5." (also for an empty list or a list that is no list); then
// RuntimeError (expected) without standard deviations; AssertionError "Different amount of
// samples passed for mean and stddev.", ValueError "Shapes of the targets (4,) and the mean (3,)
// do not match.", AssertionError "Found zero or negative stddev." (also NaN); KeyError for
// missing settings keys; the errors of the rating framework.
Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input);

// The quantile levels of the settings list at task_settings.metrics.<metric>.quantiles, checked
// as described above.
std::vector<double> quantile_levels(const Value& task_settings, const char* metric);

}  // namespace kalvorcore::evaluation::uncertainty
