#pragma once

// Eigen views over NdArray<double> storage, without copies. Include only from .cpp files:
// Eigen stays out of every widely included header.
//
// The views alias the array's buffer: they stay valid while the array lives and is not
// resized or reassigned.

#include <Eigen/Core>
#include <cstddef>

#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/ndarray/linalg.hpp"

namespace kalvorcore::eigen {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMatrix>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using VectorMap = Eigen::Map<Eigen::VectorXd>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;

// All elements as one column vector (any rank).
inline VectorMap as_vector(NdArray<double>& a) { return VectorMap(a.data(), static_cast<Eigen::Index>(a.size())); }
inline ConstVectorMap as_vector(const NdArray<double>& a) {
  return ConstVectorMap(a.data(), static_cast<Eigen::Index>(a.size()));
}

// A 2-D array as a row-major matrix (precondition: ndim() == 2).
inline MatrixMap as_matrix(NdArray<double>& a) {
  return MatrixMap(a.data(), static_cast<Eigen::Index>(a.shape()[0]), static_cast<Eigen::Index>(a.shape()[1]));
}
inline ConstMatrixMap as_matrix(const NdArray<double>& a) {
  return ConstMatrixMap(a.data(), static_cast<Eigen::Index>(a.shape()[0]), static_cast<Eigen::Index>(a.shape()[1]));
}

// Matrix `n` of a batch shaped (..., R, C), the leading dimensions flattened
// (precondition: ndim() >= 2 and n below their product).
inline MatrixMap matrix_at(NdArray<double>& a, std::size_t n) {
  const std::size_t r = a.shape()[a.ndim() - 2];
  const std::size_t c = a.shape()[a.ndim() - 1];
  return MatrixMap(a.data() + n * r * c, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}
inline ConstMatrixMap matrix_at(const NdArray<double>& a, std::size_t n) {
  const std::size_t r = a.shape()[a.ndim() - 2];
  const std::size_t c = a.shape()[a.ndim() - 1];
  return ConstMatrixMap(a.data() + n * r * c, static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

// Number of matrices in a batch shaped (..., R, C).
inline std::size_t batch_count(const NdArray<double>& a) {
  std::size_t n = 1;
  for (std::size_t d = 0; d + 2 < a.ndim(); ++d) n *= a.shape()[d];
  return n;
}

}  // namespace kalvorcore::eigen
