/*
 * Computes per-sample negative log likelihoods of targets under a predicted distribution and
 * passes the values to apply_reduction. A cumulative grid is scored by the density at the grid
 * point nearest each target. Any other prediction goes through meanvar, which yields either
 * per-sample covariance matrices (a multivariate normal) or per-entry variances (independent
 * normals). Cauchy predictions are refused before either branch runs.
 */
#include "kalvorcore/orvik/metrics/regression/NLL.hpp"

#include <cmath>
#include <numbers>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/regression/Reduction.hpp"
#include "kalvorcore/platform/ndarray/linalg.hpp"

namespace kalvorcore::orvik::metrics::regression {

namespace {
using D = NdArray<double>;
// Turns a rank-1 array of N entries into an (N, 1) column so the loops can index (sample,
// dimension) the same way; arrays of other ranks pass through unchanged.
D as_columns(const D& a) { return a.ndim() == 1 ? a.reshape(Shape{a.size(), 1}) : a; }
}  // namespace

NdArray<double> NLL::measure(const Distribution& X, const D& y_in, const std::optional<std::string>& reduction) const {
  // ln(2π) ≈ 1.8379, used by both normal branches.
  const double log2pi = std::log(2.0 * std::numbers::pi);
  D values;
  if (std::holds_alternative<CauchyPrediction>(X)) {
    throw _expected_error(AssertionError("Parameter 'kind' must be either 'meanstd', or 'cumulative'."));
  }
  if (const auto* g = std::get_if<CumulativeGrid>(&X)) {
    const D y = as_columns(y_in);
    // The grid t is (T, ...) with its sampling points along axis 0, and the targets must have
    // exactly the remaining shape, so flat target index j addresses column j of the grid.
    const Shape rest(g->t.shape().begin() + 1, g->t.shape().end());
    if (y.shape() != rest) throw _expected_error(ValueError("Targets do not match the columns of the grid."));
    // The density is read with the grid's flat layout: point i of column j sits at i * m + j.
    const D pdf = density_from_cumulative(g->t, g->cdf);
    const std::size_t T = g->t.shape()[0];
    const std::size_t m = y.size();
    values = D(y.shape());
    for (std::size_t j = 0; j < m; ++j) {
      std::size_t best = 0;
      // A linear scan for the nearest grid point. The strict < keeps the lowest index on ties, so
      // a target of 1.5 between points 1 and 2 picks point 1.
      for (std::size_t i = 1; i < T; ++i) {
        if (std::fabs(g->t.flat(i * m + j) - y.flat(j)) < std::fabs(g->t.flat(best * m + j) - y.flat(j))) best = i;
      }
      // Densities under 1e-6 are clamped, which caps each value at -ln(1e-6) ≈ 13.8.
      values.flat(j) = -std::log(std::max(pdf.flat(best * m + j), 1e-6));
    }
  } else {
    D y = y_in;
    const MeanVar mv = meanvar(X, y);
    const D mean = as_columns(mv.mean);
    y = as_columns(y);
    // With covariance, var holds one D×D matrix per sample, and one value per sample is produced
    // (shape (N)).
    if (mv.cov) {
      const std::size_t n = mean.shape()[0];
      const std::size_t d = mean.shape()[1];
      // inv and slogdet act per sample on the stacked matrices. inv is read as inv(i, a, b), and
      // logabsdet holds ln|det S| for sample i.
      const D inv = linalg::inv(mv.var);
      const linalg::SlogdetResult ld = linalg::slogdet(mv.var);
      values = D(Shape{n});
      for (std::size_t i = 0; i < n; ++i) {
        double maha = 0.0;
        for (std::size_t a = 0; a < d; ++a) {
          // The Mahalanobis term (y - mu)^T S^-1 (y - mu), written as a double sum over the D×D
          // entries.
          for (std::size_t b = 0; b < d; ++b) maha += (y(i, a) - mean(i, a)) * inv(i, a, b) * (y(i, b) - mean(i, b));
        }
        values.flat(i) = 0.5 * (static_cast<double>(d) * log2pi + ld.logabsdet.flat(i) + maha);
      }
    } else {
      // In the independent case the variance has the mean's (N, D) shape, one value per entry.
      const D var = as_columns(mv.var);
      values = D(mean.shape());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Example: var 4, mean 1 and y 3 give sigma 2 and z 2, so the value is 0.9189 + 0.6931 +
        // 0.5 ≈ 2.112.
        const double sigma = std::sqrt(var.flat(i));
        const double z = y.flat(i) - mean.flat(i);
        // the normal density is undefined for a zero scale
        values.flat(i) = sigma > 0 ? 0.5 * log2pi + std::log(sigma) + z * z / (2.0 * sigma * sigma)
                                   : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  // batchmean averages over axis 0, the samples. That leaves one value per dimension, or a scalar
  // for the per-sample covariance values.
  return apply_reduction(values, reduction,
                         {Reduction::none, Reduction::mean, Reduction::batchmean, Reduction::sum, Reduction::batchsum});
}

}  // namespace kalvorcore::orvik::metrics::regression
