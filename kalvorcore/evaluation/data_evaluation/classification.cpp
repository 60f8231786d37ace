/*
 * Measures how evenly the ground-truth labels of a classification data set spread over their
 * classes. When fairness is examined, it also measures how evenly each sensitive attribute spreads
 * over its values. Both use one routine: count the labels per class, turn the counts into clipped
 * shares, score them with the min-entropy balance, and draw the shares as a percentage bar chart
 * with its chart data. The task function then collects the charts and rates one or two balances
 * against the decoded settings. When fairness is not examined, it first moves the fairness weight
 * onto the class balance.
 */
#include "kalvorcore/evaluation/data_evaluation/classification.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/data_evaluation/rating_weights.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/fill_snippet.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::data_evaluation {

namespace {

// Number of labels equal to each class, in class order, in one pass over the labels.
template <class T>
std::vector<std::size_t> class_counts(const std::vector<T>& labels, const std::vector<T>& classes) {
  std::unordered_map<T, std::size_t> position;
  // If a class appears twice, the later index wins and the earlier slot keeps a count of 0.
  for (std::size_t k = 0; k < classes.size(); ++k) position[classes[k]] = k;
  std::vector<std::size_t> counts(classes.size(), 0);
  for (const T& label : labels) {
    const auto it = position.find(label);
    // A label that matches no class is skipped here but still counts in n, which lowers every
    // share.
    if (it != position.end()) ++counts[it->second];
  }
  return counts;
}

std::vector<std::size_t> class_counts(const data::Labels& labels, const data::Labels& classes) {
  // Labels of the other kind never equal a class.
  if (labels.is_int() != classes.is_int()) return std::vector<std::size_t>(classes.size(), 0);
  if (classes.is_int()) return class_counts(labels.ints(), classes.ints());
  return class_counts(labels.texts(), classes.texts());
}

// The balance and its chart from the number of labels per class (n labels in all).
ClassBalance class_balance(const std::vector<std::size_t>& counts, std::size_t n, const data::Labels& distinct_classes,
                           const std::string& diagram_title, const std::string& diagram_xlabel,
                           const std::string& diagram_ylabel) {
  const std::size_t K = distinct_classes.size();
  constexpr double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> shares(K);
  for (std::size_t k = 0; k < K; ++k) {
    // Clipping keeps each share inside (0, 1): an absent class gets ε, and a single class holding
    // every label gets 1 − ε, so the balance stays above 0. Counts [3, 1] with n = 4 give shares
    // 0.75 and 0.25 and a balance of −ln 0.75 / ln 2 ≈ 0.415; counts [2, 2] give 1.
    shares[k] = std::clamp(static_cast<double>(counts[k]) / static_cast<double>(n), eps, 1.0 - eps);
  }
  ClassBalance out;
  out.balance = stats::min_entropy_balance(shares);

  std::vector<double> percent(K);
  for (std::size_t k = 0; k < K; ++k) percent[k] = shares[k] * 100.0;
  // The y limit of 105 leaves room above a bar at 100%.
  const utils::BarChart chart = utils::get_bar_chart_pyplot({
      .values = {std::move(percent)},
      .category_names = data::label_list(distinct_classes),
      .title = diagram_title,
      .xlabel = diagram_xlabel,
      .ylabel = diagram_ylabel,
      .ylimits = std::make_pair(0.0, 105.0),
  });
  out.figure = chart.figure;
  out.chart_data = utils::get_bar_chart_json(*chart.axes, diagram_xlabel, diagram_ylabel);
  return out;
}

}  // namespace

ClassBalance _get_class_balance_score_and_diagram(const data::Labels& labels, const data::Labels& distinct_classes,
                                                  const std::string& diagram_title, const std::string& diagram_xlabel,
                                                  const std::string& diagram_ylabel) {
  return _basic_exception_wrapper([&] {
    // The class count is checked first, so a single class raises AssertionError even when there
    // are no labels.
    if (distinct_classes.size() <= 1) throw AssertionError("");
    if (labels.empty()) throw ZeroDivisionError("float division by zero");
    return class_balance(class_counts(labels, distinct_classes), labels.size(), distinct_classes, diagram_title,
                         diagram_xlabel, diagram_ylabel);
  });
}

