#include "kalvorcore/platform/stats/logistic_regression.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace kalvorcore::stats {

namespace {

// Above this many samples the fit starts from that of about warm_start_size of them.
constexpr std::size_t warm_start_limit = 50'000;
constexpr std::size_t warm_start_size = 10'000;

// ln σ(z) without overflow: −ln(1 + e^−z) for z ≥ 0, z − ln(1 + e^z) below.
double log_sigmoid(double z) { return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z)); }

// The scores z_r = w_rᵀx + b_r of one sample.
void scores(const std::vector<double>& theta, std::size_t rows, std::size_t d, const double* xi, double* z) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* w = theta.data() + r * (d + 1);
    double s = w[d];
    for (std::size_t j = 0; j < d; ++j) s += w[j] * xi[j];
    z[r] = s;
  }
}

// ln softmax(z) in place of z; returns nothing, K = z.size().
void log_softmax(double* z, std::size_t k) {
  const double m = *std::max_element(z, z + k);
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) sum += std::exp(z[c] - m);
  const double lse = m + std::log(sum);
  for (std::size_t c = 0; c < k; ++c) z[c] -= lse;
}

class Problem {
 public:
  // The features of sample i are x[i · stride] .. x[i · stride + d − 1].
  Problem(const double* x, std::size_t stride, std::size_t d, std::span<const std::int64_t> y, std::size_t k, double C)
      : x_(x), stride_(stride), y_(y), d_(d), k_(k), rows_(k == 2 ? 1 : k), C_(C), n_(y.size()) {}

  std::size_t parameters() const { return rows_ * (d_ + 1); }
  std::size_t rows() const { return rows_; }

  // f(θ); with `g` and `H` also the gradient and the Hessian, all in one pass over the
  // samples. The Hessian is Σ_i W_i ⊗ x̃_i x̃_iᵀ (x̃ = (x, 1), W = diag p − p pᵀ, or
  // σ(1 − σ) for one row): per sample only the distinct products of W's upper triangle
  // with the distinct monomials x̃_a x̃_b are summed, and H is laid out from them at the end.
  // The few features and classes of a group attribute get a pass whose sizes are known at
  // compile time (unrolled, kept in registers); each sum still adds its terms in sample
  // order, so the result is the same to the bit.
  double evaluate(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H) const {
    const auto fixed = [&]<std::size_t D>() {
      switch (rows_) {
        case 1:
          return pass<1, D>(theta, g, H);
        case 3:
          return pass<3, D>(theta, g, H);
        case 4:
          return pass<4, D>(theta, g, H);
        case 5:
          return pass<5, D>(theta, g, H);
        default:
          return pass<0, 0>(theta, g, H);
      }
    };
    if (d_ == 1) return fixed.template operator()<1>();
    if (d_ == 2) return fixed.template operator()<2>();
    return pass<0, 0>(theta, g, H);
  }

