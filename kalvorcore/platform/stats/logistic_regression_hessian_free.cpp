#include "kalvorcore/platform/stats/logistic_regression_hessian_free.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kalvorcore/platform/stats/logistic_blocks.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats::detail {

namespace {

// Probabilities of the Newton point kept for the products H v while n·K stays below this
// (32 MB); above, every product recomputes them.
constexpr std::size_t kept_probabilities = std::size_t{1} << 22;

using logistic::PairSum;

// Parameters, gradients and directions are held feature-major: entry a·K + c is the
// coefficient of feature a in row c, a = d the intercepts.
class Problem {
 public:
  template <class Code>
  Problem(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k, double C)
      : x_(x), stride_(stride), d_(d), k_(k), n_(y.size()), C_(C), y_(y.begin(), y.end()), z_(k) {}

  std::size_t size() const { return (d_ + 1) * k_; }
  std::size_t classes() const { return k_; }
  std::size_t features() const { return d_; }
  std::size_t samples() const { return n_; }
  double C() const { return C_; }
  std::int64_t code(std::size_t i) const { return y_[i]; }

  // ½ Σ_c ‖w_c‖² + ½ (Σ_c b_c)².
  double penalty(const std::vector<double>& theta) const {
    double f = 0.0, intercept_sum = 0.0;
    for (std::size_t q = 0; q < d_ * k_; ++q) f += 0.5 * theta[q] * theta[q];
    for (std::size_t c = 0; c < k_; ++c) intercept_sum += theta[d_ * k_ + c];
    return f + 0.5 * intercept_sum * intercept_sum;
  }

  struct Point {
    double f = 0.0;
    PairSum log_likelihood;
    std::vector<double> g;
    // The preconditioner: per class the (d + 1) × (d + 1) diagonal block of H, inverted.
    std::vector<double> block_inverse;
    std::vector<double> p;  // P(c | x_i), n × K, where kept
  };

  // f, the log-likelihood, g and the preconditioner at θ, in one pass.
  Point evaluate(const std::vector<double>& theta, bool keep) const {
    const std::size_t d1 = d_ + 1, K = k_, monomials = d1 * (d1 + 1) / 2;
    Point out;
    std::vector<double> grad(d1 * K, 0.0), diagonal(monomials * K, 0.0), xt(d1, 1.0);
    if (keep && n_ * K <= kept_probabilities) out.p.resize(n_ * K);
    for (std::size_t i = 0; i < n_; ++i) {
      const double* xi = x_ + i * stride_;
      for (std::size_t j = 0; j < d_; ++j) xt[j] = xi[j];
      const double log_p = probabilities(theta, xt.data(), static_cast<std::size_t>(y_[i]));
      out.log_likelihood.add(log_p);
      const double* p = z_.data();
      for (std::size_t a = 0; a < d1; ++a) {
        double* ga = grad.data() + a * K;
        const double v = xt[a];
        for (std::size_t c = 0; c < K; ++c) ga[c] += p[c] * v;
        ga[static_cast<std::size_t>(y_[i])] -= v;
      }
      for (std::size_t a = 0, m = 0; a < d1; ++a) {
        for (std::size_t b = a; b < d1; ++b, ++m) {
          double* dm = diagonal.data() + m * K;
          const double v = xt[a] * xt[b];
          for (std::size_t c = 0; c < K; ++c) dm[c] += p[c] * (1.0 - p[c]) * v;
        }
      }
      if (!out.p.empty()) std::copy(p, p + K, out.p.begin() + static_cast<std::ptrdiff_t>(i * K));
    }
    out.f = penalty(theta) - C_ * out.log_likelihood.hi - C_ * out.log_likelihood.lo;
    out.log_likelihood = out.log_likelihood.normalised();
    out.g = finish(theta, std::move(grad));
    out.block_inverse = invert_blocks(diagonal);
    return out;
  }

  // H v at the point whose probabilities `at` holds (or θ, where it holds none).
  std::vector<double> hessian_times(const std::vector<double>& theta, const Point& at,
                                    const std::vector<double>& v) const {
    const std::size_t d1 = d_ + 1, K = k_;
    std::vector<double> hv(d1 * K, 0.0), xt(d1, 1.0), u(K);
    for (std::size_t i = 0; i < n_; ++i) {
      const double* xi = x_ + i * stride_;
      for (std::size_t j = 0; j < d_; ++j) xt[j] = xi[j];
      const double* p = at.p.data() + i * K;
      if (at.p.empty()) {
        probabilities(theta, xt.data(), static_cast<std::size_t>(y_[i]));
        p = z_.data();
      }
      // u_c = v_cᵀx̃; (H v)_c += p_c (u_c − Σ_e p_e u_e) x̃.
      std::fill(u.begin(), u.end(), 0.0);
      for (std::size_t a = 0; a < d1; ++a) {
        const double* va = v.data() + a * K;
        for (std::size_t c = 0; c < K; ++c) u[c] += va[c] * xt[a];
      }
      double mean = 0.0;
      for (std::size_t c = 0; c < K; ++c) mean += p[c] * u[c];
      for (std::size_t c = 0; c < K; ++c) u[c] = p[c] * (u[c] - mean);
      for (std::size_t a = 0; a < d1; ++a) {
        double* ha = hv.data() + a * K;
        for (std::size_t c = 0; c < K; ++c) ha[c] += u[c] * xt[a];
      }
    }
    return finish(v, std::move(hv));
  }

