/*
 * Builds the value trees that the fairness functions read as configuration and settings. It also
 * pulls numbers, axes, tick texts and language snippets out of their results so tests can compare
 * them.
 */
#pragma once

// Small builders shared by the fairness tests: configurations with a language object,
// rating settings with plain linear scores, and the charts of a result.

#include <memory>
#include <string>
#include <vector>

#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"
#include "kalvorcore/utils/FigureObject.hpp"

namespace fairness_test {

using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::Value;

// Configuration with a language object for the given code, and an empty task settings dictionary
// unless one is passed.
inline Value config(const char* language = "en", Value task_settings = Value(Dict{})) {
  return Value::dict({{"language", Value(std::make_shared<kalvorcore::language::Language>(Value(language)))},
                      {"task_settings", std::move(task_settings)}});
}

inline Value binary_config(Value positive) { return config("en", Value::dict({{"binary_positive_label", positive}})); }

// A score node without spline: partial score 10 (1 − v) for v in 0..1.
inline Value inverted(double weight) { return Value::dict({{"weight", weight}, {"invert", true}}); }

// Score bands from which the reasons are chosen: 7..10 good and 4..7 medium; in the tests a score
// of 5 gives MEDIUM and 0 gives BAD.
inline Value bands() { return Value::dict({{"good", Value::list({7.0, 10.0})}, {"medium", Value::list({4.0, 7.0})}}); }

inline Value classification_settings() {
  // The two metric weights sum to 1, so perfect parity on both metrics scores 10.
  return Value::dict({{"rating", bands()},
                      {"standard_metrics", Value::dict({{"demographic_parity_difference", inverted(0.5)},
                                                        {"equalized_odds_difference", inverted(0.5)}})}});
}

inline Value detection_settings(double iou = 0.5) {
  Value rating = bands();
  // rating.iou names the threshold whose score becomes the aspect's score.
  rating["iou"] = iou;
  return Value::dict(
      {{"rating", rating}, {"standard_metrics", Value::dict({{"demographic_parity_difference", inverted(1.0)}})}});
}

inline Value regression_settings(double quantile = 0.1) {
  // The MAE ratio is better when larger: not inverted.
  Value ratio = Value::dict({{"weight", 0.4}, {"invert", false}});
  Value error = inverted(0.3);
  error["pvalue"] = 0.05;
  // Weights 0.4, 0.3, 0.15 and 0.15 sum to 1; correlation_prediction carries only a p-value and no
  // weight.
  return Value::dict({{"rating", bands()},
                      {"residual_distribution", Value::dict({{"quantile", quantile}})},
                      {"standard_metrics", Value::dict({{"correlation_prediction", Value::dict({{"pvalue", 0.05}})},
                                                        {"mae_error_ratio", ratio},
                                                        {"correlation_error", error},
                                                        {"separation", inverted(0.15)},
                                                        {"sufficiency", inverted(0.15)}})}});
}

// Converts a list value into doubles, for example a chart's bar heights.
inline std::vector<double> numbers(const Value& list) {
  std::vector<double> out;
  for (const Value& v : list.as_list()) out.push_back(v.as_float());
  return out;
}

inline std::shared_ptr<kalvorcore::plot::Axes> axes_of(const Dict& result, const std::string& key) {
  // First axes of the figure stored under the key.
  return kalvorcore::utils::as_figure(result.at(key))->axes().front();
}

inline std::vector<std::string> tick_texts(const kalvorcore::plot::Axes& ax) {
  std::vector<std::string> out;
  for (const auto& t : ax.get_xticklabels()) out.push_back(t->get_text());
  return out;
}

inline std::string snippet(const char* language, std::initializer_list<std::string_view> path) {
  // Text at the given path for a language, read from a freshly built language object.
  return kalvorcore::language::Language(Value(language))[path];
}

}  // namespace fairness_test
