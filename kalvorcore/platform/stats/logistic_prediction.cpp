/*
 * Computes the log-probabilities of a fitted logistic model. parameters_of rebuilds θ in the
 * solver's layout, and every path reads that θ. predict_log_proba and LogProbaOfClass::of go one
 * sample at a time: scores, then either the two-class log-sigmoid pair or log-softmax over all
 * classes. of_samples goes block by block with a function specialised by row count, feature count
 * and vector width, and keeps only ln P of each sample's own class. LogProbaOfClass builds θ once,
 * so repeated calls on one object do not rebuild it.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kalvorcore/platform/stats/logistic_blocks.hpp"
#include "kalvorcore/platform/stats/logistic_regression.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

// The log-probabilities of a fitted model: one sample at a time by the one-sample formulas,
// or block by block in a variant per vector width (the same bits, see logistic_blocks.hpp).

namespace kalvorcore::stats {

using logistic::block;
using logistic::block_terms;
using logistic::BlockScratch;
using logistic::log_sigmoid_pair;
using logistic::log_softmax;
using logistic::scores;

namespace {

// θ laid out as the solver holds it: per model row its d coefficients, then the intercept.
std::vector<double> parameters_of(const LogisticRegressionFit& fit) {
  // rows is the number of intercepts, one per model row. For example, d = 2 with three rows gives
  // nine entries: w0_0, w0_1, b0, w1_0, w1_1, b1, and so on.
  const std::size_t d = fit.n_features, rows = fit.intercept.size();
  std::vector<double> theta;
  for (std::size_t r = 0; r < rows; ++r) {
    theta.insert(theta.end(), fit.coef.begin() + static_cast<std::ptrdiff_t>(r * d),
                 fit.coef.begin() + static_cast<std::ptrdiff_t>((r + 1) * d));
    theta.push_back(fit.intercept[r]);
  }
  return theta;
}

// ln P(k | x) of one sample for every class, into z (K entries).
void log_proba_row(const std::vector<double>& theta, std::size_t rows, std::size_t d, std::size_t k, const double* x,
                   double* z) {
  scores(theta, rows, d, x, z);
  // With one row, scores leaves a single score in z[0]. It is copied to s first because
  // log_sigmoid_pair writes z[0] as an output: z[1] gets ln σ(s) for the second class and z[0]
  // gets the first class's log-probability.
  if (rows == 1) {
    const double s = z[0];
    log_sigmoid_pair(s, z[1], z[0]);
  } else {
    log_softmax(z, k);
  }
}

// ln P(y_i | x_i) of `count` samples, block by block; ROWS and D as for block_terms.
template <std::size_t ROWS, std::size_t D>
[[gnu::always_inline]] inline void log_proba_blocks(const double* theta, std::size_t rows, std::size_t d,
                                                    const double* x, std::size_t stride, const std::int64_t* y,
                                                    std::size_t count, double* out) {
  BlockScratch s(rows, d);
  // Each block holds `block` samples, and the last may be shorter. For example, with count = block
  // + 3, the second block has m = 3, and only those three terms are copied out.
  for (std::size_t i0 = 0; i0 < count; i0 += block) {
    const std::size_t m = std::min(block, count - i0);
    // With false, no derivative inputs are kept, and s.term receives ln P(y_i | x_i) for the
    // block's first m samples.
    block_terms<ROWS, D, false, std::int64_t>(theta, rows, d, x + i0 * stride, stride, y + i0, m, s);
    std::copy(s.term.begin(), s.term.begin() + static_cast<std::ptrdiff_t>(m), out + i0);
  }
}
// The three wrappers share one always-inlined body; each is compiled under its own target
// attribute, so the body gets that instruction set's code.
template <std::size_t ROWS, std::size_t D>
void log_proba_blocks_baseline(const double* theta, std::size_t rows, std::size_t d, const double* x,
                               std::size_t stride, const std::int64_t* y, std::size_t count, double* out) {
  log_proba_blocks<ROWS, D>(theta, rows, d, x, stride, y, count, out);
}
#if KALVOR_VMATH_AVX2
template <std::size_t ROWS, std::size_t D>
[[gnu::target("avx2")]] void log_proba_blocks_avx2(const double* theta, std::size_t rows, std::size_t d,
                                                   const double* x, std::size_t stride, const std::int64_t* y,
                                                   std::size_t count, double* out) {
  log_proba_blocks<ROWS, D>(theta, rows, d, x, stride, y, count, out);
}
template <std::size_t ROWS, std::size_t D>
[[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] void log_proba_blocks_avx512(const double* theta, std::size_t rows,
                                                                         std::size_t d, const double* x,
                                                                         std::size_t stride, const std::int64_t* y,
                                                                         std::size_t count, double* out) {
  log_proba_blocks<ROWS, D>(theta, rows, d, x, stride, y, count, out);
}
#endif

using LogProbaBlocks = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t,
                                const std::int64_t*, std::size_t, double*);

template <std::size_t ROWS, std::size_t D>
LogProbaBlocks log_proba_variant(vmath::Isa isa) {
#if KALVOR_VMATH_AVX2
  // The AVX-512 and AVX2 variants exist only when KALVOR_VMATH_AVX2 is set; otherwise every isa
  // gets the baseline.
  if (isa == vmath::Isa::avx512) return &log_proba_blocks_avx512<ROWS, D>;
  if (isa == vmath::Isa::avx2) return &log_proba_blocks_avx2<ROWS, D>;
#else
  (void)isa;
#endif
  return &log_proba_blocks_baseline<ROWS, D>;
}

LogProbaBlocks log_proba_variant(std::size_t rows, std::size_t d) {
  const vmath::Isa isa = vmath::best_isa();
  // Two classes make one row, so rows is never 2 here. Only rows 1, 3, 4 or 5 with d of 1 or 2 get
  // fixed sizes; anything else uses <0, 0>, which reads rows and d at run time.
  const auto fixed = [&]<std::size_t D>() {
    switch (rows) {
      case 1:
        return log_proba_variant<1, D>(isa);
      case 3:
        return log_proba_variant<3, D>(isa);
      case 4:
        return log_proba_variant<4, D>(isa);
      case 5:
        return log_proba_variant<5, D>(isa);
      default:
        return log_proba_variant<0, 0>(isa);
    }
  };
  if (d == 1) return fixed.template operator()<1>();
  if (d == 2) return fixed.template operator()<2>();
  return log_proba_variant<0, 0>(isa);
}

}  // namespace

std::vector<double> predict_log_proba(const LogisticRegressionFit& fit, std::span<const double> x) {
  // x is read as n rows of d contiguous values, and values past n · d are ignored. out is n × k,
  // row by row.
  const std::size_t d = fit.n_features, k = fit.n_classes, n = x.size() / d;
  const std::vector<double> theta = parameters_of(fit);
  std::vector<double> out(n * k);
  for (std::size_t i = 0; i < n; ++i) log_proba_row(theta, fit.intercept.size(), d, k, x.data() + i * d, &out[i * k]);
  return out;
}

std::vector<double> log_proba_of_class(const LogisticRegressionFit& fit, std::span<const double> x,
                                       std::span<const std::int64_t> y) {
  // θ is laid out once here instead of once per sample.
  const LogProbaOfClass log_p(fit);
  std::vector<double> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = log_p.of(x.data() + i * fit.n_features, y[i]);
  return out;
}

// z_ holds the k_ log-probabilities that of() fills for one sample.
LogProbaOfClass::LogProbaOfClass(const LogisticRegressionFit& fit)
    : theta_(parameters_of(fit)), rows_(fit.intercept.size()), d_(fit.n_features), k_(fit.n_classes), z_(k_) {}

void LogProbaOfClass::of_samples(const double* x, std::size_t stride, const std::int64_t* y, std::size_t count,
                                 double* out) const {
  // The variant, and best_isa with it, is chosen again on every call.
  log_proba_variant(rows_, d_)(theta_.data(), rows_, d_, x, stride, y, count, out);
}

double LogProbaOfClass::of(const double* x_i, std::int64_t y_i) const {
  log_proba_row(theta_, rows_, d_, k_, x_i, z_.data());
  // y_i must lie in 0 .. k − 1, since it indexes z_ directly.
  return z_[static_cast<std::size_t>(y_i)];
}

}  // namespace kalvorcore::stats
