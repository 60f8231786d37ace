/*
 * Builds one class's precision-recall curve and average precision from per-prediction match flags.
 * Predictions are ranked by falling confidence, and cumulative true positives are recorded once
 * per run of equal confidence. The curve is then built backwards from the first point that reaches
 * the final count and integrated as a step sum. _average_precision_with_diagram only sorts and
 * delegates to _average_precision_in_order, which a caller that already holds the order can call
 * directly.
 */
#include "kalvorcore/evaluation/performance/average_precision.hpp"

#include <algorithm>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::evaluation::performance {

std::vector<std::size_t> falling_confidence_order(std::span<const double> confidence) {
  std::vector<std::size_t> order(confidence.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Example: confidences (0.5, 0.9, 0.5) sort stably to (0, 2, 1), and reversing gives (1, 2, 0),
  // so index 2 comes before index 0 among the ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return confidence[a] < confidence[b]; });
  std::reverse(order.begin(), order.end());
  return order;
}

PrecisionRecallCurve _average_precision_with_diagram(std::span<const double> matched,
                                                     std::span<const double> confidence, std::int64_t num_gt,
                                                     std::optional<std::int64_t> max_tp) {
  return _basic_exception_wrapper([&] {
    return _average_precision_in_order(matched, confidence, falling_confidence_order(confidence), num_gt, max_tp);
  });
}

PrecisionRecallCurve _average_precision_in_order(std::span<const double> matched, std::span<const double> confidence,
                                                 std::span<const std::size_t> order, std::int64_t num_gt,
                                                 std::optional<std::int64_t> max_tp) {
  return _basic_exception_wrapper([&] {
    const std::size_t n = matched.size();

    // The cap is the smaller of num_gt and max_tp. For example, num_gt 5 with max_tp 3 caps the
    // true positives at 3.
    const double cap = static_cast<double>(std::min(num_gt, max_tp.value_or(num_gt)));
    // One point per run of equal confidence: its true positives and accepted predictions;
    // precision and recall are formed only for the points the curve keeps, straight into
    // it, so no curve-sized temporaries are built and reversed.
    std::vector<double> tps;
    std::vector<std::size_t> accepted;
    tps.reserve(n);
    accepted.reserve(n);
    double cumulative = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      cumulative += matched[order[p]];
      // Only the last prediction of a run emits a point, so tied predictions enter the curve
      // together. The p + 1 == n test comes first so that order[p + 1] is never read past the end.
      const bool run_ends = p + 1 == n || confidence[order[p + 1]] != confidence[order[p]];
      if (!run_ends) continue;
      tps.push_back(std::min(cumulative, cap));
      accepted.push_back(p + 1);
    }
    // tps never decreases, so lower_bound finds the first point that already has the final count.
    // For example, tps (1, 2, 2, 2) gives last_ind 1, and the two trailing points are dropped.
    const std::size_t last_ind =
        static_cast<std::size_t>(std::lower_bound(tps.begin(), tps.end(), tps.back()) - tps.begin());

    // Written once each, not zero-filled first.
    PrecisionRecallCurve curve;
    curve.recall.reserve(last_ind + 2);
    curve.precision.reserve(last_ind + 2);
    // The walk runs from last_ind down to 0 so that recall falls along the curve. Example: tps (1,
    // 2), accepted (1, 3), num_gt 2 give recall (1, 0.5, 0) and precision (0.667, 1, 1) once the
    // end point is appended.
    for (std::size_t k = 0; k <= last_ind; ++k) {
      const std::size_t at = last_ind - k;
      curve.recall.push_back(tps[at] / static_cast<double>(num_gt));
      curve.precision.push_back(tps[at] / static_cast<double>(accepted[at]));
    }
    curve.recall.push_back(0.0);
    curve.precision.push_back(1.0);
    double sum = 0.0;
    // Recall falls, so each term is negative or zero. Continuing the example: (0.5 − 1)·0.667 + (0
    // − 0.5)·1 = −0.833, so AP is 0.833.
    for (std::size_t k = 0; k + 1 < curve.recall.size(); ++k) {
      sum += (curve.recall[k + 1] - curve.recall[k]) * curve.precision[k];
    }
    curve.average_precision = -sum + 0.0;  // + 0.0 turns −0.0 into 0.0
    return curve;
  });
}

}  // namespace kalvorcore::evaluation::performance
