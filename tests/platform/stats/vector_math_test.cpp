#include "kalvorcore/platform/stats/vector_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace {

namespace vmath = kalvorcore::stats::vmath;
using vmath::Isa;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double min_normal = std::numeric_limits<double>::min();
constexpr double min_subnormal = std::numeric_limits<double>::denorm_min();
constexpr double max_double = std::numeric_limits<double>::max();

enum class Fn { exp, log, log1p };

long double reference(Fn fn, double x) {
  switch (fn) {
    case Fn::exp:
      return std::exp(static_cast<long double>(x));
    case Fn::log:
      return std::log(static_cast<long double>(x));
    case Fn::log1p:
      return std::log1p(static_cast<long double>(x));
  }
  return 0.0L;
}

double scalar(Fn fn, double x) {
  switch (fn) {
    case Fn::exp:
      return vmath::exp_scalar(x);
    case Fn::log:
      return vmath::log_scalar(x);
    case Fn::log1p:
      return vmath::log1p_scalar(x);
  }
  return 0.0;
}

void on_array(Fn fn, const std::vector<double>& in, std::vector<double>& out, Isa isa) {
  out.assign(in.size(), 0.0);
  switch (fn) {
    case Fn::exp:
      return vmath::exp(in, out, isa);
    case Fn::log:
      return vmath::log(in, out, isa);
    case Fn::log1p:
      return vmath::log1p(in, out, isa);
  }
}

// The distance of `got` from the exact value in units of the last place of the double
// nearest to it (the subnormal spacing below the normal range).
double ulps(double got, long double exact) {
  const double nearest = static_cast<double>(exact);
  const double a = std::fabs(nearest);
  const double ulp = a < min_normal ? min_subnormal : std::nextafter(a, inf) - a;
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

const char* name(Fn fn) { return fn == Fn::exp ? "exp" : fn == Fn::log ? "log" : "log1p"; }

// Values whose results are exact or special, and values at the edges of the ranges and of
// the range reductions.
TEST(VectorMath, SpecialValuesAndBoundaries) {
  struct Case {
    Fn fn;
    double x;
    double expected;  // NaN: the result must be NaN
  };
  const double ln2 = 0.6931471805599453;
  const Case exact[] = {
      {Fn::exp, 0.0, 1.0},
      {Fn::exp, -0.0, 1.0},
      {Fn::exp, -inf, 0.0},
      {Fn::exp, inf, inf},
      {Fn::exp, nan, nan},
      {Fn::exp, 710.0, inf},
      {Fn::exp, 1e300, inf},
      {Fn::exp, -746.0, 0.0},
      {Fn::exp, -1e300, 0.0},
      {Fn::exp, min_subnormal, 1.0},
      {Fn::log, 1.0, 0.0},
      {Fn::log, 0.0, -inf},
      {Fn::log, -0.0, -inf},
      {Fn::log, inf, inf},
      {Fn::log, -1.0, nan},
      {Fn::log, -min_subnormal, nan},
      {Fn::log, -inf, nan},
      {Fn::log, nan, nan},
      {Fn::log1p, 0.0, 0.0},
      {Fn::log1p, -1.0, -inf},
      {Fn::log1p, -1.5, nan},
      {Fn::log1p, -inf, nan},
      {Fn::log1p, inf, inf},
      {Fn::log1p, nan, nan},
      {Fn::log1p, min_subnormal, min_subnormal},
      {Fn::log1p, 1e-300, 1e-300},
  };
  for (const Case& c : exact) {
    const double got = scalar(c.fn, c.x);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << name(c.fn) << "(" << c.x << ") = " << got;
    } else {
      EXPECT_EQ(got, c.expected) << name(c.fn) << "(" << c.x << ")";
    }
  }
  // The sign of zero: ln(1 + −0) = −0.
  EXPECT_TRUE(std::signbit(vmath::log1p_scalar(-0.0)));

  // Within an ulp: around the overflow and underflow thresholds, in the subnormal range,
  // at the rounding points of the reduction (k ln2 ± ln2/2) and of the mantissa split (√2).
  const double near[][2] = {
      {static_cast<double>(Fn::exp), 709.782712893384},     // largest finite result
      {static_cast<double>(Fn::exp), 709.7},
      {static_cast<double>(Fn::exp), -708.39},              // smallest normal results
      {static_cast<double>(Fn::exp), -708.4},               // subnormal from here
      {static_cast<double>(Fn::exp), -720.0},
      {static_cast<double>(Fn::exp), -744.4},
      {static_cast<double>(Fn::exp), -745.13},              // the smallest subnormal
      {static_cast<double>(Fn::exp), 0.5 * ln2},
      {static_cast<double>(Fn::exp), std::nextafter(0.5 * ln2, 0.0)},
      {static_cast<double>(Fn::exp), -0.5 * ln2},
      {static_cast<double>(Fn::exp), 1.5 * ln2},
      {static_cast<double>(Fn::exp), -40.5 * ln2},
      {static_cast<double>(Fn::exp), 1e-20},
      {static_cast<double>(Fn::exp), -1e-300},
      {static_cast<double>(Fn::log), min_subnormal},
      {static_cast<double>(Fn::log), 3.0 * min_subnormal},
      {static_cast<double>(Fn::log), 0.7 * min_normal},
      {static_cast<double>(Fn::log), min_normal},
      {static_cast<double>(Fn::log), max_double},
      {static_cast<double>(Fn::log), 1.4142135623730951},
      {static_cast<double>(Fn::log), std::nextafter(1.4142135623730951, 0.0)},
      {static_cast<double>(Fn::log), std::nextafter(1.4142135623730951, 2.0)},
      {static_cast<double>(Fn::log), 0.7071067811865476},
      {static_cast<double>(Fn::log), std::nextafter(1.0, 0.0)},
      {static_cast<double>(Fn::log), std::nextafter(1.0, 2.0)},
      {static_cast<double>(Fn::log), 2.0},
      {static_cast<double>(Fn::log), 1e300},
      {static_cast<double>(Fn::log1p), 1e-17},
      {static_cast<double>(Fn::log1p), -1e-17},
      {static_cast<double>(Fn::log1p), 1e-9},
      {static_cast<double>(Fn::log1p), 0.41421356237309503},
      {static_cast<double>(Fn::log1p), -0.2928932188134524},
      {static_cast<double>(Fn::log1p), std::nextafter(-1.0, 0.0)},
      {static_cast<double>(Fn::log1p), 1.0},
      {static_cast<double>(Fn::log1p), 0x1p53},
      {static_cast<double>(Fn::log1p), 0x1p53 + 2.0},
      {static_cast<double>(Fn::log1p), max_double},
  };
  for (const auto& [f, x] : near) {
    const Fn fn = static_cast<Fn>(static_cast<int>(f));
    const double got = scalar(fn, x);
    EXPECT_LE(ulps(got, reference(fn, x)), 1.0) << name(fn) << "(" << x << ") = " << got;
  }
}

