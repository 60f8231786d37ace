#pragma once

// The "confidence" input of PICP and QCE: forward passes of confidences (R, N, C) whose targets
// are the per-sample bin frequencies of the binning engine (uncertainty mode "mean").

#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

namespace kalvorcore::orvik::metrics::regression {

struct ConfidenceInput {
  ForwardPasses passes;     // (R, N, 1): per sample the passes of the column chosen as its confidence
  NdArray<double> targets;  // (N, 1): the sample's bin frequency (NaN in blanked bins)
};

// The chosen column is the one the engine bins (top label, or the positive class of a two-column
// input), so intervals and frequencies describe the same confidence.
ConfidenceInput confidence_input(const Miscalibration& engine, const NdArray<double>& X, const NdArray<double>& y);

}  // namespace kalvorcore::orvik::metrics::regression
