#pragma once

// Predicted regression distributions and what the calibration measures derive from them.
//
// Shapes: N samples, D output dimensions (absent means 1), R stochastic forward passes,
// T sampling points of a cumulative grid, Q quantile levels. Every distribution type holds its
// arrays normalised to the shapes below (a one-dimensional output gets its trailing axis of 1).
//
// Errors are raised marked expected; the kinds and messages are given per function.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::orvik {

// `a` without its axes of length 1, except those at the positions in `axes_to_keep`.
KALVOR_API NdArray<double> squeeze_generic(const NdArray<double>& a, const std::vector<std::size_t>& axes_to_keep);

// A normal prediction per sample and dimension: mean (N, D), stddev (N, D), all > 0.
struct MeanStd {
  NdArray<double> mean;
  NdArray<double> stddev;
};
// A multivariate normal prediction: mean (N, D), cov (N, D, D) positive definite.
struct MeanCov {
  NdArray<double> mean;
  NdArray<double> cov;
};
// Outputs of R stochastic forward passes: passes (R, N, D).
struct ForwardPasses {
  NdArray<double> passes;
};
// A Cauchy prediction: mode (N, D), scale (N, D) > 0.
struct CauchyPrediction {
  NdArray<double> mode;
  NdArray<double> scale;
};
// A cumulative distribution sampled on a grid: t (T, N, D) ascending per column, cdf (T, N, D).
struct CumulativeGrid {
  NdArray<double> t;
  NdArray<double> cdf;
};

using Parametric = std::variant<MeanStd, MeanCov>;
using Distribution = std::variant<MeanStd, MeanCov, ForwardPasses, CauchyPrediction, CumulativeGrid>;

// The pair rule for an untyped (mean, spread) pair, decided on the shapes as given: with the mean
// read as (N, D) ((N) is (N, 1)), a spread of the mean's shape ((N) or (N, 1) for D = 1) holds
// standard deviations, (N, D, D) covariance matrices; a (N, 1, 1) covariance is a variance and
// becomes the standard deviation form.
// AssertionError "Different amount of samples passed for mean and stddev."; ValueError
// "Shapes of the mean (3,2) and the spread (3,) do not match: expected standard deviations of the
// mean's shape or covariance matrices (N, D, D)."; AssertionError "Found zero or negative stddev."
// (also NaN); AssertionError "Asserted covariance matrix, but found zero or negative variances in
// cov."; ValueError "Input covariance matrices must be symmetric: matrix 0 holds 5 at (0, 1) but 0
// at (1, 0)." when two mirrored entries differ by more than 4 ulps of the matrix's largest
// magnitude; RuntimeError "Input covariance matrices are not positive semidefinite." when a
// Cholesky factorisation fails.
KALVOR_API Parametric _extract_input(const NdArray<double>& mean, const NdArray<double>& spread);
// Forward passes (R, N) or (R, N, D). AssertionError "If 'X' is provided as NumPy array, this
// methods asserts values obtained by multiple stochastic forward passes (e.g. by MC dropout) of
// shape (R, N, [D]) with R forward passes, N number of samples and D dimensions (optional)."
KALVOR_API ForwardPasses make_forward_passes(const NdArray<double>& passes);
// RuntimeError "Multivariate Cauchy with correlations is currently not supported." when the scale
// has more axes than the mode; ValueError "Cauchy scale must be greater than 0." (also NaN);
// ValueError on shapes that differ.
KALVOR_API CauchyPrediction make_cauchy(const NdArray<double>& mode, const NdArray<double>& scale);
// (T, N) or (T, N, D) each, equal shapes (ValueError otherwise).
KALVOR_API CumulativeGrid make_cumulative(const NdArray<double>& t, const NdArray<double>& cdf);
// The one factory for an untyped pair under a kind: "meanstd" (the pair rule above), "cauchy"
// (mode, scale), "cumulative" (t, cdf). AssertionError
// "Parameter 'kind' must be either 'meanstd', or 'cumulative'." for any other kind.
KALVOR_API Distribution make_distribution(const std::string& kind, const NdArray<double>& first,
                                          const NdArray<double>& second);

