#include "kalvorcore/platform/stats/regression_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kalvorcore::stats {

namespace {

// Values near the largest double overflow the plain formulas: a difference of two of them, a
// sum of several, the square of one beyond 2^500. Each such quantity is formed from its values
// divided by a power of two near its largest magnitude and scaled back. Dividing by a power of
// two is exact, so the results for ordinary values are bit for bit those of the plain
// formulas, and for extreme values they are finite whenever they are representable.
constexpr double square_limit = 0x1p500;

// The power of two near the largest finite |v_i|.
double power_of_two_near_peak(const std::vector<double>& v) {
  double peak = 0.0;
  for (const double x : v)
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  return peak > 0.0 ? std::ldexp(1.0, std::ilogb(peak)) : 1.0;
}

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Σ v / n; a sum that overflows although every term is finite is formed scaled.
double mean(const std::vector<double>& v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (double x : v) s += x;
  if (std::isinf(s) && all_finite(v)) {
    const double scale = power_of_two_near_peak(v);
    s = 0.0;
    for (double x : v) s += x / scale;
    return s / static_cast<double>(v.size()) * scale;
  }
  return s / static_cast<double>(v.size());
}

// The differences a_i − b_i as `values` · `factor`: halves of the differences (factor 2)
// when a difference of finite values overflows.
struct Differences {
  std::vector<double> values;
  double factor = 1.0;
};

Differences differences(std::span<const double> a, std::span<const double> b) {
  Differences d{std::vector<double>(a.size()), 1.0};
  bool overflow = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d.values[i] = a[i] - b[i];
    overflow = overflow || (std::isinf(d.values[i]) && std::isfinite(a[i]) && std::isfinite(b[i]));
  }
  if (overflow) {
    for (std::size_t i = 0; i < a.size(); ++i) d.values[i] = a[i] / 2.0 - b[i] / 2.0;
    d.factor = 2.0;
  }
  return d;
}

// Σ v_i² as sum · scale² with the scale that keeps the squares finite.
struct SquareSum {
  double sum = 0.0;
  double scale = 1.0;
};

SquareSum square_sum(const std::vector<double>& v, double factor) {
  SquareSum s;
  s.scale = factor;
  double peak = 0.0;
  for (const double x : v)
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  const double inner = peak > square_limit ? std::ldexp(1.0, std::ilogb(peak)) : 1.0;
  for (const double x : v) s.sum += (x / inner) * (x / inner);
  s.scale *= inner;
  return s;
}

}  // namespace

double mean_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  Differences e = differences(y_hat, y);
  for (double& v : e.values) v = std::fabs(v);
  return mean(e.values) * e.factor;
}

double median_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  Differences e = differences(y_hat, y);
  std::vector<double>& a = e.values;
  if (a.empty()) return std::numeric_limits<double>::quiet_NaN();
  for (double& v : a) v = std::fabs(v);
  const std::size_t mid = a.size() / 2;
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(mid), a.end());
  const double upper = a[mid];
  if (a.size() % 2 == 1) return upper * e.factor;
  const double lower = *std::max_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(mid));
  const double middle = (lower + upper) / 2.0;
  return (std::isinf(middle) && std::isfinite(upper) ? lower / 2.0 + upper / 2.0 : middle) * e.factor;
}

double mean_squared_error(std::span<const double> y, std::span<const double> y_hat) {
  if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
  const Differences e = differences(y_hat, y);
  const SquareSum s = square_sum(e.values, e.factor);
  return s.sum / static_cast<double>(y.size()) * s.scale * s.scale;
}

double root_mean_squared_error(std::span<const double> y, std::span<const double> y_hat) {
  if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
  const Differences e = differences(y_hat, y);
  const SquareSum s = square_sum(e.values, e.factor);
  return std::sqrt(s.sum / static_cast<double>(y.size())) * s.scale;
}

double mean_absolute_percentage_error(std::span<const double> y, std::span<const double> y_hat) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const Differences e = differences(y_hat, y);
  std::vector<double> r(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) r[i] = std::fabs(e.values[i]) / std::max(std::fabs(y[i]), eps);
  return mean(r) * e.factor;
}

double r2_score(std::span<const double> y, std::span<const double> y_hat) {
  if (y.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> targets(y.begin(), y.end());
  const double y_bar = mean(targets);
  const std::vector<double> centre(y.size(), y_bar);
  const Differences res = differences(targets, std::vector<double>(y_hat.begin(), y_hat.end()));
  const Differences tot = differences(targets, centre);
  const SquareSum ss_res = square_sum(res.values, res.factor);
  const SquareSum ss_tot = square_sum(tot.values, tot.factor);
  if (ss_tot.sum == 0.0) return ss_res.sum == 0.0 ? 1.0 : 0.0;
  // The quotient of the two sums with their scales, a power of two apart: exact.
  const double ratio = ss_res.scale / ss_tot.scale;
  return 1.0 - ss_res.sum / ss_tot.sum * ratio * ratio;
}

}  // namespace kalvorcore::stats
