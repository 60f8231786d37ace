#include "kalvorcore/platform/stats/logistic_regression.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kalvorcore/platform/stats/logistic_blocks.hpp"
#include "kalvorcore/platform/stats/logistic_class_sums.hpp"
#include "kalvorcore/platform/stats/logistic_regression_hessian_free.hpp"
#include "kalvorcore/platform/stats/logistic_third_order.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats {

namespace {

using logistic::block;
using logistic::block_terms;
using logistic::class_sums;
using logistic::ClassSums;
using logistic::columns_of;
using logistic::BlockScratch;
using logistic::lane_total;
using logistic::lanes;
using logistic::log_sigmoid_pair;
using logistic::log_softmax;
using logistic::PairSum;

// Above this many samples the fit starts from that of about warm_start_size of them.
constexpr std::size_t warm_start_limit = 50'000;
constexpr std::size_t warm_start_size = 10'000;

// Adds v[0 .. block) into the lane sums acc[0 .. lanes).
[[gnu::always_inline]] inline void add_lanes(double* __restrict acc, const double* __restrict v) {
  for (std::size_t i = 0; i < block; i += lanes)
    for (std::size_t l = 0; l < lanes; ++l) acc[l] += v[i + l];
}
// Adds v[i] · u[i] over the block into the lane sums.
[[gnu::always_inline]] inline void add_lanes(double* __restrict acc, const double* __restrict v,
                                             const double* __restrict u) {
  for (std::size_t i = 0; i < block; i += lanes)
    for (std::size_t l = 0; l < lanes; ++l) acc[l] += v[i + l] * u[i + l];
}

// The `lanes` partial sums of one total as one vector value: its operations are those of
// the lanes one by one, which the compiler then keeps in vector registers (two of AVX2,
// four of the baseline) instead of reordering the loops around them.
typedef double LaneSums __attribute__((vector_size(lanes * sizeof(double))));

// For each of the M columns u_m (`block` apart from u): adds v[i] · u_m[i] over the block
// into the lane sums acc[m · lanes .. (m + 1) · lanes), each in the order of add_lanes; v
// is read once for all columns, and the sums stay in registers. M = 0: m_rt columns.
template <std::size_t M>
[[gnu::always_inline]] inline void add_products(double* __restrict acc, std::size_t m_rt, const double* __restrict v,
                                                const double* __restrict u) {
  if constexpr (M == 0) {
    for (std::size_t m = 0; m < m_rt; ++m) add_lanes(acc + m * lanes, v, u + m * block);
  } else {
    LaneSums a[M];
    for (std::size_t m = 0; m < M; ++m) std::memcpy(&a[m], acc + m * lanes, sizeof(LaneSums));
    for (std::size_t i = 0; i < block; i += lanes) {
      LaneSums vi;
      std::memcpy(&vi, v + i, sizeof vi);
      for (std::size_t m = 0; m < M; ++m) {
        LaneSums um;
        std::memcpy(&um, u + m * block + i, sizeof um);
        a[m] += vi * um;
      }
    }
    for (std::size_t m = 0; m < M; ++m) std::memcpy(acc + m * lanes, &a[m], sizeof(LaneSums));
  }
}

// The weights of W = diag p − p pᵀ that a pass sums per sample: σ(1 − σ) for one model
// row; for several, only the products p_c p_e (c < e) of its off-diagonal entries −p_c p_e,
// since every row of W sums to 0 (Σ_e p_e = 1): its diagonal block c is minus the sum of
// the others in row c.
std::size_t hessian_weights(std::size_t rows) { return rows == 1 ? 1 : rows * (rows - 1) / 2; }

// What a pass sums beside the log-likelihood.
enum class Derivatives { none, gradient, hessian };

// The partial sums of one pass over the samples at one θ: per total `lanes` partial sums
// (see above); the log-likelihood's also with the rounding errors of its additions.
struct PassSums {
  PassSums(std::size_t rows, std::size_t d, Derivatives level) : s(rows, d), loss(lanes, 0.0), loss_error(lanes, 0.0) {
    const std::size_t d1 = d + 1, K = rows, monomials = d1 * (d1 + 1) / 2, weights = hessian_weights(K);
    if (level == Derivatives::none) return;
    grad.assign(rows * d1 * lanes, 0.0);
    res.resize(K * block);
    if (level == Derivatives::gradient) return;
    hess.assign(weights * monomials * lanes, 0.0);
    wts.resize(weights * block);
    mono.resize(monomials * block);
  }
  BlockScratch s;
  std::vector<double> loss, loss_error, grad, hess;
  // Per block: the residuals p − 1[y = c], the weights (see hessian_weights) and the
  // monomials x̃_a x̃_b.
  std::vector<double> res, wts, mono;
};


// f and the log-likelihood Σ ln P(y_i | x_i) of one evaluation.
struct Evaluation {
  double f = 0.0;
  PairSum log_likelihood;
  bool pass = false;  // made by a pass over the samples (not from the per-class sums)
};

template <class Code>
class Problem {
 public:
  // The features of sample i are x[i · stride] .. x[i · stride + d − 1].
  Problem(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k, double C)
      : x_(x), stride_(stride), y_(y), d_(d), k_(k), rows_(k == 2 ? 1 : k), C_(C), n_(y.size()) {}

  std::size_t parameters() const { return rows_ * (d_ + 1); }
  std::size_t rows() const { return rows_; }
  std::size_t samples() const { return n_; }
  double C() const { return C_; }

