#include "kalvorcore/platform/stats/normal_scores.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {

namespace {

// The samples are taken in blocks: per block the squared standardised errors first (a loop
// the compiler vectorises), then per sample the pinball terms of several intervals at once,
// one interval per vector lane, each added into its interval's running sum. Every sum thus
// sees the same additions in the same order as a sample-by-sample loop would, so the bits do
// not depend on the vector width.
constexpr std::size_t block_size = 256;
// The intervals are padded to a whole number of the widest vectors (eight lanes, AVX-512)
// with inert lanes: weight 0 (their terms add nothing) and a threshold no standardised error
// reaches. A narrower variant takes only the vectors that hold real intervals.
constexpr std::size_t widest_lanes = 8;

std::size_t padded(std::size_t k) { return (k + widest_lanes - 1) / widest_lanes * widest_lanes; }

// The intervals, padded, one array per field.
struct Levels {
  explicit Levels(std::span<const CentralInterval> intervals)
      : count(intervals.size()),
        z_lo(padded(intervals.size()), 0.0),
        z_hi(z_lo.size(), 0.0),
        chi2(z_lo.size(), -std::numeric_limits<double>::infinity()),
        weight_inside(z_lo.size(), 0.0),
        weight_outside(z_lo.size(), 0.0) {
    for (std::size_t k = 0; k < intervals.size(); ++k) {
      z_lo[k] = intervals[k].z_lo;
      z_hi[k] = intervals[k].z_hi;
      chi2[k] = intervals[k].chi2;
      weight_inside[k] = 1.0 - intervals[k].level;
      weight_outside[k] = intervals[k].level;
      zero_weight |= weight_inside[k] == 0.0 || weight_outside[k] == 0.0;
    }
  }
  // Whether a real interval has a weight of 0 (level 0 or 1): only then do the terms need
  // masking (the padding lanes' sums are dropped).
  bool zero_weight = false;
  std::size_t count;
  std::vector<double> z_lo, z_hi, chi2, weight_inside, weight_outside;
};

struct Input {
  const double* mu;
  const double* sigma;
  const double* y;
  std::size_t n;
  const Levels& levels;
  std::span<const double> thresholds;
};

using V2d = double __attribute__((vector_size(16)));
using V2i = std::int64_t __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));
using V4i = std::int64_t __attribute__((vector_size(32)));
using V8d = double __attribute__((vector_size(64)));
using V8i = std::int64_t __attribute__((vector_size(64)));

// G vectors of intervals, starting at interval `first`, over the block's m samples.
template <class VD, class VI, int G, bool ZERO_WEIGHT>
[[gnu::always_inline]] inline void pinball_levels(const double* mu, const double* sigma, const double* y,
                                                  const double* z2, std::size_t m, const Levels& levels,
                                                  std::size_t first, double* sum) {
  constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
  VD z_lo[G], z_hi[G], chi2[G], w_in[G], w_out[G], acc[G];
  for (int g = 0; g < G; ++g) {
    const std::size_t at = first + static_cast<std::size_t>(g) * lanes;
    std::memcpy(&z_lo[g], levels.z_lo.data() + at, sizeof(VD));
    std::memcpy(&z_hi[g], levels.z_hi.data() + at, sizeof(VD));
    std::memcpy(&chi2[g], levels.chi2.data() + at, sizeof(VD));
    std::memcpy(&w_in[g], levels.weight_inside.data() + at, sizeof(VD));
    std::memcpy(&w_out[g], levels.weight_outside.data() + at, sizeof(VD));
    std::memcpy(&acc[g], sum + at, sizeof(VD));
  }
  const VI magnitude = VI{} + std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < m; ++i) {
    const double mu_i = mu[i], sigma_i = sigma[i], y_i = y[i], z2_i = z2[i];
    for (int g = 0; g < G; ++g) {
      // The weight 1 - q inside the interval, q outside; the distance to the nearer bound
      // (the upper one on a tie), as |y - (mu + sigma z)| lane by lane.
      const VI inside = z2_i <= chi2[g];
      const VD weight = (VD)((inside & (VI)w_in[g]) | (~inside & (VI)w_out[g]));
      const VD to_lo = (VD)((VI)(y_i - (mu_i + sigma_i * z_lo[g])) & magnitude);
      const VD to_hi = (VD)((VI)(y_i - (mu_i + sigma_i * z_hi[g])) & magnitude);
      const VI lo_nearer = to_lo < to_hi;
      const VD nearer = (VD)((lo_nearer & (VI)to_lo) | (~lo_nearer & (VI)to_hi));
      // A weight of 0 adds nothing, even to an infinite distance: +0 leaves every sum as it
      // is (they start at +0 and their terms are not negative).
      if constexpr (ZERO_WEIGHT) {
        const VI counts = weight != 0.0;
        acc[g] += (VD)((VI)(nearer * weight) & counts);
      } else {
        acc[g] += nearer * weight;
      }
    }
  }
  for (int g = 0; g < G; ++g) std::memcpy(sum + first + static_cast<std::size_t>(g) * lanes, &acc[g], sizeof(VD));
}

