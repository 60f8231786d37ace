#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace {

namespace stats = kalvorcore::stats;

TEST(GaussianKde1d, MatchesTheReferenceEstimate) {
  // scipy.stats.gaussian_kde([1, -1, 2, 0.5, 3.25])([-2, 0, 0.75, 4]).
  const std::vector<double> data{1.0, -1.0, 2.0, 0.5, 3.25};
  const std::vector<double> points{-2.0, 0.0, 0.75, 4.0};
  const auto d = stats::gaussian_kde_1d(data, points);
  ASSERT_TRUE(d);
  const double ref[] = {0.05672525968584833, 0.17454977668266006, 0.20183984262663807, 0.07448675913497604};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*d)[i], ref[i], 1e-15) << i;
}

TEST(GaussianKde1d, UndefinedWithoutSpread) {
  const std::vector<double> points{0.0, 1.0};
  struct Case {
    std::vector<double> data;
    const char* what;
  };
  const std::vector<Case> cases{{{}, "empty"},
                                {{0.3}, "one value"},
                                {{0.1, 0.1, 0.1}, "equal values"},
                                {{1.0, INFINITY}, "infinite value"},
                                {{1.0, NAN, 2.0}, "NaN"}};
  for (const auto& c : cases) EXPECT_FALSE(stats::gaussian_kde_1d(c.data, points)) << c.what;
}

TEST(GaussianKde1d, GridPathAgreesWithTheExactSum) {
  // 20 000 values x 300 points is above the exact limit; the same values against 10
  // points are below it, and both must give the same densities at those points.
  std::vector<double> data;
  for (int i = 0; i < 20000; ++i) {
    const double u = ((i * 7919) % 10007) / 10007.0, v = ((i * 104729) % 9973) / 9973.0;
    data.push_back(std::sqrt(-2.0 * std::log(u + 1e-9)) * std::cos(2.0 * std::numbers::pi * v) + (i % 3 == 0 ? 4 : 0));
  }
  std::vector<double> many, few;
  for (int j = 0; j < 300; ++j) many.push_back(-4.0 + 12.0 * j / 299.0);
  for (int j = 0; j < 300; j += 30) few.push_back(many[j]);
  ASSERT_GT(data.size() * many.size(), stats::kde_1d_exact_pairs);
  ASSERT_LE(data.size() * few.size(), stats::kde_1d_exact_pairs);
  const auto gridded = stats::gaussian_kde_1d(data, many);
  const auto exact = stats::gaussian_kde_1d(data, few);
  ASSERT_TRUE(gridded && exact);
  double peak = 0.0;
  for (double v : *exact) peak = std::max(peak, v);
  for (std::size_t j = 0; j < few.size(); ++j) EXPECT_NEAR((*gridded)[j * 30], (*exact)[j], 1e-4 * peak) << few[j];
}

TEST(GaussianKde1d, GridPathWithinItsBoundOnHeavyTails) {
  // A cubed normal sample (density unbounded at 0, tails to about ±90) evaluated at 300
  // points over its central 95 %, as the fairness aspect draws error densities. Reference:
  // scipy.stats.gaussian_kde on the same values (numpy's quantiles give the range) at every
  // tenth point and the last.
  std::vector<double> data;
  for (std::int64_t i = 0; i < 50000; ++i) {
    const double u = ((i * 7919) % 10007) / 10007.0, v = ((i * 104729) % 9973) / 9973.0;
    const double z = std::sqrt(-2.0 * std::log(u + 1e-9)) * std::cos(2.0 * std::numbers::pi * v);
    data.push_back(z * z * z);
  }
  const double lo = -7.57926757576259, hi = 7.493145337976484;
  std::vector<double> points;
  for (int j = 0; j < 300; ++j) points.push_back(lo + (hi - lo) * j / 299.0);
  ASSERT_GT(data.size() * points.size(), stats::kde_1d_exact_pairs);
  const std::pair<int, double> reference[] = {
      {0, 0.004967439345890102},    {10, 0.005628631595470991},  {20, 0.006530824731442718},
      {30, 0.007716452947196223},   {40, 0.009014129217777854},  {50, 0.010464470295347037},
      {60, 0.012424358391296},      {70, 0.015072318870528411},  {80, 0.018432263998902364},
      {90, 0.023061518555779502},   {100, 0.029715249913057813}, {110, 0.0401432480128932},
      {120, 0.06118431464013096},   {130, 0.1291918005144377},   {140, 0.3175622123995556},
      {150, 0.4748369660162598},    {160, 0.3342656052094066},   {170, 0.13822971133745604},
      {180, 0.06376441778981802},   {190, 0.0412000988112146},   {200, 0.030293483499733573},
      {210, 0.023449746908088865},  {220, 0.01872525456254818},  {230, 0.01525517378091905},
      {240, 0.012741273811984847},  {250, 0.01069664083227233},  {260, 0.008979195821867547},
      {270, 0.0077359800008904595}, {280, 0.006841246487657121}, {290, 0.00604332806733473},
      {299, 0.005301758617753671}};
  const auto d = stats::gaussian_kde_1d(data, points);
  ASSERT_TRUE(d);
  for (const auto& [j, want] : reference) EXPECT_NEAR((*d)[j], want, 1e-5 * want) << points[j];
}

