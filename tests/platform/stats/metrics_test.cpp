// Reference numbers from scikit-learn 1.2 and SciPy 1.10 (Debian 12), computed once
// outside this code base.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/platform/stats/classification_metrics.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/regression_metrics.hpp"

namespace {

namespace st = kalvorcore::stats;
using Codes = std::vector<std::int64_t>;
using Floats = std::vector<double>;

// Four classes; class 3 is never predicted correctly, every class occurs in the truth.
const Codes truth4{0, 1, 2, 2, 1, 0, 2, 1, 0, 3};
const Codes pred4{0, 2, 2, 1, 1, 0, 2, 0, 0, 1};
// Binary.
const Codes truth2{1, 0, 1, 1, 0, 1, 0, 0, 1};
const Codes pred2{1, 1, 0, 1, 0, 1, 1, 0, 0};

TEST(ClassificationMetrics, MatchReference) {
  const auto C = st::confusion_matrix(truth4, pred4, 4);
  EXPECT_EQ(C.to_vector(), (Codes{3, 0, 0, 0, 1, 1, 1, 0, 0, 1, 2, 0, 0, 1, 0, 0}));
  EXPECT_DOUBLE_EQ(st::accuracy_score(C), 0.6);
  EXPECT_DOUBLE_EQ(st::balanced_accuracy_score(C), 0.5);
  const auto micro = st::precision_recall_f1(C, std::nullopt);
  EXPECT_DOUBLE_EQ(micro.precision, 0.6);
  EXPECT_DOUBLE_EQ(micro.recall, 0.6);
  EXPECT_DOUBLE_EQ(micro.f1, 0.6);

  const auto B = st::confusion_matrix(truth2, pred2, 2);
  EXPECT_DOUBLE_EQ(st::balanced_accuracy_score(B), 0.55);
  const auto pos1 = st::precision_recall_f1(B, 1);
  EXPECT_DOUBLE_EQ(pos1.precision, 0.6);
  EXPECT_DOUBLE_EQ(pos1.recall, 0.6);
  const auto pos0 = st::precision_recall_f1(B, 0);
  EXPECT_DOUBLE_EQ(pos0.precision, 0.5);
  EXPECT_DOUBLE_EQ(pos0.recall, 0.5);
  EXPECT_DOUBLE_EQ(pos0.f1, 0.5);
}

TEST(ClassificationMetrics, ZeroDenominatorsGiveZero) {
  // The positive class is never predicted: precision 0/0, F1 0/(0 + 0 + fn) = 0.
  const auto never_predicted = st::precision_recall_f1(st::confusion_matrix(Codes{1, 0}, Codes{0, 0}, 2), 1);
  EXPECT_EQ(never_predicted.precision, 0.0);
  EXPECT_EQ(never_predicted.recall, 0.0);
  EXPECT_EQ(never_predicted.f1, 0.0);
  // The positive class does not occur at all.
  const auto absent = st::precision_recall_f1(st::confusion_matrix(Codes{0, 0}, Codes{0, 0}, 1), -1);
  EXPECT_EQ(absent.precision, 0.0);
  EXPECT_EQ(absent.recall, 0.0);
  EXPECT_EQ(absent.f1, 0.0);
}

TEST(ClassificationMetrics, ClassOnlyPredictedStaysOutOfBalancedAccuracy) {
  // Truth {0, 0, 1}, prediction {0, 2, 1}: recalls 0.5 and 1; class 2 has no support.
  EXPECT_DOUBLE_EQ(st::balanced_accuracy_score(st::confusion_matrix(Codes{0, 0, 1}, Codes{0, 2, 1}, 3)), 0.75);
}

const Floats y12{3.002, 3.597, 2.452, 1.219, 2.091, 1.017, 3.12, 5.68, 2.016, 1.759, 3.98, 3.714};
const Floats p12{3.307, 2.867, 2.623, 2.114, 0.947, 0.759, 1.419, 4.59, 0.374, 1.724, 2.913, 4.185};

TEST(RegressionMetrics, MatchReference) {
  EXPECT_NEAR(st::mean_absolute_error(y12, p12), 0.7924166666666667, 1e-15);
  EXPECT_NEAR(st::median_absolute_error(y12, p12), 0.8124999999999999, 1e-15);
  EXPECT_NEAR(st::mean_squared_error(y12, p12), 0.9142259166666665, 1e-15);
  EXPECT_NEAR(st::root_mean_squared_error(y12, p12), 0.9561516180327608, 1e-15);
  EXPECT_NEAR(st::mean_absolute_percentage_error(y12, p12), 0.32297254712663, 1e-14);
  EXPECT_NEAR(st::r2_score(y12, p12), 0.43160462807740463, 1e-14);
}

TEST(RegressionMetrics, EdgeCases) {
  // A zero target divides by the machine epsilon: 1 / 2^-52 / 4 = 2^50.
  EXPECT_EQ(st::mean_absolute_percentage_error(Floats{0, 1, 2, 3}, Floats{1, 1, 2, 4}), 1125899906842624.0);
  // Odd count: the middle value.
  EXPECT_EQ(st::median_absolute_error(Floats{0, 0, 0}, Floats{3, -1, 2}), 2.0);
  struct Case {
    Floats y, y_hat;
    double r2;
  };
  const std::vector<Case> cases{
      {{2, 2, 2}, {2, 2, 2}, 1.0},   // constant target, exact
      {{2, 2, 2}, {2, 3, 2}, 0.0},   // constant target, errors
      {{1, 2, 3, 4}, {2, 2, 5, 3}, -0.2},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(st::r2_score(c.y, c.y_hat), c.r2);
  EXPECT_TRUE(std::isnan(st::r2_score(Floats{1}, Floats{1})));
}

TEST(RegressionMetrics, ErrorsBeyondTheLargestDoubleStayFinite) {
  // e = ŷ − y = {−2e308, 2e308, 0, 0}: no difference is representable, yet by hand
  // MAE = 4e308 / 4 = 1e308, RMSE = √(8e616 / 4) = √2 · 1e308, MedAE = (0 + 2e308) / 2 = 1e308,
  // MSE = 2e616 is not representable. R² against ȳ = 0: 1 − 8e616 / 2e616 = −3.
  const Floats y{1e308, -1e308, 0, 0}, y_hat{-1e308, 1e308, 0, 0};
  EXPECT_DOUBLE_EQ(st::mean_absolute_error(y, y_hat), 1e308);
  EXPECT_DOUBLE_EQ(st::root_mean_squared_error(y, y_hat), 1.4142135623730951e308);
  EXPECT_DOUBLE_EQ(st::median_absolute_error(y, y_hat), 1e308);
  EXPECT_TRUE(std::isinf(st::mean_squared_error(y, y_hat)));
  EXPECT_DOUBLE_EQ(st::r2_score(y, y_hat), -3.0);
}

TEST(GaussianKde, ExactMatchesReference) {
  const Floats expected{0.0821730355158769, 0.07484309500456097, 0.08949040115005218, 0.048596536780902026,
                        0.07314872438179419, 0.05749910239566686, 0.06139222301449766, 0.03359883912724628,
                        0.06059240080744061, 0.08168707430356409, 0.06645690159773271, 0.055032290480199864};
  const auto d = st::gaussian_kde_2d(p12, y12);
  ASSERT_TRUE(d.has_value());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*d)[i], expected[i], 1e-15) << i;

