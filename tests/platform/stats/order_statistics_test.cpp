#include "kalvorcore/platform/stats/order_statistics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/xorshift.hpp"

namespace kalvorcore::stats {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<double> by_key(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return order_key(a) < order_key(b); });
  return v;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The selected positions against a full sort, bit for bit (so −0.0 before 0.0), and the
// values still the same multiset, for samples below and above the size where the bucket
// passes start: ties across neighbouring ranks, one value throughout, zeros of both signs,
// values on many binades, infinities, one far value that crowds all others into one bucket,
// neighbours one bit apart, ranks repeated, unordered, beyond the size, or all of them.
TEST(SelectRanks, PositionsHoldWhatASortPutsThere) {
  kalvorcore::testing::XorShift64 next;
  struct Case {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Case> cases{{"empty", {}}, {"one", {-2.5}}, {"two", {0.0, -0.0}}, {"two apart", {3.0, -1.0}}};
  for (const std::size_t n : {std::size_t{4095}, std::size_t{5001}, std::size_t{100003}}) {
    std::vector<double> ties, zeros, binades, crowded, neighbours, equal(n, 0.1), infinite;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = next();
      ties.push_back(static_cast<double>(r % 7) - 3.0);
      zeros.push_back(r % 3 == 0 ? -0.0 : (r % 3 == 1 ? 0.0 : static_cast<double>(r % 5) - 2.0));
      binades.push_back(std::ldexp(static_cast<double>(r >> 11), static_cast<int>(r % 600) - 300) *
                        (r & 1 ? -1.0 : 1.0));
      crowded.push_back(i == n / 3 ? 1e300 : 1.0 + static_cast<double>(r % 1000) * 1e-9);
      neighbours.push_back(1.0 + static_cast<double>(r % 4) * 0x1p-52);
      infinite.push_back(r % 10 == 0 ? (r & 1 ? inf : -inf) : static_cast<double>(r % 1000) / 7.0);
    }
    for (auto& [name, values] : {std::pair{"ties", &ties}, {"zeros", &zeros}, {"binades", &binades},
                                 {"crowded", &crowded}, {"neighbours", &neighbours}, {"equal", &equal},
                                 {"infinite", &infinite}})
      cases.push_back({fmt::format("{} {}", name, n), std::move(*values)});
  }
  for (const Case& c : cases) {
    const std::size_t n = c.values.size();
    const std::vector<double> sorted = by_key(c.values);
    std::vector<std::vector<std::size_t>> rank_sets{
        {0, n - 1, n / 2, n / 2 - 1, n / 4, n / 4 + 1, 3 * n / 4, n / 40, n - n / 40 - 1},
        {n / 2, n / 2, n + 3, n / 2 + 1, 1, 0, 2},  // repeated, unordered, one beyond the size
        {}};
    for (std::size_t r = 0; r < std::min<std::size_t>(n, 64); ++r) rank_sets[2].push_back(n - 1 - r);
    for (const auto& ranks : rank_sets) {
      SCOPED_TRACE(fmt::format("{} ranks {}", c.name, ranks.size()));
      std::vector<double> v = c.values;
      select_ranks(v, ranks);
      for (std::size_t r : ranks) {
        if (r >= n) continue;
        ASSERT_EQ(bits(v[r]), bits(sorted[r])) << "rank " << r << ": " << v[r] << " vs " << sorted[r];
      }
      const std::vector<double> again = by_key(v);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(again[i]), bits(sorted[i])) << i;
    }
  }
}

// Every rank at once is a sort.
TEST(SelectRanks, AllRanksSort) {
  std::vector<double> v;
  for (int i = 0; i < 6000; ++i) v.push_back(std::fmod(i * 0.618033988749895, 1.0) * (i % 2 ? -1.0 : 1.0));
  std::vector<std::size_t> all(v.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = all.size() - 1 - i;
  const std::vector<double> sorted = by_key(v);
  select_ranks(v, all);
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(bits(v[i]), bits(sorted[i])) << i;
}

}  // namespace
}  // namespace kalvorcore::stats
