#pragma once

// The sensitive attributes of the fairness evaluation.

#include <optional>
#include <utility>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/filter_labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data::utils {

struct SensitiveFeatureResult {
  SensitiveFeatures sensitive_features;
  SensitiveFeaturesToLabels sensitive_feature_to_labels_mapping;
};

// Reads `fairness.examine`; when false, returns two empty mappings and reads nothing else.
// Otherwise, for each attribute of `fairness.sensitive_attributes` in ascending name order:
//  1. (classification and detection) settles its class list: none, "all" or ["all"] mean
//     every class of `distinct_classes` in that order; a single value becomes a one-label
//     list; every label must be a class, compared by kind and value (the integer 1 matches
//     the class 1, the text "1" does not). Regression keeps the configured labels untested
//     (none gives an empty list, a single value a one-label list).
//  2. reads its column of `dataset` as integers, else texts, missing values tolerated,
//     keeps (classification and detection) the rows whose `target` is in the class list,
//     and checks the retained values. The values are held as codes into their distinct
//     values (get_coded_label_column).
// All class lists are settled before any column is read. `distinct_classes` and `target`
// are required for classification and detection and ignored for regression. The columns
// are read through `rows` (see RowSelection); `target` is given in that order.
// Raises, as expected errors, under the error policy:
//   AttributeError "The following labels are specified for a sensitive feature but not
//     found in the data set annotations: [5, 7, 5]" (configured order, repeats kept)
//   the errors of get_column ("ground-truth")
//   ValueError "Found missing or invalid value for feature '<feature>'."
//   ValueError "Only found <count> distinct labels for sensitive feature '<feature>'. For a
//     meaningful fairness evaluation, at least 2 distinct labels are required."
KALVOR_API SensitiveFeatureResult get_sensitive_features(const Value& config, const Table& dataset,
                                                         const std::optional<Labels>& distinct_classes,
                                                         const std::optional<Labels>& target, RowSelection rows = {});
// The same with classes and targets at hand: they are read where they stand, not copied into
// optionals (a target of a million rows would be).
KALVOR_API SensitiveFeatureResult get_sensitive_features(const Value& config, const Table& dataset,
                                                         const Labels& distinct_classes, const Labels& target,
                                                         RowSelection rows = {});

}  // namespace kalvorcore::data::utils