TEST(GaussianKde1d, SameBitsOnEveryVectorWidth) {
  // Every variant, each over several blocks with a partial last one: the sums must not
  // depend on the variant the exponentials run in.
  namespace vmath = kalvorcore::stats::vmath;
  if (vmath::available_isas().size() < 2) GTEST_SKIP() << "only the baseline on this CPU";
  std::vector<double> data;
  for (int i = 0; i < 20001; ++i) data.push_back(std::sin(0.37 * i) * (1.0 + (i % 7)));
  std::vector<double> few{-3.0, 0.1, 2.5}, many;
  for (int j = 0; j < 301; ++j) many.push_back(-8.0 + 16.0 * j / 300.0);
  for (const auto* points : {&few, &many}) {
    std::optional<std::vector<double>> narrow;
    {
      const vmath::IsaOverride use(vmath::Isa::baseline);
      narrow = stats::gaussian_kde_1d(data, *points);
    }
    ASSERT_TRUE(narrow);
    for (const vmath::Isa isa : vmath::available_isas().subspan(1)) {
      const vmath::IsaOverride use(isa);
      const auto wide = stats::gaussian_kde_1d(data, *points);
      ASSERT_TRUE(wide);
      for (std::size_t j = 0; j < points->size(); ++j)
        EXPECT_EQ((*narrow)[j], (*wide)[j]) << static_cast<int>(isa) << " at " << (*points)[j];
    }
  }
}

TEST(GaussianKde1d, GridPathPlacesValuesAsTheBaselineOnEveryWidth) {
  // The grid path's binning per variant, against the baseline's bits: values beyond every
  // point's reach (set aside), values at both ends of the binned range (the last cell), and
  // lengths that end in a partial block and a partial register.
  namespace vmath = kalvorcore::stats::vmath;
  if (vmath::available_isas().size() < 2) GTEST_SKIP() << "only the baseline on this CPU";
  struct Case {
    const char* name;
    int n;
    double (*value)(int);
    double from, to;  // the points
  };
  const Case cases[] = {
      {"beyond reach", 50003, [](int i) { return i % 10 == 0 ? (i % 20 == 0 ? 50.0 : -50.0) : std::sin(0.37 * i); },
       -1.0, 1.0},
      {"every value in reach", 40005, [](int i) { return std::sin(0.37 * i) * (1.0 + (i % 7)); }, -20.0, 20.0},
      {"points inside the values", 30001, [](int i) { return std::cos(0.11 * i) * 4.0 + (i % 3); }, -0.5, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<double> data, points;
    for (int i = 0; i < c.n; ++i) data.push_back(c.value(i));
    for (int j = 0; j < 300; ++j) points.push_back(c.from + (c.to - c.from) * j / 299.0);
    ASSERT_GT(data.size() * points.size(), stats::kde_1d_exact_pairs);
    std::optional<std::vector<double>> narrow;
    {
      const vmath::IsaOverride use(vmath::Isa::baseline);
      narrow = stats::gaussian_kde_1d(data, points);
    }
    ASSERT_TRUE(narrow);
    for (const vmath::Isa isa : vmath::available_isas().subspan(1)) {
      SCOPED_TRACE(std::string(c.name) + ", isa " + std::to_string(static_cast<int>(isa)));
      const vmath::IsaOverride use(isa);
      const auto wide = stats::gaussian_kde_1d(data, points);
      ASSERT_TRUE(wide);
      for (std::size_t j = 0; j < points.size(); ++j) EXPECT_EQ((*narrow)[j], (*wide)[j]) << points[j];
    }
  }
}

}  // namespace

