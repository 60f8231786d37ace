/*
 * Checks the batched linear algebra routines against fixed values: inverse, determinant and sign
 * with log-determinant over a batch of two 3x3 matrices, then the singular case, Cholesky factors,
 * and Eigen views over array storage. A singular matrix gives det 0, sign 0 and logabsdet -inf,
 * and inv throws ValueError, while a nearly singular one still inverts.
 */
#include "kalvorcore/platform/ndarray/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/ndarray/eigen.hpp"

// Expected values from numpy.linalg (inv, det, slogdet, cholesky), committed as literals.

namespace kalvorcore {
namespace {

using D = NdArray<double>;

// Two 3x3 matrices: a symmetric positive definite one and a non-symmetric one with det -2.
D Batch() { return D(std::vector<double>{4, 2, 0.6, 2, 5, 1, 0.6, 1, 3, 0, 1, 2, 1, 0, 3, 4, -3, 8}, Shape{2, 3, 3}); }

TEST(Linalg, InverseDeterminantLogDeterminant) {
  const D inv = linalg::inv(Batch());
  const D want(std::vector<double>{0.31390134529147984, -0.1210762331838565, -0.022421524663677132, -0.1210762331838565,
                                   0.2609865470852018, -0.06278026905829595, -0.02242152466367713, -0.06278026905829596,
                                   0.35874439461883406, -4.5, 7.0, -1.5, -2.0, 4.0, -1.0, 1.5, -2.0, 0.5},
               Shape{2, 3, 3});
  EXPECT_TRUE(allclose(inv, want, 1e-13, 1e-15));
  EXPECT_TRUE(allclose(linalg::det(Batch()), D{44.6, -2.0}, 1e-13));
  const linalg::SlogdetResult s = linalg::slogdet(Batch());
  EXPECT_TRUE(array_equal(s.sign, D{1, -1}));
  // The first entry is ln 44.6 and the second is ln 2, from |-2|; the sign array carries the -1.
  EXPECT_TRUE(allclose(s.logabsdet, D{3.7977338590260183, 0.6931471805599453}, 1e-13));
}

TEST(Linalg, SingularMeansExactZeroPivot) {
  // The second row is twice the first, so 1*4 - 2*2 = 0 exactly.
  const D singular = D{{1, 2}, {2, 4}}.reshape(Shape{1, 2, 2});
  EXPECT_EQ(linalg::det(singular).flat(0), 0.0);
  const linalg::SlogdetResult s = linalg::slogdet(singular);
  EXPECT_EQ(s.sign.flat(0), 0.0);
  EXPECT_EQ(s.logabsdet.flat(0), -std::numeric_limits<double>::infinity());
  try {
    linalg::inv(singular);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Singular matrix");
  }
  // Nearly singular is not singular.
  EXPECT_NO_THROW(linalg::inv(D{{1, 2}, {2, 4 + 1e-12}}));
  try {
    linalg::det(D{1, 2, 3});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Last 2 dimensions of the array must be square");
  }
}

TEST(Linalg, Cholesky) {
  // Row 0 is the positive definite matrix: L00 = sqrt(4) = 2, L10 = 2/2 = 1, L11 = sqrt(5 - 1) =
  // 2.
  const D l = linalg::cholesky(Batch().row(0));
  EXPECT_TRUE(allclose(l, D{{2.0, 0.0, 0.0}, {1.0, 2.0, 0.0}, {0.3, 0.35, 1.6695807857064}}, 1e-13));
  // Only the first case, diag(2, 3), is positive definite; a singular, a zero and a slightly
  // negative matrix follow.
  const D cases(std::vector<double>{2, 0, 0, 3, 1, 2, 2, 4, 0, 0, 0, 0, 1, 0, 0, -1e-12}, Shape{4, 2, 2});
  EXPECT_TRUE(array_equal(linalg::cholesky_ok(cases), NdArray<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_THROW(linalg::cholesky(cases), ValueError);
}

TEST(EigenViews, AliasTheStorage) {
  D a = Batch();
  // The write shows in `a`, so the view aliases its storage.
  eigen::matrix_at(a, 1)(2, 0) = 9.0;
  EXPECT_EQ(a(1, 2, 0), 9.0);
  D m{{1, 2, 3}, {4, 5, 6}};
  // Element (1, 0) is 4, so the view reads the array row by row.
  EXPECT_EQ(eigen::as_matrix(m)(1, 0), 4.0);
  EXPECT_EQ(eigen::as_vector(m).sum(), 21.0);
  EXPECT_EQ(eigen::batch_count(a), 2u);
}

}  // namespace
}  // namespace kalvorcore
