#pragma once

// MaskedArray<T>: values with a flag per element marking it as masked (undefined, left out).
// Reductions skip masked elements; filled(v) gives the plain array with v in the masked places.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore {

template <class T>
class MaskedArray {
 public:
  MaskedArray() = default;
  // No element masked.
  explicit MaskedArray(NdArray<T> data) : data_(std::move(data)), mask_(data_.shape(), 0) {}
  // ValueError "Mask and data not compatible: data shape (3,), mask shape (2,)." when the shapes differ.
  MaskedArray(NdArray<T> data, NdArray<std::uint8_t> mask) : data_(std::move(data)), mask_(std::move(mask)) {
    if (data_.shape() != mask_.shape()) {
      throw _expected_error(ValueError("Mask and data not compatible: data shape " + shape_to_string(data_.shape()) +
                                       ", mask shape " + shape_to_string(mask_.shape()) + "."));
    }
  }
  // Masked where `data` is NaN.
  static MaskedArray masked_invalid(const NdArray<T>& data) { return MaskedArray(data, data.isnan()); }

  const NdArray<T>& data() const noexcept { return data_; }
  const NdArray<std::uint8_t>& mask() const noexcept { return mask_; }
  const Shape& shape() const noexcept { return data_.shape(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool masked(std::size_t flat_index) const noexcept { return mask_.flat(flat_index) != 0; }

  NdArray<T> filled(T value) const {
    NdArray<T> out = data_;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (mask_.flat(i) != 0) out.flat(i) = value;
    }
    return out;
  }
  // Number of elements not masked.
  std::size_t count() const noexcept {
    std::size_t n = 0;
    for (std::uint8_t m : mask_) n += m == 0 ? 1 : 0;
    return n;
  }
  // Sum of the elements not masked (0 when all are masked).
  double sum() const {
    double s = 0.0;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (mask_.flat(i) == 0) s += static_cast<double>(data_.flat(i));
    }
    return s;
  }
  // Mean of the elements not masked; absent when every element is masked.
  std::optional<double> mean() const {
    const std::size_t n = count();
    if (n == 0) return std::nullopt;
    return sum() / static_cast<double>(n);
  }
  std::optional<T> min() const { return extreme(false); }
  std::optional<T> max() const { return extreme(true); }

 private:
  std::optional<T> extreme(bool want_max) const {
    std::optional<T> best;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (mask_.flat(i) != 0) continue;
      const T v = data_.flat(i);
      if (!best || (want_max ? v > *best : v < *best) || v != v) best = v;
      if (v != v) break;  // NaN propagates as in the plain reductions
    }
    return best;
  }

  NdArray<T> data_;
  NdArray<std::uint8_t> mask_;
};

}  // namespace kalvorcore
