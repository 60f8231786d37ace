#include "kalvorcore/platform/stats/regression_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kalvorcore::stats {

namespace {

double mean(const std::vector<double>& v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

std::vector<double> abs_errors(std::span<const double> y, std::span<const double> y_hat) {
  std::vector<double> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = std::fabs(y_hat[i] - y[i]);
  return out;
}

}  // namespace

double mean_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  return mean(abs_errors(y, y_hat));
}

double median_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  std::vector<double> a = abs_errors(y, y_hat);
  if (a.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = a.size() / 2;
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(mid), a.end());
  const double upper = a[mid];
  if (a.size() % 2 == 1) return upper;
  const double lower = *std::max_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

double mean_squared_error(std::span<const double> y, std::span<const double> y_hat) {
  std::vector<double> sq(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) sq[i] = (y_hat[i] - y[i]) * (y_hat[i] - y[i]);
  return mean(sq);
}

double root_mean_squared_error(std::span<const double> y, std::span<const double> y_hat) {
  return std::sqrt(mean_squared_error(y, y_hat));
}

double mean_absolute_percentage_error(std::span<const double> y, std::span<const double> y_hat) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> r(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) r[i] = std::fabs(y_hat[i] - y[i]) / std::max(std::fabs(y[i]), eps);
  return mean(r);
}

double r2_score(std::span<const double> y, std::span<const double> y_hat) {
  if (y.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  double y_bar = 0.0;
  for (double v : y) y_bar += v;
  y_bar /= static_cast<double>(y.size());
  double ss_res = 0.0, ss_tot = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    ss_res += (y[i] - y_hat[i]) * (y[i] - y_hat[i]);
    ss_tot += (y[i] - y_bar) * (y[i] - y_bar);
  }
  if (ss_tot == 0.0) return ss_res == 0.0 ? 1.0 : 0.0;
  return 1.0 - ss_res / ss_tot;
}

}  // namespace kalvorcore::stats
