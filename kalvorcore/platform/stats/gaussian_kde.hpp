#pragma once

// Two-dimensional Gaussian kernel density estimate evaluated at its own data points, as
// scipy.stats.gaussian_kde(np.vstack([x, y]))(np.vstack([x, y])) with the default bandwidth
// (Scott's rule, factor h = n^(−1/(d+4)) = n^(−1/6), equal weights):
//   S = sample covariance (divisor n − 1), K = h² S,
//   density_j = (1/n) Σ_i exp(−½ (p_j − p_i)ᵀ K⁻¹ (p_j − p_i)) / (2π √det K).
// Not under the error wrapper.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kalvorcore::stats {

// Up to this many points the sum runs over every pair (n² kernel evaluations). Above it the
// exact sum would dominate a whole evaluation (10^6 points: 10^12 kernels), so the points
// are binned linearly onto a grid in coordinates whitened by K, the grid is convolved with
// the (then separable, unit) Gaussian kernel and the densities are read back by bilinear
// interpolation. The bin width stays a small fraction of the bandwidth, so the estimate
// differs from the exact one by well under a per cent for smooth data.
inline constexpr std::size_t kde_exact_limit = 20000;

// The densities at the n points (x_i, y_i), or none when K is not positive definite
// (fewer than three points in general position: all points on one straight line, which
// includes constant x or constant y and y == x) or holds a non-finite entry. The test is
// det K <= 1e-12 · K00 · K11, so a rounding-level determinant of collinear points counts
// as singular. Precondition: equal lengths.
std::optional<std::vector<double>> gaussian_kde_2d(std::span<const double> x, std::span<const double> y);

}  // namespace kalvorcore::stats
