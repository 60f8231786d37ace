// Reference numbers from numpy 1.24 and SciPy 1.10 (Debian 12), computed once outside this
// code base; the formula samples are rebuilt here from + − × / and fmod only, so both sides
// start from the same doubles.

#include "kalvorcore/platform/stats/descriptive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace {

namespace st = kalvorcore::stats;
using Floats = std::vector<double>;
constexpr double inf = std::numeric_limits<double>::infinity();

// x_i = 0.1 ((37 i) mod 101) + 0.01 i + 0.3 (i mod 7)², i = 0 … 999.
Floats formula_sample() {
  Floats x(1000);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double i = static_cast<double>(k);
    const double r = std::fmod(i, 7.0);
    x[k] = 0.1 * std::fmod(37.0 * i, 101.0) + 0.01 * i + 0.3 * (r * r);
  }
  return x;
}

template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const kalvorcore::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Descriptive, FormulaSampleMatchesNumpyAndScipy) {
  const Floats x = formula_sample();
  // numpy's pairwise sum gives 13889.1; a left-to-right loop gives 13889.099999999999.
  EXPECT_EQ(st::pairwise_sum(x), 13889.1);
  EXPECT_EQ(st::mean(x), 13.889100000000001);
  EXPECT_DOUBLE_EQ(st::variance(x), 31.022927189999997);
  EXPECT_DOUBLE_EQ(st::stddev(x), 5.5698229047250685);
  const auto m = st::central_moments(x);
  EXPECT_EQ(m.n, 1000u);
  EXPECT_NEAR(st::skewness(m), 0.19965520944141918, 1e-14);
  EXPECT_NEAR(st::excess_kurtosis(m), -0.36608908551183283, 1e-14);
  EXPECT_NEAR(st::variation(m), 0.4010211536186699, 1e-15);
  const Floats levels{0.0, 0.025, 0.3, 0.5, 0.975, 1.0};
  EXPECT_EQ(st::quantiles(x, levels),
            (Floats{0.0, 3.96975, 10.879999999999999, 13.754999999999999, 25.68025, 29.979999999999997}));
  EXPECT_EQ(st::median(x), 13.754999999999999);
  const double lo = st::quantile(x, 0.025), hi = st::quantile(x, 0.975);
  EXPECT_EQ(st::histogram(x, 7, lo, hi), (std::vector<std::int64_t>{86, 176, 193, 189, 162, 94, 50}));
}

TEST(Descriptive, SmallSamplesOfTheShapeStatistics) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Floats x;
    double mean, var, skew, kurt, variation, median;
  };
  // scipy.stats.skew / kurtosis / variation and numpy.mean / var / median.
  const std::vector<Case> cases{
      {{2, 2, 2}, 2.0, 0.0, nan, nan, 0.0, 2.0},
      {{0.0}, 0.0, 0.0, nan, nan, nan, 0.0},
      {{-1, 1}, 0.0, 1.0, 0.0, -2.0, inf, 0.0},
      {{1, 2, 3, 4}, 2.5, 1.25, 0.0, -1.36, 0.447213595499958, 2.5},
      {{1, 1, 1, 4}, 1.75, 1.6875, 1.1547005383792515, -0.6666666666666665, 0.7423074889580903, 1.0},
      // Constant up to rounding: m2 = 1.9e-34 is below (1e-15 · mean)², so no shape.
      {{0.1, 0.1, 0.1}, 0.10000000000000002, 1.925929944387236e-34, nan, nan, 1.3877787807814454e-16, 0.1},
      {{1, 2, 3, 4, 100}, 22.0, 1522.0, 1.4975367033335198, 0.24671648930016365, 1.773309927557378, 3.0},
      {{1, -1}, 0.0, 1.0, 0.0, -2.0, inf, 0.0},
      {{-3, -1}, -2.0, 1.0, 0.0, -2.0, -0.5, -2.0},
  };
  const auto same = [](double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-14;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.x));
    const auto m = st::central_moments(c.x);
    EXPECT_EQ(m.mean, c.mean);
    EXPECT_TRUE(same(m.m2, c.var)) << m.m2;
    EXPECT_TRUE(same(st::skewness(m), c.skew)) << st::skewness(m);
    EXPECT_TRUE(same(st::excess_kurtosis(m), c.kurt)) << st::excess_kurtosis(m);
    EXPECT_TRUE(same(st::variation(m), c.variation)) << st::variation(m);
    EXPECT_EQ(st::median(c.x), c.median);
  }
}

