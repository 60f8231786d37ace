#pragma once

// Prediction interval coverage probability and mean prediction interval width.

#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

namespace kalvorcore::orvik::metrics::regression {

struct PICPResult {
  NdArray<double> picp;  // share of targets inside the interval of each level
  NdArray<double> mpiw;  // mean width of the intervals
};

class KALVOR_API PICP : public Miscalibration {
 public:
  using Miscalibration::Miscalibration;

  // picp[k, d] and mpiw[k, d] over the samples whose target is a number (NaN targets are left out
  // of both means); both (Q, D) unreduced. Reductions: none, "mean", "batchmean" (over the levels,
  // default). RuntimeError "PICP is currently not defined for multivariate data with correlation."
  // for covariance input; ValueError "No quantile levels provided."; RuntimeError
  // "Unknown reduction: 'x'".
  PICPResult measure(const Distribution& X, const NdArray<double>& y, const std::vector<double>& q,
                     const std::optional<std::string>& reduction = std::string("batchmean")) const;
  // Forward passes of confidences (R, N, C) with the engine's targets: the intervals of the passes
  // of each sample's binned confidence against its bin frequency.
  PICPResult measure_confidence(const NdArray<double>& X, const NdArray<double>& y, const std::vector<double>& q,
                                const std::optional<std::string>& reduction = std::string("batchmean")) const;
};

}  // namespace kalvorcore::orvik::metrics::regression
