#include "kalvorcore/platform/stats/logistic_class_sums.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats::logistic {

namespace {

typedef double Four __attribute__((vector_size(4 * sizeof(double))));
typedef std::uint64_t FourBits __attribute__((vector_size(4 * sizeof(double))));

// The sums of two features and K classes, with the totals side by side in vectors of four
// instead of one register each: every total still adds its samples' terms in sample order,
// each term the same product, so the sums are those of the scalar pass. Of the monomials
// and cubes only the distinct ones are summed (x·1 = x exactly: the sum of x̃_0 x̃_2 is that
// of x̃_0, and so on), the count of all samples is n.
template <std::size_t K, class Code>
struct TwoFeatureSums {
  template <vmath::Isa>
  [[gnu::always_inline]] static void run(const double* x, std::size_t stride, const Code* y, std::size_t n,
                                         ClassSums& out) {
    Four by[K] = {}, first = {}, second = {};
    double x111 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x0 = x[i * stride], x1 = x[i * stride + 1];
      const double x00 = x0 * x0, x01 = x0 * x1, x11 = x1 * x1;
      // x0, x1, x0 x0, x0 x1 | x1 x1, (x0 x0) x0, (x0 x0) x1, (x0 x1) x1
      first += Four{x0, x1, x0, x0} * Four{1.0, 1.0, x0, x1};
      second += Four{x1, x00, x00, x01} * Four{x1, x0, x1, x1};
      x111 += x11 * x1;
      const FourBits values = reinterpret_cast<FourBits>(Four{x0, x1, 1.0, 0.0});
      const FourBits code = FourBits{} + static_cast<std::uint64_t>(y[i]);
      for (std::size_t c = 0; c < K; ++c)
        by[c] += reinterpret_cast<Four>(values & reinterpret_cast<FourBits>(code == c));
    }
    for (std::size_t c = 0; c < K; ++c)
      for (std::size_t a = 0; a < 3; ++a) out.by_class[c * 3 + a] = by[c][a];
    const double count = static_cast<double>(n);
    // (0,0) (0,1) (0,2) (1,1) (1,2) (2,2)
    out.monomials = {first[2], first[3], first[0], second[0], first[1], count};
    // (0,0,0) (0,0,1) (0,0,2) (0,1,1) (0,1,2) (0,2,2) (1,1,1) (1,1,2) (1,2,2) (2,2,2)
    out.cubes = {second[1], second[2], first[2], second[3], first[3], first[0], x111, second[0], first[1], count};
  }
};

}  // namespace

