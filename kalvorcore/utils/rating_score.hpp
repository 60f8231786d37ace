#pragma once

// The weighted rating score of a rated aspect.

#include <string>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

struct RatingScore {
  // Sum of weight × partial score; a weighted mean of the partial scores, in 0..10.
  double rating_score = 0.0;
  // The partial score of each item, in input order, each in 0..10 (or NaN).
  std::vector<double> separate_scores;
};

// Names for the warning about a raw measure that is not a number.
struct RatingContext {
  std::string aspect;                 // the aspect key, e.g. "fairness"
  std::vector<std::string> measures;  // one name per raw measure, e.g. "ECE"
};

// Condenses the raw measures `scores` (numbers) with their ScoreSettings nodes `configs`
// (dicts with "weight", "invert" and an optional "evaluation_spline" {"x": [...], "y": [...]};
// other keys ignored), pairing them by position. Per item:
//   s = spline(v) clipped to [0, 1] when the node has a spline, else v clipped to [0, 1];
//   s = 1 - s when "invert" is true; partial score = 10 s.
// The spline is piecewise linear through the points (x_k, y_k) taken in ascending x:
// s = y_a + (v - x_a)(y_b - y_a)/(x_b - x_a) for x_a <= v <= x_b; at a point's x, its y.
// A raw value outside the x range is clamped to the nearest end point (the measure's
// extreme, not a failure). A NaN raw value gives a NaN partial score and total, and logs a
// warning naming the aspect and the measure (from `context`, or "measure <position>").
// The weights must sum to 1 within 1e-08 + 1e-05 (a NaN sum fails).
// Runs under the error wrapper; raises (plain, so prefixed by the wrapper):
//   RuntimeError "Internal error: param 'scores' and 'configs' must be lists of same length."
//   RuntimeError "Internal error: malformed settings YAML. Missing 'weight' or 'invert' parameter for some score."
//   RuntimeError "Internal error: malformed settings YAML. Specified 'evaluation_spline' but could not found field 'x' or 'y'."
//   RuntimeError "Internal error: malformed settings YAML. The given weights for the final rating score do not sum up to 1."
//   ValueError when a spline's x and y differ in length or it has no point;
//   TypeError when a raw value, weight or spline value is not a number.
// Items are processed in order; the first failing one ends the call before the weight test.
RatingScore get_rating_score(const List& scores, const List& configs, const RatingContext& context = {});

}  // namespace kalvorcore::utils
