#include "kalvorcore/platform/stats/logistic_regression_hessian_free.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/stats/exp_kernel_sums.hpp"
#include "kalvorcore/platform/stats/logistic_blocks.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats::detail {

namespace {

// Probabilities of the Newton point kept for the products H v while n·K stays below this
// (32 MB); above, every product recomputes them.
constexpr std::size_t kept_probabilities = std::size_t{1} << 22;

using logistic::PairSum;

// Terms n·K from which a pass takes its sums as sums of exponentials of inner products
// (term by term, such a pass costs some 7 ms; the other way several times less).
constexpr double exponential_sums_min_terms = double(std::size_t{1} << 20);

// Parameters, gradients and directions are held feature-major: entry a·K + c is the
// coefficient of feature a in row c, a = d the intercepts. What both ways of taking the
// sums share: the penalty, the gradient's finish and the block preconditioner.
class Shape {
 public:
  template <class Code>
  Shape(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k, double C)
      : x_(x), stride_(stride), d_(d), k_(k), n_(y.size()), C_(C), y_(y.begin(), y.end()) {}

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

  // The preconditioner (per class the inverted (d + 1) × (d + 1) diagonal block of H)
  // applied to r.
  std::vector<double> precondition(const std::vector<double>& block_inverse, const std::vector<double>& r) const {
    const std::size_t d1 = d_ + 1, K = k_;
    std::vector<double> out(d1 * K, 0.0);
    for (std::size_t c = 0; c < K; ++c) {
      const double* inv = block_inverse.data() + c * d1 * d1;
      for (std::size_t a = 0; a < d1; ++a) {
        double s = 0.0;
        for (std::size_t b = 0; b < d1; ++b) s += inv[a * d1 + b] * r[b * K + c];
        out[a * K + c] = s;
      }
    }
    return out;
  }

 protected:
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
};

// The sums of every pass taken term by term: O(K·d) per sample.
class Problem : public Shape {
 public:
  template <class Code>
  Problem(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k, double C)
      : Shape(x, stride, d, y, k, C), z_(k) {}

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

  std::vector<double> precondition(const Point& at, const std::vector<double>& r) const {
    return Shape::precondition(at.block_inverse, r);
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

  mutable std::vector<double> z_;
};

// The sums of every pass as sums of exponentials of inner products between the classes'
// coefficient rows and the samples' features (exp_kernel_sums.hpp), for one or two
// features: the normalisers Z_i = Σ_c exp(b_c + w_cᵀx_i) and the sums over the samples
// Σ_i P(c | x_i)·(x̃_i, x̃_i x̃_iᵀ) without a term per sample and class, so that a pass
// costs time linear in n + K where the coefficients span a small range (as they do for
// many small classes). The preconditioner's blocks are Σ_i P(c | x_i) x̃_i x̃_iᵀ (the
// P(c | x_i)² part left out: no smaller than the exact block, which only shapes the
// conjugate gradients' path), and the same sums give the Hessian's own block in H v.
class ExponentialSumsProblem : public Shape {
  // n-sized arrays whose every value is written before it is read.
  using Scratch = memory::PooledVector<double>;

 public:
  template <class Code>
  ExponentialSumsProblem(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k,
                         double C)
      : Shape(x, stride, d, y, k, C) {
    const std::size_t d1 = d_ + 1, channels = d1 + d1 * (d1 + 1) / 2;
    // Per sample x̃_a, then x̃_a x̃_b (a ≤ b); and per class Σ_{i in c} x̃_i.
    sample_weights_.resize(channels * n_);
    observed_.assign(d1 * k_, 0.0);
    for (std::size_t i = 0; i < n_; ++i) {
      double xt[3] = {1.0, 1.0, 1.0};
      for (std::size_t j = 0; j < d_; ++j) xt[j] = x_[i * stride_ + j];
      for (std::size_t a = 0; a < d1; ++a) {
        sample_weights_[a * n_ + i] = xt[a];
        observed_[a * k_ + static_cast<std::size_t>(y_[i])] += xt[a];
      }
      for (std::size_t a = 0, m = d1; a < d1; ++a)
        for (std::size_t b = a; b < d1; ++b, ++m) sample_weights_[m * n_ + i] = xt[a] * xt[b];
    }
  }

  struct Point {
    double f = 0.0;
    PairSum log_likelihood;
    std::vector<double> g;
    std::vector<double> block_inverse;
    Scratch log_z;                // ln Z_i
    std::vector<double> moments;  // per class Σ_i P(c | x_i) x̃_a x̃_b, monomial-major
  };

