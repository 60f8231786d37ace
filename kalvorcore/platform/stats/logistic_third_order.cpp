/*
 * Computes a Newton step corrected by the loss's cubic term, and the Hessian moved along a step to
 * first order, both at a point where θ holds only intercepts. Both functions first take the shared
 * per-class probabilities from intercept_probabilities. They then contract the third derivatives
 * with precomputed cube sums in t.cubes, which are stored only for sorted index triples.
 * third_order_step needs the caller's gradient, Hessian and Newton step at θ. hessian_along adds
 * T[s] to H for any step s, such as the one third_order_step returns.
 */
#include "kalvorcore/platform/stats/logistic_third_order.hpp"

#include <algorithm>
#include <cmath>

#include "kalvorcore/platform/stats/logistic_blocks.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats::logistic {

namespace {

// P(c) of every sample where θ holds only intercepts: σ(b) for one row, else softmax(b).
std::vector<double> intercept_probabilities(const std::vector<double>& theta, std::size_t d, std::size_t rows) {
  const std::size_t d1 = d + 1;
  std::vector<double> p(rows);
  if (rows == 1) {
    // Forms σ(b) through exp(−|b|), so exp never overflows: b = −800 gives e = 0 and p = 0 rather
    // than evaluating exp(800).
    const double b = theta[d], e = vmath::exp(-std::fabs(b));
    p[0] = (b >= 0.0 ? 1.0 : e) / (1.0 + e);
  } else {
    std::vector<double> log_p(rows);
    // Class c's intercept sits at offset c·d1 + d, after its d coefficients.
    for (std::size_t c = 0; c < rows; ++c) log_p[c] = theta[c * d1 + d];
    log_softmax(log_p.data(), rows);
    for (std::size_t c = 0; c < rows; ++c) p[c] = vmath::exp(log_p[c]);
  }
  return p;
}

// M_ab = Σ_i (qᵀx̃_i) x̃_ia x̃_ib = Σ_j q_j cube(j, a, b), the upper triangle a ≤ b in `out`
// (d1 × d1, row-major; the lower one is left as it is).
void linear_moments(const ClassSums& t, const double* q, std::size_t d1, double* out) {
  for (std::size_t a = 0; a < d1; ++a)
    for (std::size_t b = a; b < d1; ++b) {
      double sum = 0.0;
      for (std::size_t j = 0; j < d1; ++j) {
        std::size_t u[3] = {j, a, b};
        // Cube sums are symmetric and kept once per sorted triple, so (3, 0, 2) is looked up as
        // (0, 2, 3).
        std::sort(u, u + 3);
        sum += q[j] * t.cubes[cube_index(u[0], u[1], u[2], d1)];
      }
      out[a * d1 + b] = sum;
    }
}

}  // namespace

std::optional<Eigen::VectorXd> third_order_step(const ClassSums& t, const std::vector<double>& theta, std::size_t d,
                                                std::size_t rows, double C, const Eigen::VectorXd& g,
                                                const Eigen::MatrixXd& H, const Eigen::VectorXd& newton) {
  const std::size_t d1 = d + 1, K = rows, P = rows * (d + 1);
  const std::vector<double> p = intercept_probabilities(theta, d, rows);
  // m(q)_j = Σ_i x̃_ij (qᵀx̃_i)² from the cubes.
  const auto squares = [&](const double* q, double* out) {
    for (std::size_t j = 0; j < d1; ++j) {
      double sum = 0.0;
      for (std::size_t a = 0; a < d1; ++a)
        for (std::size_t b = 0; b < d1; ++b) {
          std::size_t u[3] = {j, a, b};
          std::sort(u, u + 3);
          sum += q[a] * q[b] * t.cubes[cube_index(u[0], u[1], u[2], d1)];
        }
      out[j] = sum;
    }
  };
  const auto cubic_term = [&](const Eigen::VectorXd& step) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(P));
    std::vector<double> m(K * d1);
    if (rows == 1) {
      squares(step.data(), m.data());
      // w is σ(1 − σ)(1 − 2σ); at p = 0.5 it is 0, so the cubic term vanishes and the rounds
      // return the Newton step unchanged.
      const double w = p[0] * (1.0 - p[0]) * (1.0 - 2.0 * p[0]);
      for (std::size_t j = 0; j < d1; ++j) out(static_cast<Eigen::Index>(j)) = 0.5 * C * w * m[j];
      return out;
    }
    // With mean = Σ_c p_c s_c, the vector q = s_c − mean gives u_c − ū by linearity, so squares(q)
    // yields Σ_i x̃_i (u_c − ū)².
    std::vector<double> mean(d1, 0.0), q(d1), spread(d1, 0.0);
    for (std::size_t c = 0; c < K; ++c)
      for (std::size_t a = 0; a < d1; ++a) mean[a] += p[c] * step(static_cast<Eigen::Index>(c * d1 + a));
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t a = 0; a < d1; ++a) q[a] = step(static_cast<Eigen::Index>(c * d1 + a)) - mean[a];
      squares(q.data(), m.data() + c * d1);
      for (std::size_t j = 0; j < d1; ++j) spread[j] += p[c] * m[c * d1 + j];
    }
    for (std::size_t c = 0; c < K; ++c)
      for (std::size_t j = 0; j < d1; ++j)
        out(static_cast<Eigen::Index>(c * d1 + j)) = 0.5 * C * p[c] * (m[c * d1 + j] - spread[j]);
    return out;
  };
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(H);
  // The fixed-point iteration reuses this one factorisation, so H must factor and be positive
  // definite.
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return std::nullopt;
  Eigen::VectorXd step = newton, last_change;
  for (int round = 0; round < 4; ++round) {
    const Eigen::VectorXd next = ldlt.solve(-(g + cubic_term(step)));
    const Eigen::VectorXd change = next - step;
    // A change at the rounding of the solve has settled, whatever its ratio to the last.
    const bool settled = change.norm() <= 1e-10 * newton.norm();
    // Each round's change must be under a quarter of the previous one unless it is already at
    // rounding size; otherwise the iteration is treated as not converging.
    if (!next.allFinite() || (round > 0 && !settled && change.norm() > 0.25 * last_change.norm())) return std::nullopt;
    last_change = change;
    step = next;
  }
  // The negated comparisons also reject NaN norms. The step must stay within a quarter of the
  // Newton step's length and point downhill (g·s < 0).
  if (!((step - newton).norm() <= 0.25 * newton.norm()) || !(g.dot(step) < 0.0)) return std::nullopt;
  return step;
}

