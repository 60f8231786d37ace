#pragma once

// The sums behind the correlation of group membership with numeric series over the same
// samples: each group's 0/1 indicator x_g against each series y_s, in two passes over the
// group codes. The groups ride in vector lanes; every lane does the operations of a scalar
// loop over the samples in their order, so the sums have the same bits on every instruction set.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kalvorcore::stats {

// Up to this many groups and series share one pass.
inline constexpr std::size_t max_indicator_groups = 8;
inline constexpr std::size_t max_indicator_series = 2;

struct IndicatorPass {
  // Read by both passes: sample i is in group codes[i] (a code outside [0, groups) in none),
  // 1 <= series <= max_indicator_series, groups <= max_indicator_groups. Series s is read
  // as y[s][i] with only the bits `keep[s]` kept (all of them, or all but the sign for |y|),
  // times scale[s].
  const std::int32_t* codes = nullptr;
  std::size_t n = 0;
  std::size_t series = 0, groups = 0;
  const double* y[max_indicator_series] = {};
  std::uint64_t keep[max_indicator_series] = {};
  double scale[max_indicator_series] = {};
  // Written by indicator_totals: Σ_i y_s·scale_s, and each group's size. indicator_unscaled_totals
  // writes Σ_i y_s instead (scale not read) and the largest finite and the smallest nonzero
  // finite |y_s| (0 and +inf when there is none).
  double y_sum[max_indicator_series] = {};
  std::int64_t count[max_indicator_groups] = {};
  double peak[max_indicator_series] = {};
  double least[max_indicator_series] = {};
  // Read by indicator_centred_sums (the means, set by the caller) ...
  double y_mean[max_indicator_series] = {};
  double x_mean[max_indicator_groups] = {};
  // ... and written: with dx = x_g − x_mean[g] and dy = y_s·scale_s − y_mean[s],
  // Σ dx·dy per series and group, Σ dx² per group, Σ dy² per series.
  double sxy[max_indicator_series][max_indicator_groups] = {};
  double sxx[max_indicator_groups] = {};
  double syy[max_indicator_series] = {};
};

// The first pass: y_sum and count.
void indicator_totals(IndicatorPass& p);
// The first pass before the scales are known: the unscaled y_sum, peak, least and count, so
// that a caller choosing each scale from the peak needs no pass of its own for it.
void indicator_unscaled_totals(IndicatorPass& p);

// Whether `sum`, a sample-order sum Σ y_i of values whose smallest nonzero |y_i| is `least`,
// times the power of two `scale` has the bits of the sum of the terms y_i·scale in the same
// order. Then no partial sum overflows (`sum` is finite, which an overflow or a non-finite
// term would prevent) and every y_i is a multiple of 2^q, q = max(ilogb(least) − 52, −1074),
// as are the partial sums; with q + log2(scale) >= −1074 each partial sum and term stays on
// the grid of the doubles after scaling: an addition that rounds has a normal result in
// both, and scaling by a power of two commutes with rounding there.
bool scaled_sum_is_exact(double sum, double least, double scale);
// The second pass: sxy, sxx and syy from the means.
void indicator_centred_sums(IndicatorPass& p);

// The largest finite |v| of `v`, 0 when there is none.
double largest_finite_magnitude(std::span<const double> v);

}  // namespace kalvorcore::stats
