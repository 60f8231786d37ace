#pragma once

// The class vocabulary of a classification or detection evaluation.

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data::utils {

struct ClassLabels {
  Labels distinct_classes;  // the configured classes, ascending
  Labels target;            // column "target" of the annotations, row order
  Labels labels;            // column "labels" of the predictions, row order
};

// Reads `task_settings.distinct_classes` of `config` (ints and texts; a list that holds a
// text becomes texts) sorted ascending, the column "labels" of `predictions` ("network")
// and "target" of `annotations` ("ground-truth") as integers, else texts.
// Logs a warning on "Kalvor" for configured classes found in neither column:
//   "Specified <n> classes but could not find ground-truth/predictions for the following
//    classes: '{<missing>}'."
// Raises, as expected errors, under the error policy:
//   ValueError "Specified 'distinct_classes' parameter in application config contains duplicates."
//   the errors of get_column for either column
//   RuntimeError "Dtypes of predicted 'labels' (int64) and ground-truth 'targets' (<U3) do
//     not match." (an empty column takes the kind of the other one and never mismatches)
//   ValueError "The following classes have been found in the ground-truth/predictions data
//     which have not been specified by 'distinct_classes' parameter: '{<unknown>}'."
//   for `task` "classification" with two classes: ValueError "Assuming binary
//     classification but could not find binary positive label '<label>'."
// and, not expected: AssertionError (no message) for a classification with fewer than two
// classes, KeyError when two classes come without `task_settings.binary_positive_label`.
// Sets are written in ascending order. The columns are read through `annotation_rows` and
// `prediction_rows` (see RowSelection).
KALVOR_API ClassLabels get_class_labels(const Value& config, const Table& annotations, const Table& predictions,
                                        RowSelection annotation_rows = {}, RowSelection prediction_rows = {});

}  // namespace kalvorcore::data::utils