// ---- moments
struct MeanVar {
  NdArray<double> mean;  // (N) or (N, D): axes of length 1 dropped except the first
  NdArray<double> var;   // variances of the mean's shape, or covariance matrices (N, D, D) when cov
  bool cov = false;
};
// Mean and variance: squared standard deviations, the covariance matrices, or the mean and the
// population variance (divisor R) over the passes. ValueError "Parameter 'X' must be either of
// type {list, tuple} with mean and stddev passed or of NumPy array of shape (R, N, [D]) with N
// number of samples, R stochastic forward passes (e.g. by MC dropout) and D dimensions
// (optional)." for a Cauchy or cumulative input.
KALVOR_API MeanVar meanvar(const Distribution& X);
// The same with the targets squeezed like the mean; ValueError
// "Shapes of the targets (4,) and the mean (3,) do not match." unless they agree.
KALVOR_API MeanVar meanvar(const Distribution& X, NdArray<double>& y);

// ---- cumulative distributions
struct CumulativeResult {
  NdArray<double> ret;  // P(outcome <= y), (T, N, D)
  NdArray<double> y;    // the points, (T, N, D)
};
// At points y (T, N) or (T, N, D): the normal cdf of a standard-deviation prediction, or the share
// of passes <= y (NaN passes never count). RuntimeError "Covariance input is currently not
// supported for quantile computation." for covariance input; ValueError (the meanvar message)
// for Cauchy or cumulative input.
KALVOR_API CumulativeResult cumulative(const Distribution& X, const NdArray<double>& y);
// Density at every sampling point, (T, N, D): midpoint densities (cdf_{i+1} - cdf_i) / max(dt,
// 2^-23) interpolated per column by a not-a-knot cubic spline through the midpoints and
// extrapolated beyond them; a column with a NaN is NaN throughout. ValueError from the spline
// with fewer than five sampling points or repeated midpoints; ValueError for t of rank other than
// 2 or 3.
KALVOR_API NdArray<double> density_from_cumulative(const NdArray<double>& t, const NdArray<double>& cdf);
struct Moments {
  NdArray<double> mean;  // sum t_mid * dcdf, (N, D)
  NdArray<double> var;   // sum t_mid^2 * dcdf - mean^2 (unnormalised mass)
};
KALVOR_API Moments cumulative_moments(const NdArray<double>& t, const NdArray<double>& cdf);

// ---- quantile coverage
struct QuantileCoverage {
  // (Q, N, D); (Q, N) for covariance input (one joint flag per sample)
  NdArray<std::uint8_t> in_quantile;
  // (Q, N, D): the bound nearer to the target (the upper on equal or NaN distances);
  // absent for covariance input, like the bounds
  std::optional<NdArray<double>> qbounds_next;
  std::optional<NdArray<double>> qbounds_min;
  std::optional<NdArray<double>> qbounds_max;
  NdArray<double> mean;  // (N, D)
  NdArray<double> var;   // (N, D); (N, D, D) for covariance input
};
// For each level q_k, whether each target lies in the central interval of coverage q_k (tails
// (1 - q_k)/2): normal quantiles with the inside test (y - mean)^2 / var <= chi2_ppf(q_k, 1);
// Mahalanobis distance <= chi2_ppf(q_k, D) for covariance input; hpdi(passes, q_k) for forward
// passes; Cauchy quantiles; on a cumulative grid the points whose cdf lies nearest the two tail
// levels (first index on ties, NaN distance first). Both ends count as inside.
// y: (N) or (N, D) matching the prediction (ValueError otherwise). Levels outside [0, 1] are
// not refused: above 1 the bounds are NaN, below 0 they are swapped, and no target is inside
// (the cumulative path takes the grid points nearest the out-of-range tails). ValueError
// "Quantile levels must lie in [0, 1], got nan." for a NaN level; the hpdi errors for forward
// passes (q >= 1 or q < 0).
KALVOR_API QuantileCoverage is_in_quantile(const Distribution& X, const NdArray<double>& y,
                                           const std::vector<double>& q);

// How many targets lie inside each level's interval, per output dimension: what counting
// is_in_quantile's flags over the samples gives, with its errors. Mean/standard-deviation
// predictions are counted in one pass over the samples, without arrays of the levels' size.
struct QuantileCounts {
  std::vector<std::size_t> inside;  // (Q, D) row-major: inside[k * D + d]
  std::size_t samples = 0;          // N
  std::size_t dims = 1;             // D; 1 for covariance input
};
KALVOR_API QuantileCounts count_in_quantile(const Distribution& X, const NdArray<double>& y,
                                            const std::vector<double>& q);

}  // namespace kalvorcore::orvik
