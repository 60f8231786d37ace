#pragma once

// Regression intake: one table of predictions and one of annotations, paired by row index.

#include "kalvorcore/data/get_input.hpp"

namespace kalvorcore::data {

// The record of a regression task. Both tables are sorted by row index (the caller's
// tables are not changed); every per-sample array follows that order. Columns, read as
// floats without missing values: "predictions" (network), then the spread: "variance"
// (its square root becomes `pred_stddev`; used when both are present) or "stddev"
// (network), then "target" (ground-truth); then the sensitive features.
// Raises, as expected errors, under the error policy, in this order:
//   the checks of _sorted_sample_tables("regression", ...) (get_input_classification.hpp)
//   the errors of get_column for "predictions"
//   ValueError "Found non-finite values in column '<column>' in <data set> data set." for
//     an infinite value in any column read here, right after the column is read
//   ValueError "Detected predicted variance scores <=0 which are invalid."
//   ValueError "Detected predicted stddev scores <=0 which are invalid."
//   RuntimeError "For uncertainty evaluation, it is necessary to pass uncertainty
//     information about each prediction as application input. One of the following fields
//     is required as additional input to the network predictions: 'variance' or 'stddev'."
//     (neither column while `uncertainty.examine` is true)
//   the errors of get_column for "target" and of get_sensitive_features.
KALVOR_API RegressionData get_input_regression(const Value& config, const TableInput& annotations,
                                               const TableInput& predictions);

}  // namespace kalvorcore::data
