#include "kalvorcore/platform/stats/quantile_bands.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {

double linear_quantile_in_place(std::span<double> v, double q) {
  const std::size_t m = v.size();
  const double h = static_cast<double>(m - 1) * q;
  const std::size_t lo = h >= static_cast<double>(m - 1) ? m - 1 : static_cast<std::size_t>(std::floor(h));
  const auto nth = v.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(v.begin(), nth, v.end());
  const double a = *nth;
  const double b = lo + 1 < m ? *std::min_element(nth + 1, v.end()) : a;
  const double t = h - std::floor(h);
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

namespace {

// The order statistics the two quantiles need are found in narrow bands of values that an
// evenly spaced sample puts around them, gathered in one pass over the values (add each value
// once, in any order), and a selection within each band only. A band that misses them (values
// far from evenly spread) falls back to a selection on a copy.

class QuantileBands {
 public:
  QuantileBands(std::span<const double> v, double q1, double q2) : m_(v.size()) {
    for (std::size_t k = 0; k < 2; ++k) {
      Want& w = want_[k];
      w.q = k == 0 ? q1 : q2;
      w.h = static_cast<double>(m_ - 1) * w.q;
      w.lo = w.h >= static_cast<double>(m_ - 1) ? m_ - 1 : static_cast<std::size_t>(std::floor(w.h));
      w.hi = w.lo + 1 < m_ ? w.lo + 1 : w.lo;
      w.band.resize(1);  // only the spare entry: nothing is kept
    }
    // Few values: no bands (every value lands in the spare entry), the quantiles come from a
    // selection on a copy.
    a_band_ = want_[0].band.data(), b_band_ = want_[1].band.data();
    if (m_ <= 4 * sample_size) return;
    std::vector<double> sample(sample_size);
    for (std::size_t j = 0; j < sample_size; ++j) sample[j] = v[j * (m_ / sample_size)];
    std::sort(sample.begin(), sample.end());
    const auto at = [&](double rank) {
      const double r = std::clamp(rank, 0.0, static_cast<double>(sample_size - 1));
      return sample[static_cast<std::size_t>(r)];
    };
    for (Want& w : want_) {
      // Rank lo of m lies near rank lo · s / m of the sample, give or take the spread of a
      // binomial count, √(s q (1 − q)); five of those and a few ranks keep it inside the band.
      const double share = static_cast<double>(w.lo) / static_cast<double>(m_);
      const double centre = share * static_cast<double>(sample_size);
      const double margin = 5.0 * std::sqrt(static_cast<double>(sample_size) * share * (1.0 - share)) + 4.0;
      w.low = centre - margin <= 0.0 ? -inf : at(centre - margin);
      w.high = centre + margin >= static_cast<double>(sample_size - 1) ? inf : at(centre + margin);
      // Room for twice the expected band and a spare entry; a fuller band counts as missed.
      w.band.resize(static_cast<std::size_t>((2.0 * margin + 8.0) / static_cast<double>(sample_size) *
                                             static_cast<double>(m_) * 2.0) +
                    17);
    }
    // Overlapping bands become one band around both.
    apart_ = want_[0].high < want_[1].low;
    if (!apart_) {
      want_[0].high = std::max(want_[0].high, want_[1].high);
      want_[1].low = want_[1].high = inf;
    }
    a_low_ = want_[0].low, a_high_ = want_[0].high, b_low_ = want_[1].low, b_high_ = want_[1].high;
    a_band_ = want_[0].band.data(), b_band_ = want_[1].band.data();
    a_room_ = want_[0].band.size() - 1, b_room_ = want_[1].band.size() - 1;
  }

  using Sums = SpreadSums;

  // Sorts every value of `v` (not empty) into below the first band, the first band, between,
  // the second band or above, and takes the sums. The vector variant compares and counts four
  // values at a time and adds them into the sums one by one, so both give the same.
  Sums gather(std::span<const double> v) { return vmath::run_widest<Gather>(*this, v); }

  // No branch: a value is written at each band's end, which moves on only when it belongs
  // there (hence the spare entry). Everything in locals, which the stores into the bands
  // cannot change.
  Sums gather_baseline(std::span<const double> v) {
    constexpr double largest = std::numeric_limits<double>::max();
    const double a_low = a_low_, a_high = a_high_, b_low = b_low_, b_high = b_high_;
    double* const a_band = a_band_;
    double* const b_band = b_band_;
    const std::size_t a_room = a_room_, b_room = b_room_;
    std::size_t below = 0, above = 0, in_a = 0, in_b = 0;
    double squares = 0.0, absolute = 0.0, sum = 0.0, lo = v[0], hi = v[0];
    bool finite = true;
    for (const double x : v) {
      squares += x * x;
      absolute += std::fabs(x);
      sum += x;
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
      finite &= std::fabs(x) <= largest;
      const bool under = x<a_low, over = x> b_high;
      const bool to_a = !under && x <= a_high, to_b = !over && x >= b_low;
      a_band[std::min(in_a, a_room)] = x;
      b_band[std::min(in_b, b_room)] = x;
      in_a += to_a;
      in_b += to_b;
      below += under;
      above += over;
    }
    below_ = below, above_ = above, in_a_ = in_a, in_b_ = in_b;
    return Sums{squares, absolute, sum, lo, hi, finite};
  }

  // The values after a vector variant's last whole register, one by one, into `out` and the
  // bands' counts as the scalar loop takes them.
  void gather_rest(std::span<const double> rest, Sums& out) {
    constexpr double top = std::numeric_limits<double>::max();
    for (const double x : rest) {
      out.squares += x * x;
      out.absolute += std::fabs(x);
      out.sum += x;
      out.lo = x < out.lo ? x : out.lo;
      out.hi = x > out.hi ? x : out.hi;
      out.finite = out.finite && std::fabs(x) <= top;
      const bool under = x<a_low_, over = x> b_high_;
      a_band_[std::min(in_a_, a_room_)] = x;
      b_band_[std::min(in_b_, b_room_)] = x;
      in_a_ += !under && x <= a_high_;
      in_b_ += !over && x >= b_low_;
      below_ += under;
      above_ += over;
    }
  }

#if KALVOR_VMATH_AVX2
  [[gnu::target("avx2")]] Sums gather_avx2(std::span<const double> v) {
    const std::size_t n = v.size(), whole = n - n % 4;
    const __m256d a_low = _mm256_set1_pd(a_low_), a_high = _mm256_set1_pd(a_high_);
    const __m256d b_low = _mm256_set1_pd(b_low_), b_high = _mm256_set1_pd(b_high_);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
    double* const a_band = a_band_;
    double* const b_band = b_band_;
    const std::size_t a_room = a_room_, b_room = b_room_;
    std::size_t in_a = 0, in_b = 0;
    __m256i below = _mm256_setzero_si256(), above = _mm256_setzero_si256();
    __m256d lo = _mm256_set1_pd(v[0]), hi = lo, finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    double squares = 0.0, absolute = 0.0, sum = 0.0;
    alignas(32) double e[4];
    for (std::size_t i = 0; i < whole; i += 4) {
      const __m256d x = _mm256_loadu_pd(v.data() + i);
      _mm256_store_pd(e, x);
      for (std::size_t l = 0; l < 4; ++l) {
        squares += e[l] * e[l];
        absolute += std::fabs(e[l]);
        sum += e[l];
      }
      lo = _mm256_min_pd(x, lo);
      hi = _mm256_max_pd(x, hi);
      finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_and_pd(x, magnitude), largest, _CMP_LE_OQ));
      const __m256d under = _mm256_cmp_pd(x, a_low, _CMP_LT_OQ), over = _mm256_cmp_pd(x, b_high, _CMP_GT_OQ);
      const __m256d to_a = _mm256_andnot_pd(under, _mm256_cmp_pd(x, a_high, _CMP_LE_OQ));
      const __m256d to_b = _mm256_andnot_pd(over, _mm256_cmp_pd(x, b_low, _CMP_GE_OQ));
      below = _mm256_sub_epi64(below, _mm256_castpd_si256(under));
      above = _mm256_sub_epi64(above, _mm256_castpd_si256(over));
      const int ma = _mm256_movemask_pd(to_a), mb = _mm256_movemask_pd(to_b);
      for (std::size_t l = 0; l < 4; ++l) {
        a_band[std::min(in_a, a_room)] = e[l];
        b_band[std::min(in_b, b_room)] = e[l];
        in_a += static_cast<std::size_t>((ma >> l) & 1);
        in_b += static_cast<std::size_t>((mb >> l) & 1);
      }
    }
    alignas(32) double lo4[4], hi4[4];
    alignas(32) std::int64_t below4[4], above4[4];
    _mm256_store_pd(lo4, lo);
    _mm256_store_pd(hi4, hi);
    _mm256_store_si256(reinterpret_cast<__m256i*>(below4), below);
    _mm256_store_si256(reinterpret_cast<__m256i*>(above4), above);
    Sums out{squares,
             absolute,
             sum,
             std::min(std::min(lo4[0], lo4[1]), std::min(lo4[2], lo4[3])),
             std::max(std::max(hi4[0], hi4[1]), std::max(hi4[2], hi4[3])),
             _mm256_movemask_pd(finite) == 0xF};
    std::size_t below_n = static_cast<std::size_t>(below4[0] + below4[1] + below4[2] + below4[3]);
    std::size_t above_n = static_cast<std::size_t>(above4[0] + above4[1] + above4[2] + above4[3]);
    below_ = below_n, above_ = above_n, in_a_ = in_a, in_b_ = in_b;
    gather_rest(v.subspan(whole), out);
    return out;
  }

  // A block's values `x` of mask m into a band, packed to the front of a register and stored
  // under a mask of their count. A block that overflows the band stores nothing: the band is
  // then missed whatever it holds.
  [[gnu::target(KALVOR_VMATH_AVX512_TARGET), gnu::always_inline]] static inline void to_band_avx512(
      double* band, std::size_t& in, std::size_t room, __mmask8 m, __m512d x) {
    const auto count = static_cast<std::size_t>(std::popcount(static_cast<unsigned>(m)));
    const auto keep = static_cast<__mmask8>(in + count <= room ? (1u << count) - 1u : 0u);
    _mm512_mask_storeu_pd(band + std::min(in, room), keep, _mm512_maskz_compress_pd(m, x));
    in += count;
  }

  // Eight values a register; the sums as in the scalar loop, value by value, and the bands'
  // values and counts as it leaves them wherever a band is not missed.
  [[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] Sums gather_avx512(std::span<const double> v) {
    const std::size_t n = v.size(), whole = n - n % 8;
    const __m512d a_low = _mm512_set1_pd(a_low_), a_high = _mm512_set1_pd(a_high_);
    const __m512d b_low = _mm512_set1_pd(b_low_), b_high = _mm512_set1_pd(b_high_);
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    const __m512d largest = _mm512_set1_pd(std::numeric_limits<double>::max());
    double* const a_band = a_band_;
    double* const b_band = b_band_;
    const std::size_t a_room = a_room_, b_room = b_room_;
    std::size_t in_a = 0, in_b = 0, below = 0, above = 0;
    __m512d lo = _mm512_set1_pd(v[0]), hi = lo;
    __mmask8 finite = 0xFF;
    double squares = 0.0, absolute = 0.0, sum = 0.0;
    alignas(64) double e[8];
    for (std::size_t i = 0; i < whole; i += 8) {
      const __m512d x = _mm512_loadu_pd(v.data() + i);
      _mm512_store_pd(e, x);
      for (std::size_t l = 0; l < 8; ++l) {
        squares += e[l] * e[l];
        absolute += std::fabs(e[l]);
        sum += e[l];
      }
      // All lanes by mask: the unmasked forms leave GCC 12 warning of their undefined source.
      lo = _mm512_maskz_min_pd(0xFF, x, lo);
      hi = _mm512_maskz_max_pd(0xFF, x, hi);
      const __m512d size = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(x), magnitude));
      finite &= _mm512_cmp_pd_mask(size, largest, _CMP_LE_OQ);
      const __mmask8 under = _mm512_cmp_pd_mask(x, a_low, _CMP_LT_OQ), over = _mm512_cmp_pd_mask(x, b_high, _CMP_GT_OQ);
      const __mmask8 to_a = static_cast<__mmask8>(~under & _mm512_cmp_pd_mask(x, a_high, _CMP_LE_OQ));
      const __mmask8 to_b = static_cast<__mmask8>(~over & _mm512_cmp_pd_mask(x, b_low, _CMP_GE_OQ));
      below += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(under)));
      above += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(over)));
      to_band_avx512(a_band, in_a, a_room, to_a, x);
      to_band_avx512(b_band, in_b, b_room, to_b, x);
    }
    alignas(64) double lo8[8], hi8[8];
    _mm512_store_pd(lo8, lo);
    _mm512_store_pd(hi8, hi);
    Sums out{squares, absolute, sum, lo8[0], hi8[0], finite == 0xFF};
    for (std::size_t l = 1; l < 8; ++l) out.lo = std::min(out.lo, lo8[l]), out.hi = std::max(out.hi, hi8[l]);
    below_ = below, above_ = above, in_a_ = in_a, in_b_ = in_b;
    gather_rest(v.subspan(whole), out);
    return out;
  }
