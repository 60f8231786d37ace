/*
 * Computes the quantile calibration error from the coverage flags of is_in_quantile. In marginal
 * mode it is the gap between each level's observed share and the level, over all samples that have
 * targets. In conditional mode the same gap is taken per bin of the predicted spread and weighted
 * by the bin counts, and the gap maps, counts and edges are returned per binned dimension. The
 * engine is set to equal-width intervals with detection off, and measure_confidence routes forward
 * passes of confidences through confidence_input first.
 */
#include "kalvorcore/orvik/metrics/regression/QCE.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/regression/Reduction.hpp"
#include "kalvorcore/orvik/metrics/regression/confidence_input.hpp"
#include "kalvorcore/platform/ndarray/linalg.hpp"

namespace kalvorcore::orvik::metrics::regression {

namespace {
using D = NdArray<double>;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The bins and sample_threshold go to the Miscalibration base, which _prepare_bins_regression and
// binning later read.
QCE::QCE(Bins bins, bool marginal, std::int64_t sample_threshold)
    : Miscalibration(MiscalibrationSettings{
          .bins = std::move(bins), .equal_intervals = true, .detection = false, .sample_threshold = sample_threshold}),
      marginal_(marginal) {}

QCEResult QCE::measure(const Distribution& X, const D& y_in, const std::vector<double>& q,
                       const std::optional<std::string>& reduction,
                       const std::optional<std::vector<std::pair<double, double>>>& range_) const {
  if (q.empty()) throw _expected_error(ValueError("No quantile levels provided."));
  const QuantileCoverage c = is_in_quantile(X, y_in, q);
  const D y = y_in.ndim() == 1 ? y_in.reshape(Shape{y_in.size(), 1}) : y_in;
  const std::size_t Q = q.size();
  // The sample and dimension counts come from the predicted mean, not from y.
  const std::size_t N = c.mean.shape()[0];
  const std::size_t Dm = c.mean.shape()[1];
  // Covariance input is recognised by the absent per-dimension bounds. Its flags are one per
  // (level, sample), and each sample forms a single column.
  const bool cov = !c.qbounds_min.has_value();
  // a sample counts for dimension d when its target there is a number (covariance: all of them)
  auto has_target = [&](std::size_t n, std::size_t d) {
    if (!cov) return !std::isnan(y(n, d));
    for (std::size_t k = 0; k < Dm; ++k) {
      if (std::isnan(y(n, k))) return false;
    }
    return true;
  };
  auto flag = [&](std::size_t k, std::size_t n, std::size_t d) {
    // The flag layout is (Q, N) for covariance input and (Q, N, D) otherwise.
    return static_cast<double>(cov ? c.in_quantile.flat(k * N + n) : c.in_quantile.flat((k * N + n) * Dm + d));
  };
  const std::size_t cols = cov ? 1 : Dm;
  QCEResult r;
  D qce = cov ? D(Shape{Q}) : D(Shape{Q, Dm});

  if (marginal_) {
    for (std::size_t d = 0; d < cols; ++d) {
      std::size_t count = 0;
      std::vector<double> inside(Q, 0.0);
      for (std::size_t n = 0; n < N; ++n) {
        if (!has_target(n, d)) continue;
        ++count;
        for (std::size_t k = 0; k < Q; ++k) inside[k] += flag(k, n, d);
      }
      for (std::size_t k = 0; k < Q; ++k) {
        // Example: 80 of 100 counted targets inside the level-0.9 region give |0.8 - 0.9| = 0.1. A
        // column with no counted target gives NaN.
        qce.flat(k * cols + d) = count ? std::fabs(inside[k] / static_cast<double>(count) - q[k]) : nan_value;
      }
    }
  } else {
    // the spread each sample is binned by
    D spread(Shape{N, cols});
    if (cov) {
      r.is_cov = true;
      // The determinant is taken per sample of the stacked covariance matrices, and a single
      // non-finite determinant aborts the whole measure.
      const D det = linalg::det(c.var);
      for (std::size_t n = 0; n < N; ++n) {
        if (!std::isfinite(det.flat(n)))
          throw _expected_error(RuntimeError("QCE: found invalid input covariance matrices."));
        // standardised generalised variance det^(1/D), its square root as the spread
        spread.flat(n) = std::sqrt(std::pow(det.flat(n), 1.0 / static_cast<double>(Dm)));
      }
    } else {
      for (std::size_t i = 0; i < spread.size(); ++i) spread.flat(i) = std::sqrt(c.var.flat(i));
    }
    // One edges array per column, spanning the spreads' own range or range_ when that is given.
    const std::vector<D> bounds = _prepare_bins_regression(spread, cols, range_);
    for (std::size_t d = 0; d < cols; ++d) {
      D s(Shape{N});
      std::vector<D> values(Q, D(Shape{N}));
      for (std::size_t n = 0; n < N; ++n) {
        s.flat(n) = has_target(n, d) ? spread(n, d) : nan_value;  // no target: in no bin
        for (std::size_t k = 0; k < Q; ++k) values[k].flat(n) = flag(k, n, d);
      }
      // Each level's flags form one value array, so histograms[k] holds the observed share of
      // level k per bin and num_samples_hist holds the counts.
      const BinningResult h = binning({bounds[d]}, s, values);
      const D& counts = h.num_samples_hist;
      const double total = counts.sum();
      // When every sample lies outside the range or lacks a target there is nothing to weight, and
      // an error is raised instead of returning NaN.
      if (total == 0) {
        throw _expected_error(
            ValueError(fmt::format("No samples lie inside the binning range [{}, {}] of dimension {}.",
                                   bounds[d].flat(0), bounds[d].flat(bounds[d].size() - 1), d)));
      }
      const std::size_t nb = counts.size();
      D map(Shape{Q, nb});
      for (std::size_t k = 0; k < Q; ++k) {
        double weighted = 0.0;
        for (std::size_t b = 0; b < nb; ++b) {
          map(k, b) = std::fabs(h.histograms[k].flat(b) - q[k]);
          // Example: counts 30 and 70 with gaps 0.2 and 0.1 give (6 + 7) / 100 = 0.13.
          weighted += counts.flat(b) * map(k, b);
        }
        // weights n_b / N normalised by their sum: the samples inside the range
        qce.flat(k * cols + d) = weighted / total;
      }
      // The result vectors receive one entry per column, in column order.
      r.qce_map.push_back(std::move(map));
      r.num_samples_hist.push_back(counts);
      r.bin_edges.push_back(bounds[d]);
    }
  }
  // batchmean averages over axis 0, the levels, leaving one value per dimension.
  r.metric = apply_reduction(qce, reduction, {Reduction::none, Reduction::mean, Reduction::batchmean});
  return r;
}

QCEResult QCE::measure_confidence(const D& X, const D& y, const std::vector<double>& q,
                                  const std::optional<std::string>& reduction,
                                  const std::optional<std::vector<std::pair<double, double>>>& range_) const {
  ConfidenceInput in = confidence_input(*this, X, y);
  return measure(Distribution(std::move(in.passes)), in.targets, q, reduction, range_);
}

}  // namespace kalvorcore::orvik::metrics::regression
