/*
 * Turns raw measures into partial scores in 0..10 and their weighted sum. Each value is optionally
 * mapped through a piecewise-linear spline, clipped to [0, 1], inverted if asked and scaled by 10.
 * The weights are checked to sum to 1 only after every item has been processed.
 */
#include "kalvorcore/utils/rating_score.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::utils {
namespace {

// Piecewise-linear interpolation through (x_k, y_k) in ascending x, clamped at both ends.
// For a repeated x the first of its points (in ascending, then given order) holds.
double evaluate_spline(const Value& spline, double v) {
  // The spline's points are read, checked and sorted again on every call.
  const List& xs = spline["x"].as_list();
  const List& ys = spline["y"].as_list();
  if (xs.size() != ys.size()) {
    throw ValueError("evaluation_spline has " + std::to_string(xs.size()) + " x values but " +
                     std::to_string(ys.size()) + " y values");
  }
  if (xs.empty()) throw ValueError("evaluation_spline has no points");
  std::vector<std::pair<double, double>> points;
  points.reserve(xs.size());
  for (std::size_t k = 0; k < xs.size(); ++k) points.emplace_back(xs[k].as_float(), ys[k].as_float());
  // The stable sort keeps the given order among equal x, so lower_bound below meets the first of a
  // repeated x.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // NaN returns before any comparison, because every comparison with NaN is false and would fall
  // through to the interpolation.
  if (std::isnan(v)) return v;
  if (v <= points.front().first) return points.front().second;
  if (v >= points.back().first) return points.back().second;
  const auto b = std::lower_bound(points.begin(), points.end(), v,
                                  [](const auto& p, double value) { return p.first < value; });
  // An interior v equal to a point's x takes that point's y directly.
  if (b->first == v) return b->second;
  const auto a = b - 1;  // a->first < v < b->first
  // For points (0, 0) and (2, 1) with v = 0.5: a = (0, 0), b = (2, 1), giving 0 + 0.5 · 1 / 2 =
  // 0.25.
  return a->second + (v - a->first) * (b->second - a->second) / (b->first - a->first);
}

}  // namespace

RatingScore get_rating_score(const List& scores, const List& configs, const RatingContext& context) {
  return _basic_exception_wrapper([&] {
    if (scores.size() != configs.size()) {
      throw RuntimeError("Internal error: param 'scores' and 'configs' must be lists of same length.");
    }
    RatingScore result;
    double weight_sum = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const Value& node = configs[i];
      if (!node.contains("weight") || !node.contains("invert")) {
        throw RuntimeError(
            "Internal error: malformed settings YAML. Missing 'weight' or 'invert' parameter for some score.");
      }
      const double w = node["weight"].as_float();
      const bool invert = node["invert"].truthy();
      const double v = scores[i].as_float();
      double s = v;
      if (node.contains("evaluation_spline")) {
        const Value& spline = node["evaluation_spline"];
        if (!spline.contains("x") || !spline.contains("y")) {
          throw RuntimeError(
              "Internal error: malformed settings YAML. Specified 'evaluation_spline' but could not found field 'x' "
              "or 'y'.");
        }
        s = evaluate_spline(spline, v);
      }
      // A NaN value stays NaN through the clip, the inversion and the scaling.
      if (!std::isnan(s)) s = std::clamp(s, 0.0, 1.0);
      if (invert) s = 1.0 - s;
      // Without a spline, v = 0.3 inverted gives 0.7, which becomes a partial score of 7.
      s *= 10.0;
      // The warning depends on the raw value v, not on the partial score s.
      if (std::isnan(v)) {
        // Without a name, the measure is named by its 1-based position, so the third item reads
        // "measure 3".
        const std::string measure = i < context.measures.size() ? context.measures[i]
                                                                : "measure " + std::to_string(i + 1);
        const std::string where = context.aspect.empty() ? "Rating" : "Rating of aspect '" + context.aspect + "'";
        log::warning(where + ": raw measure '" + measure +
                     "' is not a number; its partial score and the rating score are NaN");
      }
      result.separate_scores.push_back(s);
      // A NaN partial score makes the total NaN; the weights are summed regardless.
      result.rating_score += w * s;
      weight_sum += w;
    }
    // Written as a negation so that a NaN sum fails. The tolerance is 1e-08 + 1e-05 · 1, so
    // weights 0.3333 × 3 (off by 1e-4) fail.
    if (!(std::fabs(weight_sum - 1.0) <= 1e-08 + 1e-05 * 1.0)) {
      throw RuntimeError(
          "Internal error: malformed settings YAML. The given weights for the final rating score do not sum up to 1.");
    }
    return result;
  });
}

}  // namespace kalvorcore::utils
