/*
 * Computes, along one axis of an array of samples, the narrowest interval holding a given share of
 * them. Each line along that axis is copied out, sorted, and scanned for the narrowest window of L
 * + 1 consecutive sorted values, L = trunc(prob * n). The window's two ends fill an output of the
 * input's shape with that axis replaced by length 2.
 */
#include "kalvorcore/orvik/Stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::orvik {

NdArray<double> hpdi(const NdArray<double>& x, double prob, int axis) {
  // The negated test also refuses NaN; prob = 1 would make L equal n and index past the sorted
  // samples.
  if (!(prob >= 0.0 && prob < 1.0)) {
    throw _expected_error(ValueError(fmt::format("Parameter 'prob' must lie in [0, 1), got {}", prob)));
  }
  if (x.ndim() == 0) throw _expected_error(ValueError("axis 0 is out of bounds for array of dimension 0"));
  const auto nd = static_cast<int>(x.ndim());
  if (axis < -nd || axis >= nd) {
    throw _expected_error(
        ValueError(fmt::format("axis {} is out of bounds for array of dimension {}", axis, x.ndim())));
  }
  const std::size_t ax = static_cast<std::size_t>(axis < 0 ? axis + nd : axis);
  const Shape& s = x.shape();
  const std::size_t n = s[ax];
  if (n == 0) throw _expected_error(ValueError("No samples provided."));
  std::size_t outer = 1;
  std::size_t inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= s[d];
  for (std::size_t d = ax + 1; d < s.size(); ++d) inner *= s[d];
  // L = trunc(prob * n) on the product as computed in floating point
  const auto L = static_cast<std::size_t>(std::trunc(prob * static_cast<double>(n)));

  Shape out_shape = s;
  out_shape[ax] = 2;
  NdArray<double> out(out_shape);
  std::vector<double> buf(n);
  const double* p = x.data();
  for (std::size_t i = 0; i < outer; ++i) {
    for (std::size_t j = 0; j < inner; ++j) {
      for (std::size_t k = 0; k < n; ++k) buf[k] = p[(i * n + k) * inner + j];
      std::sort(buf.begin(), buf.end(), nan_last_less);
      std::size_t best = 0;
      double best_width = buf[L] - buf[0];
      // Window k spans buf[k] to buf[k + L]; the strict < keeps the first of equally narrow
      // windows, and a held NaN width stops the scan.
      for (std::size_t k = 0; k + L < n && !std::isnan(best_width); ++k) {
        const double w = buf[k + L] - buf[k];
        if (std::isnan(w) || w < best_width) {
          best = k;
          best_width = w;
        }
      }
      // The output is laid out (outer, 2, inner): the lower end at index 0 of the new axis, the
      // upper at 1.
      out.flat((i * 2 + 0) * inner + j) = buf[best];
      out.flat((i * 2 + 1) * inner + j) = buf[best + L];
    }
  }
  return out;
}

}  // namespace kalvorcore::orvik
