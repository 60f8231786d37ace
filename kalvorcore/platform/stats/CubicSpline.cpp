#include "kalvorcore/platform/stats/CubicSpline.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::stats {

CubicSpline::CubicSpline(std::vector<double> x, std::vector<double> y) {
  const std::size_t n = x.size();
  if (y.size() != n) throw _expected_error(ValueError("x and y must have the same length."));
  if (n < 4) throw _expected_error(ValueError(fmt::format("Cubic interpolation needs at least 4 points, got {}.", n)));
  for (std::size_t i = 0; i < n; ++i) nan_ = nan_ || std::isnan(x[i]) || std::isnan(y[i]);
  if (nan_) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  x_.resize(n);
  y_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x_[i] = x[order[i]];
    y_[i] = y[order[i]];
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!(x_[i] > x_[i - 1])) throw _expected_error(ValueError("Interpolation points must be distinct."));
  }
  // Unknowns: second derivatives M_i. Interior rows (continuity of the first derivative):
  //   h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} = 6 (d_i - d_{i-1}),  d_i = (y_{i+1} - y_i)/h_i
  // Not-a-knot at x_1 and x_{n-2} (equal third derivatives of the neighbouring pieces):
  //   h_1 M_0 - (h_0 + h_1) M_1 + h_0 M_2 = 0, and mirrored at the end.
  const auto N = static_cast<Eigen::Index>(n);
  std::vector<double> h(n - 1);
  std::vector<double> d(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    h[i] = x_[i + 1] - x_[i];
    d[i] = (y_[i + 1] - y_[i]) / h[i];
  }
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(N);
  A(0, 0) = h[1];
  A(0, 1) = -(h[0] + h[1]);
  A(0, 2) = h[0];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    A(r, r - 1) = h[i - 1];
    A(r, r) = 2.0 * (h[i - 1] + h[i]);
    A(r, r + 1) = h[i];
    b(r) = 6.0 * (d[i] - d[i - 1]);
  }
  A(N - 1, N - 3) = h[n - 2];
  A(N - 1, N - 2) = -(h[n - 3] + h[n - 2]);
  A(N - 1, N - 1) = h[n - 3];
  const Eigen::VectorXd m = A.partialPivLu().solve(b);
  m_.assign(m.data(), m.data() + n);
}

double CubicSpline::operator()(double t) const {
  if (nan_ || std::isnan(t)) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = x_.size();
  // piece i covers [x_i, x_{i+1}]; the outer pieces continue beyond the knots
  std::size_t i = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), t) - x_.begin());
  i = std::clamp<std::size_t>(i == 0 ? 0 : i - 1, 0, n - 2);
  const double h = x_[i + 1] - x_[i];
  const double a = x_[i + 1] - t;
  const double c = t - x_[i];
  return m_[i] * a * a * a / (6.0 * h) + m_[i + 1] * c * c * c / (6.0 * h) + (y_[i] / h - m_[i] * h / 6.0) * a +
         (y_[i + 1] / h - m_[i + 1] * h / 6.0) * c;
}

}  // namespace kalvorcore::stats
