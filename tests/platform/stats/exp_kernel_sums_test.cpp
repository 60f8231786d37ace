#include "kalvorcore/platform/stats/exp_kernel_sums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace stats = kalvorcore::stats;

struct Case {
  std::string name;
  std::size_t sources, targets, dims, channels;
  double source_range, target_range, log_weight_range;
  bool signed_weights;
  double target_shift = 0.0;  // targets centred away from 0
};

// Each output against the sum of its terms in long double, relative to the sum of the
// terms' magnitudes (what the interpolation promises; for positive terms, the sum).
TEST(ExpKernelSums, EverySumAgreesWithItsTermsSummedOneByOne) {
  const Case cases[] = {
      // Small ranges: one box, the interpolation path.
      {"one dimension, one box", 3000, 3000, 1, 1, 1.0, 2.0, 3.0, false},
      {"two dimensions, signed channels", 3000, 4000, 2, 3, 1.1, 2.0, 1.0, true},
      {"two dimensions, nine channels, boxes", 3000, 3000, 2, 9, 1.1, 4.5, 0.5, true},
      // Coefficients of one group per sample: the classes' rows lie close to 0.
      {"many small coefficients", 6000, 6000, 2, 1, 0.3, 4.0, 0.2, false},
      // A wide source range: many boxes along the targets.
      {"wide sources, one dimension", 4000, 3000, 1, 2, 8.0, 3.0, 2.0, true},
      {"targets far from the origin", 3000, 3000, 2, 2, 1.0, 1.0, 1.0, true, 40.0},
      // Ranges whose product asks for more boxes than targets: summed term by term.
      {"ranges too wide for boxes", 500, 400, 2, 1, 30.0, 30.0, 1.0, false},
      {"few terms", 7, 5, 2, 2, 1.0, 1.0, 1.0, true},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<double> source(-c.source_range, c.source_range);
    std::uniform_real_distribution<double> target(c.target_shift - c.target_range, c.target_shift + c.target_range);
    std::uniform_real_distribution<double> log_weight(-c.log_weight_range, c.log_weight_range);
    std::uniform_real_distribution<double> weight(c.signed_weights ? -1.0 : 0.0, 1.0);
    std::vector<double> p(2 * c.sources), q(2 * c.targets), lw(c.sources), w(c.channels * c.sources);
    for (double& v : p) v = source(rng);
    for (double& v : q) v = target(rng);
    for (double& v : lw) v = log_weight(rng);
    for (double& v : w) v = weight(rng);
    const stats::ExpSumPoints sources{{p.data(), p.data() + 1}, 2, c.sources};
    const stats::ExpSumPoints targets{{q.data(), q.data() + 1}, 2, c.targets};
    std::vector<double> out(c.channels * c.targets), scale(c.targets);
    stats::exp_kernel_sums(sources, lw, w, c.channels, targets, c.dims, out, scale);
    double worst = 0.0;
    for (std::size_t t = 0; t < c.targets; t += std::max<std::size_t>(1, c.targets / 97)) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        long double exact = 0.0L, magnitude = 0.0L;
        for (std::size_t s = 0; s < c.sources; ++s) {
          long double e = lw[s] + static_cast<long double>(p[2 * s]) * q[2 * t];
          if (c.dims > 1) e += static_cast<long double>(p[2 * s + 1]) * q[2 * t + 1];
          const long double term = std::exp(e - scale[t]) * w[ch * c.sources + s];
          exact += term;
          magnitude += std::fabs(term);
        }
        ASSERT_GT(magnitude, 0.0L);
        worst = std::max(worst, static_cast<double>(std::fabs(exact - out[ch * c.targets + t]) / magnitude));
      }
    }
    // Beside the interpolation's 1e-16, the exponents' own rounding: a few ulps of the
    // largest |ℓ_s + p_sᵀq_t|, which summing term by term in double meets as well.
    const double exponent = c.log_weight_range + static_cast<double>(c.dims) * c.source_range *
                                                     (std::fabs(c.target_shift) + c.target_range);
    EXPECT_LT(worst, 5e-15 + 4.0 * std::numeric_limits<double>::epsilon() * exponent);
  }
}

TEST(ExpKernelSums, PointsThatCoincideAndEmptySetsAreExact) {
  // Every source at one point: one node, the sum of the weights times one exponential.
  std::vector<double> p(2 * 5000, 0.25), q(2 * 4000), lw(5000, -1.0), w(5000, 2.0);
  for (std::size_t t = 0; t < 4000; ++t) {
    q[2 * t] = -3.0 + 6.0 * static_cast<double>(t) / 3999.0;
    q[2 * t + 1] = 1.0;
  }
  const stats::ExpSumPoints sources{{p.data(), p.data() + 1}, 2, 5000};
  const stats::ExpSumPoints targets{{q.data(), q.data() + 1}, 2, 4000};
  std::vector<double> out(4000), scale(4000);
  stats::exp_kernel_sums(sources, lw, w, 1, targets, 2, out, scale);
  for (std::size_t t = 0; t < 4000; t += 333) {
    const double exact = 5000.0 * 2.0 * std::exp(-1.0 + 0.25 * q[2 * t] + 0.25);
    EXPECT_NEAR(out[t] * std::exp(scale[t]) / exact, 1.0, 1e-14) << t;
  }
  // No source: sums of nothing.
  stats::exp_kernel_sums(stats::ExpSumPoints{{p.data(), p.data() + 1}, 2, 0}, {}, {}, 1, targets, 2, out, scale);
  EXPECT_EQ(out[7], 0.0);
  EXPECT_EQ(scale[7], -std::numeric_limits<double>::infinity());
}

TEST(ExpKernelSums, SizesThatDoNotMatchAreRefused) {
  std::vector<double> p(4, 0.0), lw(2, 0.0), w(2, 1.0), out(2), scale(2);
  const stats::ExpSumPoints points{{p.data(), p.data() + 1}, 2, 2};
  EXPECT_THROW(stats::exp_kernel_sums(points, lw, w, 1, points, 3, out, scale), std::invalid_argument);
  EXPECT_THROW(stats::exp_kernel_sums(points, lw, w, 2, points, 1, out, scale), std::invalid_argument);
  EXPECT_THROW(stats::exp_kernel_sums(points, std::span<const double>(lw.data(), 1), w, 1, points, 1, out, scale),
               std::invalid_argument);
}

}  // namespace
