/*
 * Checks the distribution functions and the cubic spline against reference literals from scipy.
 * Quantile, cdf, pdf and sf values must fall within a relative tolerance of them. Quantiles must
 * give the support's ends at p = 0 and p = 1, and NaN for a bad probability or scale instead of
 * throwing. The spline must interpolate and extrapolate as scipy's cubic interp1d does, and reject
 * too few or repeated points with fixed messages.
 */
#include "kalvorcore/platform/stats/distributions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/stats/CubicSpline.hpp"

// Reference values from scipy.stats 1.10 and scipy.interpolate.interp1d(kind="cubic",
// fill_value="extrapolate"), committed as literals.

namespace kalvorcore::stats {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Distributions, AgainstScipy) {
  // Each case holds a value already computed when the vector is built, so a function that throws
  // ends the whole test rather than one case.
  struct Case {
    const char* name;
    double got;
    double want;
  };
  const std::vector<Case> cases = {
      {"norm.ppf(0.025)", norm_ppf(0.025), -1.9599639845400545},
      {"norm.ppf(0.975)", norm_ppf(0.975), 1.959963984540054},
      {"norm.ppf(1e-10)", norm_ppf(1e-10), -6.361340902404056},
      {"norm.cdf(1.3, 0.5, 2)", norm_cdf(1.3, 0.5, 2), 0.6554217416103242},
      {"norm.pdf(0.7, 0.2, 0.5)", norm_pdf(0.7, 0.2, 0.5), 0.48394144903828684},
      {"norm.logpdf(40)", norm_logpdf(40.0), -800.9189385332047},
      {"cauchy.ppf(0.25)", cauchy_ppf(0.25), -1.0},
      {"cauchy.ppf(0.9, 1, 2)", cauchy_ppf(0.9, 1, 2), 7.155367074350505},
      {"cauchy.cdf(0.3, 0, 2)", cauchy_cdf(0.3, 0, 2), 0.5473931422774896},
      {"cauchy.pdf(0.3, 0, 2)", cauchy_pdf(0.3, 0, 2), 0.15565275608009324},
      {"chi2.ppf(0.95, 1)", chi2_ppf(0.95, 1), 3.841458820694124},
      {"chi2.ppf(0.5, 2)", chi2_ppf(0.5, 2), 1.386294361119891},
      {"chi2.ppf(0.4, 2)", chi2_ppf(0.4, 2), 1.0216512475319817},
      {"chi2.ppf(0.99, 7)", chi2_ppf(0.99, 7), 18.475306906582357},
      {"chi2.cdf(3, 4)", chi2_cdf(3.0, 4), 0.4421745996289252},
      {"chi2.pdf(2, 3)", chi2_pdf(2.0, 3), 0.2075537487102974},
      // scipy's t.ppf(0.975, 5) = 2.5705818366147395 is itself off by ~1e-9 (its own cdf there gives
      // 0.9750000000296832), so the quantile is checked through scipy's cdf value instead
      {"t.cdf(t.ppf(0.975, 5))", t_cdf(t_ppf(0.975, 5), 5), 0.975},
      {"t.cdf(-2.1, 12)", t_cdf(-2.1, 12), 0.02877246936747559},
      {"t.sf(2.1, 12)", t_sf(2.1, 12), 0.02877246936747559},
      {"t.pdf(0.4, 3)", t_pdf(0.4, 3), 0.3312743723492582},
      {"uniform.ppf(0.3, 2, 4)", uniform_ppf(0.3, 2, 4), 3.2},
      {"uniform.cdf(3, 2, 4)", uniform_cdf(3, 2, 4), 0.25},
  };
  // The tolerance is relative above magnitude 1 and absolute below it: chi2.ppf(0.99, 7) ≈ 18.48
  // allows about 1.85e-12, while norm.pdf ≈ 0.48 allows 1e-13.
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-13 * std::max(1.0, std::fabs(c.want))) << c.name;
}

