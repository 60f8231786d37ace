// Whiskers at percentiles read at the ranks of ordered values against the scan of all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/order_statistics.hpp"
#include "tests/support/xorshift.hpp"

namespace plt = kalvorcore::plot;
namespace stats = kalvorcore::stats;

namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

class WhiskersAtRanks : public ::testing::Test {
 protected:
  void SetUp() override { plt::rcdefaults(); }
  void TearDown() override { plt::rcdefaults(); }
};

// The linear quantile (type 7) as the box plot takes it, from a sorted copy.
double quantile(const std::vector<double>& sorted, double p) {
  const double h = (static_cast<double>(sorted.size()) - 1.0) * p;
  const auto j = static_cast<std::size_t>(std::floor(h));
  const double a = sorted[j], b = j + 1 < sorted.size() ? sorted[j + 1] : a;
  return a + (h - static_cast<double>(j)) * (b - a);
}

// The whisker ends by their definition: the first smallest value >= the lower level and the
// first largest <= the upper met in `values`' order, bounded by the quartiles.
std::pair<double, double> scanned(const std::vector<double>& values, std::pair<double, double> whis) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double loval = quantile(sorted, whis.first / 100.0), hival = quantile(sorted, whis.second / 100.0);
  double lo = NAN, hi = NAN;
  for (double v : values) {
    if (v >= loval && !(v >= lo)) lo = v;
    if (v <= hival && !(v <= hi)) hi = v;
  }
  const double q1 = quantile(sorted, 0.25), q3 = quantile(sorted, 0.75);
  return {std::isnan(lo) ? q1 : std::min(lo, q1), std::isnan(hi) ? q3 : std::max(hi, q3)};
}

// `values` ordered at the ranks ⌊h⌋, ⌊h⌋ + 1 of the quartiles and of both whisker levels.
std::vector<double> ranked(std::vector<double> values, std::pair<double, double> whis) {
  std::vector<std::size_t> ranks;
  for (const double p : {0.25, 0.5, 0.75, whis.first / 100.0, whis.second / 100.0}) {
    const auto j = static_cast<std::size_t>(std::floor((static_cast<double>(values.size()) - 1.0) * p));
    ranks.push_back(j);
    if (j + 1 < values.size()) ranks.push_back(j + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  stats::select_ranks(values, ranks);
  return values;
}

// Ties at the levels, one value throughout, one and two values, zeros of both signs at the
// levels (the scan keeps the first zero it meets, here 0.0 before the −0.0 at the rank),
// neighbours more than the largest double apart (the level is infinite: the end lies
// beyond them), the extreme percentiles.
TEST_F(WhiskersAtRanks, EndsOfTheScan) {
  struct Case {
    std::string name;
    std::vector<double> values;
    bool rank_them = true;
  };
  std::vector<double> ties, zeros;
  for (int i = 0; i < 1001; ++i) ties.push_back(static_cast<double>((i * 37) % 5));
  kalvorcore::testing::XorShift64 rng;
  for (int i = 0; i < 999; ++i) {
    const std::uint64_t r = rng();
    zeros.push_back(r % 3 == 0 ? -0.0 : (r % 3 == 1 ? 0.0 : static_cast<double>(r % 11) - 5.0));
  }
  const std::vector<Case> cases{
      {"ties", ties},
      {"one value throughout", std::vector<double>(400, 0.3)},
      {"one", {2.5}},
      {"two", {4.0, -1.0}},
      {"zeros", zeros},
      // Ascending, so ordered at every rank; 0.0 stands before the −0.0s.
      {"zero first", {-1.0, 0.0, -0.0, -0.0, -0.0, 0.0, 1.0}, false},
      {"apart", {1.5e308, -1.7e308, 1e308, -1e308}},
      {"apart, five", {1.5e308, -1.5e308, 1.2e308, -1e308, 1e308}},
  };
  const std::vector<std::pair<double, double>> levels{{2.5, 97.5}, {10.0, 90.0}, {0.0, 100.0}, {50.0, 50.0},
                                                      {40.0, 60.0}, {25.0, 75.0}, {5.0, 45.0}, {30.0, 90.0}};
  auto fig = plt::figure();
  for (const Case& c : cases) {
    for (const auto& whis : levels) {
      SCOPED_TRACE(c.name + " at " + std::to_string(whis.first) + ", " + std::to_string(whis.second));
      const std::vector<double> values = c.rank_them ? ranked(c.values, whis) : c.values;
      const auto [lo, hi] = scanned(values, whis);
      const plt::BoxplotResult r = fig->add_subplot()->boxplot(
          values, {.vert = true, .notch = false, .whis = whis, .showfliers = false, .ascending = true});
      EXPECT_EQ(bits(r.whiskers[0]->get_ydata()[1]), bits(lo)) << r.whiskers[0]->get_ydata()[1] << " " << lo;
      EXPECT_EQ(bits(r.whiskers[1]->get_ydata()[1]), bits(hi)) << r.whiskers[1]->get_ydata()[1] << " " << hi;
    }
  }
}

}  // namespace