  // The preconditioner applied to r.
  std::vector<double> precondition(const Point& at, const std::vector<double>& r) const {
    const std::size_t d1 = d_ + 1, K = k_;
    std::vector<double> out(d1 * K, 0.0);
    for (std::size_t c = 0; c < K; ++c) {
      const double* inv = at.block_inverse.data() + c * d1 * d1;
      for (std::size_t a = 0; a < d1; ++a) {
        double s = 0.0;
        for (std::size_t b = 0; b < d1; ++b) s += inv[a * d1 + b] * r[b * K + c];
        out[a * K + c] = s;
      }
    }
    return out;
  }

 private:
  // P(c | x̃) into z_ for every class; returns ln P(y | x̃) (log-sum-exp around the
  // largest score).
  double probabilities(const std::vector<double>& theta, const double* xt, std::size_t y) const {
    const std::size_t K = k_;
    double* z = z_.data();
    const double* b = theta.data() + d_ * K;
    for (std::size_t c = 0; c < K; ++c) z[c] = b[c];
    for (std::size_t j = 0; j < d_; ++j) {
      const double* w = theta.data() + j * K;
      const double v = xt[j];
      for (std::size_t c = 0; c < K; ++c) z[c] += w[c] * v;
    }
    double m = z[0];
    for (std::size_t c = 1; c < K; ++c) m = z[c] > m ? z[c] : m;
    const double z_y = z[y];
    double sum = 0.0;
    for (std::size_t c = 0; c < K; ++c) {
      z[c] = vmath::exp(z[c] - m);
      sum += z[c];
    }
    const double inverse = 1.0 / sum;
    for (std::size_t c = 0; c < K; ++c) z[c] *= inverse;
    return z_y - (m + vmath::log(sum));
  }

  // The likelihood's part `part` (gradient or H v) scaled by C, its common shift over the
  // rows removed (it is 0 but for rounding, and along that direction the penalty alone
  // holds the fit), with the penalty's part at `at` added.
  std::vector<double> finish(const std::vector<double>& at, std::vector<double> part) const {
    const std::size_t d1 = d_ + 1, K = k_;
    double intercept_sum = 0.0;
    for (std::size_t c = 0; c < K; ++c) intercept_sum += at[d_ * K + c];
    for (std::size_t a = 0; a < d1; ++a) {
      double* row = part.data() + a * K;
      double mean = 0.0;
      for (std::size_t c = 0; c < K; ++c) mean += row[c];
      mean /= static_cast<double>(K);
      for (std::size_t c = 0; c < K; ++c) row[c] = C_ * (row[c] - mean) + (a < d_ ? at[a * K + c] : intercept_sum);
    }
    return part;
  }

  // Per class: C · (the sums of p_c (1 − p_c) x̃_a x̃_b) plus the penalty's diagonal (1 for
  // every parameter), laid out and inverted by Gauss–Jordan (the block is positive definite).
  std::vector<double> invert_blocks(const std::vector<double>& diagonal) const {
    const std::size_t d1 = d_ + 1, K = k_;
    std::vector<double> out(K * d1 * d1), a(d1 * d1), inv(d1 * d1);
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t r = 0, m = 0; r < d1; ++r)
        for (std::size_t s = r; s < d1; ++s, ++m) a[r * d1 + s] = a[s * d1 + r] = C_ * diagonal[m * K + c];
      for (std::size_t r = 0; r < d1; ++r) a[r * d1 + r] += 1.0;
      std::fill(inv.begin(), inv.end(), 0.0);
      for (std::size_t r = 0; r < d1; ++r) inv[r * d1 + r] = 1.0;
      for (std::size_t col = 0; col < d1; ++col) {
        const double pivot = a[col * d1 + col];
        for (std::size_t s = 0; s < d1; ++s) {
          a[col * d1 + s] /= pivot;
          inv[col * d1 + s] /= pivot;
        }
        for (std::size_t r = 0; r < d1; ++r) {
          if (r == col) continue;
          const double factor = a[r * d1 + col];
          for (std::size_t s = 0; s < d1; ++s) {
            a[r * d1 + s] -= factor * a[col * d1 + s];
            inv[r * d1 + s] -= factor * inv[col * d1 + s];
          }
        }
      }
      std::copy(inv.begin(), inv.end(), out.begin() + static_cast<std::ptrdiff_t>(c * d1 * d1));
    }
    return out;
  }

  const double* x_;
  std::size_t stride_, d_, k_, n_;
  double C_;
  std::vector<std::int64_t> y_;
  mutable std::vector<double> z_;
};

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t q = 0; q < a.size(); ++q) s += a[q] * b[q];
  return s;
}

