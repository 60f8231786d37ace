#include "kalvorcore/platform/stats/group_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {
namespace {

// Codes of k groups in several patterns and lengths around the blocks of eight (with a group
// that never occurs, runs of one group, a group only at the end), on every variant: each
// group's values in their order at its place, and nothing written past the values.
TEST(OrderByGroup, EachGroupsValuesInTheirOrderOnEveryWidth) {
  struct Case {
    const char* name;
    std::size_t k, n;
    std::int32_t (*code)(std::size_t i, std::size_t k);
  };
  constexpr auto scattered = [](std::size_t i, std::size_t k) {
    return static_cast<std::int32_t>((i * 2654435761u >> 7) % k);
  };
  constexpr auto runs = [](std::size_t i, std::size_t k) { return static_cast<std::int32_t>((i / 13) % k); };
  const Case cases[] = {
      {"one group", 1, 37, scattered},
      {"two, scattered", 2, 1003, scattered},
      {"three, scattered", 3, 1000, scattered},
      {"four, scattered", 4, 4099, scattered},
      {"four, runs", 4, 999, runs},
      {"four, the last absent", 4, 517, [](std::size_t i, std::size_t) { return static_cast<std::int32_t>(i % 3); }},
      {"four, the first only at the end", 4, 203,
       [](std::size_t i, std::size_t) { return static_cast<std::int32_t>(i >= 200 ? 0 : 1 + i % 3); }},
      {"three, fewer than a block", 3, 7, scattered},
      {"three, none", 3, 0, scattered},
      {"five", 5, 1001, scattered},
      {"many", 300, 5000, scattered},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> codes(c.n);
    std::vector<std::int64_t> counts(c.k, 0);
    std::vector<double> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      codes[i] = c.code(i, c.k);
      ++counts[static_cast<std::size_t>(codes[i])];
      values[i] = 0.5 + static_cast<double>(i);
    }
    std::vector<double> want;
    for (std::size_t g = 0; g < c.k; ++g)
      for (std::size_t i = 0; i < c.n; ++i)
        if (codes[i] == static_cast<std::int32_t>(g)) want.push_back(values[i]);
    for (const vmath::Isa isa : vmath::available_isas()) {
      SCOPED_TRACE(std::string(c.name) + ", isa " + std::to_string(static_cast<int>(isa)));
      const vmath::IsaOverride use(isa);
      // A guard past the end: a store of more than a group's values would reach it.
      std::vector<double> out(c.n + 8, -1.0);
      order_by_group(codes, values, counts, std::span<double>(out.data(), c.n));
      EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.n)), want);
      EXPECT_EQ(std::vector<double>(out.begin() + static_cast<std::ptrdiff_t>(c.n), out.end()),
                std::vector<double>(8, -1.0));
    }
  }
}

}  // namespace
}  // namespace kalvorcore::stats