#endif

  // The two quantiles once `v` was gathered.
  std::pair<double, double> quantiles(std::span<const double> v) {
    Want& a = want_[0];
    Want& b = want_[1];
    if (in_a_ <= a_room_) {
      a.band.resize(in_a_);
      a.below = below_;
      from_band(a);
    }
    if (apart_ && in_b_ <= b_room_) {
      b.band.resize(in_b_);
      b.below = m_ - above_ - in_b_;  // all under b's band
      from_band(b);
    } else if (!apart_ && in_a_ <= a_room_) {
      // a's band, now partly ordered, holds the same values.
      b.band.swap(a.band);
      b.below = below_;
      from_band(b);
    }
    memory::PooledVector<double> copy;
    for (Want& w : want_) {
      if (w.found) continue;
      copy.assign(v.begin(), v.end());
      w.value = linear_quantile_in_place(copy, w.q);
    }
    return {a.value, b.value};
  }

 private:
  struct Gather {
    template <vmath::Isa I>
    [[gnu::always_inline]] static Sums run(QuantileBands& bands, std::span<const double> v) {
#if KALVOR_VMATH_AVX2
      if constexpr (I == vmath::Isa::avx512) return bands.gather_avx512(v);
      if constexpr (vmath::has_avx2(I)) return bands.gather_avx2(v);
#endif
      return bands.gather_baseline(v);
    }
  };
  static constexpr std::size_t sample_size = 2048;
  static constexpr double inf = std::numeric_limits<double>::infinity();
  struct Want {
    double q = 0.0, h = 0.0;
    std::size_t lo = 0, hi = 0;
    double low = inf, high = inf;  // the band's bounds: none until there is a sample
    std::size_t below = 0;         // values under the band
    memory::PooledVector<double> band{};
    bool found = false;
    double value = 0.0;
  };
  static void from_band(Want& w) {
    if (!(w.below <= w.lo && w.hi < w.below + w.band.size())) return;
    const auto nth = w.band.begin() + static_cast<std::ptrdiff_t>(w.lo - w.below);
    std::nth_element(w.band.begin(), nth, w.band.end());
    const double a = *nth;
    const double b = w.hi > w.lo ? *std::min_element(nth + 1, w.band.end()) : a;
    const double t = w.h - std::floor(w.h);
    const double diff = b - a;
    w.value = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
    w.found = true;
  }

  std::size_t m_;
  Want want_[2];
  bool apart_ = true;
  double a_low_ = inf, a_high_ = inf, b_low_ = inf, b_high_ = inf;
  double* a_band_ = nullptr;
  double* b_band_ = nullptr;
  std::size_t a_room_ = 0, b_room_ = 0;
  std::size_t below_ = 0, above_ = 0, in_a_ = 0, in_b_ = 0;
};

}  // namespace

QuantilesAndSums quantiles_and_sums(std::span<const double> v, double q1, double q2) {
  QuantileBands bands(v, q1, q2);
  QuantilesAndSums out;
  out.sums = bands.gather(v);
  std::tie(out.lower, out.upper) = bands.quantiles(v);
  return out;
}

}  // namespace kalvorcore::stats
