/*
 * Turns the prediction table's confidence columns into a float array and the class order its
 * columns follow. The per-class reader builds an n x K array from one "confidence_<label>" column
 * per class. The binary reader works from the single "confidence" column. The combined entry point
 * tries the per-class reader first and falls back to the binary one only on an AttributeError,
 * which a missing per-class column raises. Each reader gathers its range flags over all rows
 * before raising, then stores values clamped into [lower_limit, upper_limit]; every public path
 * runs inside _basic_exception_wrapper.
 */
#include "kalvorcore/data/utils/get_confidence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data::utils {
namespace {

// Bounds every stored confidence is moved into, keeping it off exactly 0 and 1: 0.0 is stored as
// 1e-06 and 1.0 as 0.999999.
constexpr double lower_limit = 1e-06;
constexpr double upper_limit = 0.999999;

// Clamps in place. Only the detection result goes through here; the classification paths clamp
// each value as they store it.
void limit(NdArray<double>& array) {
  for (double& v : array) v = std::clamp(v, lower_limit, upper_limit);
}

// Gives the suffix of a per-class column name: integer class 3 gives "3", so its column is
// "confidence_3"; a text label is used as it stands.
std::string label_name(const Label& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return std::get<std::string>(label);
}

// An exact comparison of config["task"] with the given text.
bool is_task(const Value& config, const char* task) { return config["task"] == Value(task); }

}  // namespace

NdArray<double> get_confidence_multiclass(const Labels& distinct_classes, const Table& predictions, RowSelection rows) {
  return _basic_exception_wrapper([&] {
    const std::size_t k = distinct_classes.size();
    const std::size_t n = rows.size(predictions.num_rows());
    // Every column is found and read before the array is made: a binary table without
    // per-class columns comes through here first.
    std::vector<FloatValues> columns;
    columns.reserve(k);
    // A missing column makes the FloatValues constructor raise an AttributeError before any value
    // is read; get_confidence_multiclass_or_binary relies on this to choose the binary path.
    for (std::size_t j = 0; j < k; ++j)
      columns.emplace_back(predictions, "confidence_" + label_name(distinct_classes.at(j)), "prediction", rows);
    // One pass in row order: each row's values, its tests and its sum (added in class
    // order), the limits applied as the values are stored.
    std::vector<double> values;
    // Row-major layout: element (i, j) lands at index i * k + j, matching the Shape{n, k} given at
    // the end.
    reserve_rows(values, n * k);
    // The flags are gathered over all rows, so the raised error follows the fixed order of the
    // tests below, not row order: a row with value -0.1 gives the "<0" error even if an earlier
    // row's sum was 1.2.
    bool below = false, above = false, mass_above = false, mass_below = false;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double v = columns[j][i];
        // Tests and the sum use the raw value; only the stored copy is clamped.
        below |= v < 0.0;
        above |= v > 1.0;
        sum += v;
        values.push_back(std::clamp(v, lower_limit, upper_limit));
      }
      // The sum must lie within 1e-06 of 1: a row (0.3, 0.3) sums to 0.6 and sets mass_below,
      // while a sum of 1.0000005 passes.
      mass_above |= sum > 1.000001;
      mass_below |= sum < 0.999999;
    }
    if (below)
      throw _expected_error(
          ValueError("Found samples in network predictions with confidence/probability value(s) <0."));
    if (above)
      throw _expected_error(
          ValueError("Found samples in network predictions with confidence/probability value(s) >1."));
    if (mass_above)
      throw _expected_error(ValueError("Found samples in network predictions with confidence/probability mass >1."));
    if (mass_below)
      throw _expected_error(ValueError("Found samples in network predictions with confidence/probability mass <1."));
    log::info(fmt::format("Assuming multi-class classification with {} distinct classes.", k));
    return NdArray<double>(std::move(values), Shape{n, k});
  });
}

