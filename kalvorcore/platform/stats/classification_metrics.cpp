/*
 * Computes classification scores from a k x k int64 confusion matrix whose rows are true classes
 * and columns predicted ones. confusion_matrix tallies each (truth, prediction) pair of codes, and
 * the three scorers read only that matrix, so one matrix can feed all of them. An empty matrix
 * gives k = 0, so no cell is read: accuracy and balanced accuracy return NaN and precision, recall
 * and F1 are all 0.0.
 */
#include "kalvorcore/platform/stats/classification_metrics.hpp"

#include <limits>

namespace kalvorcore::stats {

namespace {

// A zero denominator means no predicted or no true positives; the score is then 0.0 rather than
// NaN.
double ratio_or_zero(double numerator, double denominator) {
  return denominator == 0.0 ? 0.0 : numerator / denominator;
}

}  // namespace

NdArray<std::int64_t> confusion_matrix(std::span<const std::int64_t> y_true, std::span<const std::int64_t> y_pred,
                                       std::size_t k) {
  NdArray<std::int64_t> C(Shape{k, k});
  for (std::size_t s = 0; s < y_true.size(); ++s) {
    // Codes index the matrix directly with no range check, so each must lie in 0 .. k-1 as the
    // precondition says.
    C(static_cast<std::size_t>(y_true[s]), static_cast<std::size_t>(y_pred[s])) += 1;
  }
  return C;
}

double accuracy_score(const NdArray<std::int64_t>& C) {
  // The empty() test guards shape(0); k = 0 leaves n at 0, which gives NaN below.
  const std::size_t k = C.empty() ? 0 : C.shape(0);
  std::int64_t n = 0, tp = 0;
  for (std::size_t i = 0; i < k; ++i) {
    tp += C(i, i);
    for (std::size_t j = 0; j < k; ++j) n += C(i, j);
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(tp) / static_cast<double>(n);
}

double balanced_accuracy_score(const NdArray<std::int64_t>& C) {
  const std::size_t k = C.empty() ? 0 : C.shape(0);
  double sum = 0.0;
  std::size_t classes = 0;
  for (std::size_t i = 0; i < k; ++i) {
    std::int64_t support = 0;
    for (std::size_t j = 0; j < k; ++j) support += C(i, j);
    if (support == 0) continue;
    sum += static_cast<double>(C(i, i)) / static_cast<double>(support);
    ++classes;
  }
  if (classes == 0) return std::numeric_limits<double>::quiet_NaN();
  return sum / static_cast<double>(classes);
}

PrecisionRecallF1 precision_recall_f1(const NdArray<std::int64_t>& C, std::optional<std::int64_t> positive) {
  const std::size_t k = C.empty() ? 0 : C.shape(0);
  std::int64_t tp = 0, fp = 0, fn = 0;
  if (positive) {
    // A code outside 0..k-1 leaves tp, fp and fn at zero, so all three scores come out 0.0.
    if (*positive >= 0 && static_cast<std::size_t>(*positive) < k) {
      const auto p = static_cast<std::size_t>(*positive);
      tp = C(p, p);
      for (std::size_t j = 0; j < k; ++j) {
        if (j == p) continue;
        fp += C(j, p);
        fn += C(p, j);
      }
    }
  } else {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < k; ++i) {
      tp += C(i, i);
      for (std::size_t j = 0; j < k; ++j) n += C(i, j);
    }
    // Each off-diagonal count is a false positive for its predicted class and a false negative for
    // its true class, so both totals are n − tp; with n = 10 and trace 7, fp = fn = 3 and all
    // three scores are 0.7.
    fp = fn = n - tp;
  }
  const auto d = [](std::int64_t v) { return static_cast<double>(v); };
  return {ratio_or_zero(d(tp), d(tp + fp)), ratio_or_zero(d(tp), d(tp + fn)),
          ratio_or_zero(2.0 * d(tp), d(2 * tp + fp + fn))};
}

}  // namespace kalvorcore::stats
