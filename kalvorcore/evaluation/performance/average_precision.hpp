#pragma once

// Average precision and the precision-recall curve of one class at one IoU threshold.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kalvorcore::evaluation::performance {

struct PrecisionRecallCurve {
  std::vector<double> recall;     // from the highest kept recall down to 0
  std::vector<double> precision;  // parallel; ends with 1
  double average_precision;
};

// Positions of `confidence` from the highest to the lowest: a stable ascending sort,
// reversed, so among equal confidences the later input comes first.
std::vector<std::size_t> falling_confidence_order(std::span<const double> confidence);

// `matched` holds the true-positive flags: 1 for a prediction that is the first (in falling
// confidence) to be matched to its ground-truth object. Predictions run in
// falling_confidence_order; each run of equal confidence gives one point with tps = true
// positives so far and fps = accepted − tps. As a safeguard tps is also capped at `max_tp`
// (the class's matched ground-truth objects; none: `num_gt`) and at `num_gt`, so recall =
// tps / num_gt never exceeds 1. Points after the first one reaching the
// final tps are dropped; the curve lists them from the last kept point back to the first,
// then (recall 0, precision 1). AP = −Σ_k (recall[k+1] − recall[k]) · precision[k], with
// −0.0 returned as 0.0.
// Preconditions: equal lengths, at least one prediction, num_gt >= 1. Under the error wrapper.
PrecisionRecallCurve _average_precision_with_diagram(std::span<const double> matched,
                                                     std::span<const double> confidence, std::int64_t num_gt,
                                                     std::optional<std::int64_t> max_tp = std::nullopt);
// The same with `order` = falling_confidence_order(confidence) already at hand.
PrecisionRecallCurve _average_precision_in_order(std::span<const double> matched, std::span<const double> confidence,
                                                 std::span<const std::size_t> order, std::int64_t num_gt,
                                                 std::optional<std::int64_t> max_tp = std::nullopt);

}  // namespace kalvorcore::evaluation::performance
