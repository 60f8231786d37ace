#pragma once

// Negative log likelihood of the targets under a predicted distribution.

#include <optional>
#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/Helper.hpp"

namespace kalvorcore::orvik::metrics::regression {

class KALVOR_API NLL {
 public:
  // Per-sample values, (N, D):
  //   normal (MeanStd; ForwardPasses through their mean and population variance):
  //     0.5 ln(2 pi) + ln sigma + (y - mu)^2 / (2 sigma^2)  (NaN where the passes agree: sigma 0);
  //   multivariate normal (MeanCov), one value per sample (N):
  //     0.5 (D ln(2 pi) + ln|det S| + (y - mu)^T S^-1 (y - mu));
  //   cumulative grid: -ln max(density at the sampling point nearest the target, 1e-6), the
  //     lowest index on ties.
  // Reductions: none, "mean", "batchmean" (over samples, default), "sum", "batchsum".
  // AssertionError "Parameter 'kind' must be either 'meanstd', or 'cumulative'." for a Cauchy
  // prediction; ValueError when y does not match the prediction; RuntimeError
  // "Unknown reduction: 'x'".
  NdArray<double> measure(const Distribution& X, const NdArray<double>& y,
                          const std::optional<std::string>& reduction = std::string("batchmean")) const;
};

}  // namespace kalvorcore::orvik::metrics::regression
