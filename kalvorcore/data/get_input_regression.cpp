/*
 * Builds a regression record from one table of predictions and one of annotations. _sorted_samples
 * checks the pair and gives, for each table, the rows that put it in index order. Every column is
 * read through those rows, so all arrays follow one sample order. Columns are read in a fixed
 * order (predictions, then the spread, then target, then sensitive features), so the first failing
 * check decides which error is raised.
 */
#include "kalvorcore/data/get_input_regression.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/data/get_input_classification.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

// Missing values and NaN are rejected by get_column; infinities would pass it and then
// poison every metric.
std::vector<double> finite_column(const Table& table, const char* column, const char* dataset,
                                  utils::RowSelection rows) {
  // A single infinite value rejects the whole column. Otherwise the vector from get_float_column
  // is returned as read.
  std::vector<double> values = utils::get_float_column(table, column, dataset, rows);
  for (const double v : values) {
    if (!std::isfinite(v))
      throw _expected_error(
          ValueError(std::string("Found non-finite values in column '") + column + "' in " + dataset + " data set."));
  }
  return values;
}

// Written as !(v > 0.0), so zero and negative values both count: variances [0.25, 0.0] give true.
bool any_not_positive(const std::vector<double>& values) {
  for (const double v : values)
    if (!(v > 0.0)) return true;
  return false;
}

}  // namespace

RegressionData get_input_regression(const Value& config, const TableInput& annotations, const TableInput& predictions) {
  return _basic_exception_wrapper([&]() -> RegressionData {
    // The columns are read through the sort order; neither table is copied.
    const SortedSamples sorted = _sorted_samples("regression", annotations, predictions);
    const Table& gt = sorted.annotations;
    const Table& pred = sorted.predictions;
    // An empty selection reads the rows as they stand (the table is already in index order). When
    // both indices are equal, the predictions follow the annotations' order.
    const utils::RowSelection gt_rows = sorted.annotations_rows(), pred_rows = sorted.predictions_rows();
    std::vector<double> predicted = finite_column(pred, "predictions", "network", pred_rows);

    std::optional<NdArray<double>> pred_stddev;
    // variance takes precedence: when both columns exist, stddev is never read or checked.
    if (pred.has_column("variance")) {
      std::vector<double> variance = finite_column(pred, "variance", "network", pred_rows);
      if (any_not_positive(variance))
        throw _expected_error(ValueError("Detected predicted variance scores <=0 which are invalid."));
      // The square root turns a variance into a standard deviation, e.g. 4.0 becomes 2.0.
      // Positivity is checked first, so every root is positive.
      for (double& v : variance) v = std::sqrt(v);
      pred_stddev = NdArray<double>(std::move(variance));
    } else if (pred.has_column("stddev")) {
      std::vector<double> stddev = finite_column(pred, "stddev", "network", pred_rows);
      if (any_not_positive(stddev))
        throw _expected_error(ValueError("Detected predicted stddev scores <=0 which are invalid."));
      pred_stddev = NdArray<double>(std::move(stddev));
    } else if (config["uncertainty"]["examine"].as_bool()) {
      // Reached only when neither spread column exists. With uncertainty.examine false, the record
      // is built with pred_stddev left empty.
      throw _expected_error(RuntimeError(
          "For uncertainty evaluation, it is necessary to pass uncertainty information about each prediction as "
          "application input. One of the following fields is required as additional input to the network "
          "predictions: 'variance' or 'stddev'."));
    }

    // target is read after every prediction column, so a fault in the predictions is reported
    // before one in the ground truth.
    std::vector<double> target = finite_column(gt, "target", "ground-truth", gt_rows);
    // No class list and no targets are passed for regression; only the ground-truth rows in index
    // order.
    utils::SensitiveFeatureResult sensitive =
        utils::get_sensitive_features(config, gt, std::nullopt, std::nullopt, gt_rows);
    // The counts are the lengths of the columns read. _sorted_samples has already required equal
    // row counts, so the two match.
    const auto n_predictions = static_cast<std::int64_t>(predicted.size());
    const auto n_groundtruth = static_cast<std::int64_t>(target.size());
    return RegressionData{
        .target = NdArray<double>(std::move(target)),
        .predicted = NdArray<double>(std::move(predicted)),
        .pred_stddev = std::move(pred_stddev),
        .n_groundtruth = n_groundtruth,
        .n_predictions = n_predictions,
        .sensitive_features = std::move(sensitive.sensitive_features),
    };
  });
}

}  // namespace kalvorcore::data
