#include "kalvorcore/platform/stats/repeated_sum.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kalvorcore::stats {

namespace {

// s_target from s_k = s (k < target), for a finite w > 0.
double advance(double s, std::size_t k, std::size_t target, double w) {
  while (k < target) {
    // Zero, subnormal and huge sums (whose spacing or binade top is out of range) are
    // stepped one term at a time.
    if (!(s >= 0x1p-900 && s <= 0x1p900)) {
      s += w;
      ++k;
      continue;
    }
    int e = 0;
    std::frexp(s, &e);  // s in [2^(e−1), 2^e)
    const double top = std::ldexp(1.0, e);
    const double u = std::ldexp(1.0, e - 53);  // the spacing of doubles in s's binade
    // Both exact: s + w and s lie within a factor 2 of each other, so do w and d.
    const double d = (s + w) - s;
    const double r = w - d;
    if (std::fabs(r) == u / 2.0) {
      s += w;
      ++k;
      continue;
    }
    if (d == 0.0) return s;  // w below half the spacing: s stays
    // j steps add d each while s + i·d + w < top for every i < j, i.e. j ≤ (top − s − w)/d;
    // the quotient's rounding (relative 2^-52 of at most 2^53) is covered by taking 2 off.
    const double room = top - s;  // exact (Sterbenz)
    const double t = std::floor((room - w) / d) - 2.0;
    const auto j = t >= 1.0 ? std::min(static_cast<std::size_t>(t), target - k) : std::size_t{0};
    if (j == 0) {
      s += w;
      ++k;
      continue;
    }
    // j·d and s + j·d are multiples of u below 2^e = 2^53·u: exact.
    s += static_cast<double>(j) * d;
    k += j;
  }
  return s;
}

}  // namespace

std::vector<double> repeated_sums(double w, std::span<const std::size_t> counts) {
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
  std::vector<double> out(counts.size());
  const bool jumps = std::isfinite(w) && w > 0.0;
  double s = 0.0;
  std::size_t k = 0;
  for (const std::size_t i : order) {
    const std::size_t target = counts[i];
    if (jumps) {
      s = advance(s, k, target, w);
      k = target;
    } else {
      for (; k < target; ++k) s += w;
    }
    out[i] = s;
  }
  return out;
}

}  // namespace kalvorcore::stats
