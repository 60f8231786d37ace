#pragma once

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct RegressionData;
}

namespace kalvorcore::evaluation::performance {

// Regression performance: a new mapping with, in this order, "mae", "medae", "mse",
// "rmse", "mape", "r2_score" (each rounded half-even to 4 decimals; rmse from the
// unrounded mse; mape a fraction), "linear_regression_fig" (scatter of prediction (x)
// against target (y) coloured by a 2-D Gaussian KDE, with the dashed diagonal),
// "linear_regression" (line chart data: the diagonal only), "error_hist_fig",
// "error_hist" and "error_box" (residual = prediction − target, histogram over box plot
// with task_settings.diagrams.residual_histogram.{quantile_bounds_alpha, n_bins}).
// When the density is undefined (all pairs on one line: a perfect model, constant
// predictions or targets, fewer than three samples) the points take one colour and no
// colour bar is drawn; every metric is kept.
// Raises ValueError "Regression performance needs at least one sample." and ValueError
// "Regression performance needs finite targets and predictions."; KeyError for a missing
// settings entry. Under the error wrapper.
Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input);

}  // namespace kalvorcore::evaluation::performance
