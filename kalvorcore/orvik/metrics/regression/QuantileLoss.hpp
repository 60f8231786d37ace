#pragma once

// Quantile (pinball) loss of central prediction intervals.

#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/Helper.hpp"

namespace kalvorcore::orvik::metrics::regression {

class KALVOR_API QuantileLoss {
 public:
  // loss[k, n, d] = |y - b| * (1 - q_k if y lies inside the interval of level q_k, else q_k), b the
  // bound nearer to the target (is_in_quantile). Reductions: none (Q, N, D), "mean" (default),
  // "sum". RuntimeError "QuantileLoss is currently not defined for multivariate data with
  // correlation." for covariance input; ValueError "No quantile levels provided."; the level and
  // shape errors of is_in_quantile; RuntimeError "Unknown reduction: 'x'".
  NdArray<double> measure(const Distribution& X, const NdArray<double>& y, const std::vector<double>& q,
                          const std::optional<std::string>& reduction = std::string("mean")) const;
};

// The same measure under the name the evaluation uses.
class KALVOR_API PinballLoss : public QuantileLoss {};

}  // namespace kalvorcore::orvik::metrics::regression