 private:
  // ROWS and D are the model rows and features, 0 for "as the problem says".
  template <std::size_t ROWS, std::size_t D>
  double pass(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H) const {
    constexpr bool known = ROWS != 0 && D != 0;
    const std::size_t rows = known ? ROWS : rows_, d = known ? D : d_;
    const std::size_t k = rows == 1 ? 2 : rows;
    const std::size_t P = rows * (d + 1), d1 = d + 1, K = rows;
    const std::size_t monomials = d1 * (d1 + 1) / 2, weights = K * (K + 1) / 2;
    // Fixed-size scratch when the sizes are known, else sized at run time.
    constexpr std::size_t zs = known ? (ROWS == 1 ? 2 : ROWS) : 1, xs = known ? D + 1 : 1,
                          ms = known ? (D + 1) * (D + 2) / 2 : 1;
    std::array<double, zs> z_fixed{}, p_fixed{};
    std::array<double, xs> xt_fixed{};
    std::array<double, ms> mono_fixed{};
    std::vector<double> z_dyn(known ? 0 : k), p_dyn(known ? 0 : k), xt_dyn(known ? 0 : d1),
        mono_dyn(known ? 0 : monomials);
    double* const z = known ? z_fixed.data() : z_dyn.data();
    double* const p = known ? p_fixed.data() : p_dyn.data();
    double* const xt = known ? xt_fixed.data() : xt_dyn.data();
    double* const mono = known ? mono_fixed.data() : mono_dyn.data();
    std::vector<double> grad(g ? P : 0, 0.0), hess(H ? weights * monomials : 0, 0.0);
    double loss = 0.0;
    xt[d] = 1.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double* xi = x_ + i * stride_;
      const auto yi = static_cast<std::size_t>(y_[i]);
      for (std::size_t r = 0; r < rows; ++r) {
        const double* w = theta.data() + r * d1;
        double s = w[d];
        for (std::size_t j = 0; j < d; ++j) s += w[j] * xi[j];
        z[r] = s;
      }
      if (rows == 1) {
        // −ln P(y | x) = −ln σ(±z), from one exponential: with e = e^−|z| and l = ln(1 + e),
        // ln σ(z) is −l (z ≥ 0) or z − l, ln σ(−z) = ln σ(z) − z, and σ(z) = 1/(1 + e) or e/(1 + e).
        const double e = std::exp(-std::fabs(z[0])), l = std::log1p(e);
        const double log_s = z[0] >= 0.0 ? -l : z[0] - l;
        loss -= yi == 1 ? log_s : log_s - z[0];
        if (!g) continue;
        p[0] = z[0] >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
      } else {
        // Log-sum-exp around the largest score; the probabilities reuse its exponentials.
        const double m = *std::max_element(z, z + k);
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) sum += p[c] = std::exp(z[c] - m);
        loss -= z[yi] - (m + std::log(sum));
        if (!g) continue;
        const double inv = 1.0 / sum;
        for (std::size_t c = 0; c < k; ++c) p[c] *= inv;
      }
      std::copy(xi, xi + d, xt);
      for (std::size_t c = 0; c < K; ++c) {
        const double r = p[c] - (rows == 1 ? static_cast<double>(yi) : c == yi ? 1.0 : 0.0);
        double* gc = grad.data() + c * d1;
        for (std::size_t a = 0; a < d1; ++a) gc[a] += r * xt[a];
      }
      if (!H) continue;
      for (std::size_t a = 0, m = 0; a < d1; ++a)
        for (std::size_t b = a; b < d1; ++b) mono[m++] = xt[a] * xt[b];
      double* h = hess.data();
      for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t e = c; e < K; ++e, h += monomials) {
          const double w = rows == 1 ? p[0] * (1.0 - p[0]) : (c == e ? p[c] : 0.0) - p[c] * p[e];
          for (std::size_t m = 0; m < monomials; ++m) h[m] += w * mono[m];
        }
      }
    }
    return finish(theta, g, H, loss, grad, hess);
  }

  // f, g and H from the sums of a pass: the penalty added, H laid out in full.
  double finish(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H, double loss,
                const std::vector<double>& grad, const std::vector<double>& hess) const {
    const std::size_t P = parameters(), d1 = d_ + 1, K = rows_;
    const std::size_t monomials = d1 * (d1 + 1) / 2;
    double f = C_ * loss;
    double intercept_sum = 0.0;
    for (std::size_t r = 0; r < rows_; ++r) {
      const double* w = theta.data() + r * d1;
      for (std::size_t j = 0; j < d_; ++j) f += 0.5 * w[j] * w[j];
      intercept_sum += w[d_];
    }
    // Multinomial: ½(Σ b_k)² pins the free common shift of the intercepts at Σ b_k = 0
    // without moving the minimum of the penalised likelihood.
    if (rows_ > 1) f += 0.5 * intercept_sum * intercept_sum;
    if (g) {
      g->resize(static_cast<Eigen::Index>(P));
      for (std::size_t q = 0; q < P; ++q) (*g)(static_cast<Eigen::Index>(q)) = C_ * grad[q];
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j) (*g)(static_cast<Eigen::Index>(r * d1 + j)) += theta[r * d1 + j];
        if (rows_ > 1) (*g)(static_cast<Eigen::Index>(r * d1 + d_)) += intercept_sum;
      }
    }
    if (H) {
      H->resize(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(P));
      const double* h = hess.data();
      for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t e = c; e < K; ++e, h += monomials) {
          for (std::size_t a = 0, m = 0; a < d1; ++a) {
            for (std::size_t b = a; b < d1; ++b, ++m) {
              const double v = C_ * h[m];
              const auto ca = static_cast<Eigen::Index>(c * d1 + a), cb = static_cast<Eigen::Index>(c * d1 + b);
              const auto ea = static_cast<Eigen::Index>(e * d1 + a), eb = static_cast<Eigen::Index>(e * d1 + b);
              (*H)(ca, eb) = v;
              (*H)(eb, ca) = v;
              (*H)(cb, ea) = v;
              (*H)(ea, cb) = v;
            }
          }
        }
      }
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j)
          (*H)(static_cast<Eigen::Index>(r * d1 + j), static_cast<Eigen::Index>(r * d1 + j)) += 1.0;
        if (rows_ > 1)
          for (std::size_t e = 0; e < rows_; ++e)
            (*H)(static_cast<Eigen::Index>(r * d1 + d_), static_cast<Eigen::Index>(e * d1 + d_)) += 1.0;
      }
    }
    return f;
  }

  const double* x_;
  std::size_t stride_;
  std::span<const std::int64_t> y_;
  std::size_t d_, k_, rows_;
  double C_;
  std::size_t n_;
};