// Inputs spread over the whole range of each function (all exponents, and the range that
// the fits use densely): every result within 1 ulp of the exact one.
std::vector<double> sweep(Fn fn, std::size_t n) {
  std::mt19937_64 rng(46);
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t bits = rng();
    double x = 0.0;
    switch (fn) {
      case Fn::exp:
        x = i % 2 == 0 ? std::uniform_real_distribution<double>(-746.0, 710.0)(rng)
                       : std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
        break;
      case Fn::log:  // any positive finite double, or a sum of a few exponentials
        x = i % 2 == 0 ? std::bit_cast<double>(bits & 0x7fefffffffffffffu)
                       : std::uniform_real_distribution<double>(1.0, 6.0)(rng);
        break;
      case Fn::log1p:  // e^−|z| in (0, 1], small values, anything above −1
        x = i % 3 == 0   ? std::uniform_real_distribution<double>(0.0, 1.0)(rng)
            : i % 3 == 1 ? std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                                      -static_cast<int>(bits % 64))
                         : std::bit_cast<double>(bits & 0x7fefffffffffffffu);
        break;
    }
    out.push_back(x);
  }
  return out;
}

TEST(VectorMath, WithinOneUlpOverTheRange) {
  for (const Fn fn : {Fn::exp, Fn::log, Fn::log1p}) {
    const std::vector<double> xs = sweep(fn, 200'000);
    std::vector<double> ys;
    on_array(fn, xs, ys, vmath::best_isa());
    double worst = 0.0, worst_x = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double u = ulps(ys[i], reference(fn, xs[i]));
      if (u > worst) {
        worst = u;
        worst_x = xs[i];
      }
    }
    EXPECT_LE(worst, 1.0) << name(fn) << " at " << worst_x;
  }
}

// The array forms, in every variant this CPU runs and at a length no vector width divides,
// give the scalar call's bits, special values included.
TEST(VectorMath, ArrayVariantsEqualTheScalarCallBitForBit) {
  for (const Fn fn : {Fn::exp, Fn::log, Fn::log1p}) {
    std::vector<double> xs = sweep(fn, 1001);
    for (const double x : {0.0, -0.0, -1.0, inf, -inf, nan, min_subnormal, -745.0, 709.9, max_double}) xs.push_back(x);
    for (const Isa isa : vmath::available_isas()) {
      std::vector<double> ys;
      on_array(fn, xs, ys, isa);
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const double s = scalar(fn, xs[i]);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(ys[i]), std::bit_cast<std::uint64_t>(s))
            << name(fn) << "(" << xs[i] << "), variant " << static_cast<int>(isa) << ": " << ys[i] << " vs " << s;
      }
    }
  }
}

// A kernel that tells which variant ran it.
struct Variant {
  template <Isa I>
  [[gnu::always_inline]] static Isa run(int& calls) {
    ++calls;
    return I;
  }
};

TEST(VectorDispatch, RunsTheVariantAskedForOrTheOverride) {
  int calls = 0;
  for (const Isa isa : vmath::available_isas()) {
    EXPECT_EQ(vmath::run_on<Variant>(isa, calls), isa);
    const vmath::IsaOverride use(isa);
    EXPECT_EQ(vmath::run_widest<Variant>(calls), isa);
    {
      const vmath::IsaOverride inner(Isa::baseline);
      EXPECT_EQ(vmath::run_widest<Variant>(calls), Isa::baseline);
    }
    EXPECT_EQ(vmath::run_widest<Variant>(calls), isa);  // the outer choice again
  }
  EXPECT_EQ(calls, 4 * static_cast<int>(vmath::available_isas().size()));  // the argument by reference
  EXPECT_EQ(vmath::run_widest<Variant>(calls), vmath::available_isas().back());
}

}  // namespace
