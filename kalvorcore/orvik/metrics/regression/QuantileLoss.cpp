/*
 * Computes the pinball loss of central prediction intervals from is_in_quantile. For each level
 * and target entry it takes the distance to the nearer interval bound, weights it by 1 - q inside
 * the interval and by q outside, and then applies a reduction that allows none, mean or sum.
 */
#include "kalvorcore/orvik/metrics/regression/QuantileLoss.hpp"

#include <cmath>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/regression/Reduction.hpp"

namespace kalvorcore::orvik::metrics::regression {

NdArray<double> QuantileLoss::measure(const Distribution& X, const NdArray<double>& y, const std::vector<double>& q,
                                      const std::optional<std::string>& reduction) const {
  if (q.empty()) throw _expected_error(ValueError("No quantile levels provided."));
  const QuantileCoverage c = is_in_quantile(X, y, q);
  // qbounds_next is absent for covariance input.
  if (!c.qbounds_next) {
    throw _expected_error(
        RuntimeError("QuantileLoss is currently not defined for multivariate data with correlation."));
  }
  const NdArray<double>& next = *c.qbounds_next;
  NdArray<double> loss(next.shape());
  // m is the number of target entries per level, with next laid out (Q, N, D) flat. y.flat(j) is
  // read with the same index j.
  const std::size_t m = next.size() / q.size();
  for (std::size_t k = 0; k < q.size(); ++k) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = k * m + j;
      const double distance = std::fabs(y.flat(j) - next.flat(i));
      // Example: at q 0.9, a target outside the interval at distance 2 costs 1.8, while one inside
      // at distance 2 costs 0.2.
      const double weight = c.in_quantile.flat(i) ? 1.0 - q[k] : q[k];
      // at level 0 or 1 the bound of the weight-0 side is infinite: that side adds nothing
      loss.flat(i) = weight == 0.0 ? 0.0 : distance * weight;
    }
  }
  return apply_reduction(loss, reduction, {Reduction::none, Reduction::mean, Reduction::sum});
}

}  // namespace kalvorcore::orvik::metrics::regression
