#include "kalvorcore/platform/stats/logistic_regression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "kalvorcore/platform/stats/logistic_regression_hessian_free.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace {

namespace stats = kalvorcore::stats;

// The fixtures are built from integer arithmetic only, so the independent reference
// (scipy BFGS on the same penalised objective with its analytic gradient, gradient below
// 1e-8 at the optimum) saw exactly these numbers.
struct Fixture {
  std::vector<double> x;  // row-major n x 2
  std::vector<std::int64_t> y;
};

Fixture binary_fixture(int n = 50) {
  Fixture f;
  for (int i = 0; i < n; ++i) {
    const double x1 = ((i * 37) % 101) / 10.0 - 5.0;
    const double x2 = ((i * 53) % 89) / 20.0 - 2.0;
    f.x.insert(f.x.end(), {x1, x2});
    f.y.push_back(x1 + x2 + ((i * 29) % 17) / 4.0 - 2.0 > 0.0 ? 1 : 0);
  }
  return f;
}

Fixture multinomial_fixture(int n = 60) {
  Fixture f;
  for (int i = 0; i < n; ++i) {
    const double x1 = ((i * 37) % 101) / 10.0 - 5.0;
    const double x2 = ((i * 53) % 89) / 20.0 - 2.0;
    const double s = x1 - x2 + ((i * 29) % 17) / 3.0 - 2.5;
    f.x.insert(f.x.end(), {x1, x2});
    f.y.push_back(s < -1.5 ? 0 : s < 1.5 ? 1 : 2);
  }
  return f;
}

TEST(LogisticRegression, BinaryFitMatchesTheReferenceOptimum) {
  const Fixture f = binary_fixture();
  const auto fit = stats::logistic_regression_fit(f.x, 2, f.y, 2);
  EXPECT_TRUE(fit.converged);
  ASSERT_EQ(fit.coef.size(), 2u);
  ASSERT_EQ(fit.intercept.size(), 1u);
  EXPECT_NEAR(fit.coef[0], 1.338221822870039, 1e-7);
  EXPECT_NEAR(fit.coef[1], 0.5602994281660258, 1e-7);
  EXPECT_NEAR(fit.intercept[0], 0.47696980748161844, 1e-7);
  EXPECT_NEAR(fit.objective, 10.705823715556907, 1e-10);
  const auto lp = stats::predict_log_proba(fit, f.x);
  const double ref1[] = {-7.335390425151293, -1.2401046902174846, -0.04652749793833635};
  const double ref0[] = {-6.5226195066305263e-04, -3.4158075627596918e-01, -3.0908853379171197};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(lp[2 * i + 1], ref1[i], 1e-7) << i;
    EXPECT_NEAR(lp[2 * i], ref0[i], 1e-7) << i;
  }
}

