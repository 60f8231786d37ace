#pragma once

// Highest density interval of samples along one axis.

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::orvik {

// The narrowest window between two sorted samples that spans L + 1 of the n samples along
// `axis`, with L = trunc(prob * n) computed in double precision: the window from rank k to
// rank k + L with the smallest width sorted[k + L] - sorted[k]; the lowest k wins among equal
// widths, and a NaN width (NaN samples sort last) counts as smaller than every number.
// Returns x's shape with the size along `axis` replaced by 2: index 0 the lower bound, index 1
// the upper bound. `x` is not changed.
// ValueError "Parameter 'prob' must lie in [0, 1), got 1" (also for NaN), ValueError
// "No samples provided." when the axis is empty, ValueError for an axis out of range.
KALVOR_API NdArray<double> hpdi(const NdArray<double>& x, double prob = 0.9, int axis = 0);

}  // namespace kalvorcore::orvik
