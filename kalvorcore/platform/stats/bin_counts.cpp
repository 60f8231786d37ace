#include "kalvorcore/platform/stats/bin_counts.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {

namespace {

// Edges in ascending order over a finite range of positive width, as the pass needs them.
struct Bins {
  std::span<const double> edges;
  std::size_t n;
  double lo, hi, scale;

  // The bin of v in [lo, hi] from the guess k: the last k below n with e_k <= v.
  std::size_t settle(double v, std::size_t k) const {
    while (k > 0 && v < edges[k]) --k;
    while (k + 1 < n && v >= edges[k + 1]) ++k;
    return k;
  }
  std::size_t guess(double v) const {
    const double f = (v - lo) * scale;
    return f >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(f);
  }

  void count_baseline(std::span<const double> x, std::size_t* c) const {
    for (double v : x) {
      if (!(v >= lo && v <= hi)) continue;  // also NaN
      ++c[settle(v, guess(v))];
    }
  }

#if KALVOR_VMATH_AVX2
  // Four values a step: the guess and both its edges in vector lanes; a lane whose value
  // lies below its guessed bin's lower edge or at or above the upper one (but in the last
  // bin) is settled alone. Each lane counts into a table of its own (n + 1 slots, the last
  // for values outside the range), so increments of one bin do not wait on each other;
  // `tables` holds 4 (n + 1) zeros.
  [[gnu::target("avx2")]] void count_avx2(std::span<const double> x, std::size_t* c, std::size_t* tables) const {
    const std::size_t size = x.size(), whole = size - size % 4, stride = n + 1;
    const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi), vscale = _mm256_set1_pd(scale);
    const __m256d last = _mm256_set1_pd(static_cast<double>(n - 1)), zero = _mm256_setzero_pd();
    const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m128i one = _mm_set1_epi32(1), outside = _mm_set1_epi32(static_cast<int>(n));
    const __m128i top = _mm_set1_epi32(static_cast<int>(n - 1));
    const __m128i lane_base = _mm_setr_epi32(0, static_cast<int>(stride), static_cast<int>(2 * stride),
                                             static_cast<int>(3 * stride));
    alignas(16) std::int32_t slot[4];
    for (std::size_t i = 0; i < whole; i += 4) {
      const __m256d v = _mm256_loadu_pd(x.data() + i);
      const __m256d in = _mm256_and_pd(_mm256_cmp_pd(v, vlo, _CMP_GE_OQ), _mm256_cmp_pd(v, vhi, _CMP_LE_OQ));
      // (v − lo)·scale, in [0, n] inside the range; lanes outside take bin 0 to read edges.
      const __m256d f = _mm256_blendv_pd(zero, _mm256_min_pd(_mm256_mul_pd(_mm256_sub_pd(v, vlo), vscale), last), in);
      const __m128i k = _mm256_cvttpd_epi32(f);
      const __m256d lower = _mm256_mask_i32gather_pd(zero, edges.data(), k, every, 8);
      const __m256d upper = _mm256_mask_i32gather_pd(zero, edges.data(), _mm_add_epi32(k, one), every, 8);
      const __m256d below = _mm256_cmp_pd(v, lower, _CMP_LT_OQ);
      const __m256d beyond = _mm256_and_pd(_mm256_cmp_pd(v, upper, _CMP_GE_OQ),
                                           _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmplt_epi32(k, top))));
      const int off = _mm256_movemask_pd(_mm256_and_pd(in, _mm256_or_pd(below, beyond)));
      const __m128i in32 = _mm256_cvtpd_epi32(_mm256_and_pd(in, _mm256_set1_pd(1.0)));  // 1 inside, 0 outside
      // k inside the range, n outside, each in its lane's table.
      const __m128i bin = _mm_blendv_epi8(outside, k, _mm_cmpeq_epi32(in32, one));
      _mm_store_si128(reinterpret_cast<__m128i*>(slot), _mm_add_epi32(bin, lane_base));
      if (off == 0) {
        ++tables[slot[0]];
        ++tables[slot[1]];
        ++tables[slot[2]];
        ++tables[slot[3]];
        continue;
      }
      for (int l = 0; l < 4; ++l) {
        if (off & (1 << l)) {
          const double value = x[i + static_cast<std::size_t>(l)];
          ++c[settle(value, static_cast<std::size_t>(slot[l]) - static_cast<std::size_t>(l) * stride)];
        } else {
          ++tables[slot[l]];
        }
      }
    }
    for (std::size_t l = 0; l < 4; ++l)
      for (std::size_t k = 0; k < n; ++k) c[k] += tables[l * stride + k];
    count_baseline(x.subspan(whole), c);
  }
#endif

  // Lane tables up to this many bins (they are 32 n bytes).
  static constexpr std::size_t table_bins = 1 << 16;

  struct Pass {
    template <vmath::Isa I>
    [[gnu::always_inline]] static void run(const Bins& bins, std::span<const double> x, std::size_t* c) {
#if KALVOR_VMATH_AVX2
      if constexpr (vmath::has_avx2(I)) {
        if (bins.n <= table_bins) {
          std::vector<std::size_t> tables(4 * (bins.n + 1), 0);
          bins.count_avx2(x, c, tables.data());
          return;
        }
      }
#endif
      bins.count_baseline(x, c);
    }
  };
};

}  // namespace

std::vector<std::size_t> bin_counts(std::span<const double> x, std::span<const double> edges) {
  const std::size_t n = edges.size() - 1;
  std::vector<std::size_t> c(n, 0);
  const double lo = edges.front(), hi = edges.back();
  const double scale = static_cast<double>(n) / (hi - lo);
  if (std::is_sorted(edges.begin(), edges.end()) && std::isfinite(scale) && scale > 0.0) {
    vmath::run_widest<Bins::Pass>(Bins{edges, n, lo, hi, scale}, x, c.data());
  } else {
    for (double v : x) {
      const std::ptrdiff_t k = bin_index(edges, v);
      if (k >= 0) ++c[static_cast<std::size_t>(k)];
    }
  }
  return c;
}

}  // namespace kalvorcore::stats
