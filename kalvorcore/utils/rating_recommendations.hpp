#pragma once

// The recommendation texts of a rated aspect.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

// Named values for the placeholders "{name}" of a recommendation text.
using SnippetFields = std::map<std::string, std::string, std::less<>>;

// One recommendation per rated item, joined with "\n\n" (nothing after the last): for item
// i, the snippet (task, "recommendations", BAND + "_" + rating_aspects[i]) of the language
// object in config["language"], where BAND is the band (GOOD, MEDIUM, BAD under the
// "rating" node of `task_settings`, as the rating enumeration decides it) of
// rating_scores[i] rounded to 2 decimals, the precision at which the aspect's rating score
// is stored and banded. Two empty lists give "".
// A score that is not a number was not formed at all and belongs to no band: it selects the
// snippet "NAN_" + rating_aspects[i], which says why and what to change; its placeholders
// "{name}" are filled from nan_fields[i] (missing entries: no fields).
// `task` is the aspect key: "data_evaluation", "fairness" or "uncertainty".
// Runs under the error wrapper; raises (plain, so prefixed by the wrapper):
//   RuntimeError "Internal error: param 'rating_scores' or 'rating_aspects' must be list."
//     when either is not a list (rating_aspects tested first);
//   RuntimeError "Internal error: param 'rating_scores' or 'rating_aspects' must be lists of same length.";
//   RuntimeError when a NAN_ snippet names a field that is not given (the snippets are the
//     library's own);
//   KeyError / IndexError / TypeError of the band test; the language object's errors.
std::string get_rating_recommendations(const Value& config, std::string_view task, const Value& task_settings,
                                       const Value& rating_scores, const Value& rating_aspects,
                                       const std::vector<SnippetFields>& nan_fields = {});

// `snippet` with every "{name}" replaced by fields[name], as plain text. RuntimeError for a
// name that `fields` lacks or an unclosed "{".
std::string fill_fields(std::string_view snippet, const SnippetFields& fields);

}  // namespace kalvorcore::utils
