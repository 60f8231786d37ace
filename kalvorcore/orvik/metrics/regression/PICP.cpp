/*
 * Measures, per quantile level and dimension, the share of targets inside the central interval
 * from is_in_quantile and the mean width of those intervals, then reduces both arrays with the
 * same rule. measure_confidence first turns forward passes of confidences into a distribution plus
 * targets via confidence_input, then runs measure.
 */
#include "kalvorcore/orvik/metrics/regression/PICP.hpp"

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/regression/Reduction.hpp"
#include "kalvorcore/orvik/metrics/regression/confidence_input.hpp"

namespace kalvorcore::orvik::metrics::regression {

PICPResult PICP::measure(const Distribution& X, const NdArray<double>& y_in, const std::vector<double>& q,
                         const std::optional<std::string>& reduction) const {
  if (q.empty()) throw _expected_error(ValueError("No quantile levels provided."));
  const QuantileCoverage c = is_in_quantile(X, y_in, q);
  // Covariance input yields no per-dimension bounds (qbounds_min is absent), so it is refused here
  // before any indexing.
  if (!c.qbounds_min) {
    throw _expected_error(RuntimeError("PICP is currently not defined for multivariate data with correlation."));
  }
  const NdArray<double> y = y_in.ndim() == 1 ? y_in.reshape(Shape{y_in.size(), 1}) : y_in;
  const std::size_t N = y.shape()[0];
  const std::size_t Dm = y.shape()[1];
  NdArray<double> picp(Shape{q.size(), Dm}, 0.0);
  NdArray<double> mpiw(Shape{q.size(), Dm}, 0.0);
  for (std::size_t k = 0; k < q.size(); ++k) {
    for (std::size_t d = 0; d < Dm; ++d) {
      double inside = 0.0;
      double width = 0.0;
      std::size_t count = 0;
      for (std::size_t n = 0; n < N; ++n) {
        if (std::isnan(y(n, d))) continue;  // no target, no coverage
        // The arrays of is_in_quantile are laid out (Q, N, D) flat: level k, then sample n, then
        // dimension d.
        const std::size_t i = (k * N + n) * Dm + d;
        inside += c.in_quantile.flat(i);
        width += std::fabs(c.qbounds_max->flat(i) - c.qbounds_min->flat(i));
        ++count;
      }
      const double nan = std::numeric_limits<double>::quiet_NaN();
      // A dimension whose targets are all NaN gets NaN in both results instead of a division by
      // zero. Example: flags 1, 0, 1 over three counted samples give a picp of 2/3.
      picp(k, d) = count ? inside / static_cast<double>(count) : nan;
      mpiw(k, d) = count ? width / static_cast<double>(count) : nan;
    }
  }
  // No sums are allowed, so "sum" or "batchsum" raise the unknown-reduction error.
  const std::initializer_list<Reduction> allowed{Reduction::none, Reduction::mean, Reduction::batchmean};
  return {apply_reduction(picp, reduction, allowed), apply_reduction(mpiw, reduction, allowed)};
}

PICPResult PICP::measure_confidence(const NdArray<double>& X, const NdArray<double>& y, const std::vector<double>& q,
                                    const std::optional<std::string>& reduction) const {
  ConfidenceInput in = confidence_input(*this, X, y);
  return measure(Distribution(std::move(in.passes)), in.targets, q, reduction);
}

}  // namespace kalvorcore::orvik::metrics::regression
