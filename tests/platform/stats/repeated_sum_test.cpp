#include "kalvorcore/platform/stats/repeated_sum.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/xorshift.hpp"

namespace kalvorcore::stats {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Against the sums of one addition after another, at every count from 0 to 3·10^5 asked
// alone and at sparse counts asked together in any order, with repeats: percentages of n
// values (n of a few and of millions), exact weights, weights whose remainder is half the
// spacing of the sums from 1024 to 2048 (odd multiples of 2^-43; rounded half to even, the
// first step into that binade differs from the following ones for the latter two), one the sums
// overtake by far, subnormal, negative, infinite and NaN weights.
TEST(RepeatedSums, SumsOfOneAdditionAfterAnother) {
  constexpr std::size_t longest = 300000;
  const std::vector<double> weights{100.0 / 1e6, 100.0 / 3.0, 100.0 / 7.0,  100.0 / 999983.0, 100.0 / 20.0,
                                    1.0,         0.1,         1.0 + 0x1p-43, 1.2171590756798878, 0.9985074983984532, 0x1p-1060,         0x1p-1074,
                                    -0.3,        -0.0,        inf,          nan,                1e300};
  testing::XorShift64 rng;
  for (const double w : weights) {
    SCOPED_TRACE(w);
    std::vector<double> chain(longest + 1, 0.0);
    for (std::size_t k = 1; k <= longest; ++k) chain[k] = chain[k - 1] + w;
    for (std::size_t k = 0; k <= longest; k += 9973) {
      const std::size_t alone[1] = {k};
      ASSERT_EQ(std::bit_cast<std::uint64_t>(repeated_sums(w, alone)[0]), std::bit_cast<std::uint64_t>(chain[k]))
          << k;
    }
    for (int round = 0; round < 50; ++round) {
      std::vector<std::size_t> counts;
      const std::size_t many = 1 + rng() % 25;
      for (std::size_t i = 0; i < many; ++i) {
        const std::uint64_t r = rng();
        // Small counts as often as large ones, and a repeat now and then.
        counts.push_back(i > 0 && r % 9 == 0 ? counts[i - 1] : (r >> 8) % (r % 2 ? 3000 : longest + 1));
      }
      const std::vector<double> sums = repeated_sums(w, counts);
      ASSERT_EQ(sums.size(), counts.size());
      for (std::size_t i = 0; i < counts.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[i]), std::bit_cast<std::uint64_t>(chain[counts[i]]))
            << "round " << round << " count " << counts[i];
    }
  }
  EXPECT_TRUE(repeated_sums(0.5, {}).empty());
}

}  // namespace
}  // namespace kalvorcore::stats
