#pragma once

// The recommendation texts of a rated aspect.

#include <string>
#include <string_view>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

// One recommendation per rated item, joined with "\n\n" (nothing after the last): for item
// i, the snippet (task, "recommendations", BAND + "_" + rating_aspects[i]) of the language
// object in config["language"], where BAND is the band (GOOD, MEDIUM, BAD under the
// "rating" node of `task_settings`, as the rating enumeration decides it) of
// rating_scores[i] rounded to 2 decimals, the precision at which the aspect's rating score
// is stored and banded. Two empty lists give "".
// `task` is the aspect key: "data_evaluation", "fairness" or "uncertainty".
// Runs under the error wrapper; raises (plain, so prefixed by the wrapper):
//   RuntimeError "Internal error: param 'rating_scores' or 'rating_aspects' must be list."
//     when either is not a list (rating_aspects tested first);
//   RuntimeError "Internal error: param 'rating_scores' or 'rating_aspects' must be lists of same length.";
//   KeyError / IndexError / TypeError of the band test; the language object's errors.
std::string get_rating_recommendations(const Value& config, std::string_view task, const Value& task_settings,
                                       const Value& rating_scores, const Value& rating_aspects);

}  // namespace kalvorcore::utils
