#include "kalvorcore/platform/stats/logistic_class_sums.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace kalvorcore::stats::logistic {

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
  const auto add_classes = [&]<std::size_t D>() {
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