  // f(θ); with `g` also the gradient, with `H` as well the Hessian, all in one pass over
  // the samples. The Hessian is Σ_i W_i ⊗ x̃_i x̃_iᵀ (x̃ = (x, 1), W = diag p − p pᵀ, or
  // σ(1 − σ) for one row): per sample only the distinct products of W's upper triangle
  // with the distinct monomials x̃_a x̃_b are summed, and H is laid out from them at the end.
  // The few features and classes of a group attribute get a pass whose sizes are known at
  // compile time.
  Evaluation evaluate(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H) const {
    const Problem* self = this;
    const std::vector<double>* t = &theta;
    Evaluation out;
    evaluate_together(std::span(&self, 1), std::span(&t, 1), std::span(&g, 1), std::span(&H, 1), std::span(&out, 1));
    return out;
  }

  // evaluate() of problems[q] at θ_q for every q, the same numbers: the passes of those
  // that need one go stretch by stride of samples side by side, so that a stretch of the
  // design and codes is read from memory once for all of them. Problems that read one
  // design and one set of codes benefit; any others are merely interleaved.
  static void evaluate_together(std::span<const Problem* const> problems,
                                std::span<const std::vector<double>* const> thetas, std::span<Eigen::VectorXd* const> g,
                                std::span<Eigen::MatrixXd* const> H, std::span<Evaluation> out) {
    struct Running {
      std::size_t q;
      Chunk chunk;
      PassSums sums;
    };
    std::vector<Running> running;
    for (std::size_t q = 0; q < problems.size(); ++q) {
      const Problem& p = *problems[q];
      if (p.no_coefficients(*thetas[q])) {
        out[q] = p.evaluate_intercepts_only(*thetas[q], g[q], H[q]);
      } else {
        const Derivatives level = H[q] ? Derivatives::hessian : g[q] ? Derivatives::gradient : Derivatives::none;
        running.push_back({q, p.chunk_variant(level), PassSums(p.rows_, p.d_, level)});
      }
    }
    if (running.empty()) return;
    const std::size_t n = problems[running.front().q]->n_;
    for (std::size_t i0 = 0; i0 < n; i0 += stretch) {
      const std::size_t i1 = std::min(n, i0 + stretch);
      for (Running& r : running) (problems[r.q]->*r.chunk)(thetas[r.q]->data(), i0, i1, r.sums);
    }
    for (Running& r : running) out[r.q] = problems[r.q]->total(*thetas[r.q], g[r.q], H[r.q], r.sums);
  }

  // The per-class sums (see logistic_class_sums.hpp), made on first use.
  const ClassSums& sums() const {
    if (sums_.by_class.empty()) sums_ = class_sums(x_, stride_, d_, y_, k_);
    return sums_;
  }

  // The sums of the `n_features` features from `first` of the problem `wider`, which reads
  // the same samples and codes on more columns.
  void take_sums_from(const Problem& wider, std::size_t first) const {
    sums_ = columns_of(wider.sums(), wider.d_, first, d_, k_);
  }

  // ½ Σ_k ‖w_k‖² (+ ½ (Σ_k b_k)² for several rows): the part of f that is not C times the
  // negative log-likelihood.
  double penalty(const std::vector<double>& theta) const {
    const std::size_t d1 = d_ + 1;
    double f = 0.0, intercept_sum = 0.0;
    for (std::size_t r = 0; r < rows_; ++r) {
      const double* w = theta.data() + r * d1;
      for (std::size_t j = 0; j < d_; ++j) f += 0.5 * w[j] * w[j];
      intercept_sum += w[d_];
    }
    if (rows_ > 1) f += 0.5 * intercept_sum * intercept_sum;
    return f;
  }

 private:
  // Samples per stretch of a joint pass: the stretch of a two-column design and its codes
  // stay in the second-level cache while every fit reads it.
  static constexpr std::size_t stretch = 16 * block;

  // Adds the blocks of samples [i0, i1) (i0 a multiple of `block`) at θ into the sums.
  using Chunk = void (Problem::*)(const double*, std::size_t, std::size_t, PassSums&) const;

