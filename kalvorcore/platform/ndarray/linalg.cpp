/*
 * Factorises each square matrix of a batch with Eigen, reading and writing in place through the
 * views of eigen.hpp. Every function first calls batch_shape, which rejects input that is not
 * square. It then walks the flattened batch index n. inv and cholesky throw on the first matrix
 * that fails. det, slogdet and cholesky_ok instead write a per-matrix value, so their results keep
 * one entry per matrix even for singular or indefinite input.
 */
#include "kalvorcore/platform/ndarray/linalg.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/ndarray/eigen.hpp"

namespace kalvorcore::linalg {

namespace {

[[noreturn]] void value_error(std::string message) { throw _expected_error(ValueError(std::move(message))); }

// Shape of the batch without the two matrix dimensions; checks squareness.
Shape batch_shape(const NdArray<double>& a) {
  const std::size_t nd = a.ndim();
  // The rank test comes first, so shape()[nd - 1] is never read on rank-0 or rank-1 input.
  if (nd < 2 || a.shape()[nd - 1] != a.shape()[nd - 2]) value_error("Last 2 dimensions of the array must be square");
  return Shape(a.shape().begin(), a.shape().end() - 2);
}

bool has_zero_pivot(const Eigen::PartialPivLU<eigen::RowMatrix>& lu) {
  // The test is exact: a pivot of 1e-300 counts as regular, and only a pivot equal to 0.0 makes
  // the matrix singular.
  return (lu.matrixLU().diagonal().array() == 0.0).any();
}

}  // namespace

NdArray<double> inv(const NdArray<double>& a) {
  // The returned shape is discarded: the call is made only for its check, and the output takes the
  // full (..., D, D) shape.
  batch_shape(a);
  NdArray<double> out(a.shape());
  const std::size_t count = eigen::batch_count(a);
  for (std::size_t n = 0; n < count; ++n) {
    const Eigen::PartialPivLU<eigen::RowMatrix> lu(eigen::matrix_at(a, n));
    if (has_zero_pivot(lu)) value_error("Singular matrix");
    eigen::matrix_at(out, n) = lu.inverse();
  }
  return out;
}

NdArray<double> det(const NdArray<double>& a) {
  NdArray<double> out(batch_shape(a));
  const std::size_t d = a.shape()[a.ndim() - 1];
  for (std::size_t n = 0; n < out.size(); ++n) {
    // A 0x0 matrix gets determinant 1 without building an LU of an empty matrix.
    if (d == 0) {
      out.flat(n) = 1.0;
      continue;
    }
    const Eigen::PartialPivLU<eigen::RowMatrix> lu(eigen::matrix_at(a, n));
    out.flat(n) = has_zero_pivot(lu) ? 0.0 : lu.determinant();
  }
  return out;
}

SlogdetResult slogdet(const NdArray<double>& a) {
  const Shape shape = batch_shape(a);
  SlogdetResult r{NdArray<double>(shape, 1.0), NdArray<double>(shape, 0.0)};
  const std::size_t d = a.shape()[a.ndim() - 1];
  // The d > 0 test skips every 0x0 matrix. Those keep their initial sign 1 and logabsdet 0, so det
  // = 1 as in det().
  for (std::size_t n = 0; n < r.sign.size() && d > 0; ++n) {
    const Eigen::PartialPivLU<eigen::RowMatrix> lu(eigen::matrix_at(a, n));
    if (has_zero_pivot(lu)) {
      r.sign.flat(n) = 0.0;
      r.logabsdet.flat(n) = -std::numeric_limits<double>::infinity();
      continue;
    }
    // sign of the permutation: the determinant of P is +-1
    double sign = lu.permutationP().determinant();
    double log_sum = 0.0;
    for (Eigen::Index i = 0; i < lu.matrixLU().rows(); ++i) {
      const double u = lu.matrixLU()(i, i);
      // Each negative pivot flips the sign. For example, a permutation sign of -1 with pivots 2
      // and -3 gives sign +1 and log_sum = log 2 + log 3 = log 6, so det = 6.
      if (u < 0) sign = -sign;
      log_sum += std::log(std::fabs(u));
    }
    r.sign.flat(n) = sign;
    r.logabsdet.flat(n) = log_sum;
  }
  return r;
}

NdArray<std::uint8_t> cholesky_ok(const NdArray<double>& a) {
  // Every entry is overwritten in the loop; the initial 1 only sizes the array.
  NdArray<std::uint8_t> out(batch_shape(a), 1);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const Eigen::LLT<eigen::RowMatrix> llt(eigen::matrix_at(a, n));
    out.flat(n) = llt.info() == Eigen::Success ? 1 : 0;
  }
  return out;
}

NdArray<double> cholesky(const NdArray<double>& a) {
  batch_shape(a);
  NdArray<double> out(a.shape());
  const std::size_t count = eigen::batch_count(a);
  for (std::size_t n = 0; n < count; ++n) {
    const Eigen::LLT<eigen::RowMatrix> llt(eigen::matrix_at(a, n));
    if (llt.info() != Eigen::Success) value_error("Matrix is not positive definite");
    // Assigning the triangular view writes L and sets the strictly upper part to zero, so each
    // output matrix holds only the factor.
    eigen::matrix_at(out, n) = llt.matrixL();
  }
  return out;
}

}  // namespace kalvorcore::linalg
