#pragma once

// How a regression calibration measure reduces its per-sample or per-level values.

#include <optional>
#include <string>

#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::orvik::metrics::regression {

enum class Reduction { none, mean, batchmean, sum, batchsum };

// Absent or "none" -> none; "mean", "batchmean", "sum", "batchsum" (exact). RuntimeError
// "Unknown reduction: 'x'" for anything else.
Reduction parse_reduction(const std::optional<std::string>& text);

// `values` reduced: none -> unchanged; mean/sum -> rank 0 over all entries; batchmean/batchsum ->
// over axis 0. RuntimeError "Unknown reduction: 'x'" when the reduction is not among `allowed`
// (the measure's own set).
NdArray<double> apply_reduction(const NdArray<double>& values, const std::optional<std::string>& text,
                                std::initializer_list<Reduction> allowed);

}  // namespace kalvorcore::orvik::metrics::regression
