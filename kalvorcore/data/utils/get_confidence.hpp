#pragma once

// The confidence array of the records and the class order its columns follow.
//
// Every element of a result lies in [1e-06, 0.999999] (values outside are moved to the
// nearer limit after the range tests below). Rows of a per-class array are not rescaled.

#include <span>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data::utils {

struct ConfidenceResult {
  NdArray<double> confidence;  // n x K, n x 2, or n values (detection)
  Labels distinct_classes;     // column j of `confidence` belongs to class j
};

// One column "confidence_<label>" per class, in the order of `distinct_classes` (an
// integer label in decimal digits), read as floats ("prediction"): an n x K array.
// Logs "Assuming multi-class classification with K distinct classes." at info level.
// Raises, as expected errors: the errors of get_column (AttributeError for the first
// missing column); ValueError "Found samples in network predictions with
// confidence/probability value(s) <0." / "... value(s) >1." for an element outside
// [0, 1]; "... confidence/probability mass >1." / "... mass <1." for a row sum above
// 1.000001 or below 0.999999.
// The columns are read through `rows` (see RowSelection), here and below.
KALVOR_API NdArray<double> get_confidence_multiclass(const Labels& distinct_classes, const Table& predictions,
                                                     RowSelection rows = {});

// The range test of a single confidence column: ValueError "Found samples in network
// predictions with confidence >1." for a value above 1.000001, else "... confidence <0."
// for one below -1e-06 (expected errors). NaN passes (the column reader rejects it).
KALVOR_API void check_confidence_range(std::span<const double> confidence);

// The single column "confidence" (read as floats, "prediction").
// Classification: at most two classes, the configured `task_settings.binary_positive_label`
// among them; returns the n x 2 array (1 - c, c) and the classes [negative, positive].
// Detection: the n values and `distinct_classes` unchanged.
// Raises, as expected errors: RuntimeError "If a single field 'confidence' is given as the
// network output, it is expected to be a binary classification problem. However, detected
// more than 2 class labels."; RuntimeError "Could not find positive label '<label>' in the
// data set with available classes: [0 1]."; AttributeError "Could not determine the
// according negative label using positive label <label> with the list of available
// classes: [1]"; the errors of get_column; ValueError "Found samples in network predictions
// with confidence >1." (above 1.000001) / "... confidence <0." (below -1e-06).
// Not expected (rewritten by the error policy): NotImplementedError "Internal error:
// requested binary confidence information for tasks other than 'classification' or
// 'detection'." for any other task, after the column has been read and tested.
KALVOR_API ConfidenceResult get_confidence_binary(const Value& config, const Labels& distinct_classes,
                                                  const Table& predictions, RowSelection rows = {});

// get_confidence_multiclass, and when it fails with an AttributeError (a per-class column
// is missing) get_confidence_binary, after logging "Did not find separate confidence
// estimates for each class. Thus, assuming binary classification with a single field
// 'confidence' within the network prediction data." Errors of the binary path are raised
// as expected errors; other failures of the per-class path pass on unchanged.
// NotImplementedError "Internal error: requested confidence information for tasks other
// than 'classification' or 'detection'." (not expected) before any column is read.
KALVOR_API ConfidenceResult get_confidence_multiclass_or_binary(const Value& config, const Labels& distinct_classes,
                                                                const Table& predictions, RowSelection rows = {});

}  // namespace kalvorcore::data::utils
