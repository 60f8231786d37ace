#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kalvorcore/platform/stats/gaussian_kde.hpp"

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

}  // namespace
