#pragma once

// The per-sample arithmetic of the logistic fits and their predictions (internal to
// platform/stats): the scores of one sample, the stable log-sigmoid and log-softmax, the
// block-wise pass kernel whose bits do not depend on the vector width, and the pair sum that
// keeps a log-likelihood's digits. Included by the fit and prediction sources only.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats::logistic {

// The scores z_r = w_rᵀx + b_r of one sample.
inline void scores(const std::vector<double>& theta, std::size_t rows, std::size_t d, const double* xi, double* z) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* w = theta.data() + r * (d + 1);
    double s = w[d];
    for (std::size_t j = 0; j < d; ++j) s += w[j] * xi[j];
    z[r] = s;
  }
}

// ln σ(z) and ln σ(−z) without overflow, from l = ln(1 + e^−|z|): ln σ(z) is −l for z ≥ 0,
// z − l below; ln σ(−z) is −z − l for z ≥ 0, −l below.
inline void log_sigmoid_pair(double z, double& log_s, double& log_other) {
  const double l = vmath::log1p(vmath::exp(-std::fabs(z)));
  log_s = z >= 0.0 ? -l : z - l;
  log_other = z >= 0.0 ? -z - l : -l;
}

// ln softmax(z) in place of z; K = k.
inline void log_softmax(double* z, std::size_t k) {
  const double m = *std::max_element(z, z + k);
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) sum += vmath::exp(z[c] - m);
  const double lse = m + vmath::log(sum);
  for (std::size_t c = 0; c < k; ++c) z[c] -= lse;
}

// Samples are taken in blocks: the scores, exponentials and logarithms of a block are
// computed column by column over arrays (loops the compiler vectorises, with the kernels
// of vector_math.hpp, whose bits do not depend on the vector width), then added into
// `lanes` partial sums per total, sample i into partial sum i mod lanes, each in sample
// order; the partial sums are added in one fixed order at the end. The result is thus the
// same on every CPU and in every build.
inline constexpr std::size_t block = 64;
inline constexpr std::size_t lanes = 8;
static_assert(block % lanes == 0);

