#include "kalvorcore/platform/stats/gaussian_kde.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"

namespace kalvorcore::stats {

namespace {

struct Kernel {
  double k00, k01, k11, det;
};

std::optional<Kernel> kernel_covariance(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2) return std::nullopt;
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
    syy += (y[i] - my) * (y[i] - my);
  }
  const double h2 = std::pow(static_cast<double>(n), -1.0 / 3.0) / static_cast<double>(n - 1);
  Kernel K{h2 * sxx, h2 * sxy, h2 * syy, 0.0};
  K.det = K.k00 * K.k11 - K.k01 * K.k01;
  if (!std::isfinite(K.k00) || !std::isfinite(K.k11) || !std::isfinite(K.det)) return std::nullopt;
  if (!(K.k00 > 0.0) || !(K.k11 > 0.0) || !(K.det > 1e-12 * K.k00 * K.k11)) return std::nullopt;
  return K;
}

template <class Alloc>
void exact(std::span<const double> x, std::span<const double> y, const Kernel& K, std::vector<double, Alloc>& out) {
  const std::size_t n = x.size();
  const double i00 = K.k11 / K.det, i01 = -K.k01 / K.det, i11 = K.k00 / K.det;
  const double norm = 1.0 / (static_cast<double>(n) * 2.0 * std::numbers::pi * std::sqrt(K.det));
  out.reserve(n);  // filled once, not zeroed first
  for (std::size_t j = 0; j < n; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = x[j] - x[i], dy = y[j] - y[i];
      sum += std::exp(-0.5 * (i00 * dx * dx + 2.0 * i01 * dx * dy + i11 * dy * dy));
    }
    out.push_back(sum * norm);
  }
}

template <class Alloc>
void gridded(std::span<const double> x, std::span<const double> y, const Kernel& K, std::vector<double, Alloc>& out) {
  const std::size_t n = x.size();
  // Whitening with the Cholesky factor K = L Lᵀ makes the kernel the unit Gaussian. The
  // whitened coordinates and grid positions are recomputed wherever needed rather than
  // kept in per-point arrays: at millions of points filling and paging in such arrays
  // costs more than the arithmetic.
  const double l00 = std::sqrt(K.k00), l10 = K.k01 / l00, l11 = std::sqrt(K.k11 - l10 * l10);
  const auto whiten = [&](std::size_t i, double& z0, double& z1) {
    z0 = x[i] / l00;
    z1 = (y[i] - l10 * z0) / l11;
  };
  constexpr double reach = 5.0;  // kernel cut-off in bandwidths
  constexpr double max_step = 0.1;
  constexpr std::size_t max_cells = 1024;
  double min0 = 0.0, max0 = 0.0, min1 = 0.0, max1 = 0.0;
  whiten(0, min0, min1);
  max0 = min0, max1 = min1;
  for (std::size_t i = 1; i < n; ++i) {
    double z0, z1;
    whiten(i, z0, z1);
    min0 = std::min(min0, z0), max0 = std::max(max0, z0);
    min1 = std::min(min1, z1), max1 = std::max(max1, z1);
  }
  const auto axis = [&](double mn, double mx, double& lo, double& step, std::size_t& cells) {
    lo = mn - reach;
    const double span = (mx + reach) - lo;
    cells = std::min(max_cells, static_cast<std::size_t>(std::ceil(span / max_step)) + 1);
    step = span / static_cast<double>(cells - 1);
  };
  double lo0, lo1, st0, st1;
  std::size_t g0, g1;
  axis(min0, max0, lo0, st0, g0);
  axis(min1, max1, lo1, st1, g1);
  // The cell (its first grid index) and the fractions of point i within it.
  const auto locate = [&](std::size_t i, double& f0, double& f1) {
    double z0, z1;
    whiten(i, z0, z1);
    const double u = (z0 - lo0) / st0, v = (z1 - lo1) / st1;
    const std::size_t c0 = std::min(static_cast<std::size_t>(u), g0 - 2);
    const std::size_t c1 = std::min(static_cast<std::size_t>(v), g1 - 2);
    f0 = u - static_cast<double>(c0);
    f1 = v - static_cast<double>(c1);
    return c0 * g1 + c1;
  };
  std::vector<double> grid(g0 * g1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double f0, f1;
    const std::size_t a = locate(i, f0, f1);
    grid[a] += (1 - f0) * (1 - f1);
    grid[a + 1] += (1 - f0) * f1;
    grid[a + g1] += f0 * (1 - f1);
    grid[a + g1 + 1] += f0 * f1;
  }
  const auto convolve = [&](double step, std::size_t len, std::size_t stride, std::size_t lines,
                            std::size_t line_stride) {
    const auto r = static_cast<std::ptrdiff_t>(std::ceil(reach / step));
    std::vector<double> w(static_cast<std::size_t>(2 * r + 1));
    for (std::ptrdiff_t k = -r; k <= r; ++k) {
      const double d = static_cast<double>(k) * step;
      w[static_cast<std::size_t>(k + r)] = std::exp(-0.5 * d * d);
    }
    std::vector<double> in(len);
    for (std::size_t line = 0; line < lines; ++line) {
      double* base = grid.data() + line * line_stride;
      for (std::size_t t = 0; t < len; ++t) in[t] = base[t * stride];
      for (std::size_t t = 0; t < len; ++t) {
        double s = 0.0;
        const auto lo = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(t) - r);
        const auto hi =
            std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(len) - 1, static_cast<std::ptrdiff_t>(t) + r);
        for (std::ptrdiff_t u = lo; u <= hi; ++u) {
          s += in[static_cast<std::size_t>(u)] * w[static_cast<std::size_t>(u - static_cast<std::ptrdiff_t>(t) + r)];
        }
        base[t * stride] = s;
      }
    }
  };
  convolve(st1, g1, 1, g0, g1);  // along the second axis, one row at a time
  convolve(st0, g0, g1, g1, 1);  // along the first axis, one column at a time
  const double norm = 1.0 / (static_cast<double>(n) * 2.0 * std::numbers::pi * std::sqrt(K.det));
  out.reserve(n);  // filled once, not zeroed first
  for (std::size_t i = 0; i < n; ++i) {
    double f0, f1;
    const std::size_t a = locate(i, f0, f1);
    const double v = (1 - f0) * (1 - f1) * grid[a] + (1 - f0) * f1 * grid[a + 1] + f0 * (1 - f1) * grid[a + g1] +
                     f0 * f1 * grid[a + g1 + 1];
    out.push_back(std::max(0.0, v) * norm);
  }
}

