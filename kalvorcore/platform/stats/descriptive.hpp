#pragma once

// Descriptive statistics over plain arrays of doubles, with the reference semantics each
// one names (numpy, scipy.stats). All take views (spans), never change their input, and cost
// one or a few passes: at most one O(n) scratch copy (for the quantiles), no sorting.
// None runs under the error wrapper; the input errors they raise are marked expected.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kalvorcore/export.hpp"

namespace kalvorcore::stats {

// ------------------------------------------------------------------ sums and moments

// Σ x_i as numpy's float64 add.reduce computes it (pairwise summation in blocks of 128
// with eight running partial sums), so means agree with numpy's to the last bit.
// 0.0 for no values; NaN and ±inf propagate.
KALVOR_API double pairwise_sum(std::span<const double> x);

// Arithmetic mean Σ x_i / n (numpy.mean); NaN for no values. Values so large that their sum
// would overflow (beyond 2^1000) are summed scaled down by a power of two, so the mean is
// finite whenever it is representable.
KALVOR_API double mean(std::span<const double> x);

// Population central moments of x about its mean m:
//   m_k = Σ (x_i − m)^k / n  for k = 2, 3, 4  (divisor n, as scipy.stats.moment),
// with (x − m)^3 formed as (x − m)²·(x − m) and (x − m)^4 as ((x − m)²)², as scipy does.
// All NaN for no values. When some |x_i| exceeds 2^200, whose fourth powers would overflow,
// the moments are those of x / scale, scale the power of two that brings the largest |x_i|
// near 1 (scaling by a power of two is exact); otherwise scale is 1. `mean` is always that of x
// itself. The shape statistics below do not depend on the scale.
struct Moments {
  std::size_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;  // population variance of x / scale
  double m3 = 0.0;
  double m4 = 0.0;
  double scale = 1.0;
  // The variance and standard deviation of x itself (inf when not representable).
  double variance() const { return m2 * scale * scale; }
  double stddev() const;
};
KALVOR_API Moments central_moments(std::span<const double> x);

// Population variance m_2 and standard deviation √m_2 (numpy.var / numpy.std, ddof 0).
KALVOR_API double variance(std::span<const double> x);
KALVOR_API double stddev(std::span<const double> x);

// Whether the sample counts as constant for the shape statistics, as scipy.stats.skew and
// kurtosis decide it: m_2 <= (1e-15 · mean)² (1e-15 the resolution of float64), so an
// exactly constant sample (m_2 = 0) and one that differs only by rounding both count.
KALVOR_API bool is_near_constant(const Moments& moments);

// Skewness without bias correction, the Fisher-Pearson coefficient g_1 = m_3 / m_2^1.5
// (scipy.stats.skew, bias=True); NaN for a near-constant sample or no values.
KALVOR_API double skewness(const Moments& moments);
KALVOR_API double skewness(std::span<const double> x);

// Excess kurtosis without bias correction, g_2 = m_4 / m_2² − 3 (scipy.stats.kurtosis,
// fisher=True, bias=True); NaN for a near-constant sample or no values.
KALVOR_API double excess_kurtosis(const Moments& moments);
KALVOR_API double excess_kurtosis(std::span<const double> x);

// Coefficient of variation √m_2 / mean, a signed quotient (scipy.stats.variation, ddof 0):
// NaN for 0/0 (every value 0), ±inf for a positive spread over a mean of ±0, NaN for no
// values. Nothing is replaced by a made-up number.
KALVOR_API double variation(const Moments& moments);
KALVOR_API double variation(std::span<const double> x);

// ------------------------------------------------------------------ quantiles

// Linear quantile (numpy.quantile, method "linear", scipy/R type 7): with the values
// sorted ascending x_(0) <= … <= x_(n−1), h = (n − 1) q, j = ⌊h⌋, γ = h − j,
//   Q(q) = x_(j) + γ (x_(j+1) − x_(j))
// evaluated as numpy's _lerp does (from the upper value, b − (b − a)(1 − γ), when γ >= 0.5).
// NaN when a value is NaN. Found by selection (linear time), not by sorting.
// Raises ValueError "Quantiles must be in the range [0, 1]" for q outside [0, 1] (or NaN),
// ValueError "cannot compute a quantile of an empty array" for no values.
KALVOR_API double quantile(std::span<const double> x, double q);
// One result per level, in the order of `qs`, from one scratch copy of x.
KALVOR_API std::vector<double> quantiles(std::span<const double> x, std::span<const double> qs);

// Median as numpy.median: the middle value, for even n the mean (a + b) / 2 of the two
// middle values; NaN when a value is NaN or there are none.
KALVOR_API double median(std::span<const double> x);

// ------------------------------------------------------------------ histograms

// The equal-width bin edges of numpy.histogram(x, bins=nbins, range=(lo, hi)):
// linspace(lo, hi, nbins + 1) (e_k = lo + k·(hi − lo)/nbins, e_nbins = hi exactly), after
// numpy's widening of an empty range (lo == hi becomes lo − 0.5 .. hi + 0.5).
// Raises ValueError "`bins` must be positive, when an integer" for nbins < 1,
// ValueError "max must be larger than min in range parameter." for lo > hi, and
// ValueError "supplied range of [lo, hi] is not finite" for a non-finite end.
KALVOR_API std::vector<double> histogram_edges(std::size_t nbins, double lo, double hi);

// The bin of `v` under `edges` (ascending, at least two), numpy's edge rule: bin k holds
// e_k <= v < e_(k+1), the last bin also v == e_last. −1 for v outside [e_0, e_last] and NaN.
// The bin is found from the value's position in the range and then corrected against the
// edges themselves, so it never differs from the edges (⌊(v − lo)/(hi − lo)·n⌋ alone
// would put 0.3 into bin 3 of ten, while e_3 = 0.30000000000000004 > 0.3 puts it into 2).
KALVOR_API std::ptrdiff_t bin_index(std::span<const double> edges, double v);

// Counts per bin of numpy.histogram(x, bins=nbins, range=(lo, hi)): edges as
// histogram_edges; values outside [lo, hi] and NaN are not counted. Same errors.
KALVOR_API std::vector<std::int64_t> histogram(std::span<const double> x, std::size_t nbins, double lo, double hi);

// numpy.histogram2d(x, y, bins=[nx, ny], range=[[xlo, xhi], [ylo, yhi]]): counts (as
// doubles) in an nx × ny row-major array, cell (i, j) at i·ny + j holding the pairs whose x
// is in bin i of the x edges and whose y is in bin j of the y edges (each axis by the rule
// of bin_index); a pair outside either range, or with a NaN, is not counted.
// Errors as histogram_edges per axis; ValueError "x and y must have the same length." when
// the lengths differ.
struct Histogram2d {
  std::size_t nx = 0, ny = 0;
  std::vector<double> counts;  // nx · ny
};
KALVOR_API Histogram2d histogram2d(std::span<const double> x, std::span<const double> y, std::size_t nx, std::size_t ny,
                                   double xlo, double xhi, double ylo, double yhi);

// ------------------------------------------------------------------ entropy sums

// Normalised Shannon entropy of shares p over N cells, written out term by term:
//   H = −Σ_k p_k · (ln p_k ÷ ln N)
// over the cells where p_k != 0 and ln p_k ÷ ln N is finite; every cell is left out when
// ln N is 0 (N = 1). NaN when every cell is left out. p is used as given (not renormalised).
KALVOR_API double normalized_entropy(std::span<const double> p, std::size_t n_cells);

// Kullback-Leibler sum Σ_k p_k (ln p_k − ln q_k) over all k, natural logarithms, p and q used
// as given (not renormalised, no terms dropped). ValueError "p and q must have the same
// length." when the lengths differ.
KALVOR_API double kl_divergence(std::span<const double> p, std::span<const double> q);

// Min-entropy (Rényi entropy of order infinity) balance of shares over K classes:
//   −ln(max_k p_k) / ln K,
// 1 when the largest share is 1/K. NaN for no shares or K = 1 (ln K = 0). The shares are
// used as given; a caller that wants a finite value clips them away from 0 first.
KALVOR_API double min_entropy_balance(std::span<const double> p);

}  // namespace kalvorcore::stats
