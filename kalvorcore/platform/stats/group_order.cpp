#include "kalvorcore/platform/stats/group_order.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <vector>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats {

namespace {

// One value at a time: each value goes to its group's next place.
void one_by_one(const std::int32_t* codes, const double* values, std::size_t from, std::size_t to, std::size_t* next,
                double* out) {
  for (std::size_t i = from; i < to; ++i) out[next[static_cast<std::size_t>(codes[i])]++] = values[i];
}

#if KALVOR_VMATH_AVX2
// Two to this many groups, eight values at a time: per group, the block's values of that group
// packed to the front of a register and stored at the group's next place, under a mask of
// their count (no byte past them is written, so the next group's segment stays as it is).
// The scalar way waits on the place of the previous value of the same group, in memory.
constexpr std::size_t few_groups = 4;

// K groups, their places in registers.
template <std::size_t K>
[[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] void packed_avx512(const std::int32_t* codes, const double* values,
                                                               std::size_t n, std::size_t* next, double* out) {
  std::size_t at[K];
  __m256i code[K];
  for (std::size_t g = 0; g < K; ++g) at[g] = next[g], code[g] = _mm256_set1_epi32(static_cast<int>(g));
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    const __m512d x = _mm512_loadu_pd(values + i);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < K; ++g) {
      const __mmask8 in_g = _mm256_cmpeq_epi32_mask(c, code[g]);
      const unsigned count = static_cast<unsigned>(std::popcount(static_cast<unsigned>(in_g)));
      // A group absent from the block stores nothing (mask 0).
      _mm512_mask_storeu_pd(out + at[g], static_cast<__mmask8>((1u << count) - 1u), _mm512_maskz_compress_pd(in_g, x));
      at[g] += count;
    }
  }
  one_by_one(codes, values, whole, n, at, out);
  for (std::size_t g = 0; g < K; ++g) next[g] = at[g];
}

[[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] void packed_avx512(const std::int32_t* codes, const double* values,
                                                               std::size_t n, std::size_t k, std::size_t* next,
                                                               double* out) {
  switch (k) {
    case 2:
      return packed_avx512<2>(codes, values, n, next, out);
    case 3:
      return packed_avx512<3>(codes, values, n, next, out);
    default:
      return packed_avx512<4>(codes, values, n, next, out);  // k is 4
  }
}
#endif

struct OrderByGroup {
  template <vmath::Isa I>
  [[gnu::always_inline]] static void run(const std::int32_t* codes, const double* values, std::size_t n, std::size_t k,
                                         std::size_t* next, double* out) {
#if KALVOR_VMATH_AVX2
    if constexpr (I == vmath::Isa::avx512) {
      if (k >= 2 && k <= few_groups) {
        packed_avx512(codes, values, n, k, next, out);
        return;
      }
    }
#endif
    one_by_one(codes, values, 0, n, next, out);
  }
};

}  // namespace

void order_by_group(std::span<const std::int32_t> codes, std::span<const double> values,
                    std::span<const std::int64_t> counts, std::span<double> out) {
  const std::size_t k = counts.size();
  std::vector<std::size_t> next(k, 0);
  for (std::size_t g = 1; g < k; ++g) next[g] = next[g - 1] + static_cast<std::size_t>(counts[g - 1]);
  vmath::run_widest<OrderByGroup>(codes.data(), values.data(), codes.size(), k, next.data(), out.data());
}

}  // namespace kalvorcore::stats
