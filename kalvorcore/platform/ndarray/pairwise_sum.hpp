#pragma once

#include <cstddef>

namespace kalvorcore::detail {

// Pairwise summation in numpy's arrangement (8 partial sums below 128 elements, halving
// above), which keeps the rounding error at O(log n) and sums like numpy does on contiguous
// data. `x(i)` gives element i; every sum that must equal NdArray's bit for bit uses this.
template <class G>
double pairwise_sum(std::size_t first, std::size_t n, const G& x) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += x(first + i);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = x(first + k);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t k = 0; k < 8; ++k) r[k] += x(first + i + k);
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += x(first + i);
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(first, n2, x) + pairwise_sum(first + n2, n - n2, x);
}

}  // namespace kalvorcore::detail
