#include "kalvorcore/platform/stats/indicator_moments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {

namespace {

// One sample's score of series s as the sums take it.
[[gnu::always_inline]] inline double score(const IndicatorPass& p, std::size_t s, std::size_t i) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p.y[s][i]) & p.keep[s]);
}

// Each series' Σ y·scale and each group's size, one chain per sum in sample order.
template <std::size_t S, std::size_t V>
[[gnu::always_inline]] inline void first_pass_body(IndicatorPass& p) {
  using v4l = std::int64_t __attribute__((vector_size(32)));
  double sum[S];
  for (std::size_t s = 0; s < S; ++s) sum[s] = 0.0;
  v4l count[V], lane[V];
  for (std::size_t k = 0; k < V; ++k) {
    count[k] = v4l{0, 0, 0, 0};
    const auto base = static_cast<std::int64_t>(4 * k);
    lane[k] = v4l{base, base + 1, base + 2, base + 3};
  }
  for (std::size_t i = 0; i < p.n; ++i) {
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) sum[s] += score(p, s, i) * p.scale[s];
    const std::int64_t code = p.codes[i];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < V; ++k) count[k] -= (v4l{code, code, code, code} == lane[k]);
  }
  for (std::size_t s = 0; s < S; ++s) p.y_sum[s] = sum[s];
  for (std::size_t k = 0; k < V; ++k)
    for (std::size_t l = 0; l < 4; ++l) p.count[4 * k + l] = count[k][l];
}

// Each series' Σ y (unscaled), its largest finite and smallest nonzero finite |y|, and each
// group's size. The sums run sample by sample; the extremes, which do not depend on the
// order, take four samples at a time beside them.
template <std::size_t S, std::size_t V>
[[gnu::always_inline]] inline void unscaled_pass_body(IndicatorPass& p) {
  using v4d = double __attribute__((vector_size(32)));
  using v4l = std::int64_t __attribute__((vector_size(32)));
  constexpr double largest = std::numeric_limits<double>::max();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const v4d top = {largest, largest, largest, largest};
  const v4d none = {inf, inf, inf, inf};
  const v4d zero = {0.0, 0.0, 0.0, 0.0};
  double sum[S];
  v4d peak[S], least[S];
  v4l keep[S];
  for (std::size_t s = 0; s < S; ++s) {
    sum[s] = 0.0;
    peak[s] = zero;
    least[s] = none;
    // The magnitude whatever keep says: the extremes are of |y|.
    const std::int64_t k = std::bit_cast<std::int64_t>(p.keep[s] & ~(std::uint64_t{1} << 63));
    keep[s] = v4l{k, k, k, k};
  }
  // Per group, the members among each four samples, lane by lane.
  using v4i = std::int32_t __attribute__((vector_size(16)));
  constexpr std::size_t G = 4 * V;
  v4l members[G];
  for (std::size_t g = 0; g < G; ++g) members[g] = v4l{0, 0, 0, 0};
  std::int64_t count[G] = {};
  const std::size_t whole = p.n - p.n % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) {
      v4l bits;
      std::memcpy(&bits, p.y[s] + i, sizeof bits);
      const v4d a = (v4d)(bits & keep[s]);
      const v4l finite = a <= top;  // NaN and infinities count as neither
      peak[s] = ((peak[s] < a) & finite) ? a : peak[s];
      least[s] = ((a < least[s]) & (a > zero) & finite) ? a : least[s];
      const std::int64_t k = std::bit_cast<std::int64_t>(p.keep[s]);
      const v4d kept = (v4d)(bits & v4l{k, k, k, k});
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) sum[s] += kept[j];
    }
    v4i four;
    std::memcpy(&four, p.codes + i, sizeof four);
    const v4l codes = __builtin_convertvector(four, v4l);
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) members[g] -= codes == static_cast<std::int64_t>(g);
  }
  for (std::size_t g = 0; g < G; ++g) count[g] = members[g][0] + members[g][1] + members[g][2] + members[g][3];
  double top_peak[S], top_least[S];
  for (std::size_t s = 0; s < S; ++s) {
    top_peak[s] = std::max(std::max(peak[s][0], peak[s][1]), std::max(peak[s][2], peak[s][3]));
    top_least[s] = std::min(std::min(least[s][0], least[s][1]), std::min(least[s][2], least[s][3]));
  }
  for (std::size_t i = whole; i < p.n; ++i) {
    for (std::size_t s = 0; s < S; ++s) {
      sum[s] += score(p, s, i);
      const double a = std::fabs(p.y[s][i]);
      if (a <= largest) {
        top_peak[s] = std::max(top_peak[s], a);
        if (a > 0.0) top_least[s] = std::min(top_least[s], a);
      }
    }
    const std::int32_t code = p.codes[i];
    if (code >= 0 && static_cast<std::size_t>(code) < G) ++count[code];
  }
  for (std::size_t s = 0; s < S; ++s) {
    p.y_sum[s] = sum[s];
    p.peak[s] = top_peak[s];
    p.least[s] = top_least[s];
  }
  for (std::size_t g = 0; g < G; ++g) p.count[g] = count[g];
}

