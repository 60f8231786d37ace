/*
 * Reads and changes nested settings nodes in place and completes a task's result. settings_node
 * follows a key path; move_weights uses it to shift weights between nodes; set_rating turns a
 * rating score into the rounded score and the recommendation text.
 */
#include "kalvorcore/evaluation/data_evaluation/rating_weights.hpp"

#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"

namespace kalvorcore::evaluation::data_evaluation {

Value& settings_node(Value& settings, std::initializer_list<std::string_view> path) {
  Value* node = &settings;
  for (std::string_view key : path) node = &node->as_dict().at(key);
  return *node;
}

void move_weights(Value& settings, std::initializer_list<std::initializer_list<std::string_view>> from,
                  std::initializer_list<std::string_view> to) {
  double moved = 0.0;
  // All source weights are read before anything is written, so a missing node or weight throws
  // with the settings still unchanged.
  for (const auto& path : from) moved += settings_node(settings, path).as_dict().at("weight").as_float();
  Value& target = settings_node(settings, to);
  // Example: target 0.5 and sources 0.2 and 0.3 give 1.0 here, and both sources become 0.
  const double sum = target.as_dict().at("weight").as_float() + moved;
  target.as_dict().set("weight", Value(sum));
  for (const auto& path : from) settings_node(settings, path).as_dict().set("weight", Value(0.0));
}

void set_rating(Dict& result, const Value& config, const Value& task_settings, const utils::RatingScore& score,
                List aspects) {
  List partial;
  // The separate scores are copied into a List so they can be passed as a Value to the
  // recommendations.
  for (double s : score.separate_scores) partial.emplace_back(s);
  const std::string reasons = utils::get_rating_recommendations(config, "data_evaluation", task_settings,
                                                                Value(std::move(partial)), Value(std::move(aspects)));
  result.set("rating_score", Value(py_round(score.rating_score, 2)));
  result.set("rating_reasons", Value(reasons));
}

}  // namespace kalvorcore::evaluation::data_evaluation
