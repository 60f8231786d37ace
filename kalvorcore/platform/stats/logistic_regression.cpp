#include "kalvorcore/platform/stats/logistic_regression.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kalvorcore::stats {

namespace {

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
  Problem(std::span<const double> x, std::size_t d, std::span<const std::int64_t> y, std::size_t k, double C)
      : x_(x), y_(y), d_(d), k_(k), rows_(k == 2 ? 1 : k), C_(C), n_(y.size()) {}

  std::size_t parameters() const { return rows_ * (d_ + 1); }
  std::size_t rows() const { return rows_; }

  // f(θ); with `g` and `H` also the gradient and the Hessian (upper triangle filled, then mirrored).
  double evaluate(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H) const {
    const std::size_t P = parameters(), d1 = d_ + 1;
    std::vector<double> z(rows_ == 1 ? 1 : k_), p(z.size()), xt(d1), u(P);
    if (g) g->setZero(static_cast<Eigen::Index>(P));
    if (H) H->setZero(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(P));
    double loss = 0.0;
    xt[d_] = 1.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double* xi = x_.data() + i * d_;
      std::copy(xi, xi + d_, xt.begin());
      const auto yi = static_cast<std::size_t>(y_[i]);
      scores(theta, rows_, d_, xi, z.data());
      if (rows_ == 1) {
        // −ln P(y | x) = −ln σ(±z).
        loss -= log_sigmoid(yi == 1 ? z[0] : -z[0]);
        if (!g) continue;
        const double s = std::exp(log_sigmoid(z[0]));
        const double r = s - static_cast<double>(yi);
        for (std::size_t a = 0; a < d1; ++a) (*g)(static_cast<Eigen::Index>(a)) += r * xt[a];
        if (H) {
          const double w = s * (1.0 - s);
          for (std::size_t a = 0; a < d1; ++a)
            for (std::size_t b = a; b < d1; ++b)
              (*H)(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += w * xt[a] * xt[b];
        }
        continue;
      }
      log_softmax(z.data(), k_);
      loss -= z[yi];
      if (!g) continue;
      for (std::size_t c = 0; c < k_; ++c) p[c] = std::exp(z[c]);
      for (std::size_t c = 0; c < k_; ++c) {
        const double r = p[c] - (c == yi ? 1.0 : 0.0);
        for (std::size_t a = 0; a < d1; ++a) (*g)(static_cast<Eigen::Index>(c * d1 + a)) += r * xt[a];
      }
      if (!H) continue;
      // ∇² of log-sum-exp: (diag p − p pᵀ) ⊗ x̃ x̃ᵀ, as block-diagonal part minus u uᵀ, u = p ⊗ x̃.
      for (std::size_t c = 0; c < k_; ++c)
        for (std::size_t a = 0; a < d1; ++a) u[c * d1 + a] = p[c] * xt[a];
      for (std::size_t c = 0; c < k_; ++c) {
        for (std::size_t a = 0; a < d1; ++a) {
          const std::size_t q = c * d1 + a;
          for (std::size_t b = a; b < d1; ++b)
            (*H)(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(c * d1 + b)) += u[q] * xt[b];
        }
      }
      for (std::size_t q = 0; q < P; ++q) {
        const double uq = u[q];
        for (std::size_t s = q; s < P; ++s)
          (*H)(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(s)) -= uq * u[s];
      }
    }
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
      *g *= C_;
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j) (*g)(static_cast<Eigen::Index>(r * d1 + j)) += theta[r * d1 + j];
        if (rows_ > 1) (*g)(static_cast<Eigen::Index>(r * d1 + d_)) += intercept_sum;
      }
    }
    if (H) {
      *H *= C_;
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j)
          (*H)(static_cast<Eigen::Index>(r * d1 + j), static_cast<Eigen::Index>(r * d1 + j)) += 1.0;
        if (rows_ > 1)
          for (std::size_t s = r; s < rows_; ++s)
            (*H)(static_cast<Eigen::Index>(r * d1 + d_), static_cast<Eigen::Index>(s * d1 + d_)) += 1.0;
      }
      H->triangularView<Eigen::StrictlyLower>() = H->transpose().triangularView<Eigen::StrictlyLower>();
    }
    return f;
  }

 private:
  std::span<const double> x_;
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

}  // namespace

LogisticRegressionFit logistic_regression_fit(std::span<const double> x, std::size_t n_features,
                                              std::span<const std::int64_t> y, std::size_t n_classes, double C,
                                              std::size_t max_iterations) {
  if (n_features == 0) throw std::invalid_argument("logistic regression needs at least one feature");
  if (x.size() != y.size() * n_features) throw std::invalid_argument("logistic regression: x and y differ in length");
  if (n_classes < 2) throw std::invalid_argument("logistic regression needs at least two classes");
  if (!(C > 0.0) || !std::isfinite(C)) throw std::invalid_argument("logistic regression needs 0 < C < inf");
  for (const std::int64_t c : y)
    if (c < 0 || static_cast<std::size_t>(c) >= n_classes)
      throw std::invalid_argument("logistic regression: a class code is out of range");
  for (const double v : x)
    if (!std::isfinite(v)) throw std::invalid_argument("logistic regression: the features hold a non-finite value");

  const Problem problem(x, n_features, y, n_classes, C);
  const std::size_t P = problem.parameters();
  std::vector<double> theta(P, 0.0), trial(P);
  Eigen::VectorXd g;
  Eigen::MatrixXd H;
  LogisticRegressionFit fit;
  double f = problem.evaluate(theta, &g, &H);
  for (std::size_t it = 0; it < max_iterations; ++it) {
    const Eigen::VectorXd step = newton_direction(H, g);
    const double slope = g.dot(step);  // −λ²
    const double decrement = -slope;
    // Armijo backtracking; a full step is the rule once close to the minimum.
    double t = 1.0, f_trial = f;
    bool accepted = false;
    for (int halvings = 0; halvings < 60; ++halvings) {
      for (std::size_t q = 0; q < P; ++q) trial[q] = theta[q] + t * step(static_cast<Eigen::Index>(q));
      f_trial = problem.evaluate(trial, nullptr, nullptr);
      if (std::isfinite(f_trial) && f_trial <= f + 1e-4 * t * slope) {
        accepted = true;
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
    f = problem.evaluate(theta, &g, &H);
  }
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

std::vector<double> predict_log_proba(const LogisticRegressionFit& fit, std::span<const double> x) {
  const std::size_t d = fit.n_features, k = fit.n_classes, n = x.size() / d;
  const std::size_t rows = fit.intercept.size();
  std::vector<double> theta;
  for (std::size_t r = 0; r < rows; ++r) {
    theta.insert(theta.end(), fit.coef.begin() + static_cast<std::ptrdiff_t>(r * d),
                 fit.coef.begin() + static_cast<std::ptrdiff_t>((r + 1) * d));
    theta.push_back(fit.intercept[r]);
  }
  std::vector<double> out(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    double* z = out.data() + i * k;
    scores(theta, rows, d, x.data() + i * d, z);
    if (rows == 1) {
      const double s = z[0];
      z[0] = log_sigmoid(-s);
      z[1] = log_sigmoid(s);
    } else {
      log_softmax(z, k);
    }
  }
  return out;
}

std::vector<double> log_proba_of_class(const LogisticRegressionFit& fit, std::span<const double> x,
                                       std::span<const std::int64_t> y) {
  const std::size_t k = fit.n_classes;
  const std::vector<double> all = predict_log_proba(fit, x);
  std::vector<double> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = all[i * k + static_cast<std::size_t>(y[i])];
  return out;
}

}  // namespace kalvorcore::stats
