#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/regression/NLL.hpp"
#include "kalvorcore/orvik/metrics/regression/PICP.hpp"
#include "kalvorcore/orvik/metrics/regression/QCE.hpp"
#include "kalvorcore/orvik/metrics/regression/QuantileLoss.hpp"
#include "tests/support/expectations.hpp"

// NLL references from scipy.stats (norm.logpdf, multivariate_normal.logpdf); the interval
// examples by hand with the normal quantiles +-0.674490 (q 0.5) and +-1.644854 (q 0.9).

namespace kalvorcore::orvik::metrics::regression {
namespace {

using kalvorcore::testing::ExpectError;

using D = NdArray<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

::testing::AssertionResult Near(const D& got, const std::vector<double>& want, double tol) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!(std::fabs(got.flat(i) - want[i]) <= tol)) {
      return ::testing::AssertionFailure() << "element " << i << ": " << got.flat(i) << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

const D mu{{0.5, -1.0}, {2.0, 0.3}, {-0.7, 1.1}};
const D sd{{1.2, 0.4}, {0.9, 2.5}, {0.3, 1.0}};
const D y{{0.1, -0.2}, {3.5, 0.0}, {-0.6, 4.0}};

TEST(NLL, NormalFormsAgainstScipy) {
  const Distribution X = make_distribution("meanstd", mu, sd);
  const NLL nll;
  EXPECT_TRUE(Near(nll.measure(X, y, std::nullopt),
                   {1.156815645554183, 2.0026478013305176, 2.202466906435735, 1.8424292650788276, -0.22947871556570765,
                    5.123938533204672},
                   1e-13));
  EXPECT_NEAR(nll.measure(X, y, "mean").item(), 2.016469906006371, 1e-13);
  EXPECT_TRUE(Near(nll.measure(X, y), {1.043267945474737, 2.9896718665380058}, 1e-13));
  EXPECT_NEAR(nll.measure(X, y, "sum").item(), 12.098819436038227, 1e-12);
  EXPECT_TRUE(Near(nll.measure(X, y, "batchsum"), {3.1298038364242107, 8.969015599614018}, 1e-12));

  const D S(std::vector<double>{2.0, 0.3, 0.3, 0.5, 1.0, -0.4, -0.4, 0.8, 0.7, 0.0, 0.0, 1.5}, Shape{3, 2, 2});
  const Distribution M = make_distribution("meanstd", mu, S);
  EXPECT_TRUE(Near(nll.measure(M, y, "none"), {2.6434689794209776, 2.8100460150951356, 4.672748338970251}, 1e-13));
  EXPECT_NEAR(nll.measure(M, y).item(), 3.375421111162121, 1e-13);  // batchmean == mean

  const Distribution P = make_forward_passes(D{{0.1, 0.3}, {0.4, 0.2}, {0.7, 0.9}, {0.2, 0.2}});
  EXPECT_TRUE(Near(nll.measure(P, D{0.5, 0.0}, "none"), {-0.3402468072018925, 0.6275629925469979}, 1e-13));
  EXPECT_TRUE(std::isnan(nll.measure(make_forward_passes(D{{0.2}, {0.2}}), D{0.1}, "mean").item()));
  // one-axis inputs give (N, 1) per-sample values and one batchmean value
  EXPECT_EQ(nll.measure(make_distribution("meanstd", D{0, 1}, D{1, 1}), D{0, 0}, "none").shape(), (Shape{2, 1}));
  EXPECT_EQ(nll.measure(make_distribution("meanstd", D{0, 1}, D{1, 1}), D{0, 0}).shape(), Shape{1});
  ExpectError<RuntimeError>([&] { nll.measure(X, y, "median"); }, "Unknown reduction: 'median'");
  ExpectError<AssertionError>([&] { nll.measure(make_cauchy(D{0.0}, D{1.0}), D{0.0}); },
                              "Parameter 'kind' must be either 'meanstd', or 'cumulative'.");
}

TEST(NLL, CumulativeGridFloorsTheDensity) {
  const D t = D::arange(6.0).reshape(Shape{6, 1});
  const NLL nll;
  // uniform density 0.2; a target halfway between points 2 and 3 takes point 2
  EXPECT_NEAR(nll.measure(make_cumulative(t, t / 5.0), D{2.5}, "mean").item(), -std::log(0.2), 1e-12);
  // a flat cdf has density 0: floored at 1e-6
  EXPECT_NEAR(nll.measure(make_cumulative(t, D(Shape{6, 1}, 0.5)), D{1.0}, "mean").item(), 13.815510557964274, 1e-12);
}

TEST(QuantileLoss, WorkedExample) {
  const Distribution X = make_distribution("meanstd", D{0.0, 0.0, 0.0}, D{1.0, 1.0, 1.0});
  const PinballLoss loss;
  const D per = loss.measure(X, D{2.0, -1.0, 0.0}, {0.9}, "none");
  EXPECT_EQ(per.shape(), (Shape{1, 3, 1}));
  EXPECT_TRUE(
      Near(per, {0.9 * (2.0 - 1.6448536269514722), 0.1 * (1.6448536269514729 - 1.0), 0.1 * 1.6448536269514722}, 1e-12));
  const Distribution one = make_distribution("meanstd", D{0.0}, D{1.0});
  EXPECT_NEAR(loss.measure(one, D{2.0}, {0.5, 0.9}).item(), 0.491193, 1e-6);
  EXPECT_NEAR(loss.measure(one, D{2.0}, {0.5, 0.9}, "sum").item(), 0.982387, 1e-6);
  // levels 0 and 1: the infinite bound sits on the side of weight 0, which adds nothing (was NaN)
  EXPECT_TRUE(Near(loss.measure(one, D{2.0}, {0.0, 1.0}, "none"), {0.0, 0.0}, 0));
  ExpectError<RuntimeError>([&] { loss.measure(one, D{2.0}, {0.5}, "batchmean"); }, "Unknown reduction: 'batchmean'");
  ExpectError<ValueError>([&] { loss.measure(one, D{2.0}, {}); }, "No quantile levels provided.");
  // a level above 1 has no bounds, so no distance to weigh
  EXPECT_TRUE(std::isnan(loss.measure(one, D{2.0}, {1.2}).item()));
  const Distribution cov =
      make_distribution("meanstd", D{{0.0, 0.0}}, D{{1.0, 0.0}, {0.0, 1.0}}.reshape(Shape{1, 2, 2}));
  ExpectError<RuntimeError>(
      [&] {
        loss.measure(cov, D{{0.0, 0.0}}, {0.5});
      },
      "QuantileLoss is currently not defined for multivariate data with correlation.");
}

TEST(PICP, WorkedExampleAndNaNTargets) {
  const Distribution X = make_distribution("meanstd", D{0.0, 0.0, 0.0}, D{1.0, 1.0, 1.0});
  const PICP picp;
  const PICPResult raw = picp.measure(X, D{-1.0, 0.0, 2.0}, {0.5, 0.9}, std::nullopt);
  EXPECT_TRUE(Near(raw.picp, {1.0 / 3.0, 2.0 / 3.0}, 1e-15));
  EXPECT_TRUE(Near(raw.mpiw, {1.348980, 3.289707}, 1e-6));
  EXPECT_EQ(raw.picp.shape(), (Shape{2, 1}));
  const PICPResult mean = picp.measure(X, D{-1.0, 0.0, 2.0}, {0.5, 0.9}, "mean");
  EXPECT_NEAR(mean.picp.item(), 0.5, 1e-15);
  EXPECT_NEAR(mean.mpiw.item(), 2.319343, 1e-6);
  EXPECT_EQ(picp.measure(X, D{-1.0, 0.0, 2.0}, {0.5, 0.9}).picp.shape(), Shape{1});
  // a NaN target is left out of coverage and width
  const PICPResult skip = picp.measure(X, D{0.0, nan, 2.0}, {0.5}, "none");
  EXPECT_NEAR(skip.picp.item(), 0.5, 1e-15);
  ExpectError<RuntimeError>([&] { picp.measure(X, D{0.0, 0.0, 0.0}, {0.5}, "sum"); }, "Unknown reduction: 'sum'");
}

TEST(PICP, ConfidencePassesUseTheBinnedColumn) {
  // Two passes of three-class confidences: the binned column is the top label of the mean
  // confidences (class 2, then class 1), and its passes span the intervals.
  const D X(std::vector<double>{0.1, 0.2, 0.7, 0.3, 0.6, 0.1, 0.1, 0.0, 0.9, 0.3, 0.4, 0.3}, Shape{2, 2, 3});
  const PICP picp(MiscalibrationSettings{.bins = std::int64_t{1}});
  // one bin: both targets are the mean binned confidence (0.8 + 0.5) / 2 = 0.65
  const PICPResult r = picp.measure_confidence(X, D{2, 1}, {0.5}, std::nullopt);
  // q 0.5 of two passes: L = 1, the interval spans both passes: [0.7, 0.9] and [0.4, 0.6]
  EXPECT_TRUE(Near(r.mpiw, {0.2}, 1e-15));
  EXPECT_TRUE(Near(r.picp, {0.0}, 0));
}

TEST(QCE, MarginalAndConditional) {
  const Distribution X = make_distribution("meanstd", D{0.0, 0.0, 0.0, 0.0}, D{1.0, 1.0, 2.0, 2.0});
  const D targets{0.1, 3.0, 0.5, 1.0};  // inside the q 0.5 region: 0.1 (|z| 0.1), 0.5 (0.25); 1.0 has z 0.5
  const QCE marginal;
  // q 0.5: inside 0.1, 0.5, 1.0 -> share 0.75, error 0.25
  EXPECT_NEAR(marginal.measure(X, targets, {0.5}, "mean").metric.item(), 0.25, 1e-15);
  // the NaN target is left out: 2 of 3 inside
  EXPECT_NEAR(marginal.measure(X, D{0.1, 3.0, nan, 1.0}, {0.5}, "mean").metric.item(), 2.0 / 3.0 - 0.5, 1e-15);

  const QCE conditional(std::int64_t{2}, false);
  const QCEResult r = conditional.measure(X, targets, {0.5}, std::nullopt);
  // spreads 1, 1 (bin 0: one of two inside) and 2, 2 (bin 1: both inside)
  ASSERT_EQ(r.qce_map.size(), 1u);
  EXPECT_TRUE(Near(r.qce_map[0], {0.0, 0.5}, 1e-15));
  EXPECT_TRUE(Near(r.num_samples_hist[0], {2, 2}, 0));
  EXPECT_TRUE(Near(r.bin_edges[0], {1.0, 1.5, 2.0}, 0));
  EXPECT_TRUE(Near(r.metric, {0.25}, 1e-15));
  ExpectError<ValueError>(
      [&] {
        conditional.measure(X, targets, {0.5}, "mean", std::vector<std::pair<double, double>>{{5.0, 6.0}});
      },
      "No samples lie inside the binning range [5, 6] of dimension 0.");
  ExpectError<ValueError>([&] { conditional.measure(X, targets, {}); }, "No quantile levels provided.");

  // covariance input: binned by sqrt(det(S)^(1/D)), 1 for the identity, 2 for 4 I
  const D S(std::vector<double>{1, 0, 0, 1, 1, 0, 0, 1, 4, 0, 0, 4, 4, 0, 0, 4}, Shape{4, 2, 2});
  const Distribution M = make_distribution("meanstd", D::zeros({4, 2}), S);
  // Mahalanobis distances 0.5, 4, 0.5, 1.25 against chi2_ppf(0.5, 2) = 1.386
  const QCEResult c = conditional.measure(M, D{{0.5, 0.5}, {2, 0}, {1, 1}, {2, 1}}, {0.5});
  EXPECT_TRUE(c.is_cov);
  EXPECT_TRUE(Near(c.bin_edges[0], {1.0, 1.5, 2.0}, 1e-15));
  EXPECT_TRUE(Near(c.qce_map[0], {0.0, 0.5}, 1e-15));
  EXPECT_NEAR(c.metric.item(), 0.25, 1e-15);
}

}  // namespace
}  // namespace kalvorcore::orvik::metrics::regression
