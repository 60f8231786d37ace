#pragma once

// exp, log and log1p as branch-free sequences of plain IEEE double operations (range
// reduction, a polynomial, selects), so that loops over arrays that call them vectorise
// and give the same bits at every vector width and on every CPU: each lane does exactly
// the operations of the scalar call, none fused (the project builds with
// -ffp-contract=off). Accuracy: within 1 ulp of the correctly rounded result over the
// whole double range, subnormal results included (where the ulp is the subnormal spacing).
//
// The inline kernels are meant for the inner loops of this folder's passes; the span
// functions apply them to arrays (what the tests check against the C library).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace kalvorcore::stats::vmath {

namespace detail {

// Adding and subtracting 1.5·2^52 rounds a double of magnitude below 2^51 to the nearest
// integer; the sum's low mantissa bits then hold that integer in two's complement.
inline constexpr double round_shift = 0x1.8p52;
// ln 2 split so that k · ln2_hi is exact for |k| < 2^21.
inline constexpr double ln2_hi = 0x1.62e42ffp-1;
inline constexpr double ln2_lo = -0x1.718432a1b0e26p-35;
inline constexpr double inv_ln2 = 0x1.71547652b82fep0;
inline constexpr double sqrt2 = 0x1.6a09e667f3bcdp0;

// 2^k for an integer-valued k in [−1022, 1023].
[[gnu::always_inline]] inline double pow2(double k) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(k + round_shift);
  return std::bit_cast<double>((bits + 1023u) << 52);
}

}  // namespace detail

// e^x. Below −746 it is 0, above 710 +inf; NaN stays NaN.
[[gnu::always_inline]] inline double exp(double x) {
  using namespace detail;
  const double lo = x < -746.0 ? -746.0 : x;
  const double c = lo > 710.0 ? 710.0 : lo;
  const double k = (c * inv_ln2 + round_shift) - round_shift;
  const double r = (c - k * ln2_hi) - k * ln2_lo;  // |r| ≤ ln2/2 (+ a hair)
  // e^r − 1 − r = r²(1/2! + r/3! + … + r^11/13!): the Taylor tail beyond r^13 is below
  // 2^−57 of the result on |r| ≤ 0.35. Evaluated in Estrin's scheme (pairs, then powers
  // of r²), whose dependency chains are short enough for the loops to overlap.
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double p0 = 0.5 + r * (1.0 / 6.0), p1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const double p2 = 1.0 / 720.0 + r * (1.0 / 5040.0), p3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const double p4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0), p5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const double q0 = p0 + r2 * p1, q1 = p2 + r2 * p3, q2 = p4 + r2 * p5;
  const double q = (q0 + r4 * q1) + r8 * q2;
  const double y = 1.0 + (r + r2 * q);
  // 2^k in two factors, each a normal number, so that results down to the subnormal range
  // and up to the overflow threshold need no special case: only the last product rounds
  // into a subnormal or overflows.
  const double k1 = (k * 0.5 + round_shift) - round_shift;
  return (y * pow2(k1)) * pow2(k - k1);
}

// ln(x + c) for a c below an ulp of x (what rounding x = 1 + v lost; none for ln x
// itself): ln(x + c) = ln x + c/x to first order, with 1/x taken from the reduction below.
// Every arm of a select is computed unconditionally, so that the compiler may turn the
// selects into blends.
template <bool WITH_C>
[[gnu::always_inline]] inline double log_plus(double x, double c) {
  using namespace detail;
  // Subnormals are scaled into the normal range first.
  const bool tiny = x < 0x1p-1022;
  const double scaled = x * 0x1p54;
  const double xs = tiny ? scaled : x;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(xs);
  // The biased exponent as a double, without an integer conversion.
  const double e0 = std::bit_cast<double>((bits >> 52) | 0x4330000000000000u) - (0x1p52 + 1023.0);
  const double e0_tiny = e0 - 54.0;
  const double e1 = tiny ? e0_tiny : e0;
  const double m0 = std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);  // [1, 2)
  const bool high = m0 > sqrt2;
  const double m0_half = m0 * 0.5, e1_up = e1 + 1.0;
  const double m = high ? m0_half : m0;  // [√2/2, √2]
  const double e = high ? e1_up : e1;
  // ln(1 + f) = 2 atanh(s), s = f / (2 + f), |s| ≤ 0.172: f − f²/2 + s(f²/2 + R) with
  // R = Σ_j 2 s^2j / (2j + 1), here to j = 10 (the rest below 2^−60 of the result).
  const double f = m - 1.0;  // exact
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const double a0 = 2.0 / 3.0 + z * (2.0 / 5.0), a1 = 2.0 / 7.0 + z * (2.0 / 9.0);
  const double a2 = 2.0 / 11.0 + z * (2.0 / 13.0), a3 = 2.0 / 15.0 + z * (2.0 / 17.0);
  const double a4 = 2.0 / 19.0 + z * (2.0 / 21.0);
  const double R = z * (((a0 + z2 * a1) + z4 * (a2 + z2 * a3)) + z8 * a4);
  // x = 2^e (1 + f), so c/x = c 2^−e / (1 + f), and 1/(1 + f) = (1 − s)/(1 + s) =
  // 1 − 2s + 2s² − … (the rest is below 2^−7 of a term already below an ulp).
  double t = 0.0;
  if constexpr (WITH_C) {
    const double e_c = e > 1000.0 ? 1000.0 : e;  // c is 0 where x is that large
    t = (c * pow2(-e_c)) * ((1.0 - 2.0 * s) + 2.0 * z);
  }
  const double hfsq = 0.5 * (f * f);
  // The large terms e·ln2_hi and f are added last, the small ones first.
  double out = e * ln2_hi - ((hfsq - (s * (hfsq + R) + (e * ln2_lo + t))) - f);
  constexpr double inf = std::numeric_limits<double>::infinity();
  out = x == 0.0 ? -inf : out;
  out = x == inf ? x : out;
  out = x >= 0.0 ? out : std::numeric_limits<double>::quiet_NaN();  // below 0 or NaN
  return out;
}

// ln x: −inf at ±0, NaN below 0 and at NaN, +inf at +inf.
[[gnu::always_inline]] inline double log(double x) { return log_plus<false>(x, 0.0); }

// ln(1 + x): −inf at −1, NaN below −1 and at NaN, +inf at +inf; x itself for tiny x.
[[gnu::always_inline]] inline double log1p(double x) {
  // u = 1 + x rounded; c is what the rounding lost (|c/u| ≤ 2^−53).
  const double u = 1.0 + x;
  const double c = x - (u - 1.0);
  double out = log_plus<true>(u, c);
  out = x == -1.0 ? -std::numeric_limits<double>::infinity() : out;
  out = x == std::numeric_limits<double>::infinity() || x == 0.0 ? x : out;  // keeps −0
  return out;
}

// The kernels over arrays: out[i] = f(in[i]); in and out of the same size, and either the
// same array or not overlapping.
void exp(std::span<const double> in, std::span<double> out);
void log(std::span<const double> in, std::span<double> out);
void log1p(std::span<const double> in, std::span<double> out);

// The same one value at a time, compiled so that the compiler cannot vectorise it: the
// reference the vector paths must equal bit for bit.
double exp_scalar(double x);
double log_scalar(double x);
double log1p_scalar(double x);

}  // namespace kalvorcore::stats::vmath
