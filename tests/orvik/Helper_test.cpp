/*
 * Tests for the orvik helpers: hpdi windows over samples, the type-mismatch messages, and the
 * input extraction that turns a mean and a spread into MeanStd or MeanCov. Further tests cover
 * squeezing, meanvar over forward passes, cumulative evaluation with moments and density from a
 * CDF grid, and is_in_quantile with count_in_quantile for each form a Distribution takes. Values
 * are checked with Near against a tolerance, and failures with ExpectError on both the exception
 * type and its exact message.
 */
#include "kalvorcore/orvik/Helper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/Decorator.hpp"
#include "kalvorcore/orvik/Stats.hpp"
#include "tests/support/expectations.hpp"

// Expected values by hand or from scipy.stats (normal, chi-square quantiles), committed as literals.

namespace kalvorcore::orvik {
namespace {

using kalvorcore::testing::ExpectError;
using kalvorcore::testing::Near;

using D = NdArray<double>;
using B = NdArray<std::uint8_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Hpdi, Windows) {
  struct Case {
    std::vector<double> samples;
    double prob;
    double lo, hi;
  };
  // The expected values fix hpdi's rule: with n samples sorted and L = trunc(prob * n), the
  // narrowest span of L + 1 consecutive samples is returned. First case: n = 7 gives L =
  // trunc(2.8) = 2, and 5.0 to 5.1 (width 0.1) beats 0.0 to 0.2 (width 0.2).
  std::vector<Case> cases = {
      {{0.0, 0.1, 0.2, 5.0, 5.05, 5.1, 9.0}, 0.4, 5.0, 5.1},
      {{5, 1, 4, 2, 3}, 0.4, 1, 3},                 // equal widths: the first window
      {{3, 9, 1, 7, 5, 2, 8, 4, 6, 0}, 0.9, 0, 9},  // L = 9: one window
      {{0.4, 0.2, 0.9}, 0.05, 0.2, 0.2},            // L = 0: the smallest sample
      {{1, 2, 3, nan}, 0.5, 2, nan},                // the NaN width wins
      {{4.5}, 0.7, 4.5, 4.5},
  };
  // L = trunc(0.29 * 100) = 28 on the product as computed (28.999999999999996)
  std::vector<double> hundred;
  // Squares from 9801 down to 0, so the input is unsorted; gaps grow with the value, so the
  // narrowest 29-point window is the first, 0 to 28 squared = 784.
  for (int i = 99; i >= 0; --i) hundred.push_back(i * i);
  cases.push_back({hundred, 0.29, 0.0, 784.0});
  for (const Case& c : cases) {
    const D x(c.samples);
    const D r = hpdi(x, c.prob);
    EXPECT_TRUE(Near(r, {c.lo, c.hi}, 0)) << c.prob;
    // The sample array must keep its given order, so hpdi may not sort its argument in place.
    EXPECT_TRUE(array_equal(x, D(c.samples), true));
  }
  // (R, N, D) along axis 0, and the last axis
  const D passes = D::arange(12.0).reshape(Shape{3, 2, 2});
  // Axis 0 holds R = 3 passes, e.g. 0, 4, 8 at (0, 0); L = trunc(1.5) = 1 and both widths are 4,
  // so the first window 0 to 4 wins. Lower bounds fill the new leading axis first, then upper
  // bounds.
  EXPECT_EQ(hpdi(passes, 0.5).shape(), (Shape{2, 2, 2}));
  EXPECT_TRUE(Near(hpdi(passes, 0.5), {0, 1, 2, 3, 4, 5, 6, 7}, 0));
  // Along the last axis each row keeps its own pair: rows sort to 1, 2, 5 and 0, 4, 9, L =
  // trunc(1.2) = 1, giving (1, 2) and (0, 4) row by row.
  EXPECT_TRUE(Near(hpdi(D{{1, 5, 2}, {9, 0, 4}}, 0.4, -1), {1, 2, 0, 4}, 0));
  // prob is refused at 1 and at NaN, and an empty array is refused before any window is taken.
  ExpectError<ValueError>([] { hpdi(D{1, 2}, 1.0); }, "Parameter 'prob' must lie in [0, 1), got 1");
  ExpectError<ValueError>([] { hpdi(D{1, 2}, nan); }, "Parameter 'prob' must lie in [0, 1), got nan");
  ExpectError<ValueError>([] { hpdi(D(), 0.5); }, "No samples provided.");
}

TEST(Decorator, Messages) {
  ExpectError<AssertionError>(
      [] {
        // Types are printed in Python's <class '...'> form, alternatives as a parenthesised tuple
        // in the order given.
        raise_arg_mismatch_one_of("bins", {"int", "tuple", "list"});
      },
      "arg 'bins' does not match one of types (<class 'int'>, <class 'tuple'>, <class 'list'>)");
  ExpectError<AssertionError>([] { raise_arg_mismatch("equal_intervals", "bool"); },
                              "arg 'equal_intervals' does not match <class 'bool'>");
}

TEST(HelperInputs, PairRuleOnTheShapesAsGiven) {
  // A (2, 1) mean with a (2,) spread is read as standard deviations; var holds their squares, 0.25
  // and 0.49.
  const auto a = _extract_input(D{{1.0}, {2.0}}, D{0.5, 0.7});
  ASSERT_TRUE(std::holds_alternative<MeanStd>(a));
  EXPECT_TRUE(Near(meanvar(MeanStd(std::get<MeanStd>(a))).var, {0.25, 0.49}, 1e-15));
  // a (N, 1, 1) covariance is a variance
  const auto v = _extract_input(D{{1.0}, {2.0}}, D{0.25, 4.0}.reshape(Shape{2, 1, 1}));
  ASSERT_TRUE(std::holds_alternative<MeanStd>(v));
  EXPECT_TRUE(Near(std::get<MeanStd>(v).stddev, {0.5, 2.0}, 0));
  // (N, D, D) beside (N, D): covariance, off-diagonal signs allowed when positive definite
  const auto c = _extract_input(D{{0.0, 0.0}}, D{{1.0, -0.5}, {-0.5, 1.0}}.reshape(Shape{1, 2, 2}));
  ASSERT_TRUE(std::holds_alternative<MeanCov>(c));
  EXPECT_TRUE(meanvar(std::get<MeanCov>(c)).cov);

  // A (3, 2) mean beside a (3,) spread is a ValueError, while 1-D mean and spread of different
  // lengths are an AssertionError.
  ExpectError<ValueError>(
      [] {
        _extract_input(D::zeros({3, 2}), D{1, 1, 1});
      },
      "Shapes of the mean (3,2) and the spread (3,) do not match: expected standard deviations "
      "of the mean's shape or covariance matrices (N, D, D).");
  ExpectError<AssertionError>(
      [] {
        _extract_input(D{1, 2}, D{1, 1, 1});
      },
      "Different amount of samples passed for mean and stddev.");
  // Zero, negative and NaN standard deviations are refused; an infinite one is accepted.
  for (double bad : {0.0, -1.0, nan}) {
    ExpectError<AssertionError>([&] { _extract_input(D{1, 2}, D{1, bad}); }, "Found zero or negative stddev.");
  }
  EXPECT_NO_THROW(_extract_input(D{1, 2}, D{1, inf}));
  // A zero on the diagonal is caught as a variance check, before factorisation.
  ExpectError<AssertionError>(
      [] {
        _extract_input(D{{0.0, 0.0}}, D{{1.0, 0.0}, {0.0, 0.0}}.reshape(Shape{1, 2, 2}));
      },
      "Asserted covariance matrix, but found zero or negative variances in cov.");
  // singular and indefinite matrices are rejected by the Cholesky check
  for (const D& m : {D{{1.0, 1.0}, {1.0, 1.0}}, D{{1.0, 2.0}, {2.0, 1.0}}}) {
    // The first matrix has eigenvalues 2 and 0, the second 3 and -1; both give a RuntimeError, not
    // a ValueError.
    ExpectError<RuntimeError>(
        [&] {
          _extract_input(D{{0.0, 0.0}}, m.reshape(Shape{1, 2, 2}));
        },
        "Input covariance matrices are not positive semidefinite.");
  }
  // the factorisation reads only the lower triangle: a mirrored pair that differs beyond rounding is
  // refused before it can give a negative distance; a few ulps of the largest entry are rounding
  struct Asymmetric {
    D cov;
    std::string message;  // empty: accepted
  };
  // ulp8 is 8 machine epsilons, about 1.78e-15: the third case is off by that much and accepted,
  // the fourth by 64 epsilons, about 1.42e-14, and refused. The message names the entry above the
  // diagonal, then its mirror; in the second case (0, 1) and (1, 0) agree, so (1, 2) is reported.
  const double ulp8 = 8.0 * std::numeric_limits<double>::epsilon();
  const std::vector<Asymmetric> asymmetric = {
      {D{{1.0, 5.0}, {0.0, 1.0}},
       "Input covariance matrices must be symmetric: matrix 0 holds 5 at (0, 1) but 0 at (1, 0)."},
      {D{{4.0, 0.5, 0.0}, {0.5, 4.0, 0.25}, {0.0, 0.0, 4.0}},
       "Input covariance matrices must be symmetric: matrix 0 holds 0.25 at (1, 2) but 0 at (2, 1)."},
      {D{{4.0, 0.5 + ulp8}, {0.5, 4.0}}, ""},  // within 4 ulps of 4
      {D{{4.0, 0.5 + 8.0 * ulp8}, {0.5, 4.0}},
       "Input covariance matrices must be symmetric: matrix 0 holds 0.5000000000000142 at (0, 1) but 0.5 at (1, 0)."},
  };
  for (const Asymmetric& c : asymmetric) {
    // Each matrix is square, so its row count gives d; it is tested as one (1, d, d) covariance
    // beside a (1, d) zero mean.
    const std::size_t d = c.cov.shape()[0];
    const D mean = D::zeros({1, d});
    if (c.message.empty()) {
      EXPECT_NO_THROW(_extract_input(mean, c.cov.reshape(Shape{1, d, d})));
    } else {
      ExpectError<ValueError>([&] { _extract_input(mean, c.cov.reshape(Shape{1, d, d})); }, c.message);
    }
  }
  ExpectError<AssertionError>([] { make_distribution("median", D{1}, D{1}); },
                              "Parameter 'kind' must be either 'meanstd', or 'cumulative'.");
  ExpectError<RuntimeError>(
      [] {
        // The correlation refusal is expected even for an all-zero matrix, so it comes before any
        // check on the values.
        make_cauchy(D{{0.0, 0.0}}, D::zeros({1, 2, 2}));
      },
      "Multivariate Cauchy with correlations is currently not supported.");
  // Cauchy scales raise ValueError for 0, negative and NaN, unlike the AssertionError for standard
  // deviations.
  for (double bad : {0.0, -2.0, nan}) {
    ExpectError<ValueError>([&] { make_cauchy(D{0.0}, D{bad}); }, "Cauchy scale must be greater than 0.");
  }
  ExpectError<AssertionError>(
      [] {
        make_forward_passes(D{1, 2, 3});
      },
      "If 'X' is provided as NumPy array, this methods asserts values obtained by multiple "
      "stochastic forward passes (e.g. by MC dropout) of shape (R, N, [D]) with R forward "
      "passes, N number of samples and D dimensions (optional).");
}

TEST(HelperInputs, SqueezeGenericAndMeanvar) {
  // Naming axes removes just those length-1 axes, and an empty list removes all of them, down to a
  // scalar shape. Naming the length-0 axis of (0, 1) still leaves (0).
  const D a = D::zeros({1, 5, 1, 3});
  EXPECT_EQ(squeeze_generic(a, {0}).shape(), (Shape{1, 5, 3}));
  EXPECT_EQ(squeeze_generic(a, {2}).shape(), (Shape{5, 1, 3}));
  EXPECT_EQ(squeeze_generic(a, {}).shape(), (Shape{5, 3}));
  EXPECT_EQ(squeeze_generic(D::zeros({0, 1}), {0}).shape(), (Shape{0}));
  EXPECT_EQ(squeeze_generic(D::zeros({1}), {}).shape(), Shape{});

  // Two passes over two samples: columns 0, 2 and 1, 5 give means 1 and 3, and the squared
  // deviations divided by R = 2 give variances 1 and 4.
  const MeanVar f = meanvar(make_forward_passes(D{{0.0, 1.0}, {2.0, 5.0}}));
  EXPECT_TRUE(Near(f.mean, {1.0, 3.0}, 0));
  EXPECT_TRUE(Near(f.var, {1.0, 4.0}, 0));  // population variance
  D y{{1.0}, {2.0}};
  // y is taken by reference and reshaped in place, from (2, 1) to the mean's (2,).
  meanvar(make_forward_passes(D{{0.0, 1.0}}), y);
  EXPECT_EQ(y.shape(), Shape{2});
  D wrong{1.0, 2.0, 3.0};
  ExpectError<ValueError>(
      [&] {
        meanvar(make_forward_passes(D{{0.0, 1.0}}), wrong);
      },
      "Shapes of the targets (3,) and the mean (2,) do not match.");
  // A Cauchy prediction is refused by meanvar with the message on the accepted forms of X.
  ExpectError<ValueError>([] { meanvar(make_cauchy(D{0.0}, D{1.0})); },
                          "Parameter 'X' must be either of type {list, tuple} with mean and stddev passed or of "
                          "NumPy array of shape (R, N, [D]) with N number of samples, R stochastic forward passes "
                          "(e.g. by MC dropout) and D dimensions (optional).");
}

TEST(HelperCumulative, CdfDensityMoments) {
  // Passes 0, 1, 2 give an empirical CDF: at -1, 0, 1.5 and 2 the share of passes at or below is
  // 0, 1/3, 2/3 and 1, laid out (T, N, D) = (4, 1, 1).
  const CumulativeResult s = cumulative(make_forward_passes(D{{0.0}, {1.0}, {2.0}}), D{{-1.0}, {0.0}, {1.5}, {2.0}});
  EXPECT_EQ(s.ret.shape(), (Shape{4, 1, 1}));
  EXPECT_TRUE(Near(s.ret, {0, 1.0 / 3, 2.0 / 3, 1}, 1e-15));
  EXPECT_TRUE(Near(cumulative(MeanStd{D{{0.0}}, D{{1.0}}}, D{{0.0}}).ret, {0.5}, 0));
  ExpectError<RuntimeError>(
      [] {
        cumulative(std::get<MeanCov>(
                       make_distribution("meanstd", D{{0.0, 0.0}}, D{{1.0, 0.0}, {0.0, 1.0}}.reshape(Shape{1, 2, 2}))),
                   D{{0.0, 0.0}});
      },
      "Covariance input is currently not supported for quantile computation.");

  // Masses are CDF differences at interval midpoints: 0.5 at 0.5 and at 1.5 give mean 1 and
  // variance 0.5·0.25 + 0.5·2.25 - 1 = 0.25.
  const Moments m = cumulative_moments(D{{0.0}, {1.0}, {2.0}}, D{{0.0}, {0.5}, {1.0}});
  EXPECT_EQ(m.mean.shape(), (Shape{1, 1}));
  EXPECT_TRUE(Near(m.mean, {1.0}, 0));
  EXPECT_TRUE(Near(m.var, {0.25}, 0));
  // partial mass 0.4 is not rescaled: midpoints 0.5, 1.5 with masses 0.1, 0.3
  const Moments partial = cumulative_moments(D{{0.0}, {1.0}, {2.0}}, D{{0.2}, {0.3}, {0.6}});
  EXPECT_TRUE(Near(partial.mean, {0.5}, 1e-15));
  EXPECT_TRUE(Near(partial.var, {0.025 + 0.675 - 0.25}, 1e-15));

  const D t = D::arange(6.0).reshape(Shape{6, 1});
  // A linear CDF t / 5 has slope 0.2 at all six points; the density gains a trailing axis.
  const D density = density_from_cumulative(t, t / 5.0);
  EXPECT_EQ(density.shape(), (Shape{6, 1, 1}));
  EXPECT_TRUE(Near(density, std::vector<double>(6, 0.2), 1e-12));
  // a NaN column is NaN throughout, the other column is untouched
  D cdf2 = concatenate<double>({t / 5.0, t / 5.0}, 1);
  cdf2(2, 1) = nan;
  const D d2 = density_from_cumulative(concatenate<double>({t, t}, 1), cdf2);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(d2(i, 0, 0), 0.2, 1e-12);
    EXPECT_TRUE(std::isnan(d2(i, 1, 0)));
  }
  ExpectError<ValueError>(
      [] {
        // This four-row grid with a CDF flat at zero is refused, and the message counts 3 points.
        density_from_cumulative(D::arange(4.0).reshape(Shape{4, 1}), D::zeros({4, 1}));
      },
      "Cubic interpolation needs at least 4 points, got 3.");
  ExpectError<ValueError>(
      [] {
        density_from_cumulative(D{1, 2, 3}, D{0, 0.5, 1});
      },
      "not enough values to unpack (expected 3, got 1)");
}

