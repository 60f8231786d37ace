// Reference bits from numpy 1.24 (Debian 12), computed once outside this code base:
//   m = np.add.reduce(x) / n; d = x - m; d2 = d * d
//   np.add.reduce(d2) / n, np.add.reduce(d2 * d) / n, np.add.reduce(d2 * d2) / n

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalvorcore/platform/stats/descriptive.hpp"

namespace kalvorcore::stats {
namespace {

// 1037 values (blocks of 128 and a partial one, a tail of a size not a multiple of 8): the
// mean and the three central moments to the bit, as numpy's pairwise sums of the arrays of
// powers make them.
TEST(CentralMoments, NumpysPairwiseSumsOfThePowersToTheBit) {
  std::vector<double> x;
  for (int i = 0; i < 1000; ++i) x.push_back(std::fmod(i * 0.6180339887498949, 1.0) * 10.0 - 3.0);
  for (int i = 0; i < 37; ++i) x.push_back(1e-3 * i);
  const Moments m = central_moments(x);
  EXPECT_EQ(m.mean, 0x1.edd72a7cd3b91p+0);
  EXPECT_EQ(m.scale, 1.0);
  EXPECT_EQ(m.m2, 0x1.0587670890ffap+3);
  EXPECT_EQ(m.m3, 0x1.72e6aa698d0b4p+0);
  EXPECT_EQ(m.m4, 0x1.e55debdad44b7p+6);
}

}  // namespace
}  // namespace kalvorcore::stats