ConfidenceResult get_confidence_binary(const Value& config, const Labels& distinct_classes, const Table& predictions,
                                       RowSelection rows) {
  return _basic_exception_wrapper([&] {
    const bool classification = is_task(config, "classification");
    // Replaced below for classification; detection returns the classes it was given.
    Labels classes = distinct_classes;
    if (classification) {
      // A single class passes this test; if it is the positive label, the negative search below
      // finds nothing and raises the AttributeError.
      if (distinct_classes.size() > 2) {
        throw _expected_error(
            RuntimeError("If a single field 'confidence' is given as the network output, it is expected to be a binary "
                         "classification problem. However, detected more than 2 class labels."));
      }
      const Value& positive = config["task_settings"]["binary_positive_label"];
      // Only an integer or text Value can be a label; any other kind gives the "Could not find
      // positive label" error without calling label_from_value.
      const bool label_kind = positive.is_int() || positive.is_str();
      if (!label_kind || !distinct_classes.contains(label_from_value(positive))) {
        throw _expected_error(
            RuntimeError(fmt::format("Could not find positive label '{}' in the data set with available classes: {}.",
                                     str(positive), repr_array(distinct_classes))));
      }
      const Label positive_label = label_from_value(positive);
      std::optional<Label> negative;
      // The negative label is the first class, in list order, that differs from the positive one.
      for (const Label& l : distinct_classes.to_list()) {
        if (l != positive_label) {
          negative = l;
          break;
        }
      }
      if (!negative) {
        throw _expected_error(AttributeError(fmt::format(
            "Could not determine the according negative label using positive label {} with the list of available "
            "classes: {}",
            str(positive), repr(Value(label_list(distinct_classes))))));
      }
      // Order [negative, positive] matches the stored pairs: column 0 holds 1 - p, column 1 holds
      // p.
      classes = Labels::from_list({*negative, positive_label});
    }

    const FloatValues c(predictions, "confidence", "prediction", rows);
    const std::size_t n = c.size();
    bool above = false, below = false;
    // The tests of check_confidence_range, in its order.
    const auto check = [&] {
      if (above) throw _expected_error(ValueError("Found samples in network predictions with confidence >1."));
      if (below) throw _expected_error(ValueError("Found samples in network predictions with confidence <0."));
    };

    NdArray<double> out;
    if (classification) {
      // One pass through the rows (read through their sort order): tested and stored at once.
      std::vector<double> values;
      reserve_rows(values, 2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        const double p = c[i];
        // Tolerances of 1e-06 on each side: p = 1.0000005 passes the test and is stored as
        // 0.999999.
        above |= p > 1.000001;
        below |= p < -1e-06;
        // For p = 0.8 the row stored is (about 0.2, 0.8).
        values.push_back(std::clamp(1.0 - p, lower_limit, upper_limit));
        values.push_back(std::clamp(p, lower_limit, upper_limit));
      }
      // Raises only after every row is read, with the >1 test ahead of the <0 test.
      check();
      return ConfidenceResult{NdArray<double>(std::move(values), Shape{n, 2}), std::move(classes)};
    }
    // The range test runs before the task test, so an out-of-range column raises its ValueError
    // before NotImplementedError.
    for (std::size_t i = 0; i < n; ++i) {
      above |= c[i] > 1.000001;
      below |= c[i] < -1e-06;
    }
    check();
    if (is_task(config, "detection")) {
      std::vector<double> values;
      values.reserve(n);
      // Copied unclamped; limit applies the bounds afterwards.
      for (std::size_t i = 0; i < n; ++i) values.push_back(c[i]);
      out = NdArray<double>(std::move(values));
    } else {
      // Not wrapped in _expected_error, unlike the range and label errors.
      throw NotImplementedError(
          "Internal error: requested binary confidence information for tasks other than 'classification' or "
          "'detection'.");
    }
    limit(out);
    return ConfidenceResult{std::move(out), std::move(classes)};
  });
}

// The >1 test scans the whole span before the <0 test, so a span with both faults raises the >1
// error. NaN fails both comparisons and passes.
void check_confidence_range(std::span<const double> c) {
  if (std::any_of(c.begin(), c.end(), [](double v) { return v > 1.000001; })) {
    throw _expected_error(ValueError("Found samples in network predictions with confidence >1."));
  }
  if (std::any_of(c.begin(), c.end(), [](double v) { return v < -1e-06; })) {
    throw _expected_error(ValueError("Found samples in network predictions with confidence <0."));
  }
}

ConfidenceResult get_confidence_multiclass_or_binary(const Value& config, const Labels& distinct_classes,
                                                     const Table& predictions, RowSelection rows) {
  return _basic_exception_wrapper([&] {
    // The task is tested before any column is read.
    if (!is_task(config, "classification") && !is_task(config, "detection")) {
      throw NotImplementedError(
          "Internal error: requested confidence information for tasks other than 'classification' or 'detection'.");
    }
    try {
      return ConfidenceResult{get_confidence_multiclass(distinct_classes, predictions, rows), distinct_classes};
    } catch (const AttributeError&) {
      log::info(
          "Did not find separate confidence estimates for each class. Thus, assuming binary classification with a "
          "single field 'confidence' within the network prediction data.");
    }
    try {
      return get_confidence_binary(config, distinct_classes, predictions, rows);
    } catch (RuntimeError& e) {
      e.mark_expected();
      throw;
    } catch (ValueError& e) {
      e.mark_expected();
      throw;
    } catch (AttributeError& e) {
      e.mark_expected();
      throw;
    }
  });
}

}  // namespace kalvorcore::data::utils