TEST(QuantileCoverage, StandardDeviationForm) {
  const Distribution X = make_distribution("meanstd", D{0.0}, D{1.0});
  // For N(0, 1) at level 0.95 the bounds are ±1.96, so 1.95 lies inside and 1.97 outside;
  // qbounds_next is the bound nearer the target.
  const QuantileCoverage r = is_in_quantile(X, D{1.95}, {0.95});
  EXPECT_EQ(r.in_quantile.shape(), (Shape{1, 1, 1}));
  EXPECT_EQ(r.in_quantile.flat(0), 1);
  EXPECT_NEAR(r.qbounds_min->flat(0), -1.9599639845400545, 1e-14);
  EXPECT_NEAR(r.qbounds_max->flat(0), 1.959963984540054, 1e-14);
  EXPECT_EQ(r.qbounds_next->flat(0), r.qbounds_max->flat(0));
  EXPECT_EQ(is_in_quantile(X, D{1.97}, {0.95}).in_quantile.flat(0), 0);
  EXPECT_TRUE(Near(r.mean, {0.0}, 0));
  EXPECT_TRUE(Near(r.var, {1.0}, 0));

  // level 0: only the mean itself; level 1: everything finite, the upper (infinite) bound nearest
  const QuantileCoverage e = is_in_quantile(X, D{0.0}, {0.0, 1.0});
  EXPECT_TRUE(array_equal(e.in_quantile, B{1, 1}.reshape(Shape{2, 1, 1})));
  // At level 0 both bounds sit on the mean, so 0.1 is already outside.
  EXPECT_EQ(is_in_quantile(X, D{0.1}, {0.0}).in_quantile.flat(0), 0);
  EXPECT_EQ(e.qbounds_next->flat(1), inf);
  // an infinite standard deviation covers everything at every level (its bounds used to be NaN)
  const QuantileCoverage wide = is_in_quantile(make_distribution("meanstd", D{0.0}, D{inf}), D{3.0}, {0.0, 0.5, 1.0});
  EXPECT_TRUE(Near(*wide.qbounds_min, {-inf, -inf, -inf}, 0));
  EXPECT_TRUE(Near(*wide.qbounds_max, {inf, inf, inf}, 0));
  EXPECT_TRUE(array_equal(wide.in_quantile, B{1, 1, 1}.reshape(Shape{3, 1, 1})));
  // Targets (2,) and a single mean are both reported as 2-D shapes.
  ExpectError<ValueError>(
      [&] {
        is_in_quantile(X, D{0.0, 1.0}, {0.5});
      },
      "Shapes of the targets (2,1) and the mean (1,1) do not match.");
}

