#pragma once

// Quantile calibration error: |observed share of targets inside the central region of level q
// - q|, over all samples (marginal) or per bin of the predicted spread (conditional).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

namespace kalvorcore::orvik::metrics::regression {

struct QCEResult {
  NdArray<double> metric;  // qce (Q, D) (Q for covariance input), reduced
  // conditional mode only: per binned dimension the gap per level and bin (Q, B) and the counts
  std::vector<NdArray<double>> qce_map;
  std::vector<NdArray<double>> num_samples_hist;
  std::vector<NdArray<double>> bin_edges;  // the edges over the spreads, per binned dimension
  bool is_cov = false;                     // the spread binned was the standardised generalised variance
};

class KALVOR_API QCE : public Miscalibration {
 public:
  explicit QCE(Bins bins = std::int64_t{10}, bool marginal = true, std::int64_t sample_threshold = 1);

  bool marginal() const noexcept { return marginal_; }

  // Targets whose value is NaN are left out of the observed shares. Conditional mode bins the
  // predicted standard deviation of each dimension (covariance input: sqrt(det(S)^(1/D)) of each
  // sample) into equal-width bins from its minimum to its maximum or over range_[d]; the error of
  // a level is the sample-weighted mean gap over the bins (bins under sample_threshold count with
  // observed share 0). Reductions: none, "mean", "batchmean" (over the levels, default).
  // ValueError "No quantile levels provided."; ValueError "No samples lie inside the binning range
  // [0, 1] of dimension 0."; RuntimeError "QCE: found invalid input covariance matrices.";
  // RuntimeError "Unknown reduction: 'x'"; the errors of is_in_quantile and the bin edges.
  QCEResult measure(const Distribution& X, const NdArray<double>& y, const std::vector<double>& q,
                    const std::optional<std::string>& reduction = std::string("batchmean"),
                    const std::optional<std::vector<std::pair<double, double>>>& range_ = std::nullopt) const;
  // Forward passes of confidences (R, N, C) against the engine's bin frequencies.
  QCEResult measure_confidence(
      const NdArray<double>& X, const NdArray<double>& y, const std::vector<double>& q,
      const std::optional<std::string>& reduction = std::string("batchmean"),
      const std::optional<std::vector<std::pair<double, double>>>& range_ = std::nullopt) const;

 private:
  bool marginal_;
};

}  // namespace kalvorcore::orvik::metrics::regression
