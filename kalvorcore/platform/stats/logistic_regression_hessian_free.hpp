#pragma once

// The multinomial fit for many classes (internal to the logistic regression): the same
// objective and stopping rule as logistic_regression.hpp states, solved by a truncated
// Newton method whose Hessian is only ever applied to a vector, never formed.
//
// With K model rows and d features the dense Newton step costs O(K²·d²) per sample and
// (K·d)² memory; here a pass over the samples costs O(K·d) per sample (one score,
// exponential and residual per class), and the memory is O(K·d²) besides the samples:
// the gradient, the (d + 1)² blocks of the Hessian's diagonal that precondition the
// conjugate gradients, and the directions of those. A Newton step solves H s = −g by
// preconditioned conjugate gradients to a relative residual η = min(0.1, √‖g‖) (the
// forcing of truncated Newton methods, as scikit-learn's newton-cg), each product H v
// one pass; where n·K is small enough, the probabilities of the Newton point are kept
// between those passes instead of recomputed. The Newton decrement λ² = −gᵀs (s the
// conjugate-gradient solution, which approaches λ² from below) meets the same test
// 1e-12·(1 + |f|), so the returned optimum agrees with the dense solver's to that
// tolerance, not to the bit. For many samples and classes the pass's sums are not taken
// term by term (see PassSums), so that an attribute of one group per sample costs time
// linear in its samples.

#include <cstddef>
#include <span>

#include "kalvorcore/platform/stats/logistic_regression.hpp"

namespace kalvorcore::stats::detail {

// Model rows above which a fit takes this path: below, the dense Hessian is small and its
// step is exact.
inline constexpr std::size_t dense_hessian_max_rows = 64;

// How a pass takes its sums over samples and classes: term by term (O(n·K·d)), or, for
// one or two features, as sums of exponentials of inner products (exp_kernel_sums.hpp:
// time linear in n + K where the coefficients span a small range, as they do for many
// small classes; the sums then keep about 15 digits, not every bit). `automatic`: from
// n·K ≥ 2^20 on, each pass the cheaper way, the second where the sums interpolate at the
// pass's coefficients (exp_kernel_sums_interpolate), the first elsewhere; below, the first.
enum class PassSums { automatic, term_by_term, exponential_sums };

// The fit of n = y.size() samples whose d features lie `stride` values apart from x, for
// n_classes ≥ 3; the input is checked by the caller (codes in range, features finite,
// 0 < C < ∞).
template <class Code>
LogisticRegressionFit hessian_free_fit(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y,
                                       std::size_t n_classes, double C, std::size_t max_iterations,
                                       PassSums sums = PassSums::automatic);

}  // namespace kalvorcore::stats::detail