  Point evaluate(const std::vector<double>& theta, bool /*keep*/) const {
    const std::size_t d1 = d_ + 1, K = k_, n = n_, monomials = d1 * (d1 + 1) / 2, channels = d1 + monomials;
    Point out;
    const ExpSumPoints rows = class_rows(theta);
    const std::span<const double> intercepts(theta.data() + d_ * K, K);
    std::vector<double> ones(K, 1.0);
    Scratch sums(n), scale(n);
    exp_kernel_sums(rows, intercepts, ones, 1, sample_rows(), d_, sums, scale);
    out.log_z.resize(n);
    vmath::log(sums, out.log_z);
    for (std::size_t i = 0; i < n; ++i) {
      out.log_z[i] += scale[i];
      const auto c = static_cast<std::size_t>(y_[i]);
      double own = theta[d_ * K + c];
      for (std::size_t j = 0; j < d_; ++j) own += theta[j * K + c] * x_[i * stride_ + j];
      out.log_likelihood.add(own - out.log_z[i]);
    }
    Scratch negative_log_z(n);
    std::vector<double> by_class(channels * K), class_scale(K);
    for (std::size_t i = 0; i < n; ++i) negative_log_z[i] = -out.log_z[i];
    exp_kernel_sums(sample_rows(), negative_log_z, sample_weights_, channels, rows, d_, by_class, class_scale);
    std::vector<double> grad(d1 * K);
    out.moments.resize(monomials * K);
    for (std::size_t c = 0; c < K; ++c) {
      const double factor = std::exp(class_scale[c] + intercepts[c]);
      for (std::size_t a = 0; a < d1; ++a) grad[a * K + c] = by_class[a * K + c] * factor - observed_[a * K + c];
      for (std::size_t m = 0; m < monomials; ++m) out.moments[m * K + c] = by_class[(d1 + m) * K + c] * factor;
    }
    out.f = penalty(theta) - C_ * out.log_likelihood.hi - C_ * out.log_likelihood.lo;
    out.log_likelihood = out.log_likelihood.normalised();
    out.g = finish(theta, std::move(grad));
    out.block_inverse = invert_blocks(out.moments);
    return out;
  }

  // (H v)_c = Σ_i P(c | x_i) x̃_i (v_cᵀx̃_i − ū_i), ū_i = Σ_e P(e | x_i) v_eᵀx̃_i: the class's
  // own block times v_c, less a sum over the samples of ū_i x̃_i.
  std::vector<double> hessian_times(const std::vector<double>& theta, const Point& at,
                                    const std::vector<double>& v) const {
    const std::size_t d1 = d_ + 1, K = k_, n = n_;
    const ExpSumPoints rows = class_rows(theta);
    const std::span<const double> intercepts(theta.data() + d_ * K, K);
    Scratch sums(d1 * n), scale(n);
    exp_kernel_sums(rows, intercepts, v, d1, sample_rows(), d_, sums, scale);
    Scratch weighted(d1 * n), ratio(n);
    for (std::size_t i = 0; i < n; ++i) ratio[i] = scale[i] - at.log_z[i];
    vmath::exp(ratio, ratio);
    for (std::size_t i = 0; i < n; ++i) {
      double u = 0.0;
      for (std::size_t a = 0; a < d1; ++a) u += sample_weights_[a * n + i] * sums[a * n + i];
      u *= ratio[i];
      for (std::size_t a = 0; a < d1; ++a) weighted[a * n + i] = sample_weights_[a * n + i] * u;
    }
    Scratch negative_log_z(n);
    std::vector<double> by_class(d1 * K), class_scale(K);
    for (std::size_t i = 0; i < n; ++i) negative_log_z[i] = -at.log_z[i];
    exp_kernel_sums(sample_rows(), negative_log_z, weighted, d1, rows, d_, by_class, class_scale);
    std::vector<double> hv(d1 * K);
    for (std::size_t c = 0; c < K; ++c) {
      const double factor = std::exp(class_scale[c] + intercepts[c]);
      for (std::size_t a = 0; a < d1; ++a) {
        double own = 0.0;
        for (std::size_t b = 0; b < d1; ++b) {
          const std::size_t lo = std::min(a, b), hi = std::max(a, b);
          // Monomial index of (lo, hi), lo ≤ hi, in the order a ≤ b row by row.
          const std::size_t m = lo * d1 - lo * (lo - 1) / 2 + (hi - lo);
          own += at.moments[m * K + c] * v[b * K + c];
        }
        hv[a * K + c] = own - by_class[a * K + c] * factor;
      }
    }
    return finish(v, std::move(hv));
  }

  std::vector<double> precondition(const Point& at, const std::vector<double>& r) const {
    return Shape::precondition(at.block_inverse, r);
  }

  // Whether a pass at θ would interpolate its sums (the coefficients span a small range).
  bool interpolates(const std::vector<double>& theta) const {
    return exp_kernel_sums_interpolate(class_rows(theta), sample_rows(), d_, d_ + 1);
  }

