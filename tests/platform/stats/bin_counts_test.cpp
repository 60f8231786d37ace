#include "kalvorcore/platform/stats/bin_counts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "tests/support/xorshift.hpp"

namespace kalvorcore::stats {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// bin_index's bin of every value, counted.
std::vector<std::size_t> by_value(const std::vector<double>& x, const std::vector<double>& edges) {
  std::vector<std::size_t> c(edges.size() - 1, 0);
  for (double v : x) {
    const std::ptrdiff_t k = bin_index(edges, v);
    if (k >= 0) ++c[static_cast<std::size_t>(k)];
  }
  return c;
}

// On every variant the counts of bin_index value by value: values on the edges and one step
// of the last digit either side, NaN and infinities, zeros of both signs at the lower end,
// the upper end in the closed last bin, edges that coincide (a range of three steps of the
// last digit in ten bins), one bin, edges out of order, sizes that leave a partial last
// vector, a million values.
TEST(BinCounts, CountsOfTheBinOfEachValueOnEveryVariant) {
  struct Case {
    std::string name;
    std::vector<double> x, edges;
  };
  std::vector<Case> cases;
  {
    const std::vector<double> edges = histogram_edges(20, -0.0, 1.0);
    std::vector<double> x{nan, inf, -inf, 0.0, -0.0, 1.0, -1e-300, 1.0 + 1e-16};
    for (double e : edges) x.insert(x.end(), {std::nextafter(e, -inf), e, std::nextafter(e, inf)});
    cases.push_back({"edges", x, edges});
  }
  {
    const double hi = 1.0 + 0x3p-52;
    std::vector<double> x;
    for (double v = 0.99999999999999; v <= 1.0 + 0x5p-52; v = std::nextafter(v, inf)) x.push_back(v);
    for (int i = 0; i < 3; ++i) x.insert(x.end(), x.begin(), x.end());
    cases.push_back({"coinciding edges", x, histogram_edges(10, 1.0, hi)});
  }
  cases.push_back({"one bin", {0.5, 2.0, 1.0, -1.0, 1.5, 0.7, 3.0}, histogram_edges(1, 0.5, 2.0)});
  cases.push_back({"out of order", {0.5, 1.5, 2.5, 3.5, 1.0}, {0.0, 2.0, 1.0, 4.0}});
  testing::XorShift64 rng;
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{1000001}}) {
    std::vector<double> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(static_cast<double>(rng() % 200001) / 1e4 - 5.0);
    cases.push_back({"random " + std::to_string(n), x, histogram_edges(30, -2.5, 11.25)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::size_t> want = by_value(c.x, c.edges);
    for (const vmath::Isa isa : vmath::available_isas()) {
      const vmath::IsaOverride use(isa);
      EXPECT_EQ(bin_counts(c.x, c.edges), want) << "variant " << static_cast<int>(isa);
    }
  }
}

}  // namespace
}  // namespace kalvorcore::stats
