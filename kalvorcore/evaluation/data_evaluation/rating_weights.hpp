#pragma once

// Settings access shared by the three task functions of the data set aspect.

#include <initializer_list>
#include <string_view>

#include "kalvorcore/platform/value/Value.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::data_evaluation {

// The node at `path` below `settings`, for changing it in place. KeyError (the missing
// key's repr) when a key is missing, TypeError when a step is no mapping; nothing is added.
Value& settings_node(Value& settings, std::initializer_list<std::string_view> path);

// Moves the weights of the nodes `from` onto the node `to` in `settings` itself: `to`
// gets weight(to) + (weight(from_1) + weight(from_2) + …), each `from` node the weight 0.
// Used when the fairness aspect is not examined, on the task function's own decoded copy.
// KeyError for a missing node or weight, TypeError for a weight that is no number.
void move_weights(Value& settings, std::initializer_list<std::initializer_list<std::string_view>> from,
                  std::initializer_list<std::string_view> to);

// Completes a task's result with `rating_score` (rounded to 2 decimals) and `rating_reasons`,
// the recommendations for the separate scores of `score` under the rating aspects `aspects`.
void set_rating(Dict& result, const Value& config, const Value& task_settings, const utils::RatingScore& score,
                List aspects);

}  // namespace kalvorcore::evaluation::data_evaluation
