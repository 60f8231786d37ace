#pragma once

// Regression error metrics over equally long spans of targets y and predictions ŷ, with
// e_i = ŷ_i − y_i. Semantics are those of scikit-learn's mean_absolute_error,
// median_absolute_error, mean_squared_error, root_mean_squared_error,
// mean_absolute_percentage_error and r2_score (single output, uniform weights).
// Not under the error wrapper; the caller checks lengths and finiteness. Values near the
// largest double are handled without overflowing the sums: a metric is ±inf only when its
// value is not representable (a mean squared error of errors near 1e308).

#include <span>

namespace kalvorcore::stats {

// (1/n) Σ |e_i|
double mean_absolute_error(std::span<const double> y, std::span<const double> y_hat);
// median of |e_i|, the mean of the two middle values for even n
double median_absolute_error(std::span<const double> y, std::span<const double> y_hat);
// (1/n) Σ e_i²
double mean_squared_error(std::span<const double> y, std::span<const double> y_hat);
// sqrt of mean_squared_error
double root_mean_squared_error(std::span<const double> y, std::span<const double> y_hat);
// (1/n) Σ |e_i| / max(|y_i|, ε), ε = 2^-52; a fraction, not per cent
double mean_absolute_percentage_error(std::span<const double> y, std::span<const double> y_hat);
// 1 − SSres/SStot; SStot == 0 gives 1.0 when SSres == 0 and 0.0 otherwise; NaN for n < 2
double r2_score(std::span<const double> y, std::span<const double> y_hat);

}  // namespace kalvorcore::stats
