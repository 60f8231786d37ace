#pragma once

// Classification fairness: demographic parity and equalized odds over the groups of the
// sensitive attributes, with a selection-rate and an estimation-disparity chart per
// attribute, rated and with recommendation texts.

#include <functional>
#include <optional>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {
struct ClassificationData;
}

namespace kalvorcore::evaluation::fairness {

// The two rate operations of an evaluation; each maps the confusion counts of one group
// (over the configured classes) to a rate in 0..1.
struct TprFprOps {
  std::function<double(const GroupCounts&)> tpr;
  std::function<double(const GroupCounts&)> fpr;
};

// Two classes: the rates of the positive class `binary_pos_label`; more: the macro
// averages over all configured classes. Under the error wrapper: AssertionError (no
// message) for fewer than two classes; ValueError when two classes come without a
// positive class or with one that is not among them.
TprFprOps _get_tpr_and_fpr_ops(const data::Labels& distinct_classes,
                               const std::optional<data::Label>& binary_pos_label);

// The macro averages of one group given by its targets and predicted labels, counted over
// all of `distinct_classes` (a class missing from the group still counts), so that the
// same error share gives the same rate whatever classes a group happens to hold.
// Under the error wrapper; ValueError for a label that is no class.
double _true_positive_rate_macro_average(const data::Labels& distinct_classes, const data::Labels& target,
                                         const data::Labels& labels);
double _false_positive_rate_macro_average(const data::Labels& distinct_classes, const data::Labels& target,
                                          const data::Labels& labels);

// The classification task function. Reads config.task_settings.binary_positive_label (two
// classes) and config.language; task_settings.standard_metrics.demographic_parity_difference
// and .equalized_odds_difference (ScoreSettings) and the bands task_settings.rating.
// A new mapping, keys in this order:
//   demographic_parity_difference_score, equalized_odds_difference_score (4 decimals),
//   examined_sensitive_features, rating_score (2 decimals), rating_reasons,
//   then per attribute selection_rate_diagram_<name>_fig, selection_rate_diagram_<name>,
//   disparity_diagram_<name>_fig, disparity_diagram_<name>.
// Selection rate of a group: two classes, the share of its predictions equal to the
// positive class; more classes, one rate per class (one-vs-rest) and the attribute's
// spread is the largest over the classes of the between-group difference; rates are
// floored at selection_rate_floor. Equalized odds: the larger between-group difference of
// the true and the false positive rate over the joint groups of all attributes, formed
// over the samples whose class every attribute covers; with fewer than two joint groups,
// the largest per-attribute equalized-odds difference.
// Under the error wrapper.
Dict _calculate_rating_classification(const Value& config, const Value& task_settings,
                                      const data::ClassificationData& application_input);

}  // namespace kalvorcore::evaluation::fairness