Eigen::MatrixXd hessian_along(const ClassSums& t, const std::vector<double>& theta, std::size_t d, std::size_t rows,
                              double C, const Eigen::MatrixXd& H, const Eigen::VectorXd& s) {
  const std::size_t d1 = d + 1, K = rows;
  const std::vector<double> p = intercept_probabilities(theta, d, rows);
  Eigen::MatrixXd out = H;
  // Entry (a, b ≥ a) of block (c, e ≥ c), which is symmetric in a and b, at all its places.
  const auto add = [&](std::size_t c, std::size_t e, std::size_t a, std::size_t b, double v) {
    const auto entry = [&](std::size_t i, std::size_t j) {
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) += v;
      // Mirroring every off-diagonal write keeps out symmetric.
      if (i != j) out(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) += v;
    };
    entry(c * d1 + a, e * d1 + b);
    // Within one block (c = e), entry (b, a) is the mirror that entry already wrote. Across blocks
    // it is a distinct place with the same value, since the moments are symmetric in a and b.
    if (a != b && c != e) entry(c * d1 + b, e * d1 + a);
  };
  std::vector<double> m(K * d1 * d1);
  if (rows == 1) {
    linear_moments(t, s.data(), d1, m.data());
    const double w = C * p[0] * (1.0 - p[0]) * (1.0 - 2.0 * p[0]);
    for (std::size_t a = 0; a < d1; ++a)
      for (std::size_t b = a; b < d1; ++b) add(0, 0, a, b, w * m[a * d1 + b]);
    return out;
  }
  std::vector<double> mean(d1, 0.0), q(d1);
  for (std::size_t c = 0; c < K; ++c)
    for (std::size_t a = 0; a < d1; ++a) mean[a] += p[c] * s(static_cast<Eigen::Index>(c * d1 + a));
  for (std::size_t c = 0; c < K; ++c) {
    for (std::size_t a = 0; a < d1; ++a) q[a] = s(static_cast<Eigen::Index>(c * d1 + a)) - mean[a];
    linear_moments(t, q.data(), d1, m.data() + c * d1 * d1);
  }
  for (std::size_t c = 0; c < K; ++c) {
    const double* mc = m.data() + c * d1 * d1;
    for (std::size_t e = c; e < K; ++e) {
      const double* me = m.data() + e * d1 * d1;
      for (std::size_t a = 0; a < d1; ++a)
        for (std::size_t b = a; b < d1; ++b) {
          const double own = c == e ? p[c] * mc[a * d1 + b] : 0.0;
          // The moments mc and me stand for u_c and u_e in dW_ce = δ_ce p_c u_c − p_c p_e (u_c +
          // u_e), scaled by C.
          add(c, e, a, b, C * (own - p[c] * p[e] * (mc[a * d1 + b] + me[a * d1 + b])));
        }
    }
  }
  return out;
}

}  // namespace kalvorcore::stats::logistic