TEST(LogisticRegression, MultinomialFitMatchesTheReferenceOptimum) {
  const Fixture f = multinomial_fixture();
  const auto fit = stats::logistic_regression_fit(f.x, 2, f.y, 3);
  EXPECT_TRUE(fit.converged);
  const double coef[] = {-0.9074796078887397, 0.6693115126532211, -0.01585616676733689,
                         0.13460720363858888, 0.923335774656078,  -0.8039187162918102};
  const double intercept[] = {-0.5621985845093438, 0.8431887575925, -0.28099017308315616};
  ASSERT_EQ(fit.coef.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(fit.coef[i], coef[i], 1e-7) << i;
  // The intercepts come back with their free common shift fixed at sum 0.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(fit.intercept[k], intercept[k], 1e-7) << k;
  EXPECT_NEAR(std::accumulate(fit.intercept.begin(), fit.intercept.end(), 0.0), 0.0, 1e-12);
  EXPECT_NEAR(fit.objective, 32.62242452855864, 1e-10);
  const auto lp = stats::predict_log_proba(fit, f.x);
  const double ref[] = {-0.1312733941558946, -2.1145946396318007, -6.0576814375637325,
                        -0.6682054602481674, -0.7694863924636581, -3.724656694944513};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(lp[i], ref[i], 1e-7) << i;
  // The own-class view picks the column of each sample's class.
  const auto own = stats::log_proba_of_class(fit, f.x, f.y);
  for (std::size_t i = 0; i < f.y.size(); ++i) EXPECT_EQ(own[i], lp[3 * i + static_cast<std::size_t>(f.y[i])]);
}

// Gradient of f(W, b) = ½ Σ_k ‖w_k‖² (+ ½ (Σ_k b_k)² for K ≥ 3) + Σ_i −ln P(y_i | x_i)
// (C = 1) at the fit, summed here in long double from the model's own formulas.
std::vector<long double> objective_gradient(const stats::LogisticRegressionFit& fit, const std::vector<double>& x,
                                            const std::vector<std::int64_t>& y) {
  const std::size_t d = fit.n_features, k = fit.n_classes, rows = fit.intercept.size(), d1 = d + 1;
  std::vector<long double> g(rows * d1, 0.0L);
  for (std::size_t i = 0; i < y.size(); ++i) {
    std::vector<long double> z(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      z[r] = fit.intercept[r];
      for (std::size_t j = 0; j < d; ++j) z[r] += static_cast<long double>(fit.coef[r * d + j]) * x[i * d + j];
    }
    std::vector<long double> p(rows);
    if (rows == 1) {
      p[0] = 1.0L / (1.0L + std::exp(-z[0]));
    } else {
      long double sum = 0.0L;
      for (std::size_t c = 0; c < k; ++c) sum += std::exp(z[c]);
      for (std::size_t c = 0; c < k; ++c) p[c] = std::exp(z[c]) / sum;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const long double residual = p[r] - (rows == 1 ? y[i] == 1 : y[i] == static_cast<std::int64_t>(r));
      for (std::size_t j = 0; j < d; ++j) g[r * d1 + j] += residual * x[i * d + j];
      g[r * d1 + d] += residual;
    }
  }
  long double intercept_sum = 0.0L;
  for (const double b : fit.intercept) intercept_sum += b;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < d; ++j) g[r * d1 + j] += fit.coef[r * d + j];
    if (rows > 1) g[r * d1 + d] += intercept_sum;
  }
  return g;
}

// Hundreds of thousands of samples, grouped by class (an evenly spaced subsample sees the
// classes in blocks): the fit is the optimum of all samples, its gradient zero to rounding.
TEST(LogisticRegression, LargeSampleFitsReachTheOptimumOfAllSamples) {
  for (const std::size_t k : {std::size_t{2}, std::size_t{4}}) {
    for (const std::size_t d : {std::size_t{1}, std::size_t{2}}) {
      const std::size_t n = 120'000;
      std::vector<double> x;
      std::vector<std::int64_t> y;
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::int64_t>(i * k / n);
        y.push_back(c);
        for (std::size_t j = 0; j < d; ++j) {
          x.push_back(static_cast<double>((i * (37 + 16 * j)) % 1009) / 400.0 - 1.26 + 0.3 * static_cast<double>(c) -
                      0.1 * static_cast<double>(j));
        }
      }
      const auto fit = stats::logistic_regression_fit(x, d, y, k);
      EXPECT_TRUE(fit.converged) << k << " " << d;
      const auto g = objective_gradient(fit, x, y);
      for (std::size_t q = 0; q < g.size(); ++q)
        EXPECT_LT(std::fabs(static_cast<double>(g[q])), 1e-6) << k << " " << d << " " << q;
    }
  }
}

