#pragma once

// Predicted regression distributions and what the calibration measures derive from them.
//
// Shapes: N samples, D output dimensions (absent means 1), R stochastic forward passes,
// T sampling points of a cumulative grid, Q quantile levels.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::orvik {

// `a` without its axes of length 1, except those at the positions in `axes_to_keep`.
NdArray<double> squeeze_generic(const NdArray<double>& a, const std::vector<std::size_t>& axes_to_keep);

}  // namespace kalvorcore::orvik
