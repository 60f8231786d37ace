#pragma once

// Classification metrics over class codes (0 .. k-1, the position of each label in the
// sorted list of classes that occur). Semantics and zero-division behaviour are those of
// scikit-learn's accuracy_score, balanced_accuracy_score (adjusted=False),
// precision_recall_fscore_support (average "binary" or "micro", zero_division=0) and
// confusion_matrix. Not under the error wrapper; preconditions are the caller's.

#include <cstdint>
#include <optional>
#include <span>

#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::stats {

// C[i][j] = #{s : y_true[s] == i and y_pred[s] == j}, a k x k int64 array (rows: truth).
// Precondition: equal lengths, every code in 0 .. k-1.
NdArray<std::int64_t> confusion_matrix(std::span<const std::int64_t> y_true, std::span<const std::int64_t> y_pred,
                                       std::size_t k);

// trace(C) / n; NaN for n == 0.
double accuracy_score(const NdArray<std::int64_t>& C);

// Mean over the classes with at least one true sample of C[c][c] / sum_j C[c][j]; a class
// only predicted is left out. NaN when no class has a true sample.
double balanced_accuracy_score(const NdArray<std::int64_t>& C);

struct PrecisionRecallF1 {
  double precision;
  double recall;
  double f1;
};

// With `positive` (binary averaging): tp = C[p][p], fp = column p without tp, fn = row p
// without tp; precision tp/(tp+fp), recall tp/(tp+fn), F1 2tp/(2tp+fp+fn); a positive code
// outside 0..k-1 (the class does not occur) counts tp = fp = fn = 0. Without it (micro
// averaging): tp = trace(C), fp = fn = n - tp, so all three are tp/n. Every quotient with a
// zero denominator is 0.0.
PrecisionRecallF1 precision_recall_f1(const NdArray<std::int64_t>& C, std::optional<std::int64_t> positive);

}  // namespace kalvorcore::stats