  Chunk chunk_variant(Derivatives deriv) const {
    const vmath::Isa isa = vmath::best_isa();
    const auto fixed = [&]<std::size_t D>() -> Chunk {
      switch (rows_) {
        case 1:
          return variant<1, D>(isa, deriv);
        case 3:
          return variant<3, D>(isa, deriv);
        case 4:
          return variant<4, D>(isa, deriv);
        case 5:
          return variant<5, D>(isa, deriv);
        default:
          return variant<0, 0>(isa, deriv);
      }
    };
    if (d_ == 1) return fixed.template operator()<1>();
    if (d_ == 2) return fixed.template operator()<2>();
    return variant<0, 0>(isa, deriv);
  }
  template <std::size_t ROWS, std::size_t D>
  static Chunk variant(vmath::Isa isa, Derivatives deriv) {
    const auto pick = [&]<Derivatives LEVEL>() -> Chunk {
#if KALVOR_VMATH_AVX2
      if (isa == vmath::Isa::avx512) return &Problem::chunk_avx512<ROWS, D, LEVEL>;
      if (isa == vmath::Isa::avx2) return &Problem::chunk_avx2<ROWS, D, LEVEL>;
#else
      (void)isa;
#endif
      return &Problem::chunk_baseline<ROWS, D, LEVEL>;
    };
    switch (deriv) {
      case Derivatives::none:
        return pick.template operator()<Derivatives::none>();
      case Derivatives::gradient:
        return pick.template operator()<Derivatives::gradient>();
      case Derivatives::hessian:
        break;
    }
    return pick.template operator()<Derivatives::hessian>();
  }
  template <std::size_t ROWS, std::size_t D, Derivatives DERIV>
  void chunk_baseline(const double* theta, std::size_t i0, std::size_t i1, PassSums& sums) const {
    for (std::size_t b0 = i0; b0 < i1; b0 += block) add_block<ROWS, D, DERIV>(theta, b0, sums);
  }
#if KALVOR_VMATH_AVX2
  template <std::size_t ROWS, std::size_t D, Derivatives DERIV>
  [[gnu::target("avx2")]] void chunk_avx2(const double* theta, std::size_t i0, std::size_t i1, PassSums& sums) const {
    for (std::size_t b0 = i0; b0 < i1; b0 += block) add_block<ROWS, D, DERIV>(theta, b0, sums);
  }
  template <std::size_t ROWS, std::size_t D, Derivatives DERIV>
  [[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] void chunk_avx512(const double* theta, std::size_t i0, std::size_t i1,
                                                                PassSums& sums) const {
    for (std::size_t b0 = i0; b0 < i1; b0 += block) add_block<ROWS, D, DERIV>(theta, b0, sums);
  }
#endif

  // ROWS and D are the model rows and features, 0 for "as the problem says"; DERIV: the
  // derivatives summed beside the log-likelihood.
  template <std::size_t ROWS, std::size_t D, Derivatives DERIV>
  [[gnu::always_inline]] inline void add_block(const double* theta, std::size_t i0, PassSums& sums) const {
    const std::size_t rows = ROWS != 0 ? ROWS : rows_, d = D != 0 ? D : d_;
    const std::size_t d1 = d + 1, K = rows;
    const std::size_t monomials = d1 * (d1 + 1) / 2;
    BlockScratch& s = sums.s;
    const std::size_t count = std::min(block, n_ - i0);
    block_terms<ROWS, D, DERIV != Derivatives::none, Code>(theta, rows_, d_, x_ + i0 * stride_, stride_, y_.data() + i0,
                                                           count, s);
    for (std::size_t i = count; i < block; ++i) s.term[i] = 0.0;
    {
      // The log-likelihood's lane sums, and beside them the rounding error of each addition
      // (Neumaier): the fit reports the sum to about one rounding of the total.
      // In halves of four lanes, each lane's operations those of the scalar formula.
      typedef double Half __attribute__((vector_size(4 * sizeof(double))));
      typedef std::uint64_t HalfBits __attribute__((vector_size(4 * sizeof(double))));
      static_assert(lanes == 8);
      constexpr std::uint64_t no_sign = 0x7fffffffffffffffu;  // |x| as std::fabs: the sign bit cleared
      Half acc[2], err[2];
      std::memcpy(acc, sums.loss.data(), sizeof acc);
      std::memcpy(err, sums.loss_error.data(), sizeof err);
      for (std::size_t i = 0; i < block; i += lanes) {
        for (std::size_t h = 0; h < 2; ++h) {
          Half b;
          std::memcpy(&b, s.term.data() + i + 4 * h, sizeof b);
          const Half a = acc[h], t = a + b;
          const auto a_larger = reinterpret_cast<Half>(reinterpret_cast<HalfBits>(a) & no_sign) >=
                                reinterpret_cast<Half>(reinterpret_cast<HalfBits>(b) & no_sign);
          const Half big = a_larger ? a : b, small = a_larger ? b : a;
          err[h] += (big - t) + small;
          acc[h] = t;
        }
      }
      std::memcpy(sums.loss.data(), acc, sizeof acc);
      std::memcpy(sums.loss_error.data(), err, sizeof err);
    }
    if constexpr (DERIV != Derivatives::none) {
      const double* const p = s.p.data();
      const double* const yd = s.y.data();
      double* const res = sums.res.data();
      for (std::size_t c = 0; c < K; ++c) {
        double* rc = res + c * block;
        const double* pc = p + c * block;
        if (rows == 1) {
          for (std::size_t i = 0; i < block; ++i) rc[i] = pc[i] - yd[i];
        } else {
          const double code = static_cast<double>(c);
          for (std::size_t i = 0; i < block; ++i) {
            const double own = yd[i] == code ? 1.0 : 0.0;
            rc[i] = pc[i] - own;
          }
        }
        for (std::size_t i = count; i < block; ++i) rc[i] = 0.0;
      }
      const double* const xt = s.xt.data();
      constexpr std::size_t D1 = D != 0 ? D + 1 : 0, MONO = D != 0 ? (D + 1) * (D + 2) / 2 : 0;
      for (std::size_t c = 0; c < K; ++c) add_products<D1>(sums.grad.data() + c * d1 * lanes, d1, res + c * block, xt);
      if constexpr (DERIV == Derivatives::hessian) {
        // σ(1 − σ), or p_c p_e for c < e (the sums are negated when H is laid out).
        double* wq = sums.wts.data();
        if (rows == 1) {
          for (std::size_t i = 0; i < block; ++i) wq[i] = p[i] * (1.0 - p[i]);
          for (std::size_t i = count; i < block; ++i) wq[i] = 0.0;
        } else {
          for (std::size_t c = 0; c < K; ++c) {
            for (std::size_t e = c + 1; e < K; ++e, wq += block) {
              const double* pc = p + c * block;
              const double* pe = p + e * block;
              for (std::size_t i = 0; i < block; ++i) wq[i] = pc[i] * pe[i];
              for (std::size_t i = count; i < block; ++i) wq[i] = 0.0;
            }
          }
        }
        for (std::size_t a = 0, m = 0; a < d1; ++a) {
          for (std::size_t b = a; b < d1; ++b, ++m) {
            double* mm = sums.mono.data() + m * block;
            const double* xa = xt + a * block;
            const double* xb = xt + b * block;
            for (std::size_t i = 0; i < block; ++i) mm[i] = xa[i] * xb[i];
          }
        }
        const std::size_t weights = hessian_weights(K);
        for (std::size_t q = 0; q < weights; ++q)
          add_products<MONO>(sums.hess.data() + q * monomials * lanes, monomials, sums.wts.data() + q * block,
                             sums.mono.data());
      }
    }
  }

  // f, g and H from the lane sums of a whole pass.
  Evaluation total(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H,
                   const PassSums& sums) const {
    const double loss = -lane_total(sums.loss.data());
    std::vector<double> grad(g ? parameters() : 0), hess;
    for (std::size_t q = 0; q < grad.size(); ++q) grad[q] = lane_total(sums.grad.data() + q * lanes);
    if (H) hess = hessian_blocks(sums);
    const double f = finish(theta, g, H, loss, grad, hess);
    PairSum log_likelihood;
    for (std::size_t l = 0; l < lanes; ++l) log_likelihood.add(sums.loss[l]);
    log_likelihood.lo += lane_total(sums.loss_error.data());
    return {f, log_likelihood.normalised(), true};
  }

  // The blocks Σ_i W_ce,i x̃_i x̃_iᵀ (c ≤ e, as distinct monomials) that finish() lays out,
  // from a pass's sums (see hessian_weights): −(the sum of p_c p_e) off the diagonal, and on
  // it the sum of the row's off-diagonal sums, e in increasing order.
  std::vector<double> hessian_blocks(const PassSums& sums) const {
    const std::size_t d1 = d_ + 1, K = rows_, monomials = d1 * (d1 + 1) / 2;
    std::vector<double> pairs(sums.hess.size() / lanes);
    for (std::size_t q = 0; q < pairs.size(); ++q) pairs[q] = lane_total(sums.hess.data() + q * lanes);
    if (K == 1) return pairs;
    // Position of the pair c < e among the sums.
    const auto pair = [&](std::size_t c, std::size_t e) { return (c * (2 * K - c - 1) / 2 + (e - c - 1)) * monomials; };
    std::vector<double> hess(K * (K + 1) / 2 * monomials);
    double* h = hess.data();
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t e = c; e < K; ++e, h += monomials) {
        for (std::size_t m = 0; m < monomials; ++m) {
          if (e != c) {
            h[m] = -pairs[pair(c, e) + m];
            continue;
          }
          double diagonal = 0.0;
          for (std::size_t o = 0; o < K; ++o)
            if (o != c) diagonal += pairs[(o < c ? pair(o, c) : pair(c, o)) + m];
          h[m] = diagonal;
        }
      }
    }
    return hess;
  }

