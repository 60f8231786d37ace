#pragma once

// Scores of normal predictive distributions against observations, in one pass: observation
// y_i against N(mu_i, sigma_i^2), with z_i = (y_i − mu_i) / sigma_i.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kalvorcore::stats {

// A central interval [mu + sigma z_lo, mu + sigma z_hi] of probability `level`, which holds y
// when z^2 <= chi2. Its pinball loss of a sample is |y − b| · (1 − level inside, level
// outside), b the bound nearer to y (the upper one on a tie); a weight of 0 makes the term 0
// even at an infinite bound.
struct CentralInterval {
  double z_lo = 0.0, z_hi = 0.0, chi2 = 0.0, level = 0.0;
};

struct NormalScoreSums {
  double nll = 0.0;                // Σ −ln N(y_i; mu_i, sigma_i^2)
  std::vector<double> pinball;     // per interval, Σ of its pinball losses
  std::vector<std::size_t> within;  // per threshold t, #{i : z_i^2 <= t}
};

// The sums over the samples of mu, sigma and y (of one length), each in sample order, the
// same bits on every instruction set. Nothing when a sigma is not above 0 (NaN included).
std::optional<NormalScoreSums> normal_score_sums(std::span<const double> mu, std::span<const double> sigma,
                                                 std::span<const double> y,
                                                 std::span<const CentralInterval> intervals,
                                                 std::span<const double> thresholds);

}  // namespace kalvorcore::stats
