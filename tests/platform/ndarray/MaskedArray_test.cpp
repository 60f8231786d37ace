/*
 * Checks that MaskedArray reductions skip elements whose mask entry is 1 and what they return when
 * every element is masked. It also covers masking of NaN and the error for a mask of a different
 * shape.
 */
#include "kalvorcore/platform/ndarray/MaskedArray.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kalvorcore {
namespace {

using D = NdArray<double>;
using B = NdArray<std::uint8_t>;

TEST(MaskedArray, ReductionsSkipMaskedElements) {
  // Only 1.0 and 3.0 are unmasked, giving count 2, sum 4 and mean 2.
  const MaskedArray<double> a(D{1.0, 100.0, 3.0, -50.0}, B{0, 1, 0, 1});
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.sum(), 4.0);
  EXPECT_EQ(a.mean(), 2.0);
  EXPECT_EQ(a.min(), 1.0);
  EXPECT_EQ(a.max(), 3.0);
  EXPECT_TRUE(array_equal(a.filled(0.0), D{1.0, 0.0, 3.0, 0.0}));

  const MaskedArray<double> all(D{1.0, 2.0}, B{1, 1});
  EXPECT_FALSE(all.mean().has_value());
  EXPECT_FALSE(all.max().has_value());
  EXPECT_EQ(all.sum(), 0.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const MaskedArray<double> inv = MaskedArray<double>::masked_invalid(D{nan, 2.0, 4.0});
  EXPECT_EQ(inv.mean(), 3.0);
  try {
    MaskedArray<double>(D{1, 2, 3}, B{0, 1});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Mask and data not compatible: data shape (3,), mask shape (2,).");
  }
}

}  // namespace
}  // namespace kalvorcore