// The 1-D passes take their exponentials a block at a time with the vector kernel: the
// arguments go into a small buffer, the buffer is exponentiated in place, and the terms are
// added into four partial sums by position (combined as (s0 + s1) + (s2 + s3)). That order
// is fixed by the loop alone, so the sums have the same bits at every vector width.
constexpr std::size_t exp_block = 256;  // a multiple of the four partial sums
static_assert(exp_block % 4 == 0);

struct PartialSums {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  double total() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

// Exponentiates buf[0, m) in place and adds w[i] · e^buf[i] (w absent: 1) into `sums`; m is
// a multiple of 4 except in a pass's last block. The sums are kept in locals: through the
// struct the compiler would have to assume they alias the buffer.
[[gnu::always_inline]] inline void add_exp_block(double* buf, std::size_t m, const double* w, PartialSums& sums) {
  vmath::exp(std::span<const double>(buf, m), std::span<double>(buf, m));
  double s0 = sums.s[0], s1 = sums.s[1], s2 = sums.s[2], s3 = sums.s[3];
  const std::size_t whole = m - m % 4;
  if (w == nullptr) {
    for (std::size_t i = 0; i < whole; i += 4) {
      s0 += buf[i], s1 += buf[i + 1], s2 += buf[i + 2], s3 += buf[i + 3];
    }
  } else {
    for (std::size_t i = 0; i < whole; i += 4) {
      s0 += w[i] * buf[i], s1 += w[i + 1] * buf[i + 1], s2 += w[i + 2] * buf[i + 2], s3 += w[i + 3] * buf[i + 3];
    }
  }
  double tail[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = whole; i < m; ++i) tail[i - whole] = w == nullptr ? buf[i] : w[i] * buf[i];
  // A missing tail term adds +0, which leaves every partial sum as it was.
  sums.s[0] = s0 + tail[0], sums.s[1] = s1 + tail[1], sums.s[2] = s2 + tail[2], sums.s[3] = s3 + tail[3];
}

// The kernel sum of the 1-D estimate at x over the values `data`, in units of the kernel.
double kernel_sum_1d(std::span<const double> data, double x, double inv_h) {
  double buf[exp_block];
  PartialSums sums;
  for (std::size_t b = 0; b < data.size(); b += exp_block) {
    const std::size_t m = std::min(exp_block, data.size() - b);
    const double* d = data.data() + b;
    for (std::size_t i = 0; i < m; ++i) {
      const double u = (x - d[i]) * inv_h;
      buf[i] = -0.5 * u * u;
    }
    add_exp_block(buf, m, nullptr, sums);
  }
  return sums.total();
}

// The smallest and largest of finite values, and whether every value is finite. Extremes do
// not depend on the order, so they are taken four lanes at a time.
struct Range {
  double lo = 0.0, hi = 0.0;
  bool finite = true;
};
Range range_of(std::span<const double> v) {
  constexpr double largest = std::numeric_limits<double>::max();
  Range r;
  if (v.empty()) return r;
  const std::size_t whole = v.size() - v.size() % 4;
  double lo[4], hi[4];
  bool bad[4] = {false, false, false, false};
  for (std::size_t l = 0; l < 4; ++l) lo[l] = hi[l] = v[0];
  for (std::size_t i = 0; i < whole; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double x = v[i + l];
      lo[l] = x < lo[l] ? x : lo[l];
      hi[l] = x > hi[l] ? x : hi[l];
      bad[l] |= !(std::fabs(x) <= largest);
    }
  }
  for (std::size_t i = whole; i < v.size(); ++i) {
    lo[0] = v[i] < lo[0] ? v[i] : lo[0];
    hi[0] = v[i] > hi[0] ? v[i] : hi[0];
    bad[0] |= !(std::fabs(v[i]) <= largest);
  }
  r.lo = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  r.hi = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  r.finite = !(bad[0] || bad[1] || bad[2] || bad[3]);
  return r;
}

