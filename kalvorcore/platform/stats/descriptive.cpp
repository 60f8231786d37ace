/*
 * Computes means, central moments, quantiles, histograms and entropy measures of double spans.
 * Sums go through pairwise, which follows numpy's blocked pairwise order; pairwise_mapped and
 * pairwise_central_powers apply a per-term map inside the same blocks. For very large magnitudes,
 * overflow_scale picks a power of two; the data are divided by it before summing, and Moments
 * carries it so that stddev and the shape measures undo it. Quantiles and the median reorder a
 * pooled scratch copy with nth_element. Histograms place each value by bin_index over equal-width
 * edges. Bad arguments throw ValueError through value_error.
 */
#include "kalvorcore/platform/stats/descriptive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::stats {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// [[noreturn]] lets callers go on after a failed check without an else branch.
[[noreturn]] void value_error(const std::string& message) { throw _expected_error(ValueError(message)); }

// numpy's pairwise_sum_DOUBLE: below 8 values a plain loop, up to 128 eight interleaved
// partial sums combined as a tree, above that the halves (cut at a multiple of 8) summed apart.
double pairwise(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Runs while i is below n rounded down to a multiple of 8; the remaining 0–7 values are added
    // one at a time after the tree. With n = 21, r takes a[0..15] and a[16..20] are added
    // afterwards.
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // For n = 300: n2 = 150, trimmed to 144, giving halves of 144 and 156; both exceed 128 and split
  // again.
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// Σ f(x_i) pairwise as above, without materialising f(x): blocks of up to 128 terms are
// formed on the stack, so the sum equals numpy's sum over the array of f(x_i).
template <class F>
double pairwise_mapped(const double* a, std::size_t n, const F& f) {
  // The branch guarantees n ≤ 128, so buf holds the whole block.
  if (n <= 128) {
    double buf[128];
    for (std::size_t i = 0; i < n; ++i) buf[i] = f(a[i]);
    return pairwise(buf, n);
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_mapped(a, n2, f) + pairwise_mapped(a + n2, n - n2, f);
}

void check_level(double q) {
  // The negated form also rejects a NaN level.
  if (!(q >= 0.0 && q <= 1.0)) value_error("Quantiles must be in the range [0, 1]");
}

// The k-th smallest of buf (NaN-free), selecting in place.
double select(memory::PooledVector<double>& buf, std::size_t k) {
  // After nth_element, every element past k is ≥ buf[k], which next_after_selected depends on.
  std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end());
  return buf[k];
}

// After select(buf, k): the (k+1)-th smallest is the least value behind position k.
double next_after_selected(const memory::PooledVector<double>& buf, std::size_t k) {
  // Requires k + 1 < size; linear_quantile calls it only when h < n − 1.
  return *std::min_element(buf.begin() + static_cast<std::ptrdiff_t>(k) + 1, buf.end());
}

bool has_nan(std::span<const double> x) {
  return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

// Linear quantile of the NaN-free scratch copy `buf` (reordered in place).
double linear_quantile(memory::PooledVector<double>& buf, double q) {
  const std::size_t n = buf.size();
  // For n = 5 and q = 0.3: h = 1.2, j = 1 and gamma = 0.2, giving the 2nd smallest plus 0.2 of the
  // gap to the 3rd.
  const double h = static_cast<double>(n - 1) * q;
  // q = 1 puts h on the last index; the maximum is returned and there is no next element to read.
  if (h >= static_cast<double>(n - 1)) return select(buf, n - 1);
  const auto j = static_cast<std::size_t>(std::floor(h));
  const double gamma = h - std::floor(h);
  const double a = select(buf, j);
  const double b = next_after_selected(buf, j);
  const double diff = b - a;
  // Interpolates from the nearer end, so a gamma near 1 lands on b with no loss from rounding.
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

}  // namespace

double pairwise_sum(std::span<const double> x) { return pairwise(x.data(), x.size()); }

namespace {

// The largest finite |x_i| (0 for none).
double finite_peak(std::span<const double> x) {
  double peak = 0.0;
  for (const double v : x)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  return peak;
}

// The power of two that brings the largest finite |x_i| near 1 when it exceeds `limit`,
// else 1: dividing by it is exact, so sums of x / scale round as those of x would.
double overflow_scale(double peak, double limit) { return peak > limit ? std::ldexp(1.0, std::ilogb(peak)) : 1.0; }
double overflow_scale(std::span<const double> x, double limit) { return overflow_scale(finite_peak(x), limit); }

// The mean of non-empty x whose finite_peak is `peak`.
double mean_with_peak(std::span<const double> x, double peak) {
  // Only finite peaks above 2^1000 are rescaled.
  const double scale = overflow_scale(peak, 0x1p1000);
  if (scale == 1.0) return pairwise_sum(x) / static_cast<double>(x.size());
  // The sum is divided by the count before being multiplied back, which keeps intermediates
  // finite.
  return pairwise_mapped(x.data(), x.size(), [scale](double v) { return v / scale; }) / static_cast<double>(x.size()) *
         scale;
}

// Σ (x_i − m)², Σ (x_i − m)³, Σ (x_i − m)⁴ in one pass, each summed as pairwise_mapped sums
// its own map: the same blocks, the same tree, the same operations per term.
std::array<double, 3> pairwise_central_powers(const double* a, std::size_t n, double m) {
  if (n <= 128) {
    double d2[128], d3[128], d4[128];
    for (std::size_t i = 0; i < n; ++i) {
      const double d = a[i] - m;
      d2[i] = d * d;
      d3[i] = d2[i] * d;
      d4[i] = d2[i] * d2[i];
    }
    return {pairwise(d2, n), pairwise(d3, n), pairwise(d4, n)};
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  const std::array<double, 3> left = pairwise_central_powers(a, n2, m);
  const std::array<double, 3> right = pairwise_central_powers(a + n2, n - n2, m);
  return {left[0] + right[0], left[1] + right[1], left[2] + right[2]};
}

}  // namespace

double mean(std::span<const double> x) {
  if (x.empty()) return nan;
  return mean_with_peak(x, finite_peak(x));
}

double Moments::stddev() const { return std::sqrt(m2) * scale; }

Moments central_moments(std::span<const double> x) {
  Moments r;
  r.n = x.size();
  if (x.empty()) {
    r.mean = r.m2 = r.m3 = r.m4 = nan;
    return r;
  }
  const double peak = finite_peak(x);
  r.mean = mean_with_peak(x, peak);
  // The lower 2^200 threshold keeps fourth powers of deviations near 2^800, inside the double
  // range.
  r.scale = overflow_scale(peak, 0x1p200);
  if (r.scale != 1.0) {
    // The scaled copy's peak lies in [1, 2), so the recursive call uses scale 1 and does not
    // recurse again. Its m2..m4 stay in scaled units, while mean keeps the unscaled value from
    // above.
    memory::PooledVector<double> scaled(x.begin(), x.end());
    for (double& v : scaled) v /= r.scale;
    const Moments s = central_moments(scaled);
    r.m2 = s.m2;
    r.m3 = s.m3;
    r.m4 = s.m4;
    return r;
  }
  const double n = static_cast<double>(x.size());
  const std::array<double, 3> sums = pairwise_central_powers(x.data(), x.size(), r.mean);
  r.m2 = sums[0] / n;
  r.m3 = sums[1] / n;
  r.m4 = sums[2] / n;
  return r;
}

double variance(std::span<const double> x) {
  if (x.empty()) return nan;
  // Beyond 2^500 the squares (v − m)² could overflow, so the scaled moments are used instead.
  if (overflow_scale(x, 0x1p500) != 1.0) return central_moments(x).variance();
  const double m = mean(x);
  return pairwise_mapped(x.data(), x.size(), [m](double v) { return (v - m) * (v - m); }) /
         static_cast<double>(x.size());
}

double stddev(std::span<const double> x) {
  // For empty x the peak is 0, the scale is 1 and variance returns NaN.
  if (overflow_scale(x, 0x1p500) != 1.0) return central_moments(x).stddev();
  return std::sqrt(variance(x));
}

bool is_near_constant(const Moments& s) {
  constexpr double resolution = 1e-15;  // numpy.finfo(float64).resolution
  // Dividing mean by scale puts it in the same units as m2. With mean 0 the bound is 0, so only m2
  // == 0 counts as constant.
  const double bound = resolution * (s.mean / s.scale);
  return s.m2 <= bound * bound;
}

double skewness(const Moments& s) {
  // A NaN m2 comes from NaN or infinite data.
  if (s.n == 0 || std::isnan(s.m2) || is_near_constant(s)) return nan;
  return s.m3 / std::pow(s.m2, 1.5);
}
double skewness(std::span<const double> x) { return skewness(central_moments(x)); }

double excess_kurtosis(const Moments& s) {
  if (s.n == 0 || std::isnan(s.m2) || is_near_constant(s)) return nan;
  return s.m4 / std::pow(s.m2, 2.0) - 3.0;
}
double excess_kurtosis(std::span<const double> x) { return excess_kurtosis(central_moments(x)); }

double variation(const Moments& s) {
  if (s.n == 0) return nan;
  return std::sqrt(s.m2) / (s.mean / s.scale);  // IEEE division: 0/0 NaN, x/±0 ±inf
}
double variation(std::span<const double> x) { return variation(central_moments(x)); }

double quantile(std::span<const double> x, double q) {
  const double qs[1] = {q};
  // A one-level call shares validation and NaN handling with quantiles.
  return quantiles(x, qs).front();
}

std::vector<double> quantiles(std::span<const double> x, std::span<const double> qs) {
  // Levels are checked before emptiness, so a bad q is reported first.
  for (double q : qs) check_level(q);
  if (x.empty()) value_error("cannot compute a quantile of an empty array");
  std::vector<double> out(qs.size(), nan);
  // A single NaN in x makes every level NaN, with no sorting.
  if (has_nan(x)) return out;
  memory::PooledVector<double> buf(x.begin(), x.end());
  // buf is reused across levels; select only reorders it, so each level still sees the same
  // values.
  for (std::size_t k = 0; k < qs.size(); ++k) out[k] = linear_quantile(buf, qs[k]);
  return out;
}

double median(std::span<const double> x) {
  if (x.empty() || has_nan(x)) return nan;
  memory::PooledVector<double> buf(x.begin(), x.end());
  const std::size_t n = buf.size();
  // For even n, the lower middle is the largest of the first n/2 after partitioning. For {4, 1, 3,
  // 2}: upper = 3, lower = 2 and the median is 2.5.
  const double upper = select(buf, n / 2);
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n / 2));
  const double middle = (lower + upper) / 2.0;
  // Two values near the largest double: their sum overflows, their halves do not.
  return std::isinf(middle) && std::isfinite(lower) && std::isfinite(upper) ? lower / 2.0 + upper / 2.0 : middle;
}

std::vector<double> histogram_edges(std::size_t nbins, double lo, double hi) {
  if (nbins < 1) value_error("`bins` must be positive, when an integer");
  if (lo > hi) value_error("max must be larger than min in range parameter.");
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    value_error(fmt::format("supplied range of [{}, {}] is not finite", repr_float(lo), repr_float(hi)));
  }
  // Equal bounds widen to a unit range, so lo = hi = 3 gives [2.5, 3.5].
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  const NdArray<double> e = linspace(lo, hi, nbins + 1);
  return std::vector<double>(e.data(), e.data() + e.size());
}

