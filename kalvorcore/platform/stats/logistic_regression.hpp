#pragma once

// L2-penalised logistic regression (binary and multinomial) with log-probabilities, as
// sklearn.linear_model.LogisticRegression(C=C) in its default form: an intercept per
// model row that is not penalised, every sample weight 1. The objective is
//
//   f(W, b) = ½ Σ_k ‖w_k‖² + C Σ_i −ln P(y_i | x_i)
//
//   binary (K = 2):      one row w, b;   P(1 | x) = σ(wᵀx + b),  P(0 | x) = σ(−(wᵀx + b))
//   multinomial (K ≥ 3): K rows w_k, b_k; P(k | x) = softmax_k(w_kᵀx + b_k)
//
// In the multinomial model a common shift of all intercepts changes no probability; the
// fit returns the intercepts that sum to 0 (what a gradient method started at 0 keeps).
//
// Solver: Newton's method on the exact gradient and Hessian with a backtracking (Armijo)
// line search; it stops when the Newton decrement λ² = gᵀH⁻¹g falls below
// 1e-12·(1 + |f|) (f is then within λ²/2 of its minimum, far below the 1e-4 gradient
// tolerance of the usual quasi-Newton default) or after `max_iterations`. One iteration
// is one pass over the samples (the full step's pass yields the next gradient and Hessian;
// only a shortened step costs more) of O(K²·(d+1)²) per sample for K classes and d
// features, so the solver suits the few features and classes of a group attribute. The
// multinomial Hessian is summed from the K(K−1)/2 products p_c p_e of distinct classes
// alone (each row of diag p − p pᵀ sums to 0). Where every class has samples, Newton
// starts at the best fit by intercepts alone (the log shares of the classes), where f, g,
// H and the third derivatives follow from per-class sums of the features and the sums of
// their squares and cubes, without a pass of exponentials; the first step there solves the
// gradient's expansion to second order, so that its error is of third order in the step,
// and for features that barely depend on the class (the usual case of a group attribute)
// the one pass after it meets the tolerance. Above 50,000
// samples, when the decrement there says the optimum lies farther away than that of an
// evenly spaced subsample of about 10,000 would (about n/10,000 times the number of
// parameters), Newton starts from the subsample's fit (its likelihood weighted up) instead,
// which leaves only the few passes of its quadratic phase.
// The step that meets the decrement test is taken without a further pass; the objective
// reported for it is the quadratic model's f − λ²/2 (exact to O(λ³)).
// Above 64 classes the Hessian is never formed: each Newton step is solved by conjugate
// gradients, one pass per Hessian-vector product, to the same decrement test, so a pass
// costs O(K·d) per sample and the memory O(K·d²) besides the samples; the optimum agrees
// with the dense solver's within that tolerance, not to the bit. From n·K ≥ 2^20 on, for
// one or two features, a pass takes its sums over samples and classes as interpolated
// sums of exponentials (exp_kernel_sums.hpp, about 15 digits each), whose cost grows with
// n + K where the coefficients span a small range, as those of many small classes do; a
// pass whose coefficients span too wide a range for that sums term by term.
//
// Log-probabilities come from a stable log-sigmoid and log-softmax (log-sum-exp around the
// largest score): a confident wrong prediction gives a large negative finite value, never
// −inf. Exponentials and logarithms in the passes are the branch-free kernels of
// vector_math.hpp, and the passes go block by block with a fixed order of summation, so a
// pass gives the same bits whichever vector width (kernel variant) runs it. glibc's exp and
// log, whose implementation is chosen by CPU when the process loads, still feed the start
// point, so results on different CPUs may differ in the last bit.
// Not under the error wrapper.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalvorcore::stats {