// The Newton direction −H⁻¹g; a Hessian that the Cholesky-type factorisation rejects
// (intercepts of a perfectly separated class whose weights underflowed) gets a small ridge.
Eigen::VectorXd newton_direction(const Eigen::MatrixXd& H, const Eigen::VectorXd& g) {
  Eigen::LDLT<Eigen::MatrixXd> ldlt(H);
  if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
    Eigen::VectorXd step = ldlt.solve(-g);
    if (step.allFinite()) return step;
  }
  const double ridge = 1e-10 * std::max(1.0, H.diagonal().cwiseAbs().maxCoeff());
  Eigen::MatrixXd damped = H;
  damped.diagonal().array() += ridge;
  return damped.ldlt().solve(-g);
}

// Newton's method from `theta` (updated in place) until the decrement test holds; counts
// the steps and the convergence into `fit`, returns f at the final θ.
double newton(const Problem& problem, std::vector<double>& theta, std::size_t max_iterations,
              LogisticRegressionFit& fit) {
  const std::size_t P = problem.parameters();
  std::vector<double> trial(P);
  Eigen::VectorXd g;
  Eigen::MatrixXd H;
  Eigen::VectorXd g_trial;
  Eigen::MatrixXd H_trial;
  double f = problem.evaluate(theta, &g, &H);
  for (std::size_t it = 0; it < max_iterations; ++it) {
    const Eigen::VectorXd step = newton_direction(H, g);
    const double slope = g.dot(step);  // −λ²
    const double decrement = -slope;
    if (!(decrement >= 1e-12 * (1.0 + std::fabs(f))) && std::isfinite(decrement)) {
      // Within the tolerance already: the last step is taken without a further pass over
      // the samples, f from the quadratic model (f − λ²/2, exact to O(λ³)).
      for (std::size_t q = 0; q < P; ++q) theta[q] += step(static_cast<Eigen::Index>(q));
      ++fit.iterations;
      fit.converged = true;
      return f + 0.5 * slope;
    }
    // Armijo backtracking; a full step is the rule once close to the minimum, so the full
    // step's pass also yields the next gradient and Hessian: one pass per iteration.
    double t = 1.0, f_trial = f;
    bool accepted = false, full_step = false;
    for (int halvings = 0; halvings < 60; ++halvings) {
      for (std::size_t q = 0; q < P; ++q) trial[q] = theta[q] + t * step(static_cast<Eigen::Index>(q));
      f_trial = halvings == 0 ? problem.evaluate(trial, &g_trial, &H_trial) : problem.evaluate(trial, nullptr, nullptr);
      if (std::isfinite(f_trial) && f_trial <= f + 1e-4 * t * slope) {
        accepted = true;
        full_step = halvings == 0;
        break;
      }
      t *= 0.5;
    }
    if (accepted) {
      theta.swap(trial);
      ++fit.iterations;
    }
    const bool small = !(decrement >= 1e-12 * (1.0 + std::fabs(f)));
    if (!accepted || small) {
      // No further descent is possible at double precision, or the last step was already
      // within the tolerance.
      fit.converged = small;
      f = accepted ? f_trial : f;
      break;
    }
    if (full_step) {
      f = f_trial;
      g.swap(g_trial);
      H.swap(H_trial);
    } else {
      f = problem.evaluate(theta, &g, &H);
    }
  }
  return f;
}

}  // namespace

LogisticRegressionFit logistic_regression_fit(std::span<const double> x, std::size_t n_features,
                                              std::span<const std::int64_t> y, std::size_t n_classes, double C,
                                              std::size_t max_iterations) {
  if (n_features == 0) throw std::invalid_argument("logistic regression needs at least one feature");
  return logistic_regression_fit(DesignColumns{x, n_features, 0, n_features}, y, n_classes, C, max_iterations);
}