inline double lane_total(const double* acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The arrays of one block, column-major (one `block`-long column per feature, score, ...).
struct BlockScratch {
  BlockScratch(std::size_t rows, std::size_t d)
      : xt((d + 1) * block),
        z(std::max<std::size_t>(rows, 1) * block),
        p(std::max<std::size_t>(rows, 1) * block),
        y(block),
        term(block),
        m(block),
        sum(block) {
    std::fill(xt.begin() + static_cast<std::ptrdiff_t>(d * block), xt.end(), 1.0);
  }
  std::vector<double> xt;    // the features, then a column of ones
  std::vector<double> z;     // the scores per model row
  std::vector<double> p;     // the probabilities per model row
  std::vector<double> y;     // the class codes as doubles
  std::vector<double> term;  // ln P(y_i | x_i)
  std::vector<double> m, sum;
};

// ln P(y_i | x_i) into s.term and, with WITH_P, P(c | x_i) into s.p for the `count` ≤ block
// samples from x (features `stride` values apart); the entries from count to block are
// those of zero features and class 0. ROWS and D are the model rows and features, 0 for
// "as rows_rt and d_rt say". Per sample the operations are those of the one-sample
// formulas, in the same order.
template <std::size_t ROWS, std::size_t D, bool WITH_P, class Code>
[[gnu::always_inline]] inline void block_terms(const double* theta, std::size_t rows_rt, std::size_t d_rt,
                                               const double* x, std::size_t stride, const Code* y, std::size_t count,
                                               BlockScratch& s) {
  const std::size_t rows = ROWS != 0 ? ROWS : rows_rt, d = D != 0 ? D : d_rt, d1 = d + 1;
  double* __restrict const xt = s.xt.data();
  double* __restrict const z = s.z.data();
  double* __restrict const p = s.p.data();
  double* __restrict const yd = s.y.data();
  double* __restrict const term = s.term.data();
  // The features into columns: the strides of the fits' designs (1, 2) get loops of their
  // own, which the compiler vectorises.
  for (std::size_t j = 0; j < d; ++j) {
    double* col = xt + j * block;
    const double* src = x + j;
    if (stride == 1) {
      for (std::size_t i = 0; i < count; ++i) col[i] = src[i];
    } else if (stride == 2) {
      for (std::size_t i = 0; i < count; ++i) col[i] = src[2 * i];
    } else {
      for (std::size_t i = 0; i < count; ++i) col[i] = src[i * stride];
    }
    for (std::size_t i = count; i < block; ++i) col[i] = 0.0;
  }
  // Class codes (0 ≤ code < 2^52) as doubles, exactly, by placing them in the mantissa of
  // 2^52: no integer conversion, which the baseline vector units lack.
  for (std::size_t i = 0; i < count; ++i)
    yd[i] = std::bit_cast<double>(static_cast<std::uint64_t>(y[i]) | 0x4330000000000000u) - 0x1p52;
  for (std::size_t i = count; i < block; ++i) yd[i] = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double* w = theta + r * d1;
    double* zr = z + r * block;
    for (std::size_t i = 0; i < block; ++i) zr[i] = w[d];
    for (std::size_t j = 0; j < d; ++j) {
      const double wj = w[j];
      const double* col = xt + j * block;
      for (std::size_t i = 0; i < block; ++i) zr[i] += wj * col[i];
    }
  }
  if (rows == 1) {
    // ln P(y | x) = ln σ(±z), from one exponential: with e = e^−|z| and l = ln(1 + e),
    // as log_sigmoid_pair, and σ(z) = 1/(1 + e) or e/(1 + e).
    for (std::size_t i = 0; i < block; ++i) {
      const double zi = z[i];
      const double e = vmath::exp(-std::fabs(zi)), l = vmath::log1p(e);
      const bool up = zi >= 0.0;
      const double neg_l = -l, z_minus_l = zi - l, minus_z_minus_l = -zi - l;
      const double log_s = up ? neg_l : z_minus_l;
      const double log_other = up ? minus_z_minus_l : neg_l;
      term[i] = yd[i] == 1.0 ? log_s : log_other;
      if constexpr (WITH_P) {
        const double num = zi >= 0.0 ? 1.0 : e;
        p[i] = num / (1.0 + e);
      }
    }
    return;
  }
  // Log-sum-exp around the largest score; the probabilities reuse its exponentials.
  double* __restrict const mx = s.m.data();
  double* __restrict const sum = s.sum.data();
  for (std::size_t i = 0; i < block; ++i) mx[i] = z[i];
  for (std::size_t c = 1; c < rows; ++c) {
    const double* zc = z + c * block;
    for (std::size_t i = 0; i < block; ++i) mx[i] = zc[i] > mx[i] ? zc[i] : mx[i];
  }
  for (std::size_t i = 0; i < block; ++i) sum[i] = 0.0;
  for (std::size_t c = 0; c < rows; ++c) {
    const double* zc = z + c * block;
    double* pc = p + c * block;
    for (std::size_t i = 0; i < block; ++i) {
      pc[i] = vmath::exp(zc[i] - mx[i]);
      sum[i] += pc[i];
    }
  }
  // term = z_y − (m + ln Σ); z_y picked by class.
  for (std::size_t i = 0; i < block; ++i) term[i] = z[i];
  for (std::size_t c = 1; c < rows; ++c) {
    const double* zc = z + c * block;
    const double code = static_cast<double>(c);
    for (std::size_t i = 0; i < block; ++i) term[i] = yd[i] == code ? zc[i] : term[i];
  }
  for (std::size_t i = 0; i < block; ++i) term[i] = term[i] - (mx[i] + vmath::log(sum[i]));
  if constexpr (WITH_P) {
    for (std::size_t i = 0; i < block; ++i) sum[i] = 1.0 / sum[i];
    for (std::size_t c = 0; c < rows; ++c) {
      double* pc = p + c * block;
      for (std::size_t i = 0; i < block; ++i) pc[i] *= sum[i];
    }
  }
}

// A sum held as the unevaluated pair hi + lo: additions by TwoSum, products by TwoProduct
// (std::fma, correctly rounded on every CPU), so that it keeps about twice the digits.
struct PairSum {
  double hi = 0.0, lo = 0.0;
  void add(double v) {
    const double t = hi + v, b = t - hi;
    lo += (hi - (t - b)) + (v - b);
    hi = t;
  }
  void add_product(double a, double b) {
    const double p = a * b;
    add(p);
    lo += std::fma(a, b, -p);
  }
  // hi the nearest double to the pair, lo what is left.
  PairSum normalised() const {
    const double s = hi + lo;
    return {s, lo - (s - hi)};
  }
};

}  // namespace kalvorcore::stats::logistic