// Each sample's Σ d (CENTRED false) or Σ (d − centre)² over its values in order, the chains
// of up to four samples side by side: sample k's sum gets the same additions in the same
// order as a loop over it alone.
template <std::size_t K, bool CENTRED>
void chains(const double* const* p, const double* centre, std::size_t from, std::size_t to, double* acc) {
  double s[K], c[K];
  const double* q[K];
  for (std::size_t k = 0; k < K; ++k) s[k] = acc[k], c[k] = CENTRED ? centre[k] : 0.0, q[k] = p[k];
  for (std::size_t i = from; i < to; ++i) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const double d = q[k][i];
      if constexpr (CENTRED) {
        s[k] += (d - c[k]) * (d - c[k]);
      } else {
        s[k] += d;
      }
    }
  }
  for (std::size_t k = 0; k < K; ++k) acc[k] = s[k];
}

template <bool CENTRED>
void side_by_side(std::span<const std::span<const double>> samples, std::span<const std::size_t> which,
                  const std::vector<double>& centre, std::vector<double>& acc) {
  // Shortest first: the samples still running share the stretch up to the next one's end.
  std::vector<std::size_t> order(which.begin(), which.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return samples[a].size() < samples[b].size(); });
  std::size_t done = 0;
  for (std::size_t first = 0; first < order.size();) {
    const std::size_t upto = samples[order[first]].size();
    for (std::size_t b = first; b < order.size(); b += 4) {
      const std::size_t k = std::min<std::size_t>(4, order.size() - b);
      const double* p[4] = {};
      double c[4] = {}, a[4] = {};
      for (std::size_t j = 0; j < k; ++j) {
        p[j] = samples[order[b + j]].data();
        c[j] = centre[order[b + j]];
        a[j] = acc[order[b + j]];
      }
      switch (k) {
        case 1:
          chains<1, CENTRED>(p, c, done, upto, a);
          break;
        case 2:
          chains<2, CENTRED>(p, c, done, upto, a);
          break;
        case 3:
          chains<3, CENTRED>(p, c, done, upto, a);
          break;
        default:
          chains<4, CENTRED>(p, c, done, upto, a);
          break;
      }
      for (std::size_t j = 0; j < k; ++j) acc[order[b + j]] = a[j];
    }
    done = upto;
    while (first < order.size() && samples[order[first]].size() == done) ++first;
  }
}