std::ptrdiff_t bin_index(std::span<const double> edges, double v) {
  const std::size_t m = edges.size();
  if (m < 2) return -1;
  const double lo = edges.front(), hi = edges.back();
  if (!(v >= lo && v <= hi)) return -1;  // also NaN
  const std::size_t nbins = m - 1;
  // A guess from the position in the range, then moved until e_k <= v < e_(k+1).
  const double f = (v - lo) / (hi - lo) * static_cast<double>(nbins);
  std::size_t k = 0;
  if (std::isfinite(f)) {
    k = f >= static_cast<double>(nbins) ? nbins - 1 : static_cast<std::size_t>(std::max(0.0, f));
  } else {
    // When f is not finite, for instance when the differences overflow, upper_bound over all edges
    // but the last finds the last edge ≤ v. v == hi then gives nbins − 1.
    k = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end() - 1, v) - edges.begin()) - 1;
  }
  while (k > 0 && v < edges[k]) --k;
  while (k + 1 < nbins && v >= edges[k + 1]) ++k;
  return static_cast<std::ptrdiff_t>(k);
}

std::vector<std::int64_t> histogram(std::span<const double> x, std::size_t nbins, double lo, double hi) {
  const std::vector<double> edges = histogram_edges(nbins, lo, hi);
  std::vector<std::int64_t> counts(nbins, 0);
  for (double v : x) {
    const std::ptrdiff_t k = bin_index(edges, v);
    if (k >= 0) ++counts[static_cast<std::size_t>(k)];
  }
  return counts;
}