TEST(Descriptive, EmptyAndNaNInputs) {
  const Floats none;
  EXPECT_EQ(st::pairwise_sum(none), 0.0);
  for (double v : {st::mean(none), st::variance(none), st::skewness(none), st::excess_kurtosis(none),
                   st::variation(none), st::median(none)}) {
    EXPECT_TRUE(std::isnan(v));
  }
  const Floats with_nan{1.0, std::nan(""), 3.0};
  EXPECT_TRUE(std::isnan(st::mean(with_nan)));
  EXPECT_TRUE(std::isnan(st::quantile(with_nan, 0.5)));
  EXPECT_TRUE(std::isnan(st::median(with_nan)));
  EXPECT_EQ(message_of([&] { st::quantile(none, 0.5); }), "cannot compute a quantile of an empty array");
  EXPECT_EQ(message_of([&] { st::quantile(with_nan, 1.5); }), "Quantiles must be in the range [0, 1]");
  EXPECT_EQ(message_of([&] { st::quantile(with_nan, std::nan("")); }), "Quantiles must be in the range [0, 1]");
}

TEST(Descriptive, QuantilesInterpolateBetweenOrderStatistics) {
  // numpy.quantile of x[:10] of the formula sample at 0.5 (= numpy.median there).
  const Floats x = formula_sample();
  const Floats head(x.begin(), x.begin() + 10);
  EXPECT_EQ(st::quantile(head, 0.5), 7.195);
  EXPECT_EQ(st::median(head), 7.195);
  // The 101 values 1 … 101 at 0.25 / 0.75: 26 and 76 (h = 25 and 75, whole numbers).
  Floats seq(101);
  for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<double>(101 - i);
  EXPECT_EQ(st::quantiles(seq, Floats{0.25, 0.75}), (Floats{26.0, 76.0}));
  EXPECT_EQ(st::quantile(Floats{1, 2}, 0.25), 1.25);
  EXPECT_EQ(st::quantile(Floats{5.0}, 0.3), 5.0);
}