SensitiveGroupBalance _get_fairness_evaluation_and_diagrams(const Value& config,
                                                            const data::SensitiveFeatures& sensitive_features) {
  return _basic_exception_wrapper([&] {
    const auto& language = *config["language"].as<language::Language>();
    SensitiveGroupBalance out;
    double sum = 0.0;
    for (const auto& [name, values] : sensitive_features) {
      // The distinct values in ascending order and their counts in one pass.
      const fairness::GroupCoding& coding = values;
      const data::Labels& groups = coding.dictionary;
      const std::string title = utils::fill_snippet(
          language.get("data_evaluation", "diagrams", "sensitive_feature_distribution", "title"), name);
      const std::string xlabel = language.get("common_diagrams", "attribute") + " '" + name + "'";
      const std::string ylabel = language.get("common_diagrams", "sample_percentage");
      // These checks come after the titles are built, so a missing language snippet is raised
      // before them.
      if (groups.size() <= 1) throw AssertionError("");
      if (values.empty()) throw ZeroDivisionError("float division by zero");
      const std::vector<std::size_t> counts(coding.counts.begin(), coding.counts.end());
      ClassBalance balance = class_balance(counts, values.size(), groups, title, xlabel, ylabel);
      sum += balance.balance;
      out.charts.set("feature_" + name + "_ratio_dataset_fig", utils::figure_value(balance.figure));
      out.charts.set("feature_" + name + "_ratio_dataset_chart", std::move(balance.chart_data));
    }
    // The loop does not run for an empty set, so this check is what rejects an empty set before
    // the mean is taken.
    if (sensitive_features.empty()) throw ZeroDivisionError("float division by zero");
    // Two attributes with balances 0.4 and 0.8 give 0.6.
    out.balance = sum / static_cast<double>(sensitive_features.size());
    return out;
  });
}

Dict _calculate_rating_classification(const Value& config, Value& task_settings,
                                      const data::ClassificationData& application_input) {
  return _basic_exception_wrapper([&] {
    const auto& language = *config["language"].as<language::Language>();
    const std::string xlabel = language.get("data_evaluation", "diagrams", "target_distribution", "xlabel");
    const std::string ylabel = language.get("common_diagrams", "sample_percentage");
    ClassBalance classes = _get_class_balance_score_and_diagram(
        application_input.target, application_input.distinct_classes,
        language.get("data_evaluation", "diagrams", "target_distribution", "title"), xlabel, ylabel);

    Dict result;
    result.set("cls_ratio_dataset_fig", utils::figure_value(classes.figure));
    result.set("cls_ratio_dataset_chart", std::move(classes.chart_data));
    // Set empty first so that the key keeps its place before the fairness charts; it is replaced
    // when fairness is examined.
    result.set("examined_sensitive_features", Value(List{}));

    List aspects{Value("BALANCE")};
    utils::RatingScore score;
    if (config["fairness"]["examine"].truthy()) {
      SensitiveGroupBalance groups =
          _get_fairness_evaluation_and_diagrams(config, application_input.sensitive_features);
      for (auto& [key, value] : groups.charts) result.set(key, std::move(value));
      List names;
      for (const auto& [name, values] : application_input.sensitive_features) names.emplace_back(name);
      result.set("examined_sensitive_features", Value(std::move(names)));
      aspects.emplace_back("FAIRNESS_BALANCE");
      const Value& settings = task_settings;
      // Values and weights are paired by position, in the same order as the measure names.
      score = utils::get_rating_score(List{Value(classes.balance), Value(groups.balance)},
                                      List{settings["dataset_parity"], settings["fairness_features"]},
                                      {.aspect = "data_evaluation", .measures = {"BALANCE", "FAIRNESS_BALANCE"}});
    } else {
      // Moves the weight before the score reads dataset_parity, so the single measure carries the
      // whole weight; settings below refers to the same changed value.
      move_weights(task_settings, {{"fairness_features"}}, {"dataset_parity"});
      const Value& settings = task_settings;
      score = utils::get_rating_score(List{Value(classes.balance)}, List{settings["dataset_parity"]},
                                      {.aspect = "data_evaluation", .measures = {"BALANCE"}});
    }
    set_rating(result, config, task_settings, score, std::move(aspects));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::data_evaluation
