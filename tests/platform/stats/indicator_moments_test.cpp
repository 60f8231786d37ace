/*
 * Checks the vectorised indicator-moment passes against plain scalar loops on every
 * instruction-set variant the machine offers, to the bit rather than within a tolerance. Each test
 * builds group codes and one or two value series and sums them in sample order. It then forces
 * each variant with IsaOverride and fills an IndicatorPass. The totals pass (scaled or unscaled)
 * runs first; the centred pass runs only after the caller has set x_mean and y_mean. The last two
 * tests cover when a sum taken before scaling may be scaled afterwards, and the finite peak that
 * largest_finite_magnitude returns.
 */
#include "kalvorcore/platform/stats/indicator_moments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {
namespace {

// Shared by the cases below that feed non-finite values; since NaN never equals itself, those
// cases compare outputs, or their bits, instead.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// 1 to 8 groups (up to four take one vector, more two), one series or two, plain or read as
// absolute values, a code outside the groups, 0 to 3 samples past the last four: every sum has
// the bits of the scalar loop over the samples in their order, on every width.
TEST(IndicatorMoments, SumsOfTheScalarLoopOnEveryWidth) {
  // Lengths 300 to 303 leave 0, 1, 2 and 3 samples after the last full block of four, so each tail
  // length is run.
  for (const std::size_t n : {300, 301, 302, 303})
    for (std::size_t groups = 1; groups <= max_indicator_groups; ++groups) {
      std::vector<std::int32_t> codes;
      std::vector<double> first, second;
      for (std::size_t i = 0; i < n; ++i) {
        // The i / 11 term shifts the pattern every eleven samples, so every group appears
        // throughout the series; e.g. i = 12 with 3 groups gives (84 + 1) % 3 = 1.
        codes.push_back(static_cast<std::int32_t>((i * 7 + i / 11) % groups));
        // The values shift with the code so each group has its own mean, and the second series has
        // negatives so reading it as absolute values changes it.
        first.push_back(static_cast<double>((i * 37) % 101) / 10.0 + 0.3 * codes.back());
        second.push_back(static_cast<double>((i * 53) % 97) / 7.0 - 6.0 - 0.7 * codes.back());
      }
      // Codes equal to groups and -1 belong to no group: they add to no count and their indicator
      // is 0 for every g, yet their values still enter y_sum and syy.
      codes[5] = static_cast<std::int32_t>(groups);  // no group's
      codes[6] = -1;
      for (const std::size_t series : {std::size_t{1}, std::size_t{2}}) {
        const std::vector<double>* y[] = {&first, &second};
        const bool absolute[] = {false, true};
        // Both scales are powers of two, so scaling alone rounds no finite value here.
        const double scale[] = {0.5, 0.25};
        // The scalar loops.
        std::vector<double> y_sum(series, 0.0), syy(series, 0.0), sxx(groups, 0.0), x_mean(groups), y_mean(series);
        std::vector<std::vector<double>> sxy(series, std::vector<double>(groups, 0.0));
        std::vector<std::int64_t> count(groups, 0);
        // The transform the pass must apply: absolute value when asked, then the scale.
        const auto value = [&](std::size_t s, std::size_t i) {
          const double v = (*y[s])[i];
          return (absolute[s] ? std::fabs(v) : v) * scale[s];
        };
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t s = 0; s < series; ++s) y_sum[s] += value(s, i);
          // Only codes within [0, groups) are counted, matching the pass's treatment of the two
          // out-of-range codes.
          if (codes[i] >= 0 && static_cast<std::size_t>(codes[i]) < groups) ++count[static_cast<std::size_t>(codes[i])];
        }
        // The mean of group g's indicator is its share of the samples; e.g. 300 samples in one
        // group hold 298 counted codes after the two overrides, so x_mean is 298/300.
        for (std::size_t g = 0; g < groups; ++g) x_mean[g] = static_cast<double>(count[g]) / n;
        for (std::size_t s = 0; s < series; ++s) y_mean[s] = y_sum[s] / n;
        // Each accumulator is summed in sample order, which is the order whose rounding the pass
        // must reproduce exactly.
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t s = 0; s < series; ++s) {
            const double dy = value(s, i) - y_mean[s];
            syy[s] += dy * dy;
            for (std::size_t g = 0; g < groups; ++g) {
              const double dx = (codes[i] == static_cast<std::int32_t>(g) ? 1.0 : 0.0) - x_mean[g];
              sxy[s][g] += dx * dy;
            }
          }
          for (std::size_t g = 0; g < groups; ++g) {
            const double dx = (codes[i] == static_cast<std::int32_t>(g) ? 1.0 : 0.0) - x_mean[g];
            sxx[g] += dx * dx;
          }
        }
        for (const vmath::Isa isa : vmath::available_isas()) {
          SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(groups) + " groups, " +
                       std::to_string(series) + " series, isa " + std::to_string(static_cast<int>(isa)));
          const vmath::IsaOverride use(isa);
          IndicatorPass p;
          p.codes = codes.data();
          p.n = n;
          p.series = series;
          p.groups = groups;
          for (std::size_t s = 0; s < series; ++s) {
            p.y[s] = y[s]->data();
            // keep clears bit 63, the sign bit of a double, for series read as absolute values,
            // and keeps every bit otherwise.
            p.keep[s] = absolute[s] ? ~(std::uint64_t{1} << 63) : ~std::uint64_t{0};
            p.scale[s] = scale[s];
          }
          indicator_totals(p);
          for (std::size_t s = 0; s < series; ++s) EXPECT_EQ(p.y_sum[s], y_sum[s]);
          for (std::size_t g = 0; g < groups; ++g) EXPECT_EQ(p.count[g], count[g]);
          // The centred pass reads the means the caller sets; the scalar ones are copied so both
          // centre on identical values.
          for (std::size_t g = 0; g < groups; ++g) p.x_mean[g] = x_mean[g];
          for (std::size_t s = 0; s < series; ++s) p.y_mean[s] = y_mean[s];
          indicator_centred_sums(p);
          for (std::size_t s = 0; s < series; ++s) {
            EXPECT_EQ(p.syy[s], syy[s]);
            for (std::size_t g = 0; g < groups; ++g) EXPECT_EQ(p.sxy[s][g], sxy[s][g]) << "group " << g;
          }
          for (std::size_t g = 0; g < groups; ++g) EXPECT_EQ(p.sxx[g], sxx[g]) << "group " << g;
        }
      }
    }
}