// The grid cell and the fraction within it of a block of values, the division kept: u is
// (d − lo) / step, its cell min(⌊u⌋, last) and its fraction u − cell (whole numbers below
// 2^53 are exact as doubles). Values outside [lo, hi] go to the cell `spare`, which no sum
// reads. The vector variants take the same operations lane by lane: a correctly rounded
// division, truncation, min(t, last) as (last < t ? last : t), and the two comparisons true
// for a NaN, as the negations of the scalar ones are.
constexpr std::size_t bin_block = 256;
void locate_one_by_one(const double* d, std::size_t from, std::size_t m, double lo, double hi, double step, double last,
                       double spare, double* cell, double* frac) {
  for (std::size_t i = from; i < m; ++i) {
    const double u = (d[i] - lo) / step;
    const double c = std::min(std::trunc(u), last);
    const bool inside = !(d[i] < lo || d[i] > hi);
    cell[i] = inside ? c : spare;
    frac[i] = u - c;
  }
}
#if KALVOR_VMATH_AVX2
[[gnu::target("avx2")]] void locate_avx2(const double* d, std::size_t m, double lo, double hi, double step, double last,
                                         double spare, double* cell, double* frac) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi), vstep = _mm256_set1_pd(step);
  const __m256d vlast = _mm256_set1_pd(last), vspare = _mm256_set1_pd(spare);
  const std::size_t whole = m - m % 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256d x = _mm256_loadu_pd(d + i);
    const __m256d u = _mm256_div_pd(_mm256_sub_pd(x, vlo), vstep);
    const __m256d c = _mm256_min_pd(vlast, _mm256_round_pd(u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, vlo, _CMP_NLT_UQ), _mm256_cmp_pd(x, vhi, _CMP_NGT_UQ));
    _mm256_storeu_pd(cell + i, _mm256_blendv_pd(vspare, c, inside));
    _mm256_storeu_pd(frac + i, _mm256_sub_pd(u, c));
  }
  locate_one_by_one(d, whole, m, lo, hi, step, last, spare, cell, frac);
}
[[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] void locate_avx512(const double* d, std::size_t m, double lo, double hi,
                                                               double step, double last, double spare, double* cell,
                                                               double* frac) {
  const __m512d vlo = _mm512_set1_pd(lo), vhi = _mm512_set1_pd(hi), vstep = _mm512_set1_pd(step);
  const __m512d vlast = _mm512_set1_pd(last), vspare = _mm512_set1_pd(spare);
  const std::size_t whole = m - m % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m512d x = _mm512_loadu_pd(d + i);
    const __m512d u = _mm512_div_pd(_mm512_sub_pd(x, vlo), vstep);
    // All lanes by mask: the unmasked forms leave GCC 12 warning of their undefined source.
    const __m512d c =
        _mm512_maskz_min_pd(0xFF, vlast, _mm512_maskz_roundscale_pd(0xFF, u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    const __mmask8 inside = _mm512_cmp_pd_mask(x, vlo, _CMP_NLT_UQ) & _mm512_cmp_pd_mask(x, vhi, _CMP_NGT_UQ);
    _mm512_storeu_pd(cell + i, _mm512_mask_blend_pd(inside, vspare, c));
    _mm512_storeu_pd(frac + i, _mm512_sub_pd(u, c));
  }
  locate_one_by_one(d, whole, m, lo, hi, step, last, spare, cell, frac);
}
#endif
struct LocateBlock {
  template <vmath::Isa I>
  [[gnu::always_inline]] static void run(const double* d, std::size_t m, double lo, double hi, double step, double last,
                                         double spare, double* cell, double* frac) {
#if KALVOR_VMATH_AVX2
    if constexpr (I == vmath::Isa::avx512) return locate_avx512(d, m, lo, hi, step, last, spare, cell, frac);
    if constexpr (I == vmath::Isa::avx2) return locate_avx2(d, m, lo, hi, step, last, spare, cell, frac);
#endif
    locate_one_by_one(d, 0, m, lo, hi, step, last, spare, cell, frac);
  }
};

// The linear binning of `data` onto `grid` (cells + 2 entries, the last two spare), each
// cell's additions in the order of the values.
void bin_onto(std::span<const double> data, double lo, double hi, double step, std::size_t cells, double* grid) {
  const vmath::Isa isa = vmath::best_isa();
  double cell[bin_block], frac[bin_block];
  const auto last = static_cast<double>(cells - 2), spare = static_cast<double>(cells);
  for (std::size_t b = 0; b < data.size(); b += bin_block) {
    const std::size_t m = std::min(bin_block, data.size() - b);
    vmath::run_on<LocateBlock>(isa, data.data() + b, m, lo, hi, step, last, spare, &cell[0], &frac[0]);
    for (std::size_t i = 0; i < m; ++i) {
      const auto c = static_cast<std::size_t>(cell[i]);
      grid[c] += 1.0 - frac[i];
      grid[c + 1] += frac[i];
    }
  }
}

// A binned sample: its grid of cells + 2 entries, the first cell's position, the step, the
// inverse bandwidth and the kernel's reach in cells.
struct Grid {
  const double* grid;
  std::size_t cells;
  double lo, step, inv_h;
  std::ptrdiff_t radius;
};

// Each point's sum over the cells within reach, the terms in cell order. The vector variant
// takes the same operations lane by lane.
struct GridSums {
  template <vmath::Isa>
  [[gnu::always_inline]] static void run(const Grid& on, std::span<const double> points, double* out) {
    double buf[exp_block];
    double offsets[exp_block];
    for (std::size_t i = 0; i < exp_block; ++i) offsets[i] = static_cast<double>(i);
    const double lo = on.lo, step = on.step, inv_h = on.inv_h;
    for (std::size_t j = 0; j < points.size(); ++j) {
      const double at_j = (points[j] - lo) / step;
      const auto centre = static_cast<std::ptrdiff_t>(std::floor(at_j));
      const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, centre - on.radius);
      const std::ptrdiff_t last =
          std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(on.cells) - 1, centre + on.radius + 1);
      // Empty cells are not skipped: their terms are exact zeros (the kernel is at most 1),
      // and a whole block costs less than a branch per cell.
      PartialSums sums;
      const double p = points[j];
      for (std::ptrdiff_t b = first; b <= last; b += static_cast<std::ptrdiff_t>(exp_block)) {
        const auto m = std::min(exp_block, static_cast<std::size_t>(last - b + 1));
        // The cell index as a double by an exact sum (integers below 2^53), which vectorises
        // where the conversion of a 64-bit integer does not.
        const auto base = static_cast<double>(b);
        for (std::size_t i = 0; i < m; ++i) {
          const double u = (p - (lo + (base + offsets[i]) * step)) * inv_h;
          buf[i] = -0.5 * u * u;
        }
        add_exp_block(buf, m, on.grid + b, sums);
      }
      out[j] = sums.total();
    }
  }
};