// Above 50,000 samples, a fit from the intercepts alone takes its first step to second
// order in the gradient's expansion (third derivatives from the sums of the cubes), so
// that for features that depend only weakly on the class the one pass after that step
// meets the tolerance (a plain Newton step, or wrong third derivatives, need a second).
// That pass sums no Hessian: the last step is taken with the Hessian at the start
// extrapolated along the first step, which leaves the gradient at about a hundredth of the
// pass's, some 10^-12 of f and far within the tolerance on the decrement (with the start's
// Hessian as it is, at 10^-11 of f or more). For several classes the coefficients of each
// feature sum to 0 over the classes, as the optimum's do (their common shift changes no
// probability and is held by the penalty alone).
TEST(LogisticRegression, LargeFitsFromTheInterceptsMeetTheToleranceInOnePass) {
  struct Case {
    std::size_t k, d;
    double dependence;  // shift of the features per class
  };
  const Case cases[] = {{2, 1, 0.005}, {2, 2, 0.005}, {3, 1, 0.004}, {4, 1, 0.003}, {4, 2, 0.003}, {5, 2, 0.002}};
  const std::size_t n = 60'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << ", d " << c.d);
    std::vector<double> x;
    std::vector<std::int64_t> y;
    for (std::size_t i = 0; i < n; ++i) {
      const auto code = static_cast<std::int64_t>((i * i * 7 + i * 3) / 11 % c.k);
      y.push_back(code);
      for (std::size_t j = 0; j < c.d; ++j) {
        x.push_back(static_cast<double>((i * (37 + 16 * j)) % 1009) / 400.0 - 1.26 +
                    c.dependence * static_cast<double>(code) * (j == 0 ? 1.0 : -1.0));
      }
    }
    const auto fit = stats::logistic_regression_fit(x, c.d, y, c.k);
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.passes, 1u);
    const auto g = objective_gradient(fit, x, y);
    for (std::size_t q = 0; q < g.size(); ++q)
      EXPECT_LT(std::fabs(static_cast<double>(g[q])), 1e-11 * (1.0 + fit.objective)) << q;
    if (c.k > 2) {
      for (std::size_t j = 0; j < c.d; ++j) {
        double sum = 0.0;
        for (std::size_t r = 0; r < c.k; ++r) sum += fit.coef[r * c.d + j];
        EXPECT_LT(std::fabs(sum), 1e-16) << j;
      }
    }
  }
}

// Fits on columns of one shared design equal, bit for bit, the fits on copies of those
// columns; a column no fit reads may hold anything. Above the warm-start size too.
TEST(LogisticRegression, ColumnsOfASharedDesignFitAsTheirCopies) {
  for (const std::size_t n : {std::size_t{300}, std::size_t{60'000}}) {
    for (const std::size_t k : {std::size_t{2}, std::size_t{4}}) {
      constexpr std::size_t stride = 3;
      std::vector<double> design;
      std::vector<std::int64_t> y;
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::int64_t>((i * 7) % k);
        y.push_back(c);
        design.push_back(NAN);  // never read
        design.push_back(static_cast<double>((i * 37) % 1009) / 400.0 - 1.26 + 0.3 * static_cast<double>(c));
        design.push_back(static_cast<double>((i * 53) % 997) / 300.0 - 1.6 - 0.2 * static_cast<double>(c));
      }
      for (const auto& [first, d] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 1}, {1, 2}}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << ", k " << k << ", columns " << first << "+" << d);
        std::vector<double> copy;
        for (std::size_t i = 0; i < n; ++i)
          copy.insert(copy.end(), design.begin() + static_cast<std::ptrdiff_t>(i * stride + first),
                      design.begin() + static_cast<std::ptrdiff_t>(i * stride + first + d));
        const auto shared = stats::logistic_regression_fit(
            {.values = design, .row_stride = stride, .first_column = first, .n_features = d}, y, k);
        const auto copied = stats::logistic_regression_fit(copy, d, y, k);
        EXPECT_EQ(shared.coef, copied.coef);
        EXPECT_EQ(shared.intercept, copied.intercept);
        EXPECT_EQ(shared.objective, copied.objective);
        EXPECT_EQ(shared.iterations, copied.iterations);
      }
      EXPECT_THROW(stats::logistic_regression_fit(
                       {.values = design, .row_stride = stride, .first_column = 2, .n_features = 2}, y, k),
                   std::invalid_argument);
      EXPECT_THROW(stats::logistic_regression_fit(
                       {.values = design, .row_stride = stride, .first_column = 0, .n_features = 1}, y, k),
                   std::invalid_argument);
      EXPECT_THROW(stats::logistic_regression_fit({.values = std::span<const double>(design).first(design.size() - 1),
                                                   .row_stride = stride,
                                                   .first_column = 1,
                                                   .n_features = 1},
                                                  y, k),
                   std::invalid_argument);
    }
  }
}