// s ≈ −H⁻¹g by preconditioned conjugate gradients from 0, until ‖r‖ ≤ η‖g‖; counts the
// products' passes into `passes`.
std::vector<double> newton_step(const Problem& problem, const std::vector<double>& theta, const Problem::Point& at,
                                std::size_t& passes) {
  const std::vector<double>& g = at.g;
  const std::size_t P = g.size();
  const double g_norm = std::sqrt(dot(g, g));
  const double eta = std::min(0.1, std::sqrt(g_norm));
  std::vector<double> s(P, 0.0), r(P), h;
  for (std::size_t q = 0; q < P; ++q) r[q] = -g[q];
  std::vector<double> z = problem.precondition(at, r), dir = z;
  double rz = dot(r, z);
  const std::size_t max_products = std::max<std::size_t>(200, 2 * P);
  for (std::size_t it = 0; it < max_products && std::sqrt(dot(r, r)) > eta * g_norm; ++it) {
    h = problem.hessian_times(theta, at, dir);
    ++passes;
    const double curvature = dot(dir, h);
    if (!(curvature > 0.0)) break;
    const double alpha = rz / curvature;
    for (std::size_t q = 0; q < P; ++q) {
      s[q] += alpha * dir[q];
      r[q] -= alpha * h[q];
    }
    z = problem.precondition(at, r);
    const double rz_next = dot(r, z);
    const double beta = rz_next / rz;
    rz = rz_next;
    for (std::size_t q = 0; q < P; ++q) dir[q] = z[q] + beta * dir[q];
  }
  return s;
}

}  // namespace

template <class Code>
LogisticRegressionFit hessian_free_fit(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y,
                                       std::size_t n_classes, double C, std::size_t max_iterations) {
  const Problem problem(x, stride, d, y, n_classes, C);
  const std::size_t K = n_classes, P = problem.size();
  LogisticRegressionFit fit;
  fit.n_classes = K;
  fit.n_features = d;
  // The best fit by intercepts alone, where every class has samples (the log shares,
  // summing to 0); 0 otherwise.
  std::vector<double> theta(P, 0.0), counts(K, 0.0);
  for (std::size_t i = 0; i < problem.samples(); ++i) counts[static_cast<std::size_t>(problem.code(i))] += 1.0;
  if (std::all_of(counts.begin(), counts.end(), [](double c) { return c > 0.0; })) {
    double mean = 0.0;
    for (const double c : counts) mean += std::log(c);
    mean /= static_cast<double>(K);
    for (std::size_t c = 0; c < K; ++c) theta[d * K + c] = std::log(counts[c]) - mean;
  }
  Problem::Point at = problem.evaluate(theta, true);
  ++fit.passes;
  std::vector<double> trial(P);
  for (std::size_t it = 0;; ++it) {
    if (it >= max_iterations) break;
    const std::vector<double> step = newton_step(problem, theta, at, fit.passes);
    const double slope = dot(at.g, step);  // −λ²
    if (!(-slope >= 1e-12 * (1.0 + std::fabs(at.f))) && std::isfinite(slope)) {
      // Within the tolerance: the last step is taken without a further pass, f and the
      // log-likelihood from the quadratic model, as the dense solver does.
      const double penalty_before = problem.penalty(theta);
      for (std::size_t q = 0; q < P; ++q) theta[q] += step[q];
      ++fit.iterations;
      fit.converged = true;
      const double change = 0.5 * slope;
      at.f += change;
      at.log_likelihood.add(-(change - (problem.penalty(theta) - penalty_before)) / C);
      at.log_likelihood = at.log_likelihood.normalised();
      break;
    }
    // Armijo backtracking; the full step is the rule near the minimum.
    double t = 1.0;
    bool moved = false;
    for (int halvings = 0; halvings < 60; ++halvings, t *= 0.5) {
      for (std::size_t q = 0; q < P; ++q) trial[q] = theta[q] + t * step[q];
      Problem::Point next = problem.evaluate(trial, true);
      ++fit.passes;
      if (std::isfinite(next.f) && next.f <= at.f + 1e-4 * t * slope) {
        theta.swap(trial);
        at = std::move(next);
        moved = true;
        break;
      }
    }
    if (!moved) break;  // no further descent is possible at double precision
    ++fit.iterations;
  }
  fit.objective = at.f;
  fit.log_likelihood = at.log_likelihood.hi;
  fit.log_likelihood_low = at.log_likelihood.lo;
  // Back to one row of coefficients and an intercept per class.
  fit.coef.resize(K * d);
  fit.intercept.resize(K);
  for (std::size_t c = 0; c < K; ++c) {
    for (std::size_t j = 0; j < d; ++j) fit.coef[c * d + j] = theta[j * K + c];
    fit.intercept[c] = theta[d * K + c];
  }
  return fit;
}

template LogisticRegressionFit hessian_free_fit(const double*, std::size_t, std::size_t, std::span<const std::int64_t>,
                                                std::size_t, double, std::size_t);
template LogisticRegressionFit hessian_free_fit(const double*, std::size_t, std::size_t, std::span<const std::int32_t>,
                                                std::size_t, double, std::size_t);

}  // namespace kalvorcore::stats::detail