// All `vectors` vectors of intervals over the block, up to four per sweep.
template <class VD, class VI, bool ZERO_WEIGHT>
[[gnu::always_inline]] inline void pinball_blocks(const double* mu, const double* sigma, const double* y,
                                                  const double* z2, std::size_t m, const Levels& levels,
                                                  std::size_t vectors, double* sum) {
  constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
  std::size_t v = 0;
  for (; v + 4 <= vectors; v += 4) pinball_levels<VD, VI, 4, ZERO_WEIGHT>(mu, sigma, y, z2, m, levels, v * lanes, sum);
  switch (vectors - v) {
    case 3:
      pinball_levels<VD, VI, 3, ZERO_WEIGHT>(mu, sigma, y, z2, m, levels, v * lanes, sum);
      break;
    case 2:
      pinball_levels<VD, VI, 2, ZERO_WEIGHT>(mu, sigma, y, z2, m, levels, v * lanes, sum);
      break;
    case 1:
      pinball_levels<VD, VI, 1, ZERO_WEIGHT>(mu, sigma, y, z2, m, levels, v * lanes, sum);
      break;
    default:
      break;
  }
}

// Per threshold t_k, within[k] += #{i < m : z2[i] <= t_k}. Four thresholds share each load
// of a vector of z2, each counted in its lanes.
template <class VD, class VI>
[[gnu::always_inline]] inline void count_within(const double* z2, std::size_t m, std::span<const double> thresholds,
                                                std::size_t* within) {
  constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
  const std::size_t whole = m - m % lanes;
  std::size_t k = 0;
  for (; k + 4 <= thresholds.size(); k += 4) {
    VD t[4];
    VI count[4];
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t l = 0; l < lanes; ++l) t[j][l] = thresholds[k + j];
      count[j] = VI{};
    }
    for (std::size_t i = 0; i < whole; i += lanes) {
      VD z;
      std::memcpy(&z, z2 + i, sizeof z);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) count[j] -= (VI)(z <= t[j]);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      std::size_t c = 0;
      for (std::size_t l = 0; l < lanes; ++l) c += static_cast<std::size_t>(count[j][l]);
      for (std::size_t i = whole; i < m; ++i) c += z2[i] <= thresholds[k + j] ? 1 : 0;
      within[k + j] += c;
    }
  }
  for (; k < thresholds.size(); ++k) {
    const double t = thresholds[k];
    std::size_t c = 0;
    for (std::size_t i = 0; i < m; ++i) c += z2[i] <= t ? 1 : 0;
    within[k] += c;
  }
}

// The pass, two lanes wide on the baseline, four with AVX2 and eight with AVX-512. False at
// a sigma not above 0.
struct SamplePass {
  template <vmath::Isa I>
  [[gnu::always_inline]] static bool run(const Input& in, NormalScoreSums& sums) {
    using VD = std::conditional_t<I == vmath::Isa::avx512, V8d, std::conditional_t<vmath::has_avx2(I), V4d, V2d>>;
    using VI = std::conditional_t<I == vmath::Isa::avx512, V8i, std::conditional_t<vmath::has_avx2(I), V4i, V2i>>;
    constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
    const Levels& levels = in.levels;
    const double half_log_2pi = 0.5 * std::log(2.0 * std::numbers::pi);
    const std::size_t vectors = (levels.count + lanes - 1) / lanes;
    alignas(64) double z2[block_size];
    alignas(64) double log_sigma[block_size];
    double nll_sum = sums.nll;
    for (std::size_t start = 0; start < in.n; start += block_size) {
      const std::size_t m = std::min(block_size, in.n - start);
      const double* mu = in.mu + start;
      const double* sigma = in.sigma + start;
      const double* y = in.y + start;
      // Counted, not and-ed as flags, so the check takes whole vectors (NaN fails it too).
      std::size_t not_positive = 0;
      for (std::size_t i = 0; i < m; ++i) not_positive += !(sigma[i] > 0.0);
      if (not_positive != 0) return false;
      for (std::size_t i = 0; i < m; ++i) {
        const double d = y[i] - mu[i];
        z2[i] = (d * d) / (sigma[i] * sigma[i]);
      }
      // The logarithms first, so the running sum below stays in a register instead of
      // being kept in memory across each call.
      for (std::size_t i = 0; i < m; ++i) log_sigma[i] = std::log(sigma[i]);
      // -ln N(y; mu, sigma^2) = ln(2 pi)/2 + ln sigma + (y - mu)^2 / (2 sigma^2)
      for (std::size_t i = 0; i < m; ++i) nll_sum += half_log_2pi + log_sigma[i] + z2[i] / 2.0;
      if (levels.zero_weight) {
        pinball_blocks<VD, VI, true>(mu, sigma, y, z2, m, levels, vectors, sums.pinball.data());
      } else {
        pinball_blocks<VD, VI, false>(mu, sigma, y, z2, m, levels, vectors, sums.pinball.data());
      }
      count_within<VD, VI>(z2, m, in.thresholds, sums.within.data());
    }
    sums.nll = nll_sum;
    return true;
  }
};

}  // namespace

std::optional<NormalScoreSums> normal_score_sums(std::span<const double> mu, std::span<const double> sigma,
                                                 std::span<const double> y,
                                                 std::span<const CentralInterval> intervals,
                                                 std::span<const double> thresholds) {
  const Levels levels(intervals);
  NormalScoreSums sums;
  sums.pinball.assign(levels.z_lo.size(), 0.0);
  sums.within.assign(thresholds.size(), 0);
  const Input in{.mu = mu.data(),
                 .sigma = sigma.data(),
                 .y = y.data(),
                 .n = std::min({mu.size(), sigma.size(), y.size()}),
                 .levels = levels,
                 .thresholds = thresholds};
  if (!vmath::run_widest<SamplePass>(in, sums)) return std::nullopt;
  sums.pinball.resize(intervals.size());
  return sums;
}

}  // namespace kalvorcore::stats