// The centred sums: per series Σ dy² and per group Σ dx·dy, and per group Σ dx² (the same for
// every series), with dx = [code == g] − x̄_g (1.0 or 0.0 by a mask of the bits of 1.0, not
// by a branch) and dy = y·scale − ȳ. Each lane does the operations of the scalar loop of
// pointbiserialr in its order.
template <std::size_t S, std::size_t V>
[[gnu::always_inline]] inline void second_pass_body(IndicatorPass& p) {
  using v4d = double __attribute__((vector_size(32)));
  using v4l = std::int64_t __attribute__((vector_size(32)));
  v4d centre[V], inside[V], outside[V], inside_sq[V], outside_sq[V], a[S][V], b[V];
  v4l lane[V];
  for (std::size_t k = 0; k < V; ++k) {
    std::memcpy(&centre[k], p.x_mean + 4 * k, sizeof centre[k]);
    inside[k] = 1.0 - centre[k];
    outside[k] = 0.0 - centre[k];
    inside_sq[k] = inside[k] * inside[k];
    outside_sq[k] = outside[k] * outside[k];
    b[k] = v4d{0.0, 0.0, 0.0, 0.0};
    for (std::size_t s = 0; s < S; ++s) a[s][k] = v4d{0.0, 0.0, 0.0, 0.0};
    const auto base = static_cast<std::int64_t>(4 * k);
    lane[k] = v4l{base, base + 1, base + 2, base + 3};
  }
  double syy[S];
  for (std::size_t s = 0; s < S; ++s) syy[s] = 0.0;
  // One sample's terms, its dy and dy² given.
  const auto add = [&](std::size_t i, const double(&dy)[S], const double(&dy_sq)[S]) [[gnu::always_inline]] {
    const std::int64_t code = p.codes[i];
    v4d dx[V];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < V; ++k) {
      const v4l own = v4l{code, code, code, code} == lane[k];
      dx[k] = own ? inside[k] : outside[k];
      b[k] += own ? inside_sq[k] : outside_sq[k];
    }
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) {
      syy[s] += dy_sq[s];
      const v4d dyv = {dy[s], dy[s], dy[s], dy[s]};
#pragma GCC unroll 2
      for (std::size_t k = 0; k < V; ++k) a[s][k] += dx[k] * dyv;
    }
  };
  const std::size_t whole = p.n - p.n % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    v4d dy4[S], dy4_sq[S];
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) {
      v4d y;
      std::memcpy(&y, p.y[s] + i, sizeof y);
      const std::int64_t keep = std::bit_cast<std::int64_t>(p.keep[s]);
      y = (v4d)((v4l)y & v4l{keep, keep, keep, keep});
      dy4[s] = y * p.scale[s] - p.y_mean[s];
      dy4_sq[s] = dy4[s] * dy4[s];
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      double dy[S], dy_sq[S];
      for (std::size_t s = 0; s < S; ++s) dy[s] = dy4[s][j], dy_sq[s] = dy4_sq[s][j];
      add(i + j, dy, dy_sq);
    }
  }
  for (std::size_t i = whole; i < p.n; ++i) {
    double dy[S], dy_sq[S];
    for (std::size_t s = 0; s < S; ++s) {
      dy[s] = score(p, s, i) * p.scale[s] - p.y_mean[s];
      dy_sq[s] = dy[s] * dy[s];
    }
    add(i, dy, dy_sq);
  }
  for (std::size_t k = 0; k < V; ++k) {
    for (std::size_t l = 0; l < 4; ++l) {
      p.sxx[4 * k + l] = b[k][l];
      for (std::size_t s = 0; s < S; ++s) p.sxy[s][4 * k + l] = a[s][k][l];
    }
  }
  for (std::size_t s = 0; s < S; ++s) p.syy[s] = syy[s];
}

