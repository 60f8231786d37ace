#pragma once

// Small dense linear algebra over batches of square matrices shaped (..., D, D), computed with
// Eigen inside (LU with partial pivoting, Cholesky). Singular means an exact zero pivot in the
// LU factorisation, as LAPACK's getrf reports it.
//
// Every function raises ValueError "Last 2 dimensions of the array must be square" for input
// that is not a batch of square matrices (rank < 2 or the last two dimensions differ).

#include <cstdint>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::linalg {

// Inverse of every matrix, same shape. ValueError "Singular matrix" when any is singular.
KALVOR_API NdArray<double> inv(const NdArray<double>& a);
// Determinant of every matrix, shape (...): product of the LU pivots times the permutation's sign;
// 0 for singular matrices.
KALVOR_API NdArray<double> det(const NdArray<double>& a);

struct SlogdetResult {
  NdArray<double> sign;       // +1, -1, or 0 for a singular matrix
  NdArray<double> logabsdet;  // log|det|; -inf for a singular matrix
};
// Sign and log|det| of every matrix (sum of log|pivot|), shape (...) each.
KALVOR_API SlogdetResult slogdet(const NdArray<double>& a);

// Per matrix, 1 when the Cholesky factorisation A = L L^T succeeds (symmetric positive
// definite, judged on the lower triangle as LAPACK does), else 0; shape (...).
KALVOR_API NdArray<std::uint8_t> cholesky_ok(const NdArray<double>& a);
// The lower factors L, same shape; ValueError "Matrix is not positive definite" when any fails.
KALVOR_API NdArray<double> cholesky(const NdArray<double>& a);

}  // namespace kalvorcore::linalg