std::vector<double> gridded_1d(std::span<const double> data, const Range& values, std::span<const double> points,
                               const Range& at, double h) {
  constexpr double reach = 10.0;  // kernel cut-off in bandwidths
  const double lo = std::max(values.lo, at.lo - reach * h), hi = std::min(values.hi, at.hi + reach * h);
  std::vector<double> out(points.size(), 0.0);
  if (!(lo <= hi)) return out;  // no value within reach of any point
  constexpr std::size_t max_cells = std::size_t{1} << 22;
  // Linear binning is off by about (step/h)^2 / 8 of a kernel's curvature: h/32 measured 9e-5
  // relative on heavy-tailed data, h/128 16 times less.
  constexpr double cells_per_bandwidth = 128.0;
  double step = h / cells_per_bandwidth;
  std::size_t cells = static_cast<std::size_t>(std::ceil((hi - lo) / step)) + 2;
  if (cells > max_cells) {
    cells = max_cells;
    step = (hi - lo) / static_cast<double>(cells - 2);
  }
  if (!(step > 0.0)) step = h / cells_per_bandwidth;  // every value in reach is one and the same
  std::vector<double> grid(cells + 2, 0.0);
  bin_onto(data, lo, hi, step, cells, grid.data());
  const Grid on{.grid = grid.data(),
                .cells = cells,
                .lo = lo,
                .step = step,
                .inv_h = 1.0 / h,
                .radius = static_cast<std::ptrdiff_t>(std::ceil(reach * h / step))};
  vmath::run_widest<GridSums>(on, points, out.data());
  return out;
}

