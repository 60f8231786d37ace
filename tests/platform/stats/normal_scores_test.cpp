#include "kalvorcore/platform/stats/normal_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "kalvorcore/platform/stats/distributions.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {
namespace {

using Floats = std::vector<double>;

// The central interval of probability q, as a caller builds it.
CentralInterval interval(double q) {
  const double alpha = 1.0 - q;
  return {.z_lo = norm_ppf(alpha / 2.0), .z_hi = norm_ppf(1.0 - alpha / 2.0), .chi2 = chi2_ppf(q, 1.0), .level = q};
}

// The sums sample by sample, as their definitions read: the pass must give these bits at
// every vector width.
NormalScoreSums sample_by_sample(const Floats& y, const Floats& mu, const Floats& sd,
                                 const std::vector<CentralInterval>& intervals, const Floats& thresholds) {
  NormalScoreSums out;
  out.pinball.assign(intervals.size(), 0.0);
  out.within.assign(thresholds.size(), 0);
  for (std::size_t j = 0; j < y.size(); ++j) {
    const double z2 = ((y[j] - mu[j]) * (y[j] - mu[j])) / (sd[j] * sd[j]);
    out.nll += 0.5 * std::log(2.0 * std::numbers::pi) + std::log(sd[j]) + z2 / 2.0;
    for (std::size_t k = 0; k < intervals.size(); ++k) {
      const CentralInterval& c = intervals[k];
      const double weight = z2 <= c.chi2 ? 1.0 - c.level : c.level;
      if (weight == 0.0) continue;
      const double lo = std::fabs(y[j] - (mu[j] + sd[j] * c.z_lo));
      const double hi = std::fabs(y[j] - (mu[j] + sd[j] * c.z_hi));
      out.pinball[k] += (lo < hi ? lo : hi) * weight;
    }
    for (std::size_t k = 0; k < thresholds.size(); ++k) out.within[k] += z2 <= thresholds[k] ? 1 : 0;
  }
  return out;
}

TEST(NormalScoreSums, SampleBySampleBitsAtEveryWidth) {
  // Sample counts around the block of 256; level lists that fill vectors of 2, 4 and 8 lanes
  // partly or wholly, with levels 0 and 1 (weight-0 terms at infinite bounds) and repeated
  // levels, and lists without a weight of 0.
  // Targets on their means, on interval bounds and far out; deviations from 1e-3 to 1e3.
  const Floats shipped = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95};
  const Floats edges = {0.0, 1.0, 0.5, 0.5, 0.25, 0.999, 0.001};
  Floats many, eight, sixteen;
  for (int k = 0; k <= 16; ++k) many.push_back(k / 16.0);
  for (int k = 1; k <= 8; ++k) eight.push_back(k / 9.0);
  for (int k = 1; k <= 16; ++k) sixteen.push_back(k / 17.0);
  sixteen[3] = 1.0;
  struct Case {
    std::size_t n;
    Floats pinball, thresholds;
  };
  const std::vector<Case> cases = {{1, shipped, shipped}, {255, edges, shipped}, {256, {0.5}, edges},
                                   {257, many, {0.9}},    {1000, shipped, many}, {1029, many, {}},
                                   {300, eight, shipped}, {513, sixteen, eight}};
  for (const auto& c : cases) {
    Floats y(c.n), mu(c.n), sd(c.n);
    for (std::size_t j = 0; j < c.n; ++j) {
      const double t = static_cast<double>(j);
      mu[j] = 3.0 * std::sin(0.7 * t);
      sd[j] = std::pow(10.0, 3.0 * std::sin(1.3 * t + 0.4));
      switch (j % 7) {
        case 0:
          y[j] = mu[j];
          break;
        case 1:
          y[j] = mu[j] + sd[j] * norm_ppf(0.95);
          break;
        case 2:
          y[j] = mu[j] - 1e9 * sd[j];
          break;
        default:
          y[j] = mu[j] + sd[j] * 2.0 * std::cos(2.1 * t);
          break;
      }
    }
    std::vector<CentralInterval> intervals;
    for (const double q : c.pinball) intervals.push_back(interval(q));
    Floats thresholds;
    for (const double q : c.thresholds) thresholds.push_back(chi2_ppf(q, 1.0));
    const NormalScoreSums want = sample_by_sample(y, mu, sd, intervals, thresholds);
    for (const auto isa : vmath::available_isas()) {
      SCOPED_TRACE(std::to_string(c.n) + " samples, " + std::to_string(c.pinball.size()) + " intervals, " +
                   std::to_string(c.thresholds.size()) + " thresholds, isa " + std::to_string(static_cast<int>(isa)));
      const vmath::IsaOverride variant(isa);
      const auto got = normal_score_sums(mu, sd, y, intervals, thresholds);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->nll, want.nll);
      EXPECT_EQ(got->pinball, want.pinball);
      EXPECT_EQ(got->within, want.within);
    }
  }
}

TEST(NormalScoreSums, NothingWhereADeviationIsNotPositive) {
  // In the first block, at a block's end and in a later block; 0, below 0, −0 and NaN.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::size_t at;
    double sigma;
  };
  const Case cases[] = {{0, 0.0}, {255, -1.0}, {256, -0.0}, {700, nan}};
  const std::vector<CentralInterval> intervals{interval(0.5)};
  const Floats thresholds{1.0};
  for (const Case& c : cases) {
    Floats y(701, 1.0), mu(701, 0.5), sd(701, 2.0);
    sd[c.at] = c.sigma;
    for (const auto isa : vmath::available_isas()) {
      const vmath::IsaOverride variant(isa);
      EXPECT_FALSE(normal_score_sums(mu, sd, y, intervals, thresholds).has_value())
          << "sigma " << c.sigma << " at " << c.at << ", isa " << static_cast<int>(isa);
    }
  }
}

}  // namespace
}  // namespace kalvorcore::stats
