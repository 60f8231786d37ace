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

#include "kalvorcore/platform/memory/pooled_vector.hpp"

namespace kalvorcore::stats {

// Up to this many points the sum runs over every pair (n² kernel evaluations, about 0.2 s
// at the limit in a release build; 20 000 points already take seconds and 10^6 points
// 10^12 kernels, dominating a whole evaluation). Above it the points
// are binned linearly onto a grid in coordinates whitened by K, the grid is convolved with
// the (then separable, unit) Gaussian kernel and the densities are read back by bilinear
// interpolation. The bin width stays a small fraction of the bandwidth, so the estimate
// differs from the exact one by well under a per cent for smooth data.
inline constexpr std::size_t kde_exact_limit = 5000;

// The densities at the n points (x_i, y_i), or none when K is not positive definite
// (fewer than three points in general position: all points on one straight line, which
// includes constant x or constant y and y == x) or holds a non-finite entry. The test is
// det K <= 1e-12 · K00 · K11, so a rounding-level determinant of collinear points counts
// as singular. Precondition: equal lengths.
std::optional<std::vector<double>> gaussian_kde_2d(std::span<const double> x, std::span<const double> y);
// The same densities in storage from the calling thread's buffer pool, for a caller that
// drops them within the evaluation.
std::optional<memory::PooledVector<double>> gaussian_kde_2d_scratch(std::span<const double> x, std::span<const double> y);

// One-dimensional Gaussian kernel density estimate fitted on `data` and evaluated at
// `points`, as scipy.stats.gaussian_kde(data)(points) with the default bandwidth (Scott's
// rule, factor n^(−1/5), equal weights):
//   h = s · n^(−1/5), s the sample standard deviation (divisor n − 1),
//   density(x) = (1 / (n h √(2π))) Σ_i exp(−½ ((x − d_i) / h)²).
// None when the estimate does not exist: fewer than two values, all values equal (s = 0),
// or a non-finite value or spread.
//
// Up to `kde_1d_exact_pairs` kernel evaluations (n · points) the sum runs over every pair.
// Above it the values are binned linearly onto a grid of step h/128 over the range the
// points can see (values farther than 10 h from every point add less than e^−50 of a
// kernel and are left out of the sum, not of n), and each point sums the grid cells within
// 10 h. The estimate then differs from the exact one by at most about 1e-5 relative at points
// within reach of the bulk of the values (5.5e-6 against scipy on a cubed normal sample of
// 50 000 values over its central 95 %); where every value is farther than 10 h it is 0. When
// the range would need more than 2^22 cells the step widens and the error grows with its square.
inline constexpr std::size_t kde_1d_exact_pairs = 4'000'000;
std::optional<std::vector<double>> gaussian_kde_1d(std::span<const double> data, std::span<const double> points);
// The estimates of several samples at the same points, entry g equal to
// gaussian_kde_1d(samples[g], points) to the bit: the samples' passes over their values run
// side by side, and each sample's range is found once. Precondition: finite points.
// `known`, when not empty, holds for each sample what the estimate's first pass over it would
// find, from a caller that passes over the values anyway (none: found here): its extremes
// and whether every value is finite (the extremes of the finite values), and Σ d added in
// the order of the values from +0.0.
struct Kde1dSums {
  double min = 0.0, max = 0.0;
  bool finite = true;
  double sum = 0.0;
};
std::vector<std::optional<std::vector<double>>> gaussian_kde_1d_many(
    std::span<const std::span<const double>> samples, std::span<const double> points,
    std::span<const std::optional<Kde1dSums>> known = {});

}  // namespace kalvorcore::stats