TEST(LogisticRegression, ConfidentWrongPredictionsStayFinite) {
  // Perfectly separated by a wide margin: the penalty keeps the coefficients finite, and a
  // far-out point of the wrong side gets a large negative, finite log-probability.
  std::vector<double> x;
  std::vector<std::int64_t> y;
  for (int i = 0; i < 20; ++i) {
    x.push_back(i < 10 ? -100.0 - i : 100.0 + i);
    y.push_back(i < 10 ? 0 : 1);
  }
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}}) {
    const auto fit = stats::logistic_regression_fit(x, 1, y, k);
    const std::vector<double> far{1e6};
    const auto lp = stats::predict_log_proba(fit, far);
    EXPECT_TRUE(std::isfinite(lp[0])) << k;
    EXPECT_LT(lp[0], -1000.0) << k;
    EXPECT_NEAR(lp[1], 0.0, 1e-12) << k;
  }
}

TEST(LogisticRegression, RejectsMalformedInput) {
  const std::vector<double> x{0.0, 1.0, 2.0};
  const std::vector<std::int64_t> y{0, 1, 1};
  EXPECT_THROW(stats::logistic_regression_fit(x, 1, std::vector<std::int64_t>{0, 1}, 2), std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fit(x, 1, y, 1), std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fit(x, 1, std::vector<std::int64_t>{0, 2, 1}, 2), std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fit(std::vector<double>{0.0, NAN, 1.0}, 1, y, 2), std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fit(x, 0, y, 2), std::invalid_argument);
}