// The pass before the scales are known: its sums and sizes are those of the scalar loop, its
// extremes those of the values; and where scaled_sum_is_exact says so, its sum times the scale
// has the bits of the pass over the scaled terms. The cases where it must say no: an unscaled
// sum that overflows, a non-finite value, and values so small against the peak that scaling
// them rounds (0.6 of the least subnormal after scaling rounds up to it, twice, while their
// sum, 1.2 of it, rounds down).
TEST(IndicatorMoments, UnscaledTotalsScaleToTheScaledOnes) {
  const double largest = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // 0.6 times 2^-874, so scaling by 2^-200 lands on 0.6 times 2^-1074, the least subnormal.
  const double fraction = std::ldexp(0.6, -874);  // times 2^-200: 0.6 of the least subnormal
  struct Case {
    const char* what;
    std::vector<double> v;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"ordinary", {3.25, -1.5, 7.0, 0.125, 9.5, -2.0, 4.0}, true},
      {"none", {}, true},
      {"zeros", {0.0, -0.0, -0.0, 0.0, 0.0}, true},
      {"negative zeros", {-0.0, -0.0, -0.0}, true},
      {"subnormals beside ones", {tiny, 1.0, -3.0 * tiny, 0.5, tiny, 1.5, 0.0, 1e-310}, true},
      {"only subnormals", {tiny, 7.0 * tiny, -2.0 * tiny, tiny, 5.0 * tiny}, true},
      {"near the largest double", {largest / 4, -largest / 8, largest / 4, 1.0, -largest / 8, 3.0}, true},
      {"an unscaled overflow", {largest, largest, -largest, 1.0, 2.0}, false},
      {"an infinity", {1.0, std::numeric_limits<double>::infinity(), 2.0, 3.0, 4.0}, false},
      {"a NaN", {1.0, 2.0, 3.0, 4.0, nan, 5.0}, false},
      {"rounding when scaled", {std::ldexp(1.0, 200), -std::ldexp(1.0, 200), fraction, fraction, 0.0, 0.0}, false},
      {"small beside a large peak", {std::ldexp(1.0, 200), std::ldexp(1.0, -700), -std::ldexp(3.0, -600)}, true},
  };
  for (const Case& c : cases) {
    for (const bool absolute : {false, true}) {
      const std::size_t n = c.v.size();
      std::vector<std::int32_t> codes(n);
      for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::int32_t>(i % 3);
      // least starts at infinity and stays there when no finite non-zero value occurs; peak starts
      // at 0.
      double sum = 0.0, peak = 0.0, least = inf;
      std::int64_t count[3] = {};
      // The reference sum takes every value, infinities and NaN included, while peak and least
      // look only at finite values and least skips zeros.
      for (std::size_t i = 0; i < n; ++i) {
        const double v = absolute ? std::fabs(c.v[i]) : c.v[i];
        sum += v;
        if (std::isfinite(v)) {
          peak = std::max(peak, std::fabs(v));
          if (v != 0.0) least = std::min(least, std::fabs(v));
        }
        ++count[codes[i]];
      }
      // The scale is 2^-ilogb(peak), clamped to the exponent range, which puts the peak in [1, 2);
      // e.g. peak 9.5 gives ilogb 3, scale 1/8 and 1.1875. With no finite non-zero value the scale
      // is 1.
      const double scale = peak > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(peak), -1022, 1023)) : 1.0;
      for (const vmath::Isa isa : vmath::available_isas()) {
        SCOPED_TRACE(std::string(c.what) + (absolute ? ", absolute" : "") + ", isa " +
                     std::to_string(static_cast<int>(isa)));
        const vmath::IsaOverride use(isa);
        IndicatorPass p;
        p.codes = codes.data();
        p.n = n;
        p.series = 1;
        p.groups = 3;
        p.y[0] = c.v.data();
        p.keep[0] = absolute ? ~(std::uint64_t{1} << 63) : ~std::uint64_t{0};
        indicator_unscaled_totals(p);
        // Compared as bits, so a zero of the wrong sign or a NaN result is not passed as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.y_sum[0]), std::bit_cast<std::uint64_t>(sum)) << p.y_sum[0];
        EXPECT_EQ(p.peak[0], peak);
        EXPECT_EQ(p.peak[0], largest_finite_magnitude(c.v));
        EXPECT_EQ(p.least[0], least);
        for (std::size_t g = 0; g < 3; ++g) EXPECT_EQ(p.count[g], count[g]);
        const double unscaled = p.y_sum[0];
        // ASSERT, since the branch below trusts this verdict.
        ASSERT_EQ(scaled_sum_is_exact(unscaled, p.least[0], scale), c.exact);
        p.scale[0] = scale;
        indicator_totals(p);
        // Only when the check says exact must the unscaled sum times the scale equal the scaled
        // pass's sum bit for bit.
        if (c.exact) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(unscaled * scale), std::bit_cast<std::uint64_t>(p.y_sum[0]))
              << unscaled * scale << " against " << p.y_sum[0];
        }
      }
    }
  }
  // The rounding case does differ: the check is not merely cautious there.
  const double fraction_sum = 0.0 + fraction + fraction;
  // Scaled first, each fraction rounds up to the least subnormal and the two sum to twice it;
  // scaled after, their sum rounds down to once it.
  EXPECT_NE(fraction_sum * std::ldexp(1.0, -200),
            0.0 + fraction * std::ldexp(1.0, -200) + fraction * std::ldexp(1.0, -200));
}

// The result ignores NaN and infinities, is 0 when no finite value remains, and is never negative,
// not even for negative zeros.
TEST(IndicatorMoments, LargestFiniteMagnitude) {
  const double largest = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* what;
    std::vector<double> v;
    double want;
  };
  const Case cases[] = {
      {"none", {}, 0.0},
      {"no finite value", {nan, inf, -inf, nan, inf}, 0.0},
      {"a negative one", {1.0, -7.5, 3.0, 2.0}, 7.5},
      {"beside infinities", {inf, largest, -inf, nan}, largest},
      {"in the last three", {1.0, 2.0, 3.0, 4.0, nan, -9.0, 5.0}, 9.0},
      {"one subnormal", {-tiny}, tiny},
      {"only zeros", {0.0, -0.0, 0.0, 0.0, -0.0}, 0.0},
  };
  for (const vmath::Isa isa : vmath::available_isas()) {
    const vmath::IsaOverride use(isa);
    for (const Case& c : cases) {
      const double got = largest_finite_magnitude(c.v);
      EXPECT_EQ(got, c.want) << c.what << ", isa " << static_cast<int>(isa);
      EXPECT_FALSE(std::signbit(got)) << c.what;
    }
  }
}

}  // namespace
}  // namespace kalvorcore::stats