  // f, g and H from the sums of a pass: the penalty added, H laid out in full.
  double finish(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H, double loss,
                const std::vector<double>& grad, const std::vector<double>& hess) const {
    const std::size_t P = parameters(), d1 = d_ + 1, K = rows_;
    const std::size_t monomials = d1 * (d1 + 1) / 2;
    double f = C_ * loss;
    double intercept_sum = 0.0;
    for (std::size_t r = 0; r < rows_; ++r) {
      const double* w = theta.data() + r * d1;
      for (std::size_t j = 0; j < d_; ++j) f += 0.5 * w[j] * w[j];
      intercept_sum += w[d_];
    }
    // Multinomial: ½(Σ b_k)² pins the free common shift of the intercepts at Σ b_k = 0
    // without moving the minimum of the penalised likelihood.
    if (rows_ > 1) f += 0.5 * intercept_sum * intercept_sum;
    if (g) {
      g->resize(static_cast<Eigen::Index>(P));
      for (std::size_t q = 0; q < P; ++q) (*g)(static_cast<Eigen::Index>(q)) = C_ * grad[q];
      if (rows_ > 1) {
        // The likelihood's rows sum to Σ_i (Σ_c p_c − 1) x̃_i = 0: what they sum to is the
        // rounding of the sums, which along the common shift of all rows (held by the
        // penalty alone, curvature K) would move the fit far more than elsewhere.
        for (std::size_t a = 0; a < d1; ++a) {
          double mean = 0.0;
          for (std::size_t r = 0; r < K; ++r) mean += grad[r * d1 + a];
          mean /= static_cast<double>(K);
          for (std::size_t r = 0; r < K; ++r) (*g)(static_cast<Eigen::Index>(r * d1 + a)) -= C_ * mean;
        }
      }
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j) (*g)(static_cast<Eigen::Index>(r * d1 + j)) += theta[r * d1 + j];
        if (rows_ > 1) (*g)(static_cast<Eigen::Index>(r * d1 + d_)) += intercept_sum;
      }
    }
    if (H) {
      H->resize(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(P));
      const double* h = hess.data();
      for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t e = c; e < K; ++e, h += monomials) {
          for (std::size_t a = 0, m = 0; a < d1; ++a) {
            for (std::size_t b = a; b < d1; ++b, ++m) {
              const double v = C_ * h[m];
              const auto ca = static_cast<Eigen::Index>(c * d1 + a), cb = static_cast<Eigen::Index>(c * d1 + b);
              const auto ea = static_cast<Eigen::Index>(e * d1 + a), eb = static_cast<Eigen::Index>(e * d1 + b);
              (*H)(ca, eb) = v;
              (*H)(eb, ca) = v;
              (*H)(cb, ea) = v;
              (*H)(ea, cb) = v;
            }
          }
        }
      }
      for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t j = 0; j < d_; ++j)
          (*H)(static_cast<Eigen::Index>(r * d1 + j), static_cast<Eigen::Index>(r * d1 + j)) += 1.0;
        if (rows_ > 1)
          for (std::size_t e = 0; e < rows_; ++e)
            (*H)(static_cast<Eigen::Index>(r * d1 + d_), static_cast<Eigen::Index>(e * d1 + d_)) += 1.0;
      }
    }
    return f;
  }

 public:
  // The third-order first step from the intercepts alone (see logistic_third_order.hpp);
  // empty where θ has coefficients.
  std::optional<Eigen::VectorXd> third_order_step(const std::vector<double>& theta, const Eigen::VectorXd& g,
                                                  const Eigen::MatrixXd& H, const Eigen::VectorXd& newton) const {
    if (!no_coefficients(theta)) return std::nullopt;
    return logistic::third_order_step(sums(), theta, d_, rows_, C_, g, H, newton);
  }
  // H at θ + s to first order in s, for θ of intercepts alone (see logistic_third_order.hpp).
  Eigen::MatrixXd hessian_along(const std::vector<double>& theta, const Eigen::MatrixXd& H,
                                const Eigen::VectorXd& s) const {
    return logistic::hessian_along(sums(), theta, d_, rows_, C_, H, s);
  }

 private:
  // Whether every coefficient of θ is 0 (only intercepts).
  bool no_coefficients(const std::vector<double>& theta) const {
    for (std::size_t r = 0; r < rows_; ++r)
      for (std::size_t j = 0; j < d_; ++j)
        if (theta[r * (d_ + 1) + j] != 0.0) return false;
    return true;
  }

  // f, g and H where every coefficient is 0: the scores are the intercepts for every
  // sample, so the sums over the samples follow from those of sums().
  Evaluation evaluate_intercepts_only(const std::vector<double>& theta, Eigen::VectorXd* g, Eigen::MatrixXd* H) const {
    const ClassSums& t = sums();
    const std::size_t d1 = d_ + 1, K = rows_, monomials = d1 * (d1 + 1) / 2;
    std::vector<double> p(k_), log_p(k_);
    if (rows_ == 1) {
      const double b = theta[d_];
      log_sigmoid_pair(b, log_p[1], log_p[0]);
      const double e = vmath::exp(-std::fabs(b));
      p[0] = (b >= 0.0 ? 1.0 : e) / (1.0 + e);
    } else {
      for (std::size_t c = 0; c < k_; ++c) log_p[c] = theta[c * d1 + d_];
      log_softmax(log_p.data(), k_);
      for (std::size_t c = 0; c < k_; ++c) p[c] = vmath::exp(log_p[c]);
    }
    double log_likelihood = 0.0;
    PairSum exact;
    for (std::size_t c = 0; c < k_; ++c) {
      const double count = t.by_class[c * d1 + d_];
      if (count > 0.0) {
        log_likelihood += count * log_p[c];
        exact.add_product(count, log_p[c]);
      }
    }
    std::vector<double> grad, hess;
    if (g) {
      grad.assign(K * d1, 0.0);
      hess.assign(K * (K + 1) / 2 * monomials, 0.0);
      for (std::size_t c = 0; c < K; ++c) {
        // Σ (p_c − 1[y = c]) x̃; for one row the class is the second.
        const double* own = t.by_class.data() + (rows_ == 1 ? 1 : c) * d1;
        for (std::size_t a = 0; a < d1; ++a) grad[c * d1 + a] = p[c] * t.total[a] - own[a];
      }
      double* h = hess.data();
      for (std::size_t c = 0; c < K; ++c) {
        for (std::size_t e = c; e < K; ++e, h += monomials) {
          const double w = rows_ == 1 ? p[0] * (1.0 - p[0]) : (c == e ? p[c] : 0.0) - p[c] * p[e];
          for (std::size_t m = 0; m < monomials; ++m) h[m] = w * t.monomials[m];
        }
      }
    }
    return {finish(theta, g, H, -log_likelihood, grad, hess), exact.normalised()};
  }

  const double* x_;
  std::size_t stride_;
  std::span<const Code> y_;
  std::size_t d_, k_, rows_;
  double C_;
  std::size_t n_;
  mutable ClassSums sums_;
};

