#pragma once

// ACE, the average calibration error: the mean gap |accuracy - confidence| over the bins that hold samples.
// Bins with fewer samples than sample_threshold keep their samples in the totals with a gap of 0.

#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

namespace kalvorcore::orvik::metrics::confidence {

class KALVOR_API ACE : public Miscalibration {
 public:
  using Miscalibration::Miscalibration;

  // The score of one batch (X, y); errors as Miscalibration::prepare documents.
  double measure(const NdArray<double>& X, const NdArray<double>& y,
                 const std::optional<std::string>& uncertainty = std::nullopt) const {
    return _measure(X, y, "ace", uncertainty).score;
  }
  // The score and the maps over the feature cells; batched input averages the batch results.
  Measurement measure_maps(const NdArray<double>& X, const NdArray<double>& y,
                           const std::optional<std::string>& uncertainty = std::nullopt) const {
    return _measure(X, y, "ace", uncertainty);
  }
  Measurement measure_maps(const std::vector<NdArray<double>>& X, const std::vector<NdArray<double>>& y,
                           const std::optional<std::string>& uncertainty = std::nullopt) const {
    return _measure(X, y, "ace", uncertainty);
  }
};

}  // namespace kalvorcore::orvik::metrics::confidence