// 777 samples: the passes take them in blocks, which do not divide them. The
// fit equals scikit-learn's LogisticRegression(C=1, solver="newton-cg", tol=1e-14) on the same numbers, in each
// variant of the passes that this CPU runs, and the variants agree to the bit.
TEST(LogisticRegression, FitsOverSeveralBlocksMatchTheReferenceInEveryVariant) {
  struct Case {
    std::size_t k;
    Fixture f;
    std::vector<double> coef, intercept;
    double objective;
    // ln P(c | x_i) for i = 0, 255, 256, 511, 512, 776 (the samples at the block edges), row-major.
    std::vector<double> log_proba;
  };
  const Case cases[] = {
      {2,
       binary_fixture(777),
       {1.4532226265097985, 1.3365964349618271},
       {0.06107528345962855},
       169.93135454841016,
       {-5.127760976288051e-05, -9.878281996622782, -1.5444447602289144, -0.24007399504583546, -4.289231290739578,
        -0.013810390401530788, -0.005683299741672033, -5.173063578536626, -3.7747344650433434, -0.023210473103201106,
        -0.005835308056028574, -5.146744455360698}},
      {3,
       multinomial_fixture(777),
       {-0.9283479892481241, 0.9185300283915122, 0.005002524928508024, -0.018751107588885155, 0.9233454643196157,
        -0.8997789208026257},
       {-0.5933816372603291, 0.861918033037621, -0.268536395777292},
       434.1555266873477,
       {-0.2371787409191449, -1.5740693695435604, -5.534182868886531, -0.32771998499653077, -1.306206770804601,
        -4.757185614917133, -5.893038681911897, -1.731022520501714, -0.19828242508241456, -0.40326803985196247,
        -1.1387871736966508, -4.451602342095955, -0.8742142879069952, -0.6401315296461971, -2.8898015273148157,
        -1.2818126494165378, -0.4739624063365824, -2.3032295819913218}},
  };
  const std::size_t edges[] = {0, 255, 256, 511, 512, 776};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k);
    std::vector<stats::LogisticRegressionFit> fits;
    for (const auto isa : stats::vmath::available_isas()) {
      const stats::vmath::IsaOverride use(isa);
      fits.push_back(stats::logistic_regression_fit(c.f.x, 2, c.f.y, c.k));
      const auto& fit = fits.back();
      EXPECT_TRUE(fit.converged);
      ASSERT_EQ(fit.coef.size(), c.coef.size());
      for (std::size_t i = 0; i < c.coef.size(); ++i) EXPECT_NEAR(fit.coef[i], c.coef[i], 1e-7) << i;
      for (std::size_t i = 0; i < c.intercept.size(); ++i) EXPECT_NEAR(fit.intercept[i], c.intercept[i], 1e-7) << i;
      EXPECT_NEAR(fit.objective, c.objective, 1e-9);
      const auto lp = stats::predict_log_proba(fit, c.f.x);
      for (std::size_t e = 0; e < std::size(edges); ++e)
        for (std::size_t j = 0; j < c.k; ++j)
          EXPECT_NEAR(lp[edges[e] * c.k + j], c.log_proba[e * c.k + j], 1e-7) << edges[e] << " " << j;
      // Many samples at a time give the one-sample numbers, read from every other row of
      // an interleaved copy.
      std::vector<double> interleaved;
      for (std::size_t i = 0; i < c.f.y.size(); ++i) {
        interleaved.insert(interleaved.end(), {c.f.x[2 * i], c.f.x[2 * i + 1], NAN});
      }
      const stats::LogProbaOfClass one(fit);
      std::vector<double> many(c.f.y.size());
      one.of_samples(interleaved.data(), 3, c.f.y.data(), c.f.y.size(), many.data());
      for (std::size_t i = 0; i < c.f.y.size(); ++i) {
        EXPECT_EQ(many[i], one.of(&c.f.x[2 * i], c.f.y[i])) << i;
        EXPECT_EQ(many[i], lp[i * c.k + static_cast<std::size_t>(c.f.y[i])]) << i;
      }
    }
    for (std::size_t v = 1; v < fits.size(); ++v) {
      EXPECT_EQ(fits[v].coef, fits[0].coef);
      EXPECT_EQ(fits[v].intercept, fits[0].intercept);
      EXPECT_EQ(fits[v].objective, fits[0].objective);
      EXPECT_EQ(fits[v].iterations, fits[0].iterations);
    }
  }
}

// Newton starts at the best fit by intercepts alone (the log shares), whose objective,
// gradient and Hessian come from per-class sums instead of a pass over the samples: with
// no iteration the fit is that start, and for features that depend only weakly on the class
// one step from it lands within a twentieth of the start's distance from the optimum (a
// wrong gradient or Hessian there would not).
TEST(LogisticRegression, StartsAtTheInterceptsOnlyOptimum) {
  for (const std::size_t k : {std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(::testing::Message() << "k " << k);
    const std::size_t n = 2000;
    std::vector<double> x;
    std::vector<std::int64_t> y;
    std::vector<double> counts(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::int64_t>((i * 7 + i / 3) % k);
      y.push_back(c);
      counts[static_cast<std::size_t>(c)] += 1.0;
      x.push_back(static_cast<double>((i * 37) % 1009) / 400.0 - 1.26 + 0.02 * static_cast<double>(c));
    }
    const auto start = stats::logistic_regression_fit(x, 1, y, k, 1.0, 0);
    for (const double w : start.coef) EXPECT_EQ(w, 0.0);
    long double log_likelihood = 0.0L, mean_log = 0.0L;
    for (const double c : counts) mean_log += std::log(static_cast<long double>(c)) / static_cast<long double>(k);
    for (std::size_t c = 0; c < k; ++c) {
      const long double share = counts[c] / static_cast<long double>(n);
      log_likelihood += counts[c] * std::log(share);
      if (k > 2) {
        EXPECT_NEAR(start.intercept[c], static_cast<double>(std::log(static_cast<long double>(counts[c])) - mean_log),
                    1e-14);
      }
    }
    if (k == 2) {
      EXPECT_NEAR(start.intercept[0], std::log(counts[1] / counts[0]), 1e-14);
    }
    EXPECT_NEAR(start.objective, static_cast<double>(-log_likelihood), 1e-10);

    const auto one_step = stats::logistic_regression_fit(x, 1, y, k, 1.0, 1);
    const auto optimum = stats::logistic_regression_fit(x, 1, y, k);
    ASSERT_TRUE(optimum.converged);
    double from_start = 0.0, after_step = 0.0;
    for (std::size_t q = 0; q < optimum.coef.size(); ++q) {
      from_start = std::max(from_start, std::fabs(optimum.coef[q] - start.coef[q]));
      after_step = std::max(after_step, std::fabs(optimum.coef[q] - one_step.coef[q]));
    }
    for (std::size_t q = 0; q < optimum.intercept.size(); ++q) {
      from_start = std::max(from_start, std::fabs(optimum.intercept[q] - start.intercept[q]));
      after_step = std::max(after_step, std::fabs(optimum.intercept[q] - one_step.intercept[q]));
    }
    EXPECT_GT(from_start, 1e-3);
    EXPECT_LT(after_step, 0.05 * from_start);
  }
}

}  // namespace