// The Newton direction −H⁻¹g; a Hessian that the Cholesky-type factorisation rejects
// (intercepts of a perfectly separated class whose weights underflowed) gets a small ridge.
Eigen::VectorXd newton_direction(const Eigen::MatrixXd& H, const Eigen::VectorXd& g) {
  Eigen::LDLT<Eigen::MatrixXd> ldlt(H);
  if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
    Eigen::VectorXd step = ldlt.solve(-g);
    if (step.allFinite()) return step;
  }
  const double ridge = 1e-10 * std::max(1.0, H.diagonal().cwiseAbs().maxCoeff());
  Eigen::MatrixXd damped = H;
  damped.diagonal().array() += ridge;
  return damped.ldlt().solve(-g);
}

// Newton's method from θ until the decrement test holds, as a sequence of evaluations:
// want() names the next one, advance() takes its result; fits that run side by side share
// the passes of their evaluations. Counts the steps, passes and the convergence into `fit`.
template <class Code>
class Newton {
 public:
  Newton(const Problem<Code>& problem, std::vector<double> theta, std::size_t max_iterations,
         LogisticRegressionFit& fit)
      : problem_(&problem),
        theta_(std::move(theta)),
        trial_(theta_.size()),
        max_iterations_(max_iterations),
        fit_(&fit) {}