Histogram2d histogram2d(std::span<const double> x, std::span<const double> y, std::size_t nx, std::size_t ny,
                        double xlo, double xhi, double ylo, double yhi) {
  if (x.size() != y.size()) value_error("x and y must have the same length.");
  const std::vector<double> ex = histogram_edges(nx, xlo, xhi);
  const std::vector<double> ey = histogram_edges(ny, ylo, yhi);
  // Counts are row-major, nx by ny, with the x bin choosing the row.
  Histogram2d h{.nx = nx, .ny = ny, .counts = std::vector<double>(nx * ny, 0.0)};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::ptrdiff_t a = bin_index(ex, x[i]);
    if (a < 0) continue;
    const std::ptrdiff_t b = bin_index(ey, y[i]);
    if (b < 0) continue;
    h.counts[static_cast<std::size_t>(a) * ny + static_cast<std::size_t>(b)] += 1.0;
  }
  return h;
}

double normalized_entropy(std::span<const double> p, std::size_t n_cells) {
  const double ln_n = std::log(static_cast<double>(n_cells));
  // Returns NaN when n_cells is 1 (ln 1 = 0) or 0 (ln 0 is −inf).
  if (ln_n == 0.0 || !std::isfinite(ln_n)) return nan;
  double sum = 0.0;
  bool any = false;
  for (double pk : p) {
    // A zero probability adds nothing. A negative one gives a NaN log and is skipped by the
    // isfinite test.
    if (pk == 0.0) continue;
    const double ratio = std::log(pk) / ln_n;
    if (!std::isfinite(ratio)) continue;
    sum += pk * ratio;
    any = true;
  }
  // Returns NaN when no cell contributed.
  return any ? -sum : nan;
}

double kl_divergence(std::span<const double> p, std::span<const double> q) {
  if (p.size() != q.size()) value_error("p and q must have the same length.");
  double sum = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) sum += p[k] * (std::log(p[k]) - std::log(q[k]));
  return sum;
}

double min_entropy_balance(std::span<const double> p) {
  if (p.empty()) return nan;
  const double ln_k = std::log(static_cast<double>(p.size()));
  // A single category gives ln 1 = 0, so the result is NaN.
  if (ln_k == 0.0) return nan;
  double largest = p.front();
  for (double v : p) {
    if (std::isnan(v)) return nan;
    largest = std::max(largest, v);
  }
  // A uniform p over 4 cells gives −ln 0.25 / ln 4 = 1; a single certain cell gives 0.
  return -std::log(largest) / ln_k;
}

}  // namespace kalvorcore::stats