TEST(Distributions, EdgesGiveInfinityOrNaNInsteadOfThrowing) {
  using Q = std::function<double(double)>;
  // The lambda fixes each quantile function's parameters; at0 and at1 are the support's ends, so
  // chi2 starts at 0 and uniform with loc 2 and scale 4 spans 2 to 6.
  struct Case {
    const char* name;
    Q ppf;
    double at0, at1;
  };
  const std::vector<Case> cases = {
      {"norm", [](double p) { return norm_ppf(p, 1, 2); }, -inf, inf},
      {"cauchy", [](double p) { return cauchy_ppf(p, 1, 2); }, -inf, inf},
      {"chi2", [](double p) { return chi2_ppf(p, 3); }, 0.0, inf},
      {"t", [](double p) { return t_ppf(p, 4); }, -inf, inf},
      {"uniform", [](double p) { return uniform_ppf(p, 2, 4); }, 2.0, 6.0},
  };
  for (const Case& c : cases) {
    // Exact equality is needed here because EXPECT_NEAR on two infinities subtracts them to NaN
    // and would fail.
    EXPECT_EQ(c.ppf(0.0), c.at0) << c.name;
    EXPECT_EQ(c.ppf(1.0), c.at1) << c.name;
    // Probabilities below 0, above 1 or NaN must all come back as NaN.
    for (double p : {-0.1, 1.1, nan}) EXPECT_TRUE(std::isnan(c.ppf(p))) << c.name << " " << p;
  }
  // A zero, negative or NaN scale is invalid for every function checked in this loop.
  for (double scale : {0.0, -1.0, nan}) {
    EXPECT_TRUE(std::isnan(norm_ppf(0.5, 0, scale)));
    EXPECT_TRUE(std::isnan(norm_cdf(0.5, 0, scale)));
    EXPECT_TRUE(std::isnan(cauchy_ppf(0.5, 0, scale)));
    EXPECT_TRUE(std::isnan(norm_pdf(0.5, 0, scale)));
  }
  EXPECT_TRUE(std::isnan(chi2_ppf(0.5, 0)));
  EXPECT_EQ(norm_cdf(inf), 1.0);
  EXPECT_EQ(norm_cdf(-inf), 0.0);
  EXPECT_EQ(norm_pdf(inf), 0.0);
  EXPECT_EQ(chi2_cdf(-1.0, 2), 0.0);
  EXPECT_TRUE(std::isnan(norm_cdf(nan)));
}

TEST(CubicSpline, NotAKnotWithExtrapolationMatchesScipy) {
  // points given out of order: the spline sorts them
  const CubicSpline s({0.7, 0.0, 1.5, 2.0, 3.1, 4.0}, {-0.5, 1.0, 2.0, 0.3, 0.0, 1.2});
  // The values −1 and 5 lie outside the knots 0 to 4 and test extrapolation from the end pieces;
  // 2.0 is a knot, so it must return its data value 0.3.
  const std::vector<std::pair<double, double>> cases = {
      {-1.0, 33.33901204075693},
      {0.35, -0.98322622264509},
      {1.0, 0.7657466434552866},
      {2.5, -0.5749673260595756},
      {3.5, 0.7045236719185046},
      {5.0, -2.2450406755425023},
      {2.0, 0.3},
  };
  for (const auto& [x, want] : cases) EXPECT_NEAR(s(x), want, 1e-12) << x;
  // four points: the single cubic through them
  const CubicSpline c({0, 1, 3, 4}, {1, 2, 0, 5});
  EXPECT_NEAR(c(-0.5), -1.75, 1e-12);
  EXPECT_NEAR(c(2.0), 0.3333333333333335, 1e-12);
  EXPECT_NEAR(c(4.5), 10.75, 1e-12);
  EXPECT_TRUE(std::isnan(CubicSpline({0, 1, 2, nan}, {1, 2, 3, 4})(0.5)));
  // ADD_FAILURE runs only if the constructor returns; catching ValueError alone lets any other
  // exception type fail the test.
  try {
    CubicSpline({0, 1, 2}, {1, 2, 3});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Cubic interpolation needs at least 4 points, got 3.");
  }
  try {
    CubicSpline({0, 1, 1, 2}, {1, 2, 3, 4});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Interpolation points must be distinct.");
  }
}

}  // namespace
}  // namespace kalvorcore::stats