  bool done() const { return stage_ == Stage::done; }
  const Problem<Code>& problem() const { return *problem_; }
  // The parameters and derivatives of the evaluation wanted next.
  const std::vector<double>* theta() const { return stage_ == Stage::trial ? &trial_ : &theta_; }
  Eigen::VectorXd* gradient() { return stage_ == Stage::trial ? (halvings_ == 0 ? &g_trial_ : nullptr) : &g_; }
  Eigen::MatrixXd* hessian() {
    if (stage_ != Stage::trial) return &H_;
    return halvings_ == 0 && !hessian_ahead_ ? &H_trial_ : nullptr;
  }

  void advance(const Evaluation& e) {
    if (e.pass) ++fit_->passes;
    switch (stage_) {
      case Stage::start:
        at_ = e;
        decide();
        return;
      case Stage::reevaluate:
        at_ = e;
        ++it_;
        decide();
        return;
      case Stage::trial:
        break;
      case Stage::done:
        return;
    }
    // Armijo backtracking; a full step is the rule once close to the minimum, so the full
    // step's pass also yields the next gradient and Hessian: one pass per iteration.
    if (std::isfinite(e.f) && e.f <= at_.f + 1e-4 * t_ * slope_) {
      const bool full_step = halvings_ == 0;
      theta_.swap(trial_);
      ++fit_->iterations;
      if (small_) {
        // The last step was already within the tolerance.
        fit_->converged = true;
        finish(e);
        return;
      }
      at_ = e;
      if (full_step) {
        g_.swap(g_trial_);
        H_.swap(hessian_ahead_ ? H_ahead_ : H_trial_);
        hessian_ahead_ = false;
        ++it_;
        decide();
      } else {
        stage_ = Stage::reevaluate;
      }
      return;
    }
    t_ *= 0.5;
    hessian_ahead_ = false;
    if (++halvings_ == 60) {
      // No further descent is possible at double precision.
      fit_->converged = small_;
      finish(at_);
      return;
    }
    set_trial();
  }

  std::vector<double>& parameters() { return theta_; }
  const Evaluation& result() const { return at_; }

 private:
  enum class Stage { start, trial, reevaluate, done };

  void decide() {
    if (it_ >= max_iterations_) {
      finish(at_);
      return;
    }
    step_ = newton_direction(H_, g_);
    slope_ = g_.dot(step_);  // −λ²
    const double decrement = -slope_;
    small_ = !(decrement >= 1e-12 * (1.0 + std::fabs(at_.f)));
    if (small_ && std::isfinite(decrement)) {
      // Within the tolerance already: the last step is taken without a further pass over
      // the samples, f from the quadratic model (f − λ²/2, exact to O(λ³)), and the
      // log-likelihood by the same model: the change of f less that of the penalty, over C.
      const double penalty_before = problem_->penalty(theta_);
      for (std::size_t q = 0; q < theta_.size(); ++q) theta_[q] += step_(static_cast<Eigen::Index>(q));
      ++fit_->iterations;
      fit_->converged = true;
      const double change = 0.5 * slope_;
      const double log_likelihood_change = -(change - (problem_->penalty(theta_) - penalty_before)) / problem_->C();
      PairSum log_likelihood = at_.log_likelihood;
      log_likelihood.add(log_likelihood_change);
      finish({at_.f + change, log_likelihood.normalised()});
      return;
    }
    if (stage_ == Stage::start && !small_ && problem_->samples() > warm_start_limit) {
      // From the intercepts alone the step can be of third order. Where passes are cheap,
      // the plain steps are kept: the one more they may take tends to end nearer the optimum.
      if (auto better = problem_->third_order_step(theta_, g_, H_, step_)) {
        step_ = *better;
        slope_ = g_.dot(step_);
        // The third-order step leaves an error of third order, so the decrement at its point
        // is about λ⁶/f² for the decrement λ² here (at most that in the fits measured):
        // where ten times that is within the tolerance, the first pass will be the last, and
        // its Hessian would serve only the final step, for which H + T[s] (an error of second
        // order in s) does as well. That pass then sums the gradient alone. Should the
        // decrement not be small after all, the next step is taken with H + T[s] and the
        // pass after it sums its Hessian again.
        const double scale = 1.0 + std::fabs(at_.f);
        hessian_ahead_ = 10.0 * decrement * decrement * decrement <= 1e-12 * scale * scale * scale;
        if (hessian_ahead_) H_ahead_ = problem_->hessian_along(theta_, H_, step_);
      }
    }
    t_ = 1.0;
    halvings_ = 0;
    set_trial();
  }

  void set_trial() {
    stage_ = Stage::trial;
    for (std::size_t q = 0; q < theta_.size(); ++q) trial_[q] = theta_[q] + t_ * step_(static_cast<Eigen::Index>(q));
  }

  void finish(const Evaluation& e) {
    at_ = e;
    stage_ = Stage::done;
  }

  const Problem<Code>* problem_;
  std::vector<double> theta_, trial_;
  std::size_t max_iterations_;
  LogisticRegressionFit* fit_;
  Stage stage_ = Stage::start;
  Evaluation at_;  // at θ
  Eigen::VectorXd g_, g_trial_, step_;
  Eigen::MatrixXd H_, H_trial_, H_ahead_;
  double slope_ = 0.0, t_ = 1.0;
  bool small_ = false;
  bool hessian_ahead_ = false;  // the trial's Hessian is H_ahead_, not summed by its pass
  int halvings_ = 0;
  std::size_t it_ = 0;
};