namespace {

// Σ_i ln P(y_i | x_i) at the fit's parameters, from one-sample log-probabilities summed in
// long double.
long double log_likelihood_pass(const stats::LogisticRegressionFit& fit, const std::vector<double>& x,
                                const std::vector<std::int64_t>& y) {
  const stats::LogProbaOfClass one(fit);
  long double sum = 0.0L;
  for (std::size_t i = 0; i < y.size(); ++i) sum += one.of(&x[i * fit.n_features], y[i]);
  return sum;
}

}  // namespace

// The log-likelihood a fit returns is the sum over the samples at its returned parameters,
// whether the last step took a pass or was carried by the quadratic model; and equal in
// every variant of the passes.
TEST(LogisticRegression, ReturnedLogLikelihoodIsTheSumAtTheReturnedParameters) {
  const Fixture fixtures[] = {binary_fixture(777), multinomial_fixture(777), binary_fixture(20)};
  const std::size_t classes[] = {2, 3, 2};
  for (std::size_t c = 0; c < std::size(fixtures); ++c) {
    const Fixture& f = fixtures[c];
    for (const std::size_t iterations : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
      SCOPED_TRACE(::testing::Message() << "fixture " << c << ", at most " << iterations << " iterations");
      std::vector<double> sums;
      for (const auto isa : stats::vmath::available_isas()) {
        const stats::vmath::IsaOverride use(isa);
        const auto fit = stats::logistic_regression_fit(f.x, 2, f.y, classes[c], 1.0, iterations);
        const long double reference = log_likelihood_pass(fit, f.x, f.y);
        EXPECT_NEAR(fit.log_likelihood, static_cast<double>(reference),
                    1e-12 * std::fabs(static_cast<double>(reference)));
        sums.push_back(fit.log_likelihood);
      }
      for (const double s : sums) EXPECT_EQ(s, sums.front());
    }
  }
}