// The counts are those of the flags, per level and dimension, whichever form the prediction has;
// the errors are is_in_quantile's.
TEST(QuantileCoverage, CountsAreThoseOfTheFlags) {
  struct Case {
    const char* name;
    Distribution X;
    D y;
    // 0.5 appears twice, so a repeated level keeps its own count; the forward-passes case leaves
    // out level 1, which hpdi refuses.
    std::vector<double> levels = {0.0, 0.1, 0.5, 0.5, 0.9, 1.0};
  };
  const std::vector<Case> cases = {
      {"one dimension: exact mean, infinite spread, NaN target",
       make_distribution("meanstd", D{0.0, 1.0, 2.0, 0.5, 0.0, 3.0}, D{1.0, 0.25, inf, 0.5, 2.0, 1.0}),
       D{0.0, 1.5, 9.0, 0.5, nan, 4.2}},
      {"two dimensions",
       make_distribution("meanstd", D{{0.0, 1.0}, {2.0, 3.0}, {-1.0, 0.0}}, D{{1.0, 0.5}, {2.0, 1.0}, {0.1, 3.0}}),
       D{{0.3, 2.1}, {2.0, 0.0}, {-1.05, 7.0}}},
      {"covariance",
       make_distribution("meanstd", D{{0.0, 0.0}, {1.0, 1.0}},
                         D{{1.0, 0.0}, {0.0, 1.0}, {2.0, 0.5}, {0.5, 1.0}}.reshape(Shape{2, 2, 2})),
       D{{0.5, -0.5}, {3.0, 1.0}}},
      {"forward passes", make_forward_passes(D{{0.0, 1.0}, {0.5, 2.0}, {1.0, 3.0}}), D{0.7, 5.0}, {0.0, 0.5, 0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double>& levels = c.levels;
    const QuantileCoverage flags = is_in_quantile(c.X, c.y, levels);
    // Flags are (Q, N, D) row-major; a 2-D result, as covariance gives, counts as one dimension.
    const std::size_t N = flags.in_quantile.shape(1);
    const std::size_t dims = flags.in_quantile.ndim() == 3 ? flags.in_quantile.shape(2) : 1;
    // expected[k * dims + d] sums the flags of level k and dimension d over all N samples, in the
    // level-major order of counts.inside.
    std::vector<std::size_t> expected(levels.size() * dims, 0);
    for (std::size_t k = 0; k < levels.size(); ++k)
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t d = 0; d < dims; ++d) expected[k * dims + d] += flags.in_quantile.flat((k * N + i) * dims + d);
    const QuantileCounts counts = count_in_quantile(c.X, c.y, levels);
    EXPECT_EQ(counts.samples, N);
    EXPECT_EQ(counts.dims, dims);
    EXPECT_EQ(counts.inside, expected);
  }
  const Distribution X = make_distribution("meanstd", D{0.0}, D{1.0});
  // count_in_quantile refuses a NaN level with the same message, and shows targets and mean as 2-D
  // shapes, a (1, 2) target included.
  ExpectError<ValueError>([&] { count_in_quantile(X, D{0.0}, {nan}); }, "Quantile levels must lie in [0, 1], got nan.");
  ExpectError<ValueError>(
      [&] {
        count_in_quantile(X, D{0.0, 1.0}, {0.5});
      },
      "Shapes of the targets (2,1) and the mean (1,1) do not match.");
  ExpectError<ValueError>(
      [&] {
        count_in_quantile(X, D{{0.0, 1.0}}, {0.5});
      },
      "Shapes of the targets (1,2) and the mean (1,1) do not match.");
}

// A level above 1 has NaN bounds, one below 0 swapped bounds: no target of a parametric or
// Cauchy prediction lies inside, not even one at the mean. The grid takes the points nearest
// to the out-of-range tails. A NaN level is refused.
TEST(QuantileCoverage, LevelsOutsideTheUnitInterval) {
  // At level -0.1 the tails 0.55 and 0.45 put the lower bound 0.1257 above the upper -0.1257 for
  // N(0, 1), so even the target at the mean fails; mean 1, scale 2 maps to 1 ± 2·0.1257 the same
  // way.
  struct Case {
    const char* name;
    Distribution X;
    D y;
    std::vector<double> levels;
    std::vector<std::uint8_t> inside;  // (Q, N, D) flat
    std::vector<double> lower, upper;  // empty: no bounds
  };
  // scipy.stats.norm.ppf and cauchy.ppf at the tails (1 - q) / 2 and 1 - (1 - q) / 2
  const std::vector<Case> cases = {
      {"mean and standard deviation",
       make_distribution("meanstd", D{0.0, 1.0}, D{1.0, 2.0}),
       D{0.0, 1.0},
       {1.5, -0.1, 0.5},
       {0, 0, 0, 0, 1, 1},
       {nan, nan, 0.12566134685507416, 1.2513226937101483, -0.6744897501960817, -0.3489795003921634},
       {nan, nan, -0.12566134685507416, 0.7486773062898517, 0.6744897501960817, 2.348979500392163}},
      {"covariance",
       make_distribution("meanstd", D{{0.0, 0.0}}, D{{1.0, 0.0}, {0.0, 1.0}}.reshape(Shape{1, 2, 2})),
       D{{0.0, 0.0}},
       {1.5, -0.1},
       {0, 0},
       {},
       {}},
      {"Cauchy",
       make_distribution("cauchy", D{0.0}, D{1.0}),
       D{0.0},
       {1.5, -0.1},
       {0, 0},
       {nan, 0.15838444032453652},
       {nan, -0.15838444032453652}},
      // tails -0.25 and 1.25: the first and the last grid point
      {"cumulative grid",
       make_distribution("cumulative", D{{0}, {1}, {2}, {3}, {4}}, D{{0}, {0.1}, {0.5}, {0.9}, {1.0}}),
       D{3.0},
       {1.5},
       {1},
       {0.0},
       {4.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantileCoverage r = is_in_quantile(c.X, c.y, c.levels);
    EXPECT_EQ(std::vector<std::uint8_t>(r.in_quantile.begin(), r.in_quantile.end()), c.inside);
    if (c.lower.empty()) {
      EXPECT_FALSE(r.qbounds_min.has_value());
    } else {
      EXPECT_TRUE(Near(*r.qbounds_min, c.lower, 1e-14));
      EXPECT_TRUE(Near(*r.qbounds_max, c.upper, 1e-14));
    }
    std::vector<std::size_t> counted(c.levels.size(), 0);
    const std::size_t per_level = r.in_quantile.size() / c.levels.size();
    for (std::size_t k = 0; k < c.levels.size(); ++k)
      for (std::size_t i = 0; i < per_level; ++i) counted[k] += r.in_quantile.flat(k * per_level + i);
    // Counts are compared only for a (Q, N, 1) layout, where each level's block of flags sums to
    // its count; the covariance case has no D axis and is skipped.
    if (r.in_quantile.ndim() == 3 && r.in_quantile.shape(2) == 1) {
      EXPECT_EQ(count_in_quantile(c.X, c.y, c.levels).inside, counted);
    }
  }
  const Distribution X = make_distribution("meanstd", D{0.0}, D{1.0});
  ExpectError<ValueError>(
      [&] {
        is_in_quantile(X, D{0.0}, {0.5, nan});
      },
      "Quantile levels must lie in [0, 1], got nan.");
  // forward passes keep their own contract: no window for a level of 1 or more, none below 0
  const Distribution passes = make_forward_passes(D{{0.0}, {1.0}, {2.0}});
  // Forward passes refuse these levels with hpdi's message on prob.
  ExpectError<ValueError>([&] { is_in_quantile(passes, D{1.0}, {1.5}); },
                          "Parameter 'prob' must lie in [0, 1), got 1.5");
  ExpectError<ValueError>([&] { is_in_quantile(passes, D{1.0}, {-0.1}); },
                          "Parameter 'prob' must lie in [0, 1), got -0.1");
}

TEST(QuantileCoverage, CovarianceCauchyPassesGrid) {
  const Distribution cov =
      make_distribution("meanstd", D{{0.0, 0.0}}, D{{1.0, 0.0}, {0.0, 1.0}}.reshape(Shape{1, 2, 2}));
  // With identity covariance the squared distance is 1 + 0.25 = 1.25, and the two-degree
  // chi-square quantile -2 ln(1 - q) is 1.386 at 0.5 and 1.022 at 0.4: inside only at 0.5. Flags
  // are (Q, N), with no bounds.
  const QuantileCoverage c = is_in_quantile(cov, D{{1.0, 0.5}}, {0.5, 0.4});  // distance 1.25
  EXPECT_TRUE(array_equal(c.in_quantile, B{{1}, {0}}));
  EXPECT_FALSE(c.qbounds_next.has_value());
  EXPECT_FALSE(c.qbounds_min.has_value());
  EXPECT_EQ(c.var.shape(), (Shape{1, 2, 2}));

  const Distribution cauchy = make_distribution("cauchy", D{0.0}, D{1.0});
  // Cauchy tails 0.25 and 0.75 give bounds tan(±π/4) = ±1, so 0.5 lies inside and 1.5 outside; a
  // target at the mean also reports the upper bound.
  const QuantileCoverage k = is_in_quantile(cauchy, D{0.5}, {0.5});
  EXPECT_NEAR(k.qbounds_min->flat(0), -1.0, 1e-15);
  EXPECT_NEAR(k.qbounds_max->flat(0), 1.0, 1e-15);
  EXPECT_EQ(k.in_quantile.flat(0), 1);
  EXPECT_EQ(k.qbounds_next->flat(0), k.qbounds_max->flat(0));
  EXPECT_EQ(is_in_quantile(cauchy, D{0.0}, {0.5}).qbounds_next->flat(0), k.qbounds_max->flat(0));
  EXPECT_EQ(is_in_quantile(cauchy, D{1.5}, {0.5}).in_quantile.flat(0), 0);
  EXPECT_TRUE(Near(k.var, {1.0}, 0));

  const Distribution passes = make_forward_passes(D{{0.0}, {1.0}, {2.0}, {3.0}, {10.0}});
  // Five passes, L = trunc(0.6·5) = 3: the window 0 to 3 (width 3) beats 1 to 10 (width 9). Mean
  // 16/5 = 3.2, population variance 22.8 - 10.24 = 12.56.
  const QuantileCoverage p = is_in_quantile(passes, D{3.0}, {0.6});
  EXPECT_TRUE(Near(*p.qbounds_min, {0.0}, 0));
  EXPECT_TRUE(Near(*p.qbounds_max, {3.0}, 0));
  EXPECT_EQ(p.in_quantile.flat(0), 1);
  const QuantileCoverage p4 = is_in_quantile(passes, D{4.0}, {0.6});
  EXPECT_EQ(p4.in_quantile.flat(0), 0);
  EXPECT_EQ(p4.qbounds_next->flat(0), 3.0);
  EXPECT_TRUE(Near(p.mean, {3.2}, 1e-15));
  EXPECT_TRUE(Near(p.var, {12.56}, 1e-13));
  ExpectError<ValueError>([&] { is_in_quantile(passes, D{4.0}, {1.0}); }, "Parameter 'prob' must lie in [0, 1), got 1");

  const Distribution grid =
      make_distribution("cumulative", D{{0}, {1}, {2}, {3}, {4}}, D{{0}, {0.1}, {0.5}, {0.9}, {1.0}});
  // Level 0.8 has tails 0.1 and 0.9, met exactly at grid points 1 and 3. Masses 0.1, 0.4, 0.4, 0.1
  // at midpoints 0.5 to 3.5 give mean 2 and variance 4.65 - 4 = 0.65.
  const QuantileCoverage g = is_in_quantile(grid, D{3.0}, {0.8});
  EXPECT_TRUE(Near(*g.qbounds_min, {1.0}, 0));
  EXPECT_TRUE(Near(*g.qbounds_max, {3.0}, 0));
  EXPECT_EQ(g.in_quantile.flat(0), 1);
  const QuantileCoverage g35 = is_in_quantile(grid, D{3.5}, {0.8});
  EXPECT_EQ(g35.in_quantile.flat(0), 0);
  EXPECT_EQ(g35.qbounds_next->flat(0), 3.0);
  EXPECT_TRUE(Near(g.mean, {2.0}, 1e-15));
  EXPECT_TRUE(Near(g.var, {0.65}, 1e-14));
  // equal distances 0.25 at points 1 and 2 for the tail level 0.5: the lower index wins
  const Distribution tie = make_distribution("cumulative", D{{0}, {1}, {2}, {3}}, D{{0}, {0.25}, {0.75}, {1}});
  const QuantileCoverage t = is_in_quantile(tie, D{1.0}, {0.0});
  EXPECT_TRUE(Near(*t.qbounds_min, {1.0}, 0));
  EXPECT_TRUE(Near(*t.qbounds_max, {1.0}, 0));

  // targets (N) with a (N) prediction give (Q, N, 1)
  const QuantileCoverage shape =
      is_in_quantile(make_distribution("meanstd", D{0, 1, 2}, D{1, 1, 1}), D{0, 1, 2}, {0.1, 0.5, 0.9});
  EXPECT_EQ(shape.in_quantile.shape(), (Shape{3, 3, 1}));
}

}  // namespace
}  // namespace kalvorcore::orvik