enum class Pass { totals, unscaled_totals, centred };

// The passes, for S series and V vectors of four groups.
template <Pass P>
struct Passes {
  template <std::size_t S, std::size_t V>
  [[gnu::always_inline]] static void body(IndicatorPass& p) {
    if constexpr (P == Pass::centred) {
      second_pass_body<S, V>(p);
    } else if constexpr (P == Pass::unscaled_totals) {
      unscaled_pass_body<S, V>(p);
    } else {
      first_pass_body<S, V>(p);
    }
  }
  template <vmath::Isa>
  [[gnu::always_inline]] static void run(IndicatorPass& p) {
    const bool two = p.series == 2, wide = p.groups > 4;
    if (two) {
      wide ? body<2, 2>(p) : body<2, 1>(p);
    } else {
      wide ? body<1, 2>(p) : body<1, 1>(p);
    }
  }
};

// A maximum does not depend on the order: the lanes take four values at a time.
struct FinitePeak {
  template <vmath::Isa>
  [[gnu::always_inline]] static double run(std::span<const double> y) {
    using v4d = double __attribute__((vector_size(32)));
    using v4l = std::int64_t __attribute__((vector_size(32)));
    constexpr double largest = std::numeric_limits<double>::max();
    const std::size_t n = y.size(), whole = n - n % 4;
    const v4l magnitude_bits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    const v4d top = {largest, largest, largest, largest};
    v4d peak = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < whole; i += 4) {
      v4l bits;
      std::memcpy(&bits, y.data() + i, sizeof bits);
      const v4d a = (v4d)(bits & magnitude_bits);
      const v4d finite = (v4d)((v4l)a & (a <= top));  // NaN and infinities count as 0
      peak = peak < finite ? finite : peak;
    }
    double out = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
    for (std::size_t i = whole; i < n; ++i)
      if (std::isfinite(y[i])) out = std::max(out, std::fabs(y[i]));
    return out;
  }
};

}  // namespace

void indicator_totals(IndicatorPass& p) { vmath::run_widest<Passes<Pass::totals>>(p); }
void indicator_unscaled_totals(IndicatorPass& p) { vmath::run_widest<Passes<Pass::unscaled_totals>>(p); }
void indicator_centred_sums(IndicatorPass& p) { vmath::run_widest<Passes<Pass::centred>>(p); }

bool scaled_sum_is_exact(double sum, double least, double scale) {
  if (!std::isfinite(sum)) return false;
  if (!(least < std::numeric_limits<double>::infinity())) return true;  // every term is 0
  const int q = std::max(std::ilogb(least) - 52, -1074);
  return q + std::ilogb(scale) >= -1074;
}
double largest_finite_magnitude(std::span<const double> v) { return vmath::run_widest<FinitePeak>(v); }

}  // namespace kalvorcore::stats