 private:
  // Row c's coefficient on feature j is θ[j·K + c].
  ExpSumPoints class_rows(const std::vector<double>& theta) const {
    return {.column = {theta.data(), d_ > 1 ? theta.data() + k_ : nullptr}, .stride = 1, .count = k_};
  }
  ExpSumPoints sample_rows() const {
    return {.column = {x_, d_ > 1 ? x_ + 1 : nullptr}, .stride = stride_, .count = n_};
  }

  std::vector<double> sample_weights_;  // channel-major, n per channel
  std::vector<double> observed_;
};

// Each pass the cheaper way: as exponential sums where they interpolate at the pass's
// coefficients, term by term elsewhere (classes far apart have coefficients of a wide
// range, and there the terms one by one, with their probabilities kept for the products
// H v, cost less).
class AdaptiveProblem {
 public:
  template <class Code>
  AdaptiveProblem(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k, double C)
      : terms_(x, stride, d, y, k, C), sums_(x, stride, d, y, k, C) {}

  std::size_t size() const { return terms_.size(); }
  std::size_t classes() const { return terms_.classes(); }
  std::size_t features() const { return terms_.features(); }
  std::size_t samples() const { return terms_.samples(); }
  double C() const { return terms_.C(); }
  std::int64_t code(std::size_t i) const { return terms_.code(i); }
  double penalty(const std::vector<double>& theta) const { return terms_.penalty(theta); }

  struct Point {
    double f = 0.0;
    PairSum log_likelihood;
    std::vector<double> g;
    bool interpolated = false;
    Problem::Point terms;
    ExponentialSumsProblem::Point sums;
  };

  Point evaluate(const std::vector<double>& theta, bool keep) const {
    Point out;
    out.interpolated = sums_.interpolates(theta);
    if (out.interpolated) {
      out.sums = sums_.evaluate(theta, keep);
      take(out, out.sums);
    } else {
      out.terms = terms_.evaluate(theta, keep);
      take(out, out.terms);
    }
    return out;
  }
  std::vector<double> hessian_times(const std::vector<double>& theta, const Point& at,
                                    const std::vector<double>& v) const {
    return at.interpolated ? sums_.hessian_times(theta, at.sums, v) : terms_.hessian_times(theta, at.terms, v);
  }
  std::vector<double> precondition(const Point& at, const std::vector<double>& r) const {
    return at.interpolated ? sums_.precondition(at.sums, r) : terms_.precondition(at.terms, r);
  }

 private:
  template <class Inner>
  static void take(Point& out, Inner& inner) {
    out.f = inner.f;
    out.log_likelihood = inner.log_likelihood;
    out.g = std::move(inner.g);
  }

  Problem terms_;
  ExponentialSumsProblem sums_;
};

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t q = 0; q < a.size(); ++q) s += a[q] * b[q];
  return s;
}

// s ≈ −H⁻¹g by preconditioned conjugate gradients from 0, until ‖r‖ ≤ η‖g‖; counts the
// products' passes into `passes`.
template <class Sums>
std::vector<double> newton_step(const Sums& problem, const std::vector<double>& theta, const typename Sums::Point& at,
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

template <class Sums>
LogisticRegressionFit solve(const Sums& problem, std::size_t max_iterations) {
  const std::size_t K = problem.classes(), d = problem.features(), P = problem.size();
  const double C = problem.C();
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
  typename Sums::Point at = problem.evaluate(theta, true);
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
      typename Sums::Point next = problem.evaluate(trial, true);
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

}  // namespace

template <class Code>
LogisticRegressionFit hessian_free_fit(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y,
                                       std::size_t n_classes, double C, std::size_t max_iterations, PassSums sums) {
  const bool few_features = d <= 2;
  if (sums == PassSums::automatic) {
    const bool many = static_cast<double>(y.size()) * static_cast<double>(n_classes) >= exponential_sums_min_terms;
    if (few_features && many) return solve(AdaptiveProblem(x, stride, d, y, n_classes, C), max_iterations);
    sums = PassSums::term_by_term;
  }
  if (sums == PassSums::exponential_sums && few_features)
    return solve(ExponentialSumsProblem(x, stride, d, y, n_classes, C), max_iterations);
  return solve(Problem(x, stride, d, y, n_classes, C), max_iterations);
}

template LogisticRegressionFit hessian_free_fit(const double*, std::size_t, std::size_t, std::span<const std::int64_t>,
                                                std::size_t, double, std::size_t, PassSums);
template LogisticRegressionFit hessian_free_fit(const double*, std::size_t, std::size_t, std::span<const std::int32_t>,
                                                std::size_t, double, std::size_t, PassSums);

}  // namespace kalvorcore::stats::detail
