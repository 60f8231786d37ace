/*
 * Checks round_to_n, which rounds a number to n significant digits but never to fewer than n
 * decimals, and rounds an array with the decimals set by its smallest-magnitude element. Halfway
 * cases go to even, values whose scaling overflows come back unchanged, and NaN and infinities
 * pass through. Integers stay whole and are changed only when a negative n rounds them to tens or
 * hundreds.
 */
#include "kalvorcore/utils/round_to_n.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace {

using kalvorcore::utils::round_to_n;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(RoundToN, NumbersKeepNumSignificantDigitsButAtLeastThatManyDecimals) {
  struct Case {
    double x;
    int n;
    double expected;
  };
  // The cases fit decimals = max(n, n - 1 - floor(log10 |x|)): 0.000123456 has exponent -4, so 4 -
  // 1 + 4 = 7 decimals, giving 0.0001235; 3.14159265 gets max(4, 3) = 4. A negative n rounds left
  // of the point, 1234.5678 to hundreds. 5e-320 would need 323 decimals, and 1e323 is beyond the
  // double range.
  const Case cases[] = {
      {3.14159265, 4, 3.1416},     {12.3456789, 4, 12.3457},    {1234.5678, 4, 1234.5678},
      {0.000123456, 4, 0.0001235}, {-0.000123456, 4, -0.0001235}, {0.0, 4, 0.0},
      {0.00012345, 4, 0.0001234},  // 0.00012345 * 1e7 is the double 1234.5: ties to even
      {0.0123456, 4, 0.01235},   {0.0123456, 2, 0.012},       {1234.5678, 2, 1234.57},
      {1234.5678, -2, 1200.0},     {1250.0, -2, 1200.0},
      // Scaling would overflow: the value stays as it is.
      {1e305, 4, 1e305},           {5e-320, 4, 5e-320},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_n(c.x, c.n), c.expected) << c.x << " n=" << c.n;
  EXPECT_TRUE(std::isnan(round_to_n(nan)));
  EXPECT_EQ(round_to_n(inf), inf);
  EXPECT_EQ(round_to_n(-inf), -inf);
  // With one argument the results match n = 4; a negative n rounds an integer half to even, 1250
  // down to 1200 and 1350 up to 1400.
  EXPECT_EQ(round_to_n(std::int64_t{5}), 5);
  EXPECT_EQ(round_to_n(std::int64_t{1250}, -2), 1200);
  EXPECT_EQ(round_to_n(std::int64_t{1350}, -2), 1400);
}

TEST(RoundToN, ArraysUseTheDecimalsOfTheirSmallestMagnitude) {
  using V = std::vector<double>;
  // The smallest magnitude 0.0003141592 sets 7 decimals for all, which leaves 0.5 and 250.123456
  // as they are.
  EXPECT_EQ(round_to_n(V{0.5, 0.0003141592, 250.123456}), (V{0.5, 0.0003142, 250.123456}));
  // A zero element does not push the decimals up: 1.23456 still gets 4.
  EXPECT_EQ(round_to_n(V{2.5, 0.0, 1.23456}), (V{2.5, 0.0, 1.2346}));
  EXPECT_EQ(round_to_n(V{-0.00012345678, 3.999999}), (V{-0.0001235, 3.999999}));
  // NaN does not decide the decimals and stays NaN; the result is still an array.
  const auto with_nan = round_to_n(V{nan, 0.0123456, 1.5});
  ASSERT_EQ(with_nan.size(), 3u);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 0.01235);
  EXPECT_EQ(with_nan[2], 1.5);
  EXPECT_EQ(round_to_n(V{inf, -inf}), (V{inf, -inf}));
  // Masked elements decide nothing and are copied.
  const std::vector<std::uint8_t> mask{1, 0};
  // A mask value of 1 marks the element masked, so only 3.14159265 sets the decimals, 4.
  EXPECT_EQ(round_to_n(V{0.000123456, 3.14159265}, 4, mask), (V{0.000123456, 3.1416}));
  // Integer arrays come back unchanged.
  const std::vector<std::int64_t> ints{1, 22, 333};
  EXPECT_EQ(round_to_n(std::span<const std::int64_t>(ints)), ints);
}

TEST(RoundToN, EmptyArrayIsAValueError) {
  try {
    round_to_n(std::vector<double>{});
    FAIL() << "no error";
  } catch (const kalvorcore::ValueError& e) {
    EXPECT_EQ(e.message(), "zero-size array to reduction operation minimum which has no identity");
  }
  // A mask whose length differs from the array's is also a ValueError.
  EXPECT_THROW(round_to_n(std::vector<double>{1.0, 2.0}, 4, std::vector<std::uint8_t>{1}), kalvorcore::ValueError);
}

}  // namespace
