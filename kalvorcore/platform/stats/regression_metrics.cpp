#include "kalvorcore/platform/stats/regression_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kalvorcore/platform/memory/pooled_vector.hpp"

namespace kalvorcore::stats {

namespace {

// Values near the largest double overflow the plain formulas: a difference of two of them, a
// sum of several, the square of one beyond 2^500. Each such quantity is formed from its values
// divided by a power of two near its largest magnitude and scaled back. Dividing by a power of
// two is exact, so the results for ordinary values are bit for bit those of the plain
// formulas, and for extreme values they are finite whenever they are representable.
constexpr double square_limit = 0x1p500;

// Every metric reads the spans in place: at millions of samples an n-sized temporary per
// metric costs more (fresh pages, each faulted in) than the arithmetic. A term v(i) is
// recomputed wherever a rare rescaling pass needs it again; the sums run in sample order,
// so the results are those of summing a materialised array.

// The power of two near the largest finite |v(i)|.
template <class Term>
double power_of_two_near_peak(std::size_t n, const Term& v) {
  double peak = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v(i);
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  }
  return peak > 0.0 ? std::ldexp(1.0, std::ilogb(peak)) : 1.0;
}

// Σ v(i) / n; a sum that overflows although every term is finite is formed scaled.
template <class Term>
double mean(std::size_t n, const Term& v) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v(i);
  if (std::isinf(s)) {
    bool finite = true;
    for (std::size_t i = 0; i < n && finite; ++i) finite = std::isfinite(v(i));
    if (finite) {
      const double scale = power_of_two_near_peak(n, v);
      s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += v(i) / scale;
      return s / static_cast<double>(n) * scale;
    }
  }
  return s / static_cast<double>(n);
}

// The differences a_i − b_i as d(i) · factor: halves of the differences (factor 2) when a
// difference of finite values overflows. `b` of size 1 is broadcast.
struct Differences {
  std::span<const double> a, b;
  double factor = 1.0;
  double operator()(std::size_t i) const {
    const double bi = b.size() == 1 ? b[0] : b[i];
    return factor == 1.0 ? a[i] - bi : a[i] / 2.0 - bi / 2.0;
  }
};

Differences differences(std::span<const double> a, std::span<const double> b) {
  Differences d{a, b, 1.0};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double bi = b.size() == 1 ? b[0] : b[i];
    if (std::isinf(a[i] - bi) && std::isfinite(a[i]) && std::isfinite(bi)) {
      d.factor = 2.0;
      break;
    }
  }
  return d;
}

// Σ d(i)² as sum · (inner · factor)² with the power of two `inner` that keeps the squares
// finite: first summed unscaled (x / 1 is x), again scaled only when the largest term calls
// for it. The two scales are kept apart: their product can exceed the largest double
// (halved differences near 1e308) where the metric itself does not.
struct SquareSum {
  double sum = 0.0;
  double inner = 1.0;
  double factor = 1.0;
};

SquareSum square_sum(std::size_t n, const Differences& d) {
  SquareSum s;
  s.factor = d.factor;
  double peak = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = d(i);
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
    s.sum += x * x;
  }
  if (peak > square_limit) {
    const double inner = std::ldexp(1.0, std::ilogb(peak));
    s.sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = d(i);
      s.sum += (x / inner) * (x / inner);
    }
    s.inner = inner;
  }
  return s;
}

}  // namespace

double mean_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  const Differences e = differences(y_hat, y);
  return mean(y.size(), [&](std::size_t i) { return std::fabs(e(i)); }) * e.factor;
}

double median_absolute_error(std::span<const double> y, std::span<const double> y_hat) {
  const Differences e = differences(y_hat, y);
  if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
  memory::PooledVector<double> a;  // written once, not zero-filled first
  a.reserve(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) a.push_back(std::fabs(e(i)));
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
  const SquareSum s = square_sum(y.size(), differences(y_hat, y));
  return s.sum / static_cast<double>(y.size()) * s.inner * s.inner * s.factor * s.factor;
}

double root_mean_squared_error(std::span<const double> y, std::span<const double> y_hat) {
  if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
  const SquareSum s = square_sum(y.size(), differences(y_hat, y));
  return std::sqrt(s.sum / static_cast<double>(y.size())) * s.inner * s.factor;
}

double mean_absolute_percentage_error(std::span<const double> y, std::span<const double> y_hat) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const Differences e = differences(y_hat, y);
  return mean(y.size(), [&](std::size_t i) { return std::fabs(e(i)) / std::max(std::fabs(y[i]), eps); }) * e.factor;
}

double r2_score(std::span<const double> y, std::span<const double> y_hat) {
  if (y.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  const double y_bar = mean(y.size(), [&](std::size_t i) { return y[i]; });
  const SquareSum ss_res = square_sum(y.size(), differences(y, y_hat));
  const SquareSum ss_tot = square_sum(y.size(), differences(y, std::span<const double>(&y_bar, 1)));
  if (ss_tot.sum == 0.0) return ss_res.sum == 0.0 ? 1.0 : 0.0;
  // The quotient of the two sums with their scales, a power of two apart: exact.
  const double ratio = ss_res.inner / ss_tot.inner * (ss_res.factor / ss_tot.factor);
  return 1.0 - ss_res.sum / ss_tot.sum * ratio * ratio;
}

}  // namespace kalvorcore::stats