struct LogisticRegressionFit {
  std::size_t n_classes = 0;   // K
  std::size_t n_features = 0;  // d
  // Row-major, one row of d coefficients per model row: 1 row for K = 2 (the second
  // class against the first), K rows otherwise.
  std::vector<double> coef;
  std::vector<double> intercept;  // one per model row
  double objective = 0.0;         // f at the returned parameters
  // Σ_i ln P(y_i | x_i) at the returned parameters, summed with compensation, as the
  // unevaluated sum log_likelihood + log_likelihood_low (|low| at most half an ulp of the
  // first), so that the difference of two close log-likelihoods keeps its digits. Where the
  // last step was taken without a pass (see above), the last pass's sum carried forward by
  // the same quadratic model; a caller needs no pass of its own for it.
  double log_likelihood = 0.0;
  double log_likelihood_low = 0.0;
  std::size_t iterations = 0;  // Newton steps taken
  // Passes over all n samples (those over a subsample for the start not counted; above 64
  // classes, those of the Hessian-vector products counted).
  std::size_t passes = 0;
  bool converged = false;      // the decrement test held before the iteration limit
};

// Features read in place from some columns of a larger row-major matrix: the n × d
// features start at column `first_column` of rows that lie `row_stride` values apart
// (values.size() == n · row_stride), so that fits on different columns of one design
// share its storage.
struct DesignColumns {
  std::span<const double> values;
  std::size_t row_stride = 1;
  std::size_t first_column = 0;
  std::size_t n_features = 1;
};

// Fits the model to the n samples of the row-major n × d matrix `x` (n = x.size() / d)
// with the class codes `y` in 0 .. n_classes − 1. Classes that no sample has are allowed
// (their probabilities tend to 0). Raises std::invalid_argument when d is 0, the sizes do
// not match, n_classes < 2, a code is out of range, a value is not finite or C <= 0.
LogisticRegressionFit logistic_regression_fit(std::span<const double> x, std::size_t n_features,
                                              std::span<const std::int64_t> y, std::size_t n_classes, double C = 1.0,
                                              std::size_t max_iterations = 100);
// The same on the columns of `x`; the same result as on a copy of those columns. Also
// std::invalid_argument when the columns do not lie within the rows.
LogisticRegressionFit logistic_regression_fit(const DesignColumns& x, std::span<const std::int64_t> y,
                                              std::size_t n_classes, double C = 1.0, std::size_t max_iterations = 100);

// Several fits of the same class codes on column sets of one design, each equal to
// logistic_regression_fit(designs[f], y, ...) (codes widened) to the bit. When the
// designs share their values and row stride, the per-class sums that start every fit
// come from one pass for all of them, and the fits run side by side: each Newton
// iteration reads a stretch of the design and codes once for every fit still running.
// The same errors as logistic_regression_fit; no design may be empty of features.
std::vector<LogisticRegressionFit> logistic_regression_fits(std::span<const DesignColumns> designs,
                                                            std::span<const std::int32_t> y, std::size_t n_classes,
                                                            double C = 1.0, std::size_t max_iterations = 100);

// ln P(k | x_i) for every sample and class: a row-major n × K matrix.
std::vector<double> predict_log_proba(const LogisticRegressionFit& fit, std::span<const double> x);

// ln P(y_i | x_i): the log-probability of each sample's own class `y[i]`.
std::vector<double> log_proba_of_class(const LogisticRegressionFit& fit, std::span<const double> x,
                                       std::span<const std::int64_t> y);

// The same one sample at a time, for sums over the samples that need no array of them:
// of(x_i, y_i) equals log_proba_of_class(fit, x, y)[i]. Keeps scratch space, so one
// object serves one thread.
class LogProbaOfClass {
 public:
  explicit LogProbaOfClass(const LogisticRegressionFit& fit);
  // x_i: the sample's n_features values; y_i: its class code, 0 .. n_classes − 1.
  double of(const double* x_i, std::int64_t y_i) const;
  // of(x + i·stride, y[i]) into out[i] for the `count` samples whose features lie `stride`
  // values apart; the same numbers, computed many samples at a time.
  void of_samples(const double* x, std::size_t stride, const std::int64_t* y, std::size_t count, double* out) const;

 private:
  std::vector<double> theta_;
  std::size_t rows_, d_, k_;
  mutable std::vector<double> z_;
};

}  // namespace kalvorcore::stats