LogisticRegressionFit logistic_regression_fit(const DesignColumns& design, std::span<const std::int64_t> y,
                                              std::size_t n_classes, double C, std::size_t max_iterations) {
  const std::size_t n_features = design.n_features, row_stride = design.row_stride;
  if (n_features == 0) throw std::invalid_argument("logistic regression needs at least one feature");
  if (design.first_column + n_features > row_stride)
    throw std::invalid_argument("logistic regression: the feature columns lie outside the rows");
  if (design.values.size() != y.size() * row_stride)
    throw std::invalid_argument("logistic regression: x and y differ in length");
  if (n_classes < 2) throw std::invalid_argument("logistic regression needs at least two classes");
  if (!(C > 0.0) || !std::isfinite(C)) throw std::invalid_argument("logistic regression needs 0 < C < inf");
  for (const std::int64_t c : y)
    if (c < 0 || static_cast<std::size_t>(c) >= n_classes)
      throw std::invalid_argument("logistic regression: a class code is out of range");
  const double* const x = design.values.data() + design.first_column;
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < n_features; ++j)
      if (!std::isfinite(x[i * row_stride + j]))
        throw std::invalid_argument("logistic regression: the features hold a non-finite value");

  const Problem problem(x, row_stride, n_features, y, n_classes, C);
  LogisticRegressionFit fit;
  std::vector<double> theta(problem.parameters(), 0.0);
  const std::size_t n = y.size();
  if (n > warm_start_limit) {
    // Started at the optimum of an evenly spaced subsample (its likelihood weighted up to
    // stand for all samples), Newton needs only the two or three passes over all samples
    // of its quadratic phase instead of the five to eight from 0. The stopping rule is the
    // same, so the result is the same optimum.
    const std::size_t stride = n / warm_start_size;
    std::vector<double> xs;
    std::vector<std::int64_t> ys;
    for (std::size_t i = 0; i < n; i += stride) {
      xs.insert(xs.end(), x + i * row_stride, x + i * row_stride + n_features);
      ys.push_back(y[i]);
    }
    const double weight = static_cast<double>(n) / static_cast<double>(ys.size());
    LogisticRegressionFit start;
    newton(Problem(xs.data(), n_features, n_features, ys, n_classes, C * weight), theta, max_iterations, start);
    if (!start.converged) std::fill(theta.begin(), theta.end(), 0.0);
  }
  const double f = newton(problem, theta, max_iterations, fit);
  fit.n_classes = n_classes;
  fit.n_features = n_features;
  fit.objective = f;
  const std::size_t rows = problem.rows(), d1 = n_features + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    fit.coef.insert(fit.coef.end(), theta.begin() + static_cast<std::ptrdiff_t>(r * d1),
                    theta.begin() + static_cast<std::ptrdiff_t>(r * d1 + n_features));
    fit.intercept.push_back(theta[r * d1 + n_features]);
  }
  return fit;
}

namespace {

// θ laid out as the solver holds it: per model row its d coefficients, then the intercept.
std::vector<double> parameters_of(const LogisticRegressionFit& fit) {
  const std::size_t d = fit.n_features, rows = fit.intercept.size();
  std::vector<double> theta;
  for (std::size_t r = 0; r < rows; ++r) {
    theta.insert(theta.end(), fit.coef.begin() + static_cast<std::ptrdiff_t>(r * d),
                 fit.coef.begin() + static_cast<std::ptrdiff_t>((r + 1) * d));
    theta.push_back(fit.intercept[r]);
  }
  return theta;
}

// ln P(k | x) of one sample for every class, into z (K entries).
void log_proba_row(const std::vector<double>& theta, std::size_t rows, std::size_t d, std::size_t k, const double* x,
                   double* z) {
  scores(theta, rows, d, x, z);
  if (rows == 1) {
    const double s = z[0];
    z[0] = log_sigmoid(-s);
    z[1] = log_sigmoid(s);
  } else {
    log_softmax(z, k);
  }
}

}  // namespace

std::vector<double> predict_log_proba(const LogisticRegressionFit& fit, std::span<const double> x) {
  const std::size_t d = fit.n_features, k = fit.n_classes, n = x.size() / d;
  const std::vector<double> theta = parameters_of(fit);
  std::vector<double> out(n * k);
  for (std::size_t i = 0; i < n; ++i) log_proba_row(theta, fit.intercept.size(), d, k, x.data() + i * d, &out[i * k]);
  return out;
}

std::vector<double> log_proba_of_class(const LogisticRegressionFit& fit, std::span<const double> x,
                                       std::span<const std::int64_t> y) {
  const LogProbaOfClass log_p(fit);
  std::vector<double> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = log_p.of(x.data() + i * fit.n_features, y[i]);
  return out;
}

LogProbaOfClass::LogProbaOfClass(const LogisticRegressionFit& fit)
    : theta_(parameters_of(fit)), rows_(fit.intercept.size()), d_(fit.n_features), k_(fit.n_classes), z_(k_) {}

double LogProbaOfClass::of(const double* x_i, std::int64_t y_i) const {
  log_proba_row(theta_, rows_, d_, k_, x_i, z_.data());
  return z_[static_cast<std::size_t>(y_i)];
}

}  // namespace kalvorcore::stats