// Fits side by side on columns of one design, with the codes as 32-bit integers, equal the
// fits one by one to the bit: below and above the warm-start size, with a class of one
// sample and with a constant column, and on designs that do not share their storage.
TEST(LogisticRegression, FitsSideBySideEqualTheFitsOneByOne) {
  for (const std::size_t n : {std::size_t{777}, std::size_t{60'000}}) {
    for (const std::size_t k : {std::size_t{2}, std::size_t{4}}) {
      constexpr std::size_t stride = 3;
      std::vector<double> design;
      std::vector<std::int64_t> y;
      std::vector<std::int32_t> y32;
      for (std::size_t i = 0; i < n; ++i) {
        // The last sample alone in the last class.
        const auto c = static_cast<std::int64_t>(i + 1 == n ? k - 1 : (i * 7) % (k - 1));
        y.push_back(c);
        y32.push_back(static_cast<std::int32_t>(c));
        design.push_back(static_cast<double>((i * 37) % 1009) / 400.0 - 1.26 + 0.3 * static_cast<double>(c));
        design.push_back(static_cast<double>((i * 53) % 997) / 300.0 - 1.6 - 0.2 * static_cast<double>(c));
        design.push_back(0.0);  // no spread
      }
      SCOPED_TRACE(::testing::Message() << "n " << n << ", k " << k);
      const std::vector<stats::DesignColumns> columns{
          {.values = design, .row_stride = stride, .first_column = 0, .n_features = 1},
          {.values = design, .row_stride = stride, .first_column = 1, .n_features = 1},
          {.values = design, .row_stride = stride, .first_column = 0, .n_features = 2},
          {.values = design, .row_stride = stride, .first_column = 1, .n_features = 2},
          {.values = design, .row_stride = stride, .first_column = 2, .n_features = 1},
      };
      const auto together = stats::logistic_regression_fits(columns, y32, k);
      ASSERT_EQ(together.size(), columns.size());
      for (std::size_t f = 0; f < columns.size(); ++f) {
        SCOPED_TRACE(::testing::Message() << "design " << f);
        const auto alone = stats::logistic_regression_fit(columns[f], y, k);
        EXPECT_EQ(together[f].coef, alone.coef);
        EXPECT_EQ(together[f].intercept, alone.intercept);
        EXPECT_EQ(together[f].objective, alone.objective);
        EXPECT_EQ(together[f].log_likelihood, alone.log_likelihood);
        EXPECT_EQ(together[f].iterations, alone.iterations);
        EXPECT_EQ(together[f].converged, alone.converged);
        EXPECT_TRUE(alone.converged);
      }
      // A design of its own storage is fitted on its own, with the same result.
      const std::vector<double> copy(design);
      const std::vector<stats::DesignColumns> apart{
          columns[0], {.values = copy, .row_stride = stride, .first_column = 0, .n_features = 2}};
      const auto separate = stats::logistic_regression_fits(apart, y32, k);
      EXPECT_EQ(separate[0].coef, together[0].coef);
      EXPECT_EQ(separate[1].coef, together[2].coef);
      EXPECT_EQ(separate[1].log_likelihood, together[2].log_likelihood);
    }
  }
  const std::vector<double> x{0.0, 1.0, 2.0};
  const stats::DesignColumns one{.values = x, .row_stride = 1, .first_column = 0, .n_features = 1};
  EXPECT_THROW(stats::logistic_regression_fits(std::vector{one}, std::vector<std::int32_t>{0, 2, 1}, 2),
               std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fits(std::vector{one}, std::vector<std::int32_t>{0, 1}, 2),
               std::invalid_argument);
  EXPECT_THROW(stats::logistic_regression_fits(std::vector{one}, std::vector<std::int32_t>{0, -1, 1}, 2),
               std::invalid_argument);
}

namespace {

// Two features that depend on the class, as the fairness fits see them.
Fixture many_classes_fixture(std::size_t n, std::size_t k) {
  Fixture f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::int64_t>((i * 7919) % k);
    f.y.push_back(c);
    const double shift = static_cast<double>(c) / static_cast<double>(k) - 0.5;
    f.x.push_back(static_cast<double>((i * 37) % 1009) / 400.0 - 1.26 + shift);
    f.x.push_back(static_cast<double>((i * 53) % 997) / 300.0 - 1.6 - 0.5 * shift);
  }
  return f;
}

}  // namespace

// The fit for many classes never forms the Hessian. On a mid-size case both solvers can
// take, it reaches the dense solver's optimum within their shared tolerance, whichever way
// its passes take their sums.
TEST(LogisticRegression, HessianFreeFitAgreesWithTheDenseOne) {
  using stats::detail::PassSums;
  for (const auto& [k, sums] :
       {std::pair{std::size_t{3}, PassSums::term_by_term}, std::pair{std::size_t{40}, PassSums::term_by_term},
        std::pair{std::size_t{3}, PassSums::exponential_sums},
        std::pair{std::size_t{40}, PassSums::exponential_sums}}) {
    SCOPED_TRACE(::testing::Message() << "k " << k
                                      << (sums == PassSums::term_by_term ? ", term by term" : ", exponential sums"));
    const Fixture f = many_classes_fixture(20 * k, k);
    const auto dense = stats::logistic_regression_fit(f.x, 2, f.y, k);
    const auto free =
        stats::detail::hessian_free_fit(f.x.data(), 2, 2, std::span<const std::int64_t>(f.y), k, 1.0, 100, sums);
    ASSERT_TRUE(dense.converged);
    EXPECT_TRUE(free.converged);
    ASSERT_EQ(free.coef.size(), dense.coef.size());
    for (std::size_t q = 0; q < dense.coef.size(); ++q) EXPECT_NEAR(free.coef[q], dense.coef[q], 1e-6) << q;
    for (std::size_t c = 0; c < k; ++c) EXPECT_NEAR(free.intercept[c], dense.intercept[c], 1e-6) << c;
    EXPECT_NEAR(free.objective, dense.objective, 1e-9 * std::fabs(dense.objective));
    EXPECT_NEAR(free.log_likelihood, dense.log_likelihood, 1e-9 * std::fabs(dense.log_likelihood));
    EXPECT_NEAR(free.log_likelihood, static_cast<double>(log_likelihood_pass(free, f.x, f.y)),
                1e-10 * std::fabs(free.log_likelihood));
  }
}

// One class per sample (an identifier taken for a group attribute), many classes of a few
// samples, and three large classes beside many of one sample: the fit through the public
// entry reaches the optimum (its gradient zero to the tolerance), the intercepts summing to
// 0, and its log-likelihood is the sum at the returned parameters. From about 10^6 terms
// (n·K) on, its passes take their sums as exponential sums where those interpolate, and
// term by term where the classes lie far apart.
TEST(LogisticRegression, ManyClassFitsReachTheOptimum) {
  struct Case {
    std::size_t n, k, d;
    bool three_large = false;  // half the samples in three classes, the rest one class each
    double apart = 0.0;        // the first feature shifted by apart·c/K for class c
  };
  for (const Case c :
       {Case{600, 600, 2}, Case{600, 600, 1}, Case{1000, 100, 2}, Case{1100, 1100, 2}, Case{1100, 1100, 1},
        Case{4000, 400, 2}, Case{2000, 1003, 2, true}, Case{4000, 400, 2, false, 40.0}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", k " << c.k << ", d " << c.d
                                      << (c.three_large ? ", three large classes" : "") << ", apart " << c.apart);
    Fixture f = many_classes_fixture(c.n, c.k);
    if (c.three_large) {
      for (std::size_t i = 0; i < c.n; ++i) f.y[i] = static_cast<std::int64_t>(i < c.n / 2 ? i % 3 : 3 + (i - c.n / 2));
      for (std::size_t i = 0; i < c.n / 2; ++i) f.x[2 * i] += 0.8 * static_cast<double>(f.y[i]);
    }
    for (std::size_t i = 0; i < c.n; ++i)
      f.x[2 * i] += c.apart * static_cast<double>(f.y[i]) / static_cast<double>(c.k);
    if (c.d == 1) {
      for (std::size_t i = 0; i < c.n; ++i) f.x[i] = f.x[2 * i];
      f.x.resize(c.n);
    }
    const auto fit = stats::logistic_regression_fit(f.x, c.d, f.y, c.k);
    EXPECT_TRUE(fit.converged);
    const auto g = objective_gradient(fit, f.x, f.y);
    long double norm = 0.0L;
    for (const long double v : g) norm += v * v;
    EXPECT_LT(std::sqrt(static_cast<double>(norm)), 1e-5);
    EXPECT_NEAR(std::accumulate(fit.intercept.begin(), fit.intercept.end(), 0.0), 0.0, 1e-6);
    EXPECT_NEAR(fit.log_likelihood, static_cast<double>(log_likelihood_pass(fit, f.x, f.y)),
                1e-10 * std::fabs(fit.log_likelihood));
  }
}