  const auto d4 = st::gaussian_kde_2d(Floats{2, 2, 5, 3}, Floats{1, 2, 3, 4});
  ASSERT_TRUE(d4.has_value());
  const Floats e4{0.06366588661407306, 0.06928637515412334, 0.043865561345012585, 0.048316709445702016};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*d4)[i], e4[i], 1e-15) << i;
}

TEST(GaussianKde, CollinearPointsHaveNoDensity) {
  const std::vector<std::pair<Floats, Floats>> cases{
      {{1, 2, 3, 4}, {3, 3, 3, 3}},        // constant y
      {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},  // y == x, rounding-level determinant
      {{1, 2}, {5, 1}},                    // two points
      {{1}, {1}},
  };
  for (const auto& [x, y] : cases) EXPECT_FALSE(st::gaussian_kde_2d(x, y).has_value());
}

// The pooled variant gives the same bits on both sides of the exact limit, and no density
// where the plain one gives none; inside a pool scope its storage is the pool's.
TEST(GaussianKde, PooledDensitiesAreThePlainOnes) {
  for (const std::size_t n : {std::size_t{12}, st::kde_exact_limit + 1, std::size_t{200000}}) {
    Floats x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0;
      y[i] = 0.5 * x[i] + std::cos(1.91 * static_cast<double>(i));
    }
    const auto plain = st::gaussian_kde_2d(x, y);
    kalvorcore::memory::BufferPool pool;
    const kalvorcore::memory::PoolScope scope(pool);
    const auto pooled = st::gaussian_kde_2d_scratch(x, y);
    ASSERT_TRUE(plain.has_value() && pooled.has_value()) << n;
    ASSERT_EQ(pooled->size(), n);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ += std::memcmp(&(*plain)[i], &(*pooled)[i], sizeof(double)) != 0;
    EXPECT_EQ(differ, 0u) << n;
    EXPECT_EQ(pool.fresh(), n * sizeof(double) >= (std::size_t{1} << 20) ? 1u : 0u) << n;
  }
  EXPECT_FALSE(st::gaussian_kde_2d_scratch(Floats{1, 2, 3, 4}, Floats{3, 3, 3, 3}).has_value());
}

TEST(GaussianKde, GridAboveExactLimitStaysCloseToExactSum) {
  // Deterministic correlated cloud just above the limit; reference: the exact sum at a
  // few points, evaluated here over all points.
  const std::size_t n = st::kde_exact_limit + 1;
  Floats x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = std::sin(0.37 * static_cast<double>(i)) * 3.0;
    const double v = std::cos(1.91 * static_cast<double>(i));
    x[i] = u;
    y[i] = 0.5 * u + v;
  }
  const auto grid = st::gaussian_kde_2d(x, y);
  ASSERT_TRUE(grid.has_value());
  // Exact sum for the first points with the same bandwidth (subset trick: the kernel sum of
  // the first 20 points needs all n points anyway, so compute it directly).
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxx = 0, sxy = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
    syy += (y[i] - my) * (y[i] - my);
  }
  const double h2 = std::pow(static_cast<double>(n), -1.0 / 3.0) / static_cast<double>(n - 1);
  const double a = h2 * sxx, b = h2 * sxy, c = h2 * syy, det = a * c - b * b;
  for (std::size_t j = 0; j < 20; ++j) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = x[j] - x[i], dy = y[j] - y[i];
      s += std::exp(-0.5 * (c * dx * dx - 2 * b * dx * dy + a * dy * dy) / det);
    }
    const double exact = s / (static_cast<double>(n) * 2 * M_PI * std::sqrt(det));
    EXPECT_NEAR((*grid)[j] / exact, 1.0, 0.01) << j;
  }
}

}  // namespace
