/*
 * Checks that quantiles_and_sums, under each vector variant vmath::available_isas lists, gives bit
 * for bit the two quantiles that linear_quantile_in_place gives on a copy, and the sums, bounds
 * and finiteness flag of a plain loop over the values in order, while leaving its input as it was.
 * The reference numbers are built once per case, before the loop over variants, so every variant
 * is held to the same values. A second test pins linear_quantile_in_place to fixed results on a
 * four-value array.
 */
#include "kalvorcore/platform/stats/quantile_bands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Large arrays whose values are evenly spread or not: ties, ascending ones, mostly equal
// ones, heavy tails, a quantile at the median or at the whole range, an evenly spaced sample
// that misleads (every tenth value large), infinities, and lengths that leave one to three
// values after the last four.
TEST(QuantilesAndSums, TheSelectionsQuantilesAndTheSumsInValueOrderOnEveryWidth) {
  struct Case {
    const char* name;
    int n;
    double (*value)(int);
    double q1, q2;
  };
  // 7919 shares no factor with 1000, so i*7919 mod 1000 runs through all 1000 residues in each run
  // of 1000 rows: 30000 rows hold each of the values -5.00 to 4.99 exactly 30 times.
  constexpr auto tie = [](int i) { return ((i * 7919) % 1000) / 100.0 - 5.0; };
  const Case cases[] = {
      {"ties", 30000, tie, 0.05, 0.95},
      {"ascending", 12001, [](int i) { return i * 0.001; }, 0.05, 0.95},
      {"mostly equal", 30002,
       [](int i) { return (i * 31) % 17 < 3 ? static_cast<double>(i % 11 - 5) : 0.25; }, 0.05, 0.95},
      {"heavy tails", 50003,
       [](int i) {
         // Widened to 64 bits because k * 104729 reaches about 5.2e9 at k = 50003, beyond the
         // range of int.
         const std::int64_t k = i;
         // The added 0.5 keeps u above 0, so u / 10007 lies in (0, 1) and the logarithm below
         // stays finite.
         const double u = static_cast<double>((k * 7919) % 10007) + 0.5, v = static_cast<double>((k * 104729) % 9973);
         const double z = std::sqrt(-2 * std::log(u / 10007)) * std::cos(2 * M_PI * v / 9973);
         // Cubing a roughly normal value stretches both tails while keeping the sign.
         return z * z * z;
       },
       0.05, 0.95},
      {"both at the median", 30000, tie, 0.5, 0.5},
      {"whole range", 30000, [](int i) { return ((i * 7919) % 1000) / 100.0 - 5.0 + i * 1e-6; }, 0.0, 1.0},
      {"misleading sample", 20480, [](int i) { return i % 10 == 0 ? 1000.0 + i : i * 0.001; }, 0.05, 0.95},
      {"infinities", 9001, [](int i) { return i % 1000 == 3 ? -inf : i * 0.5; }, 0.01, 0.99},
      {"small", 5, [](int i) { return 5.0 - i; }, 0.25, 0.75},
  };
  const auto isas = vmath::available_isas();
  for (const Case& c : cases) {
    std::vector<double> v;
    for (int i = 0; i < c.n; ++i) v.push_back(c.value(i));
    // linear_quantile_in_place reorders the vector it gets, so each reference quantile is taken
    // from a fresh copy.
    std::vector<double> copy = v;
    const double lower = linear_quantile_in_place(copy, c.q1);
    copy = v;
    const double upper = linear_quantile_in_place(copy, c.q2);
    // lo and hi start at the first value instead of a sentinel; every case has at least one value.
    SpreadSums want{.lo = v[0], .hi = v[0]};
    for (const double x : v) {
      want.squares += x * x;
      want.absolute += std::fabs(x);
      want.sum += x;
      want.lo = std::min(want.lo, x);
      want.hi = std::max(want.hi, x);
      // Stays true only while every value is finite; the infinities case ends with false.
      want.finite = want.finite && std::isfinite(x);
    }
    for (const vmath::Isa isa : isas) {
      SCOPED_TRACE(std::string(c.name) + ", isa " + std::to_string(static_cast<int>(isa)));
      const vmath::IsaOverride use(isa);
      const std::vector<double> before = v;
      const QuantilesAndSums got = quantiles_and_sums(v, c.q1, c.q2);
      EXPECT_EQ(v, before);  // read, not reordered
      EXPECT_EQ(got.lower, lower);
      EXPECT_EQ(got.upper, upper);
      EXPECT_EQ(got.sums.squares, want.squares);
      EXPECT_EQ(got.sums.absolute, want.absolute);
      EXPECT_EQ(got.sums.sum, want.sum);
      EXPECT_EQ(got.sums.lo, want.lo);
      EXPECT_EQ(got.sums.hi, want.hi);
      EXPECT_EQ(got.sums.finite, want.finite);
    }
  }
}

TEST(QuantilesAndSums, LinearQuantileLerpsBetweenTheNeighbours) {
  // numpy.quantile([4, 1, 3, 2], q): h = 3q.
  struct Case {
    double q, want;
  };
  // For q = 0.9, h = 2.7: the sorted values are 1, 2, 3, 4, so the result is 3 + 0.7 * (4 - 3) =
  // 3.7.
  for (const Case c : {Case{0.0, 1.0}, Case{0.5, 2.5}, Case{0.9, 3.7}, Case{1.0, 4.0}}) {
    std::vector<double> v{4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(linear_quantile_in_place(v, c.q), c.want) << c.q;
  }
}

}  // namespace
}  // namespace kalvorcore::stats
