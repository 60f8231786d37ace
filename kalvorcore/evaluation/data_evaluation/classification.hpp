#pragma once

// The data set aspect for classification: the balance of the ground-truth classes and,
// when the fairness aspect is examined, of the groups of every sensitive attribute.
// The group balance is shared with the regression and detection task functions.

#include <memory>
#include <string>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/filter_labels.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::plot {
class Figure;
}  // namespace kalvorcore::plot

namespace kalvorcore::data {
struct ClassificationData;
}  // namespace kalvorcore::data

namespace kalvorcore::evaluation::data_evaluation {

struct ClassBalance {
  double balance = 0.0;                  // in (0, 1]
  std::shared_ptr<plot::Figure> figure;  // bar chart of the clipped shares in percent
  Value chart_data;                      // its bar chart data (xlabel, ylabel; no title)
};

// How evenly `labels` spread over `distinct_classes` (K classes, in chart order):
//   share_c = #{labels == c} / n, clipped to [ε, 1 − ε] (ε = 2^−52),
//   balance = −ln(max_c share_c) / ln K   (min-entropy over its largest value).
// Labels that are no class count in n only. Bars: the clipped shares × 100, categories in
// the order of `distinct_classes`, y limits (0, 105), values with one decimal.
// Raises AssertionError (no message) for K <= 1 and ZeroDivisionError "float division by
// zero" for no labels, both rewritten by the error wrapper it runs under.
ClassBalance _get_class_balance_score_and_diagram(const data::Labels& labels, const data::Labels& distinct_classes,
                                                  const std::string& diagram_title, const std::string& diagram_xlabel,
                                                  const std::string& diagram_ylabel);

struct SensitiveGroupBalance {
  double balance = 0.0;  // mean of the attributes' class balances over their groups
  // Per attribute, in the order of `sensitive_features`: "feature_<name>_ratio_dataset_fig"
  // (chart object) then "feature_<name>_ratio_dataset_chart" (chart data).
  Dict charts;
};

// The class balance of every sensitive attribute over its groups (its distinct values in
// ascending order), each with its bar chart titled by the snippet
// ("data_evaluation", "diagrams", "sensitive_feature_distribution", "title") filled with the
// attribute name, x label "<attribute snippet> '<name>'", y label "sample_percentage".
// The names enter titles and keys as plain text. Reads config["language"].
// ZeroDivisionError "float division by zero" for no attribute; the errors of
// _get_class_balance_score_and_diagram and of the language object. Under the error wrapper.
SensitiveGroupBalance _get_fairness_evaluation_and_diagrams(const Value& config,
                                                            const data::SensitiveFeatures& sensitive_features);

// The aspect's task function for classification: a new mapping with, in this order,
// "cls_ratio_dataset_fig", "cls_ratio_dataset_chart", "examined_sensitive_features" (the
// attribute names when config.fairness.examine, else empty), with fairness the charts of
// _get_fairness_evaluation_and_diagrams, then "rating_score" (rounded to 2 decimals) and
// "rating_reasons". Rated: the class balance with task_settings.dataset_parity ("BALANCE")
// and, with fairness, the group balance with task_settings.fairness_features
// ("FAIRNESS_BALANCE"). Without fairness the weight of fairness_features moves onto
// dataset_parity in `task_settings` itself (the caller hands in its own decoded copy).
// KeyError for a missing settings node or weight; the rating functions' errors. Under the
// error wrapper.
Dict _calculate_rating_classification(const Value& config, Value& task_settings,
                                      const data::ClassificationData& application_input);

}  // namespace kalvorcore::evaluation::data_evaluation