// Runs the Newton methods side by side until each is done: in every round one joint
// evaluation serves each method's wanted one.
template <class Code>
void run_together(std::span<Newton<Code>> runs) {
  std::vector<const Problem<Code>*> problems;
  std::vector<const std::vector<double>*> thetas;
  std::vector<Eigen::VectorXd*> g;
  std::vector<Eigen::MatrixXd*> H;
  std::vector<Newton<Code>*> waiting;
  for (;;) {
    problems.clear();
    thetas.clear();
    g.clear();
    H.clear();
    waiting.clear();
    for (Newton<Code>& r : runs) {
      if (r.done()) continue;
      waiting.push_back(&r);
      problems.push_back(&r.problem());
      thetas.push_back(r.theta());
      g.push_back(r.gradient());
      H.push_back(r.hessian());
    }
    if (waiting.empty()) return;
    std::vector<Evaluation> out(waiting.size());
    Problem<Code>::evaluate_together(problems, thetas, g, H, out);
    for (std::size_t q = 0; q < waiting.size(); ++q) waiting[q]->advance(out[q]);
  }
}

template <class Code>
void check_fit_input(const DesignColumns& design, std::span<const Code> y, std::size_t n_classes, double C) {
  const std::size_t n_features = design.n_features, row_stride = design.row_stride;
  if (n_features == 0) throw std::invalid_argument("logistic regression needs at least one feature");
  if (design.first_column + n_features > row_stride)
    throw std::invalid_argument("logistic regression: the feature columns lie outside the rows");
  if (design.values.size() != y.size() * row_stride)
    throw std::invalid_argument("logistic regression: x and y differ in length");
  if (n_classes < 2) throw std::invalid_argument("logistic regression needs at least two classes");
  if (!(C > 0.0) || !std::isfinite(C)) throw std::invalid_argument("logistic regression needs 0 < C < inf");
}

// The checks read every value without stopping at the first bad one, which lets the
// compiler vectorise them: inputs are nearly always good.
template <class Code>
void check_codes(std::span<const Code> y, std::size_t n_classes) {
  bool bad = false;
  for (const Code c : y) bad |= c < 0 || static_cast<std::uint64_t>(c) >= n_classes;
  if (bad) throw std::invalid_argument("logistic regression: a class code is out of range");
}

void check_finite(const double* x, std::size_t row_stride, std::size_t n_features, std::size_t n) {
  bool finite = true;
  if (row_stride == n_features) {
    for (std::size_t i = 0; i < n * n_features; ++i) finite &= std::fabs(x[i]) <= std::numeric_limits<double>::max();
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n_features; ++j)
        finite &= std::fabs(x[i * row_stride + j]) <= std::numeric_limits<double>::max();
  }
  if (!finite) throw std::invalid_argument("logistic regression: the features hold a non-finite value");
}

// Where every class has samples, the best fit by intercepts alone is known in closed form
// (the log shares), and there f, g and H cost no pass over the samples with exponentials:
// Newton starts there, unless an evenly spaced subsample promises a start closer to the
// optimum. Returns the start.
template <class Code>
std::vector<double> starting_point(const Problem<Code>& problem, const double* x, std::size_t row_stride,
                                   std::size_t n_features, std::span<const Code> y, std::size_t n_classes, double C,
                                   std::size_t max_iterations) {
  std::vector<double> theta(problem.parameters(), 0.0);
  const std::size_t n = y.size(), d1 = n_features + 1;
  const auto intercepts_only = [&]() -> std::optional<std::vector<double>> {
    // The class counts are the sums of the column of ones.
    const auto& sums = problem.sums();
    std::vector<double> counts(n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) counts[c] = sums.by_class[c * d1 + n_features];
    std::vector<double> start(problem.parameters(), 0.0);
    if (n_classes == 2) {
      if (counts[0] == 0.0 || counts[1] == 0.0) return std::nullopt;
      start[n_features] = std::log(counts[1] / counts[0]);
      return start;
    }
    double mean = 0.0;
    for (const double c : counts) {
      if (c == 0.0) return std::nullopt;
      mean += std::log(c);
    }
    mean /= static_cast<double>(n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) start[c * d1 + n_features] = std::log(counts[c]) - mean;
    return start;
  }();
  bool subsample_start = n > warm_start_limit;
  if (intercepts_only) {
    theta = *intercepts_only;
    if (subsample_start) {
      // The Newton decrement g^T H^-1 g at the start measures its distance from the optimum;
      // the optimum of m of the n samples lies about (n/m)·(parameters) from it.
      Eigen::VectorXd g;
      Eigen::MatrixXd H;
      problem.evaluate(theta, &g, &H);
      const double decrement = -g.dot(newton_direction(H, g));
      const double subsample =
          static_cast<double>(n) / static_cast<double>(warm_start_size) * static_cast<double>(problem.parameters());
      subsample_start = !(decrement < subsample);
    }
  }
  if (subsample_start) {
    // Started at the optimum of an evenly spaced subsample (its likelihood weighted up to
    // stand for all samples), Newton needs only the two or three passes over all samples
    // of its quadratic phase instead of the five to eight from 0. The stopping rule is the
    // same, so the result is the same optimum.
    const std::size_t stride = n / warm_start_size;
    std::vector<double> xs;
    std::vector<Code> ys;
    for (std::size_t i = 0; i < n; i += stride) {
      xs.insert(xs.end(), x + i * row_stride, x + i * row_stride + n_features);
      ys.push_back(y[i]);
    }
    const double weight = static_cast<double>(n) / static_cast<double>(ys.size());
    LogisticRegressionFit start;
    const Problem<Code> sub_problem(xs.data(), n_features, n_features, ys, n_classes, C * weight);
    Newton<Code> sub(sub_problem, std::vector<double>(problem.parameters(), 0.0), max_iterations, start);
    run_together(std::span(&sub, 1));
    if (start.converged) theta = sub.parameters();
  }
  return theta;
}

