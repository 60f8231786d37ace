#pragma once

// Classification intake: one table of predictions and one of annotations, paired by row
// index.

#include <string_view>
#include <utility>
#include <vector>

#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/data/utils/get_column.hpp"

namespace kalvorcore::data {

// The record of a classification task. Both tables are sorted by row index (the caller's
// tables are not changed); every per-sample array follows that order. Reads the classes
// (get_class_labels), the probabilities (get_confidence_multiclass_or_binary, whose class
// list becomes `distinct_classes`) and the sensitive features (get_sensitive_features).
// Raises, as expected errors, under the error policy, first failing check first: the
// checks of _sorted_sample_tables("classification", ...), then the errors of those three
// functions.
KALVOR_API ClassificationData get_input_classification(const Value& config, const TableInput& annotations,
                                                       const TableInput& predictions);

// The two tables of a per-sample task (`task` "classification" or "regression"), each
// sorted by row index, as (annotations, predictions). Checks, in this order, as expected
// errors:
//   TypeError "On <task> mode, the 'predictions' must be given as a pd.DataFrame with sample
//     identifiers as row indices and label/uncertainty information for the predictions in
//     the columns." (a mapping of tables instead of one table)
//   TypeError "On <task> mode, the 'annotations' must be given as a pd.DataFrame with sample
//     identifiers as row indices and label/fairness information for the ground-truth in the
//     columns."
//   ValueError "Detected no entries in the annotations dataframe."
//   ValueError "Found duplicate sample identifier <label> in the row index of the
//     annotations dataframe. Sample identifiers must be unique." (then "predictions";
//     the smallest repeated identifier, written as 3 or 'a')
//   ValueError "The lengths of annotations and predictions dataframes do not match. For
//     <task> task, both dataframes are expected to be of equal lengths."
//   RuntimeError "The pd.DataFrame indices for ground-truth data and network predictions do
//     not match."
std::pair<Table, Table> _sorted_sample_tables(std::string_view task, const TableInput& annotations,
                                              const TableInput& predictions);

// The same checks without copying either table: the caller's tables and, for each, the
// positions of its rows in index order (empty when the rows are in that order already).
// The tables must outlive the result.
struct SortedSamples {
  const Table& annotations;
  const Table& predictions;
  std::vector<std::size_t> annotations_order;
  std::vector<std::size_t> predictions_order;
  // Both tables carry the same index: the predictions are read through annotations_order,
  // and predictions_order stays empty rather than holding a second copy of it.
  bool same_order = false;

  // The positions the predictions are read through (empty: in order already).
  const std::vector<std::size_t>& predictions_positions() const {
    return same_order ? annotations_order : predictions_order;
  }
  utils::RowSelection annotations_rows() const { return rows(annotations_order); }
  utils::RowSelection predictions_rows() const { return rows(predictions_positions()); }

 private:
  static utils::RowSelection rows(const std::vector<std::size_t>& order) {
    return order.empty() ? utils::RowSelection() : utils::RowSelection(order);
  }
};
SortedSamples _sorted_samples(std::string_view task, const TableInput& annotations, const TableInput& predictions);

}  // namespace kalvorcore::data