template <class Code>
ClassSums class_sums(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k) {
  const std::size_t n = y.size();
  const std::size_t d1 = d + 1, monomials = d1 * (d1 + 1) / 2, cubes = cube_count(d1);
  ClassSums out{std::vector<double>(k * d1, 0.0), std::vector<double>(d1, 0.0), std::vector<double>(monomials, 0.0),
           std::vector<double>(cubes, 0.0)};
  // The sizes of the fits' designs (one or two features) known at compile time.
  const auto add = [&]<std::size_t D>() {
    const std::size_t dd = D != 0 ? D : d, dd1 = dd + 1;
    constexpr std::size_t M = D != 0 ? (D + 1) * (D + 2) / 2 : 0;
    constexpr std::size_t M3 = D != 0 ? (D + 1) * (D + 2) * (D + 3) / 6 : 0;
    std::array<double, M> mono_fixed{};
    std::array<double, M3> cube_fixed{};
    std::vector<double> xt(dd1, 1.0), mono_dyn(M != 0 ? 0 : monomials, 0.0), cube_dyn(M3 != 0 ? 0 : cubes, 0.0);
    double* const mono = M != 0 ? mono_fixed.data() : mono_dyn.data();
    double* const cube = M3 != 0 ? cube_fixed.data() : cube_dyn.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = x + i * stride;
      for (std::size_t j = 0; j < dd; ++j) xt[j] = xi[j];
      double* by = out.by_class.data() + static_cast<std::size_t>(y[i]) * dd1;
      for (std::size_t a = 0; a < dd1; ++a) by[a] += xt[a];
      for (std::size_t a = 0, m = 0; a < dd1; ++a)
        for (std::size_t b = a; b < dd1; ++b) mono[m++] += xt[a] * xt[b];
      for (std::size_t a = 0, m = 0; a < dd1; ++a)
        for (std::size_t b = a; b < dd1; ++b)
          for (std::size_t c = b; c < dd1; ++c) cube[m++] += xt[a] * xt[b] * xt[c];
    }
    std::copy(mono, mono + monomials, out.monomials.begin());
    std::copy(cube, cube + cubes, out.cubes.begin());
  };
  // With the classes known at compile time too, every sum stays in a register: each class
  // adds the sample's values masked to +0.0 unless the sample is its own, which leaves its
  // sum as it is (no sum is ever −0.0), so the sums are those of the pass above.
  const auto add_fixed = [&]<std::size_t D, std::size_t K>() {
    constexpr std::size_t D1 = D + 1, M = D1 * (D1 + 1) / 2, M3 = D1 * (D1 + 1) * (D1 + 2) / 6;
    double by[K][D1] = {}, mono[M] = {}, cube[M3] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double* xi = x + i * stride;
      std::uint64_t bits[D1];
      double xt[D1];
#pragma GCC unroll 4
      for (std::size_t j = 0; j < D; ++j) xt[j] = xi[j];
      xt[D] = 1.0;
#pragma GCC unroll 4
      for (std::size_t a = 0; a < D1; ++a) bits[a] = std::bit_cast<std::uint64_t>(xt[a]);
      const auto code = static_cast<std::uint64_t>(y[i]);
#pragma GCC unroll 8
      for (std::size_t c = 0; c < K; ++c) {
        const std::uint64_t own = 0u - static_cast<std::uint64_t>(code == c);
#pragma GCC unroll 4
        for (std::size_t a = 0; a < D1; ++a) by[c][a] += std::bit_cast<double>(bits[a] & own);
      }
      std::size_t m = 0;
#pragma GCC unroll 4
      for (std::size_t a = 0; a < D1; ++a)
#pragma GCC unroll 4
        for (std::size_t b = a; b < D1; ++b) mono[m++] += xt[a] * xt[b];
      m = 0;
#pragma GCC unroll 4
      for (std::size_t a = 0; a < D1; ++a)
#pragma GCC unroll 4
        for (std::size_t b = a; b < D1; ++b)
#pragma GCC unroll 4
          for (std::size_t c = b; c < D1; ++c) cube[m++] += xt[a] * xt[b] * xt[c];
    }
    for (std::size_t c = 0; c < K; ++c)
      for (std::size_t a = 0; a < D1; ++a) out.by_class[c * D1 + a] = by[c][a];
    std::copy(mono, mono + M, out.monomials.begin());
    std::copy(cube, cube + M3, out.cubes.begin());
  };
  const auto add_two = [&]<std::size_t K>() {
    vmath::run_widest<TwoFeatureSums<K, Code>>(x, stride, y.data(), n, out);
  };
  const auto add_classes = [&]<std::size_t D>() {
    if constexpr (D == 2) {
      switch (k) {
        case 2:
          return add_two.template operator()<2>();
        case 3:
          return add_two.template operator()<3>();
        case 4:
          return add_two.template operator()<4>();
        case 5:
          return add_two.template operator()<5>();
        default:
          return add.template operator()<D>();
      }
    }
    switch (k) {
      case 2:
        return add_fixed.template operator()<D, 2>();
      case 3:
        return add_fixed.template operator()<D, 3>();
      case 4:
        return add_fixed.template operator()<D, 4>();
      case 5:
        return add_fixed.template operator()<D, 5>();
      default:
        return add.template operator()<D>();
    }
  };
  if (d == 1) {
    add_classes.template operator()<1>();
  } else if (d == 2) {
    add_classes.template operator()<2>();
  } else {
    add.template operator()<0>();
  }
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t a = 0; a < d1; ++a) out.total[a] += out.by_class[c * d1 + a];
  return out;
}

template ClassSums class_sums(const double*, std::size_t, std::size_t, std::span<const std::int64_t>, std::size_t);
template ClassSums class_sums(const double*, std::size_t, std::size_t, std::span<const std::int32_t>, std::size_t);

ClassSums columns_of(const ClassSums& w, std::size_t wider_d, std::size_t first, std::size_t d, std::size_t k) {
  const std::size_t d1 = d + 1, wd1 = wider_d + 1;
  // Column a of this problem in the wider one; the column of ones is last in both.
  const auto column = [&](std::size_t a) { return a == d ? wider_d : first + a; };
  const auto monomial = [](std::size_t a, std::size_t b, std::size_t size) {
    return a * size - a * (a - 1) / 2 + (b - a);  // position of (a, b ≥ a) in the upper triangle
  };
  ClassSums out{std::vector<double>(k * d1), std::vector<double>(d1), std::vector<double>(d1 * (d1 + 1) / 2),
           std::vector<double>(cube_count(d1))};
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t a = 0; a < d1; ++a) out.by_class[c * d1 + a] = w.by_class[c * wd1 + column(a)];
  for (std::size_t a = 0; a < d1; ++a) out.total[a] = w.total[column(a)];
  for (std::size_t a = 0, m = 0; a < d1; ++a)
    for (std::size_t b = a; b < d1; ++b) out.monomials[m++] = w.monomials[monomial(column(a), column(b), wd1)];
  for (std::size_t a = 0, m = 0; a < d1; ++a)
    for (std::size_t b = a; b < d1; ++b)
      for (std::size_t c = b; c < d1; ++c) out.cubes[m++] = w.cubes[cube_index(column(a), column(b), column(c), wd1)];
  return out;
}

}  // namespace kalvorcore::stats::logistic
