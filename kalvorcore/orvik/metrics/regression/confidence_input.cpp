/*
 * Builds regression input from forward passes of confidences. The engine picks, for each sample,
 * the column it bins and that sample's bin frequency; only that column's passes are kept, and the
 * frequencies serve as targets.
 */
#include "kalvorcore/orvik/metrics/regression/confidence_input.hpp"

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::orvik::metrics::regression {

ConfidenceInput confidence_input(const Miscalibration& engine, const NdArray<double>& X_in, const NdArray<double>& y) {
  // An (R, N) input gains a class axis of size 1.
  const NdArray<double> X = X_in.ndim() == 2 ? X_in.expand_dims(-1) : X_in;
  if (X.ndim() != 3) {
    throw _expected_error(ValueError("Confidence input must hold forward passes of shape (R, N, [C])."));
  }
  // Both engine calls use uncertainty mode "mean" on the same input, so the frequencies and the
  // selected columns refer to the same binning.
  const Miscalibration::FrequencyResult f = engine.frequency(X, y, std::string("mean"));
  const Miscalibration::Prepared p = engine.prepare(X, y, std::string("mean"));
  const std::size_t R = X.shape()[0];
  const std::size_t N = X.shape()[1];
  const std::size_t C = X.shape()[2];
  NdArray<double> passes(Shape{R, N, 1});
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t n = 0; n < N; ++n) {
      // p.selected[0] holds each sample's chosen column index, stored as a double. X is read flat
      // at (r, n, c).
      passes.flat(r * N + n) = X.flat((r * N + n) * C + static_cast<std::size_t>(p.selected[0].flat(n)));
    }
  }
  return {ForwardPasses{std::move(passes)}, f.sample_frequency[0].reshape(Shape{N, 1})};
}

}  // namespace kalvorcore::orvik::metrics::regression