TEST(Descriptive, HistogramFollowsTheEdgesNotTheProduct) {
  // linspace(0, 1, 11)[3] = 0.30000000000000004 > 0.3: numpy puts 0.3 into bin 2, while
  // floor(0.3 · 10) would be 3.
  const auto e = st::histogram_edges(10, 0.0, 1.0);
  EXPECT_EQ(e[3], 0.30000000000000004);
  EXPECT_EQ(st::bin_index(e, 0.3), 2);
  EXPECT_EQ(st::histogram(Floats{0.3}, 10, 0.0, 1.0), (std::vector<std::int64_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  const auto h = st::histogram2d(Floats{0.3}, Floats{0.5}, 10, 10, 0.0, 1.0, 0.0, 1.0);
  ASSERT_EQ(h.counts.size(), 100u);
  EXPECT_EQ(h.counts[2 * 10 + 5], 1.0);
  // Edges: each bin [e_k, e_k+1), the last closed; outside and NaN dropped.
  struct Case {
    double v;
    std::ptrdiff_t bin;
  };
  for (const Case& c : std::vector<Case>{{0.0, 0},
                                         {0.1, 1},
                                         {0.6, 5},
                                         {0.7, 6},
                                         {0.9999999999999999, 9},
                                         {1.0, 9},
                                         {-1e-300, -1},
                                         {1.0000000000000002, -1},
                                         {std::nan(""), -1},
                                         {inf, -1}}) {
    EXPECT_EQ(st::bin_index(e, c.v), c.bin) << c.v;
  }
  // An empty range is widened by 0.5 on both sides, as numpy does.
  EXPECT_EQ(st::histogram_edges(3, 2.0, 2.0), (Floats{1.5, 1.8333333333333333, 2.1666666666666665, 2.5}));
  EXPECT_EQ(st::histogram(Floats{2, 2}, 3, 2.0, 2.0), (std::vector<std::int64_t>{0, 2, 0}));
}

TEST(Descriptive, Histogram2dMatchesNumpy) {
  // u_i = frac(0.6180339887498949 i), v_i = 0.1 (i mod 13) / 1.2, i < 200,
  // numpy.histogram2d(u, v, bins=[4, 3], range=[[0, 1], [0, 1]]).
  Floats u(200), v(200);
  for (std::size_t k = 0; k < u.size(); ++k) {
    const double i = static_cast<double>(k);
    u[k] = std::fmod(i * 0.6180339887498949, 1.0);
    v[k] = (0.1 * std::fmod(i, 13.0)) / 1.2;
  }
  const auto h = st::histogram2d(u, v, 4, 3, 0.0, 1.0, 0.0, 1.0);
  EXPECT_EQ(h.nx, 4u);
  EXPECT_EQ(h.ny, 3u);
  EXPECT_EQ(h.counts, (Floats{20, 11, 20, 18, 14, 14, 12, 20, 11, 14, 16, 15}));
  // A pair outside either range is not counted.
  const auto out = st::histogram2d(Floats{0.5, -0.1, 0.5, 1.0}, Floats{1.5, 0.5, std::nan(""), 1.0}, 2, 2, 0, 1, 0, 1);
  EXPECT_EQ(out.counts, (Floats{0, 0, 0, 1}));
}

TEST(Descriptive, HistogramErrorsCarryNumpysMessages) {
  EXPECT_EQ(message_of([] { st::histogram_edges(0, 0.0, 1.0); }), "`bins` must be positive, when an integer");
  EXPECT_EQ(message_of([] { st::histogram_edges(2, 1.0, 0.0); }), "max must be larger than min in range parameter.");
  EXPECT_EQ(message_of([] { st::histogram_edges(2, 0.0, inf); }), "supplied range of [0.0, inf] is not finite");
  EXPECT_EQ(message_of([] { st::histogram2d(Floats{1}, Floats{}, 2, 2, 0, 1, 0, 1); }),
            "x and y must have the same length.");
}

TEST(Descriptive, EntropySums) {
  // Four equal cells of sixteen: ln 4 / ln 16 = 0.5; one full cell: 0; all sixteen: 1.
  Floats p(16, 0.0);
  for (int k : {0, 5, 10, 15}) p[static_cast<std::size_t>(k)] = 0.25;
  EXPECT_DOUBLE_EQ(st::normalized_entropy(p, 16), 0.5);
  Floats one(16, 0.0);
  one[3] = 1.0;
  EXPECT_EQ(st::normalized_entropy(one, 16), 0.0);
  EXPECT_DOUBLE_EQ(st::normalized_entropy(Floats(16, 1.0 / 16.0), 16), 1.0);
  // One cell (ln N = 0) and no filled cell are undefined.
  EXPECT_TRUE(std::isnan(st::normalized_entropy(Floats{1.0}, 1)));
  EXPECT_TRUE(std::isnan(st::normalized_entropy(Floats(4, 0.0), 4)));
  // Not renormalised: the shares enter as given.
  EXPECT_DOUBLE_EQ(st::normalized_entropy(Floats{0.5, 0.0}, 2), 0.5);

  // KL of the 1, 1, 1, 4 targets in three bins against uniform (hand calculation):
  // p = 0.75, 1e-06, 0.25 (sum 1.000001), q = 1/3 each.
  const Floats pk{0.75, 1e-06, 0.25}, qk(3, 1.0 / 3.0);
  EXPECT_NEAR(st::kl_divergence(pk, qk), 0.5362644271510322, 1e-12);
  EXPECT_NEAR(st::kl_divergence(qk, pk), 4.064550041843872, 1e-12);
  EXPECT_EQ(st::kl_divergence(qk, qk), 0.0);
  EXPECT_EQ(message_of([&] { st::kl_divergence(pk, Floats{1.0}); }), "p and q must have the same length.");

  // Min-entropy balance: −ln(max p) / ln K.
  EXPECT_EQ(st::min_entropy_balance(Floats{0.5, 0.5}), 1.0);
  EXPECT_DOUBLE_EQ(st::min_entropy_balance(Floats{0.75, 0.25}), 0.4150374992788438);
  EXPECT_DOUBLE_EQ(st::min_entropy_balance(Floats{0.5, 0.5, 2.220446049250313e-16}), 0.6309297535714575);
  EXPECT_TRUE(std::isnan(st::min_entropy_balance(Floats{1.0})));
  EXPECT_TRUE(std::isnan(st::min_entropy_balance(Floats{})));
}

}  // namespace
