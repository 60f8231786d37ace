#pragma once

// The row filter of the fairness evaluation: keep the entries whose ground-truth class is
// in a sensitive attribute's class list.

#include <span>
#include <string>
#include <vector>

#include "kalvorcore/data/CodedLabels.hpp"
#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/OrderedMap.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore::data {

// Attribute name -> the values of the attribute, one per retained row, as codes into the
// attribute's distinct values.
using SensitiveFeatures = OrderedMap<std::string, CodedLabels>;
// Attribute name -> the class labels the attribute applies to.
using SensitiveFeaturesToLabels = OrderedMap<std::string, std::vector<Label>>;

// Positions of `filter_base` whose label (same kind and value) is in the class list of
// `feature_name`. Runs under the error policy: an unknown `feature_name` raises
// RuntimeError "Internal error: unknown feature: <feature_name>." (not expected, so the
// policy rewrites it).
KALVOR_API std::vector<bool> filter_mask(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                         const Labels& filter_base);

// The entries of `filter_target` where filter_mask(...) holds, in order. ValueError when
// `filter_target` and `filter_base` differ in length. Same errors as filter_mask.
KALVOR_API Labels filter_labels(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                const Labels& filter_base, const Labels& filter_target);
KALVOR_API std::vector<double> filter_labels(const SensitiveFeaturesToLabels& mapping, const std::string& feature_name,
                                             const Labels& filter_base, std::span<const double> filter_target);

}  // namespace kalvorcore::data