LogisticRegressionFit fit_of(std::vector<double> theta, const Evaluation& at, std::size_t rows, std::size_t n_classes,
                             std::size_t n_features, LogisticRegressionFit fit) {
  fit.n_classes = n_classes;
  fit.n_features = n_features;
  fit.objective = at.f;
  fit.log_likelihood = at.log_likelihood.hi;
  fit.log_likelihood_low = at.log_likelihood.lo;
  const std::size_t d1 = n_features + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    fit.coef.insert(fit.coef.end(), theta.begin() + static_cast<std::ptrdiff_t>(r * d1),
                    theta.begin() + static_cast<std::ptrdiff_t>(r * d1 + n_features));
    fit.intercept.push_back(theta[r * d1 + n_features]);
  }
  return fit;
}

template <class Code>
LogisticRegressionFit fit_one(const DesignColumns& design, std::span<const Code> y, std::size_t n_classes, double C,
                              std::size_t max_iterations) {
  check_fit_input(design, y, n_classes, C);
  check_codes(y, n_classes);
  const std::size_t n_features = design.n_features, row_stride = design.row_stride;
  const double* const x = design.values.data() + design.first_column;
  check_finite(x, row_stride, n_features, y.size());
  if (n_classes > detail::dense_hessian_max_rows)
    return detail::hessian_free_fit(x, row_stride, n_features, y, n_classes, C, max_iterations);
  const Problem<Code> problem(x, row_stride, n_features, y, n_classes, C);
  LogisticRegressionFit fit;
  Newton<Code> run(problem, starting_point(problem, x, row_stride, n_features, y, n_classes, C, max_iterations),
                   max_iterations, fit);
  run_together(std::span(&run, 1));
  return fit_of(run.parameters(), run.result(), problem.rows(), n_classes, n_features, fit);
}

}  // namespace

LogisticRegressionFit logistic_regression_fit(std::span<const double> x, std::size_t n_features,
                                              std::span<const std::int64_t> y, std::size_t n_classes, double C,
                                              std::size_t max_iterations) {
  if (n_features == 0) throw std::invalid_argument("logistic regression needs at least one feature");
  return logistic_regression_fit(DesignColumns{x, n_features, 0, n_features}, y, n_classes, C, max_iterations);
}

LogisticRegressionFit logistic_regression_fit(const DesignColumns& design, std::span<const std::int64_t> y,
                                              std::size_t n_classes, double C, std::size_t max_iterations) {
  return fit_one(design, y, n_classes, C, max_iterations);
}

std::vector<LogisticRegressionFit> logistic_regression_fits(std::span<const DesignColumns> designs,
                                                            std::span<const std::int32_t> y, std::size_t n_classes,
                                                            double C, std::size_t max_iterations) {
  for (const DesignColumns& design : designs) check_fit_input(design, y, n_classes, C);
  std::vector<LogisticRegressionFit> fits(designs.size());
  if (designs.empty()) return fits;
  const bool shared = std::all_of(designs.begin(), designs.end(), [&](const DesignColumns& d) {
    return d.values.data() == designs.front().values.data() && d.values.size() == designs.front().values.size() &&
           d.row_stride == designs.front().row_stride;
  });
  // Many classes fit one by one: their passes cost O(K) per sample, not O(K²).
  if (!shared || n_classes > detail::dense_hessian_max_rows) {
    for (std::size_t f = 0; f < designs.size(); ++f) fits[f] = fit_one(designs[f], y, n_classes, C, max_iterations);
    return fits;
  }
  check_codes(y, n_classes);
  // The columns any fit reads, checked and summed once for all fits.
  const std::size_t row_stride = designs.front().row_stride;
  std::size_t lo = row_stride, hi = 0;
  for (const DesignColumns& d : designs) {
    lo = std::min(lo, d.first_column);
    hi = std::max(hi, d.first_column + d.n_features);
  }
  const double* const base = designs.front().values.data();
  check_finite(base + lo, row_stride, hi - lo, y.size());
  const Problem<std::int32_t> all(base + lo, row_stride, hi - lo, y, n_classes, C);
  std::vector<Problem<std::int32_t>> problems;
  problems.reserve(designs.size());
  for (const DesignColumns& d : designs) {
    problems.emplace_back(base + d.first_column, row_stride, d.n_features, y, n_classes, C);
    problems.back().take_sums_from(all, d.first_column - lo);
  }
  std::vector<Newton<std::int32_t>> runs;
  runs.reserve(designs.size());
  for (std::size_t f = 0; f < designs.size(); ++f) {
    const DesignColumns& d = designs[f];
    runs.emplace_back(
        problems[f],
        starting_point(problems[f], base + d.first_column, row_stride, d.n_features, y, n_classes, C, max_iterations),
        max_iterations, fits[f]);
  }
  run_together(std::span(runs));
  for (std::size_t f = 0; f < designs.size(); ++f)
    fits[f] =
        fit_of(runs[f].parameters(), runs[f].result(), problems[f].rows(), n_classes, designs[f].n_features, fits[f]);
  return fits;
}

}  // namespace kalvorcore::stats