namespace kde_many {

// A sample of n values: a skewed mixture, the same for the same n and seed.
std::vector<double> skewed(int n, int seed) {
  std::vector<double> v;
  for (std::int64_t i = 0; i < n; ++i) {
    const double u = static_cast<double>((i * 7919 + seed * 131) % 10007) / 10007.0 + 0.5 / 10007.0;
    const double w = static_cast<double>((i * 104729 + seed) % 9973) / 9973.0;
    v.push_back(std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * w) * (1.0 + seed % 3) +
                (i % 5 == 0 ? 3.0 : 0.0));
  }
  return v;
}

std::string bits(double v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return out;
}

}  // namespace kde_many

TEST(GaussianKde1d, SeveralSamplesEachAsAlone) {
  // Samples of unequal lengths share their passes (more than four of them, some ending
  // early, some without an estimate, on both paths); each keeps the bits it has alone.
  using kde_many::skewed;
  std::vector<double> points;
  for (int j = 0; j < 300; ++j) points.push_back(-6.0 + 14.0 * j / 299.0);
  const std::vector<std::vector<double>> samples{skewed(20001, 1), {},
                                                 skewed(7, 2),     {0.5},
                                                 skewed(14000, 3), std::vector<double>(50, 2.0),
                                                 skewed(13333, 4), skewed(20001, 5),
                                                 {1.0, NAN, 2.0},  skewed(3, 6),
                                                 skewed(40000, 7), skewed(2, 8)};
  std::vector<std::span<const double>> views(samples.begin(), samples.end());
  // A caller's own first-pass sums for every other sample (the rest found inside).
  std::vector<std::optional<stats::Kde1dSums>> known(samples.size());
  for (std::size_t g = 0; g < samples.size(); g += 2) {
    if (samples[g].empty()) continue;
    stats::Kde1dSums k{.min = samples[g][0], .max = samples[g][0]};
    for (const double v : samples[g]) {
      k.min = std::min(k.min, v), k.max = std::max(k.max, v), k.sum += v;
      k.finite = k.finite && std::isfinite(v);
    }
    known[g] = k;
  }
  for (const std::size_t count : {samples.size(), std::size_t{3}, std::size_t{1}}) {
    for (const bool given : {false, true}) {
      const auto many = stats::gaussian_kde_1d_many(
          std::span(views).first(count), points,
          given ? std::span(known).first(count) : std::span<const std::optional<stats::Kde1dSums>>{});
      ASSERT_EQ(many.size(), count);
      for (std::size_t g = 0; g < count; ++g) {
        const auto alone = stats::gaussian_kde_1d(samples[g], points);
        ASSERT_EQ(many[g].has_value(), alone.has_value()) << "sample " << g;
        if (!alone) continue;
        for (std::size_t j = 0; j < points.size(); ++j)
          ASSERT_EQ(kde_many::bits((*many[g])[j]), kde_many::bits((*alone)[j])) << "sample " << g << ", point " << j;
      }
    }
  }
}

TEST(GaussianKde1d, DensitiesKeepTheirBits) {
  // The sums run in a fixed order, so charts drawn from the same errors keep their numbers
  // to the last digit: a sample on the exact path and one on the grid path.
  std::vector<double> points;
  for (int j = 0; j < 300; ++j) points.push_back(-5.0 + 12.0 * j / 299.0);
  struct Case {
    int n, seed;
    std::vector<std::pair<int, const char*>> want;
  };
  const std::vector<Case> cases{
      {9000,
       3,
       {{0, "3d7debe6afa4f29a"},
        {75, "3fa88b81dca064c0"},
        {150, "3fc9bf9bc460dce5"},
        {220, "3facb384f6c5647e"},
        {299, "3f2d6ca3f1212b3d"}}},
      {60000,
       2,
       {{0, "3f9c58509da42513"},
        {75, "3fb77ed8eb4498e8"},
        {150, "3fbeffcb79f49291"},
        {220, "3fb29cfbdf5c5e21"},
        {299, "3f928701d0f15f42"}}},
  };
  for (const Case& c : cases) {
    const auto d = stats::gaussian_kde_1d(kde_many::skewed(c.n, c.seed), points);
    ASSERT_TRUE(d) << c.n;
    for (const auto& [j, want] : c.want)
      EXPECT_EQ(kde_many::bits((*d)[static_cast<std::size_t>(j)]), want) << c.n << " values, point " << j;
  }
}