// The estimate of one sample from its range and its sum of squared deviations.
std::optional<std::vector<double>> densities(std::span<const double> data, const Range& values, double ss,
                                             std::span<const double> points, const Range& at) {
  const std::size_t n = data.size();
  const double s = std::sqrt(ss / static_cast<double>(n - 1));
  if (!std::isfinite(s) || !(s > 0.0)) return std::nullopt;
  const double h = s * std::pow(static_cast<double>(n), -0.2);
  const double norm = 1.0 / (static_cast<double>(n) * h * std::sqrt(2.0 * std::numbers::pi));
  std::vector<double> out;
  if (n * points.size() <= kde_1d_exact_pairs) {
    out.resize(points.size());
    for (std::size_t j = 0; j < points.size(); ++j) out[j] = kernel_sum_1d(data, points[j], 1.0 / h);
  } else {
    out = gridded_1d(data, values, points, at, h);
  }
  for (double& v : out) v *= norm;
  return out;
}

}  // namespace

std::optional<std::vector<double>> gaussian_kde_1d(std::span<const double> data, std::span<const double> points) {
  const std::span<const double> one[] = {data};
  return std::move(gaussian_kde_1d_many(one, points)[0]);
}

std::vector<std::optional<std::vector<double>>> gaussian_kde_1d_many(std::span<const std::span<const double>> samples,
                                                                     std::span<const double> points,
                                                                     std::span<const std::optional<Kde1dSums>> known) {
  const std::size_t k = samples.size();
  std::vector<std::optional<std::vector<double>>> out(k);
  std::vector<Range> ranges(k);
  std::vector<double> mean(k, 0.0), ss(k, 0.0);
  // The samples that have an estimate: at least two values, all finite (a non-finite value
  // makes the mean or the spread non-finite), not all equal (tested directly: the mean of
  // equal values need not equal them, which would leave a rounding-level spread instead of
  // none).
  std::vector<std::size_t> spread, to_sum;
  for (std::size_t g = 0; g < k; ++g) {
    if (samples[g].size() < 2) continue;
    const std::optional<Kde1dSums>* given = g < known.size() && known[g] ? &known[g] : nullptr;
    if (given) {
      ranges[g] = Range{(*given)->min, (*given)->max, (*given)->finite};
      mean[g] = (*given)->sum;
    } else {
      ranges[g] = range_of(samples[g]);
    }
    if (!ranges[g].finite || ranges[g].lo == ranges[g].hi) continue;
    spread.push_back(g);
    if (!given) to_sum.push_back(g);
  }
  if (spread.empty()) return out;
  side_by_side<false>(samples, to_sum, mean, mean);
  for (const std::size_t g : spread) mean[g] /= static_cast<double>(samples[g].size());
  side_by_side<true>(samples, spread, mean, ss);
  const Range at = range_of(points);
  for (const std::size_t g : spread) out[g] = densities(samples[g], ranges[g], ss[g], points, at);
  return out;
}

namespace {
template <class Alloc>
std::optional<std::vector<double, Alloc>> kde_2d(std::span<const double> x, std::span<const double> y) {
  const auto K = kernel_covariance(x, y);
  if (!K) return std::nullopt;
  std::vector<double, Alloc> out;
  if (x.size() <= kde_exact_limit) {
    exact(x, y, *K, out);
  } else {
    gridded(x, y, *K, out);
  }
  return out;
}
}  // namespace

std::optional<std::vector<double>> gaussian_kde_2d(std::span<const double> x, std::span<const double> y) {
  return kde_2d<std::allocator<double>>(x, y);
}

std::optional<memory::PooledVector<double>> gaussian_kde_2d_scratch(std::span<const double> x, std::span<const double> y) {
  return kde_2d<memory::PoolAllocator<double>>(x, y);
}

}  // namespace kalvorcore::stats
