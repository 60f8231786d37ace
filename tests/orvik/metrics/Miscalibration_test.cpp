/*
 * Tests for a miscalibration engine and its ECE, ACE and MCE front ends. They follow one input
 * from normalisation to a single binned confidence column with a matched flag, then through
 * equal-width or quantile bin edges and histogram binning, to the reduction of per-bin accuracy
 * and confidence gaps into a score and per-cell maps. Forward passes are reduced by mean, median
 * or mode, or flattened into rows, and batches are scored one by one and then averaged with equal
 * weight. Most tests trace hand-computed numbers. The later ones require the fast single-pass and
 * in-place binning paths to match the general prepare, binning and process composition bit for
 * bit, printed notices included.
 */
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/metrics/confidence/ACE.hpp"
#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"
#include "kalvorcore/orvik/metrics/confidence/MCE.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore::orvik::metrics {
namespace {

using kalvorcore::testing::ExpectError;
using kalvorcore::testing::Near;

using D = NdArray<double>;
using I = NdArray<std::int64_t>;
using confidence::ACE;
using confidence::ECE;
using confidence::MCE;
// Serves both as a NaN confidence in inputs and as the expected score when no bin carries weight.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The machine epsilon of double. The cases expect every confidence clipped into [eps, 1 - eps], so
// 0.0 reads back as eps and 1.0 as 1 - eps.
constexpr double eps = 2.220446049250313e-16;

// Default settings give ten equal-width bins and no blanking by sample threshold, as the edge and
// binning cases show.
Miscalibration Engine(MiscalibrationSettings s = {}) { return Miscalibration(s); }

// ------------------------------------------------------------------ input normalisation

TEST(MiscalibrationPrepareInput, PicksTheBinnedConfidence) {
  // One input case: raw confidences X, labels y, the expected single confidence column after
  // selection and clipping, and the expected matched flags.
  struct Case {
    const char* name;
    D X;
    D y;
    std::vector<double> want_X;
    std::vector<double> want_matched;
  };
  // With two columns the label itself is the outcome and column 1 is the confidence, so labels of
  // all 0 give matched 0 throughout. With three columns the row maximum is taken, and matched
  // means its index equals the label; the 0.4, 0.4 tie resolves to index 0. One-hot and score-row
  // labels are first reduced to their argmax: the score row 0.3, 0.3, 0.3 gives class 0, which
  // matches the maximum 0.5 at index 0.
  const std::vector<Case> cases = {
      {"two columns: class 1", D{{0.3, 0.7}, {0.9, 0.1}}, D{1, 0}, {0.7, 0.1}, {1, 0}},
      {"one column unchanged", D{{0.2}, {0.8}}, D{0, 1}, {0.2, 0.8}, {0, 1}},
      {"all labels 0", D{{0.3, 0.7}, {0.9, 0.1}}, D{0, 0}, {0.7, 0.1}, {0, 0}},
      {"top label", D{{0.2, 0.5, 0.3}, {0.4, 0.4, 0.2}, {0.1, 0.1, 0.8}}, D{1, 1, 2}, {0.5, 0.4, 0.8}, {1, 0, 1}},
      {"clipping", D{{0.0}, {1.0}}, D{0, 1}, {eps, 1 - eps}, {0, 1}},
      {"one-hot labels", D{{0.6, 0.4}, {0.3, 0.7}}, D{{1, 0}, {0, 1}}, {0.4, 0.7}, {0, 1}},
      {"score rows", D{{0.1, 0.6, 0.3}, {0.5, 0.2, 0.3}}, D{{0.1, 0.6, 0.2}, {0.3, 0.3, 0.3}}, {0.6, 0.5}, {1, 1}},
      // clipping makes the first two equal: the tie goes to index 0
      {"tie after clipping", D{{0.9999999999999999, 1.0, 0.5}}, D{0}, {1 - eps}, {1}},
  };
  // Tolerance 0 in Near demands exact values, and the selected confidences always come back as a
  // column of shape (N, 1).
  for (const Case& c : cases) {
    const Miscalibration::PreparedInput r = Engine()._prepare_input(c.X, c.y);
    EXPECT_EQ(r.X.shape(), (Shape{c.want_X.size(), 1})) << c.name;
    EXPECT_TRUE(Near(r.X, c.want_X, 0)) << c.name;
    EXPECT_TRUE(Near(r.matched, c.want_matched, 0)) << c.name;
  }
}

TEST(MiscalibrationPrepareInput, ThreeClassModelOnDataWithTwoClassesIsTopLabel) {
  // Only labels 0 and 2 occur; the three confidence columns decide the problem type.
  const D X{{0.7, 0.2, 0.1}, {0.1, 0.3, 0.6}, {0.2, 0.5, 0.3}};
  // Row maxima 0.7, 0.6 and 0.5 sit at indices 0, 2 and 1. Against labels 0, 2 and 2 only the last
  // misses, which gives matched 1, 1, 0.
  const Miscalibration::PreparedInput r = Engine()._prepare_input(X, D{0, 2, 2});
  EXPECT_TRUE(Near(r.X, {0.7, 0.6, 0.5}, 0));
  EXPECT_TRUE(Near(r.matched, {1, 1, 0}, 0));
  EXPECT_TRUE(array_equal(r.selected, I{0, 2, 1}));
}

TEST(MiscalibrationPrepareInput, FirstNaNOfATopLabelRowIsItsMaximum) {
  // A NaN wins over every value of its row, also over a larger one before it; the first NaN
  // of a row is the one chosen.
  const D X{{0.2, nan, 0.9}, {nan, 0.5, nan}, {0.3, 0.6, 0.1}, {0.9, 0.05, nan}};
  // Row by row: the NaN at index 1 wins over 0.9, the first of two NaNs is index 0, the plain row
  // picks 0.6 at index 1, and the trailing NaN at index 2 matches label 2.
  const Miscalibration::PreparedInput r = Engine()._prepare_input(X, D{1, 1, 1, 2});
  EXPECT_TRUE(std::isnan(r.X.flat(0)));
  EXPECT_TRUE(std::isnan(r.X.flat(1)));
  EXPECT_EQ(r.X.flat(2), 0.6);
  EXPECT_TRUE(std::isnan(r.X.flat(3)));
  EXPECT_TRUE(array_equal(r.selected, I{1, 0, 1, 2}));
  EXPECT_TRUE(Near(r.matched, {1, 0, 1, 1}, 0));
}

TEST(MiscalibrationPrepareInput, Detection) {
  // In detection mode X keeps all its columns, the first being the confidence and the others box
  // features, and y is the matched flag itself.
  const Miscalibration det(MiscalibrationSettings{.detection = true});
  const Miscalibration::PreparedInput r = det._prepare_input(D{{0.5, 0.0, 1.0}, {0.9, 0.3, 0.4}}, D{{1}, {0}});
  EXPECT_EQ(r.X.shape(), (Shape{2, 3}));
  // Clipping reaches every column, not only the confidence: 0.0 and 1.0 in the feature columns
  // read back as eps and 1 - eps.
  EXPECT_TRUE(Near(r.X, {0.5, eps, 1 - eps, 0.9, 0.3, 0.4}, 0));
  EXPECT_TRUE(Near(r.matched, {1, 0}, 0));
  const std::string msg = "On detection, only binary values for y are valid.";
  // Labels of 2, -1 or 0.5, and a two-column label array, are all refused with the same message.
  for (const D& y : {D{0, 1, 2}, D{-1, 0, 1}, D{0, 0.5, 1}, D{{0, 1}, {1, 0}, {0, 1}}}) {
    ExpectError<ValueError>([&] { det._prepare_input(D{{0.1}, {0.2}, {0.3}}, y); }, msg);
  }
}

TEST(MiscalibrationPrepareInput, Errors) {
  const Miscalibration m = Engine();
  // A 3-D array without an uncertainty mode is refused as fatal. The following cases reject an
  // empty input, X and y of unequal length, and labels that are not a class of the confidence
  // columns.
  ExpectError<AssertionError>(
      [&] {
        m._prepare_input(D::zeros({2, 2, 2}), D());
      },
      "Fatal error: invalid number of dimensions.");
  ExpectError<AssertionError>([&] { m._prepare_input(D::zeros({0, 2}), D()); }, "No samples provided.");
  ExpectError<AssertionError>(
      [&] {
        m._prepare_input(D::zeros({3, 2}), D{0, 1});
      },
      "Unequal number of samples given in X and y.");
  ExpectError<ValueError>(
      [&] {
        // A label must be an integer index of a confidence column. With two columns label 2 is out
        // of range, and 0.5 is refused although it lies within range.
        m._prepare_input(D{{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}}, D{0, 1, 2});
      },
      "Label 2 is not a class of the 2 confidence columns.");
  ExpectError<ValueError>(
      [&] {
        m._prepare_input(D{{0.2, 0.3, 0.5}}, D{3});
      },
      "Label 3 is not a class of the 3 confidence columns.");
  ExpectError<ValueError>(
      [&] {
        m._prepare_input(D{{0.2, 0.3, 0.5}}, D{0.5});
      },
      "Label 0.5 is not a class of the 3 confidence columns.");
  // The bin count is checked when the engine is built, both for a single count and for each entry
  // of a per-feature list.
  ExpectError<ValueError>([] { Miscalibration(MiscalibrationSettings{.bins = std::int64_t{0}}); },
                          "Parameter 'bins' must be at least 1, got 0.");
  ExpectError<ValueError>(
      [] {
        Miscalibration(MiscalibrationSettings{.bins = std::vector<std::int64_t>{5, -1}});
      },
      "Parameter 'bins' must be at least 1, got -1.");
}

// ------------------------------------------------------------------ bin edges

TEST(MiscalibrationBins, EqualWidthAndQuantileEdges) {
  // _prepare_bins returns, for each batch, one edge array per feature. With the default ten bins
  // the edges are linspace(0, 1, 11), including its rounding at 0.3, 0.6 and 0.7.
  const auto b = Engine()._prepare_bins({D::zeros({1, 1}), D::zeros({2, 1})}, 1);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(
      Near(b[0][0],
           {0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9, 1.0}, 0));
  // Each batch owns its edge storage, so a change to one batch's edges cannot reach another.
  EXPECT_NE(b[0][0].data(), b[1][0].data());

  // A list of counts gives each feature its own bins: 5 and 8 bins yield 6 and 9 edges, and two
  // features then need exactly two counts.
  const Miscalibration two(MiscalibrationSettings{.bins = std::vector<std::int64_t>{5, 8}, .detection = true});
  const auto b2 = two._prepare_bins({D::zeros({1, 2})}, 2);
  EXPECT_EQ(b2[0][0].size(), 6u);
  EXPECT_EQ(b2[0][1].size(), 9u);
  ExpectError<AttributeError>(
      [&] {
        two._prepare_bins({D::zeros({1, 2})}, 1);
      },
      "Length of 'bins' parameter must match number of features.");
  // No batches give no edges, and zero features give an empty list for the batch.
  EXPECT_TRUE(Engine()._prepare_bins({}, -1).empty());
  EXPECT_TRUE(Engine()._prepare_bins({D::zeros({1, 1})}, 0)[0].empty());

  struct Case {
    std::int64_t bins;
    std::vector<double> column;
    std::vector<double> edges;
  };
  // Quantile edges keep 0 and 1 as the outer edges and place inner edges at linearly interpolated
  // quantiles of the column. For 0.1, 0.2, 0.3, 0.9 and four bins, positions 0.75, 1.5 and 2.25 in
  // the sorted column give 0.175, 0.25 and 0.45. A constant column repeats its value as inner
  // edges, and an all-NaN column falls back to equal widths.
  const std::vector<Case> quantile_cases = {
      {4, {0.9, 0.1, 0.3, 0.2}, {0.0, 0.175, 0.25, 0.45, 1.0}},
      {2, {0.2, 0.4, 0.6, 0.8}, {0.0, 0.5, 1.0}},
      {3, {0.7, 0.7, 0.7}, {0.0, 0.7, 0.7, 1.0}},
      // a NaN confidence lies in no bin and so places no quantile
      {4, {0.9, nan, 0.1, 0.3, 0.2}, {0.0, 0.175, 0.25, 0.45, 1.0}},
      {2, {nan, nan}, {0.0, 0.5, 1.0}},
  };
  for (const Case& c : quantile_cases) {
    const Miscalibration q(MiscalibrationSettings{.bins = c.bins, .equal_intervals = false});
    const D col = D(c.column).reshape(Shape{c.column.size(), 1});
    EXPECT_TRUE(Near(q._prepare_bins({col}, 1)[0][0], c.edges, 1e-15));
  }
  // With quantile bounds 0.2 and 0.8 the inner quantiles are 0.35, 0.5 and 0.65. At positions
  // 1.05, 1.5 and 1.95 of 0.1, 0.2, 0.3, 0.9 they give 0.205, 0.25 and 0.295, while the outer
  // edges stay at 0 and 1.
  const Miscalibration q(MiscalibrationSettings{.bins = std::int64_t{4}, .equal_intervals = false});
  EXPECT_TRUE(Near(q._prepare_bins({D{{0.9}, {0.1}, {0.3}, {0.2}}}, 1, {0.2}, {0.8})[0][0],
                   {0.0, 0.20500000000000002, 0.25, 0.29500000000000004, 1.0}, 1e-15));
  // Quantile bounds outside [0, 1] are refused, as is a column without samples.
  ExpectError<ValueError>([&] { q._prepare_bins({D{{0.5}}}, 1, {0.0}, {2.0}); },
                          "Quantiles must be in the range [0, 1]");
  ExpectError<ValueError>([&] { q._prepare_bins({D::zeros({0, 1})}, 1); }, "No samples provided.");

  // the cap on the histogram holds before a single edge is built
  const Miscalibration huge(MiscalibrationSettings{.bins = std::vector<std::int64_t>{20000, 20000}, .detection = true});
  ExpectError<ValueError>(
      [&] {
        huge._prepare_bins({D::zeros({1, 2})}, 2);
      },
      "Too many bins: 20000 x 20000 bins over 2 features give more than 10000000 cells.");
  // The same cap applies through the public measure call for a single feature.
  ExpectError<ValueError>([] { ECE(MiscalibrationSettings{.bins = std::int64_t{100'000'000}}).measure(D{0.5}, D{1}); },
                          "Too many bins: 100000000 bins over 1 features give more than 10000000 cells.");
}

TEST(MiscalibrationBins, NaNConfidenceWithQuantileEdges) {
  // used to fail with "Bin edges must increase monotonically."
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{2}, .equal_intervals = false});
  // The NaN row leaves both the quantiles and the divisor. Counted among five rows, the two gaps
  // of 0.25 over two samples each would give 0.2, not 0.25.
  const double with_nan = ece.measure(D{0.9, nan, 0.2, 0.6, 0.3}, D{1, 0, 0, 1, 1});
  EXPECT_EQ(with_nan, ece.measure(D{0.9, 0.2, 0.6, 0.3}, D{1, 0, 1, 1}));
  // edges 0, 0.45, 1: bins {0.2, 0.3} (acc 0.5, conf 0.25) and {0.6, 0.9} (acc 1, conf 0.75)
  EXPECT_NEAR(with_nan, 0.25, 1e-15);
}

TEST(MiscalibrationBins, Regression) {
  // Regression edges span the data's own minimum and maximum: 0.5 to 2.5 in four bins steps by
  // 0.5, and a constant column repeats its value in all five edges.
  const Miscalibration m(MiscalibrationSettings{.bins = std::int64_t{4}});
  EXPECT_TRUE(Near(m._prepare_bins_regression(D{0.5, 2.5, 1.0}, 1, std::nullopt)[0], {0.5, 1.0, 1.5, 2.0, 2.5}));
  EXPECT_TRUE(Near(m._prepare_bins_regression(D{0.7, 0.7}, 1, std::nullopt)[0], {0.7, 0.7, 0.7, 0.7, 0.7}, 0));
  // An explicit range per dimension replaces the data span; here dimension 1 runs from 0 to 2 over
  // zero-valued data.
  const auto r =
      m._prepare_bins_regression(D::zeros({3, 2}), 2, std::vector<std::pair<double, double>>{{0, 1}, {0, 2}});
  EXPECT_TRUE(Near(r[1], {0, 0.5, 1, 1.5, 2}, 0));
  ExpectError<AssertionError>(
      [&] {
        m._prepare_bins_regression(D::zeros({3, 2}), 2, std::vector<std::pair<double, double>>{{0, 1}});
      },
      "Parameter 'range_' must have the same length as number of dimensions.");
}

// ------------------------------------------------------------------ binning

TEST(MiscalibrationBinning, MembershipRuleThresholdAndIndices) {
  // Two bins, [0, 0.5) and [0.5, 1], with 1.0 kept in the last bin and 1.2 beyond it.
  const std::vector<D> edges{D{0.0, 0.5, 1.0}};
  const D samples{0.0, 0.5, 0.99, 1.0, 1.2};
  const D values{1, 0, 1, 1, 0};
  struct Case {
    std::int64_t threshold;
    double nan_fill;
    std::vector<double> means;
  };
  // Sample 0.0 lands alone in bin 0 (mean 1), while 0.5, 0.99 and 1.0 give bin 1 the mean (0 + 1 +
  // 1) / 3. With a threshold of 2 the single-sample bin is blanked to the given fill value, 0 or
  // NaN, yet its count stays.
  const std::vector<Case> cases = {
      {1, 0.0, {1.0, 2.0 / 3.0}},
      {2, 0.0, {0.0, 2.0 / 3.0}},
      {2, nan, {nan, 2.0 / 3.0}},
  };
  for (const Case& c : cases) {
    const Miscalibration m(MiscalibrationSettings{.sample_threshold = c.threshold});
    const auto r = m.binning(edges, samples, {values}, c.nan_fill);
    EXPECT_TRUE(Near(r.histograms[0], c.means, 1e-15)) << c.threshold;
    EXPECT_TRUE(Near(r.num_samples_hist, {1, 3}, 0));
    // Index 2 marks the sample past the last edge, which is left out of every count.
    EXPECT_TRUE(array_equal(r.idx[0], I{0, 1, 1, 1, 2}));
  }
  // A value below the first edge gets index -1 and a NaN gets the index past the end, so neither
  // is counted.
  const auto below = Engine().binning(edges, D{-0.1, nan}, {D{1, 1}});
  EXPECT_TRUE(array_equal(below.idx[0], I{-1, 2}));
  EXPECT_TRUE(Near(below.num_samples_hist, {0, 0}, 0));
  // An infinite value in a bin is expected to come back as the largest finite double rather than
  // infinity.
  const auto inf = Engine().binning(edges, D{0.1, 0.7}, {D{std::numeric_limits<double>::infinity(), 1}});
  EXPECT_EQ(inf.histograms[0].flat(0), std::numeric_limits<double>::max());
}

TEST(MiscalibrationBinning, ConfidenceOnATenthGridEdge) {
  // linspace(0, 1, 11)[3] is 0.30000000000000004 and [7] is 0.7000000000000001, so 0.3 lies in
  // bin 2 and 0.7 in bin 6, as with numpy's edges.
  const auto edges = Engine()._prepare_bins({D{{0.3}}}, 1)[0];
  // The value 0.30000000000000004 equals edge 3 exactly and so opens bin 3, while 0.3, just below
  // it, stays in bin 2.
  const auto r = Engine().binning(edges, D{0.3, 0.30000000000000004, 0.7}, {D{1, 1, 1}});
  EXPECT_TRUE(array_equal(r.idx[0], I{2, 3, 6}));
}

TEST(MiscalibrationBinning, SeveralFeaturesAndRepeatedEdges) {
  // Cells are laid out row-major, first feature first: (0.2, 0.7) falls in cell (0, 1), (0.8, 0.1)
  // in (1, 0) and (0.8, 0.9) in (1, 1). (0.3, 1.5) lies past the second feature's edges and is
  // left out. Each value array gets its own histogram of cell means.
  const std::vector<D> edges{D{0, 0.5, 1}, D{0, 0.5, 1}};
  const auto r =
      Engine().binning(edges, D{{0.2, 0.7}, {0.8, 0.1}, {0.8, 0.9}, {0.3, 1.5}}, {D{1, 2, 3, 4}, D{0, 0, 1, 1}});
  EXPECT_EQ(r.num_samples_hist.shape(), (Shape{2, 2}));
  EXPECT_TRUE(Near(r.num_samples_hist, {0, 1, 1, 1}, 0));
  EXPECT_TRUE(Near(r.histograms[0], {0, 1, 2, 3}, 0));
  EXPECT_TRUE(Near(r.histograms[1], {0, 0, 0, 1}, 0));
  EXPECT_TRUE(array_equal(r.idx[0], I{0, 1, 1, 0}));
  EXPECT_TRUE(array_equal(r.idx[1], I{1, 0, 1, 2}));

  // tied quantile edges: the repeated inner edge starts the bin of its last copy
  const auto t = Engine().binning({D{0.0, 0.7, 0.7, 1.0}}, D{0.7, 0.7, 0.2, 1.0}, {D{1, 1, 1, 1}});
  EXPECT_TRUE(Near(t.num_samples_hist, {1, 0, 3}, 0));
  EXPECT_TRUE(array_equal(t.idx[0], I{2, 2, 0, 2}));
  // constant values: every edge equal, all samples in the last bin
  const auto c = Engine().binning({D{0.7, 0.7, 0.7}}, D{0.7, 0.7}, {D{1, 0}});
  EXPECT_TRUE(Near(c.num_samples_hist, {0, 2}, 0));
}

TEST(MiscalibrationBinning, Errors) {
  const Miscalibration m = Engine();
  // binning needs at least one value array, one edge array per sample column, increasing edges,
  // and one value per sample.
  ExpectError<ValueError>([&] { m.binning({D{0, 1}}, D{0.5}, {}); }, "binning needs at least one value array.");
  ExpectError<ValueError>(
      [&] {
        m.binning({D{0, 1}, D{0, 1}}, D{0.5}, {D{1}});
      },
      "binning got 2 edge arrays for samples of shape (1,).");
  ExpectError<ValueError>([&] { m.binning({D{1, 0}}, D{0.5}, {D{1}}); }, "Bin edges must increase monotonically.");
  ExpectError<ValueError>(
      [&] {
        m.binning({D{0, 1}}, D{0.5, 0.6}, {D{1}});
      },
      "binning got a value array of 1 entries for 2 samples.");
  // Edge arrays of 3001, 3001 and 3 entries give 3000 x 3000 x 2 = 18 million cells, over the ten
  // million cap.
  const std::vector<D> big{linspace(0, 1, 3001), linspace(0, 1, 3001), linspace(0, 1, 3)};
  ExpectError<ValueError>(
      [&] {
        m.binning(big, D::zeros({1, 3}), {D{1}});
      },
      "Too many bins: 3000 x 3000 x 2 bins over 3 features give more than 10000000 cells.");
}

// ------------------------------------------------------------------ gap reduction

TEST(MiscalibrationProcess, Metrics) {
  // Per-bin accuracy, confidence and counts with the expected scores. ECE weights gaps by counts
  // over all samples, ACE averages the gaps of populated bins, and MCE takes the largest gap. The
  // second case gives ECE (30 x 0.1 + 10 x 0.3) / 40 = 0.15, ACE (0.1 + 0.3) / 2 = 0.2 and MCE
  // 0.3.
  struct Case {
    std::vector<double> acc, conf, counts;
    double ece, ace, mce;
  };
  const std::vector<Case> cases = {
      {{0, 0.75, 0}, {0, 0.5, 0}, {0, 8, 0}, 0.25, 0.25, 0.25},
      {{0.6, 0.3}, {0.5, 0.6}, {30, 10}, 0.15, 0.2, 0.3},
      // a third bin under the threshold: gap 0 but its samples count
      {{0.6, 0.3, 0.0}, {0.5, 0.6, 0.0}, {30, 10, 5}, 6.0 / 45.0, 0.4 / 3.0, 0.3},
  };
  const Miscalibration m = Engine();
  for (const Case& c : cases) {
    const D zeros(Shape{c.acc.size()}, 0.0);
    EXPECT_NEAR(m.process("ece", D(c.acc), D(c.conf), zeros, D(c.counts)).miscalibration, c.ece, 1e-15);
    EXPECT_NEAR(m.process("ace", D(c.acc), D(c.conf), zeros, D(c.counts)).miscalibration, c.ace, 1e-15);
    EXPECT_NEAR(m.process("mce", D(c.acc), D(c.conf), zeros, D(c.counts)).miscalibration, c.mce, 1e-15);
  }
  // With a single confidence axis, the reduced accuracy, confidence and uncertainty become 0-d
  // arrays weighted by the counts. Only bin 1 is populated, so its values 0.75, 0.5 and 0.02 come
  // back unchanged, and the sample map holds the total of 8.
  const auto r = m.process("ece", D{0, 0.75}, D{0, 0.5}, D{0, 0.02}, D{0, 8});
  EXPECT_EQ(r.acc.ndim(), 0u);
  EXPECT_DOUBLE_EQ(r.acc.item(), 0.75);
  EXPECT_DOUBLE_EQ(r.conf.item(), 0.5);
  EXPECT_DOUBLE_EQ(r.uncertainty.item(), 0.02);
  EXPECT_EQ(r.samples_map.item(), 8);
  const D empty(Shape{2}, 0.0);
  // Bins that all hold zero samples give NaN for ECE and ACE.
  EXPECT_TRUE(std::isnan(m.process("ece", empty, empty, empty, empty).miscalibration));
  EXPECT_TRUE(std::isnan(m.process("ace", empty, empty, empty, empty).miscalibration));
  // process matches metric names exactly in lower case, so "ECE" is refused here, unlike in the
  // case-insensitive _measure.
  ExpectError<ValueError>([&] { m.process("ECE", empty, empty, empty, empty); },
                          "Unknown miscalibration metric. This exception is fatal at this point. Fix your "
                          "implementation.");
}

TEST(MiscalibrationProcess, NoBinReachingTheThresholdIsNotANumber) {
  // Bins under the threshold arrive with their means blanked to 0, so every gap is 0: with no
  // bin at or above the threshold the score rests on nothing and is NaN, not a perfect 0.
  // A threshold of 1 or less counts every populated bin.
  struct Case {
    std::int64_t threshold;
    std::vector<double> acc, conf, counts;
    double ece, ace, mce;
  };
  const std::vector<Case> cases = {
      {10, {0, 0, 0}, {0, 0, 0}, {9, 0, 3}, nan, nan, nan},
      {10, {0.6, 0, 0}, {0.5, 0, 0}, {10, 0, 3}, 10 * 0.1 / 13, 0.1 / 2, 0.1},  // exactly at the threshold
      {1, {0, 0.75, 0}, {0, 0.5, 0}, {0, 8, 0}, 0.25, 0.25, 0.25},
      {0, {0, 0.75, 0}, {0, 0.5, 0}, {0, 8, 0}, 0.25, 0.25, 0.25},
      {-5, {0, 0.75, 0}, {0, 0.5, 0}, {0, 8, 0}, 0.25, 0.25, 0.25},
      {-5, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, nan, nan, nan},  // no samples at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    const Miscalibration m(MiscalibrationSettings{.sample_threshold = c.threshold});
    const D zeros(Shape{c.acc.size()}, 0.0);
    const std::pair<const char*, double> expected[] = {{"ece", c.ece}, {"ace", c.ace}, {"mce", c.mce}};
    for (const auto& [metric, want] : expected) {
      const double got = m.process(metric, D(c.acc), D(c.conf), zeros, D(c.counts)).miscalibration;
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << metric << " " << got;
      } else {
        EXPECT_NEAR(got, want, 1e-15) << metric;
      }
    }
  }
}

TEST(MiscalibrationProcess, FeatureCellMaps) {
  // confidence axis 2 bins x one box feature with 2 cells; cell 1 has no samples
  const D acc{{1.0, 0.0}, {0.5, 0.0}};
  const D conf{{0.8, 0.0}, {0.9, 0.0}};
  const D n{{2, 0}, {2, 0}};
  const D z(Shape{2, 2}, 0.0);
  const Miscalibration m = Engine();
  const auto ece = m.process("ece", acc, conf, z, n);
  EXPECT_TRUE(Near(ece.bin_map, {0.3, 0.0}, 1e-15));
  EXPECT_TRUE(Near(ece.samples_map, {4, 0}, 0));
  EXPECT_NEAR(ece.miscalibration, 0.3, 1e-15);
  const auto ace = m.process("ace", acc, conf, z, n);
  EXPECT_TRUE(Near(ace.bin_map, {0.3, 0.0}, 1e-15));
  EXPECT_NEAR(ace.miscalibration, 0.3, 1e-15);  // the empty cell does not count
  EXPECT_TRUE(Near(m.process("mce", acc, conf, z, n).bin_map, {0.4, 0.0}, 1e-15));

  // reduce takes a weighted mean along the given axis: row 0 gives (1 x 1 + 2 x 3) / 4 = 1.75 and
  // row 1 gives (3 + 4) / 2 = 3.5.
  const auto first = m.reduce(D{{1, 2}, {3, 4}}, D{{1, 3}, {1, 1}}, 1);
  EXPECT_TRUE(Near(first.weighted_mean, {1.75, 3.5}, 1e-15));
  // Passing an earlier result makes reduce keep that result's weights, so the 9s change nothing.
  const auto reused = m.reduce(D{{1, 2}, {3, 4}}, D{{9, 9}, {9, 9}}, 1, &first);
  EXPECT_TRUE(Near(reused.weighted_mean, {1.75, 3.5}, 1e-15));
}

// ------------------------------------------------------------------ forward passes

TEST(MiscalibrationUncertainty, Modes) {
  const Miscalibration m = Engine();
  // Three passes of one sample with one column, the pass axis first.
  const D passes = D{0.2, 0.4, 0.9}.reshape(Shape{3, 1, 1});
  EXPECT_TRUE(Near(m._mean(passes).first, {0.5}));
  // The second element is the variance with divisor R: (0.09 + 0.01 + 0.16) / 3 = 0.26 / 3.
  EXPECT_TRUE(Near(m._mean(passes).second, {0.26 / 3}, 1e-15));
  EXPECT_TRUE(Near(m._median(passes).first, {0.4}, 0));
  // An even number of passes takes the average of the two middle values, 0.3 and 0.5.
  EXPECT_TRUE(Near(m._median(D{0.1, 0.3, 0.5, 0.7}.reshape(Shape{4, 1, 1})).first, {0.4}, 1e-15));
  // With three distinct values the mode is the first and smallest, 0.2.
  EXPECT_TRUE(Near(m._mode(passes).first, {0.2}, 0));
  std::vector<double> grid;
  for (int i = 0; i < 20; ++i) grid.push_back(i == 10 ? 0.52 : i * 0.05);
  // Twenty values spaced 0.05 apart, with 0.5 moved to 0.52, give a mode of 0.535, a value that is
  // not among the inputs.
  EXPECT_TRUE(Near(m._mode(D(grid).reshape(Shape{20, 1, 1})).first, {0.535}, 1e-15));

  // no mode, no pass axis: unchanged, zero uncertainty, nothing printed
  ::testing::internal::CaptureStdout();
  // A 2-D input with no mode and no pass axis comes back unchanged with zero uncertainty and
  // prints nothing.
  const auto none = m._prepare_uncertainty(D{{0.2, 0.8}}, D{1}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Near(none.uncertainty, {0, 0}, 0));
  // a pass axis without a mode: the notice, then "mean"
  ::testing::internal::CaptureStdout();
  // A 3-D input without a mode is reduced by its mean after one printed notice, leaving shape (N,
  // K).
  const auto implied = m._prepare_uncertainty(D::zeros({3, 2, 2}), D{0, 1}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Input data is 3D but uncertainty type not specified. Using 'mean'.\n");
  EXPECT_EQ(implied.X.shape(), (Shape{2, 2}));
  // (R, N) read as R passes of one column
  EXPECT_EQ(m._prepare_uncertainty(D::zeros({5, 100}), D::zeros({100}), "mean").X.shape(), (Shape{100, 1}));
  ExpectError<ValueError>(
      [&] {
        // Neither axis of (4, 3) matches five targets. A misspelt mode on a 2-D input is met by
        // this same shape error, not by a name check.
        m._prepare_uncertainty(D::zeros({4, 3}), D::zeros({5}), "mean");
      },
      "Input data is incosistent for uncertainty mode.");
  ExpectError<ValueError>(
      [&] {
        m._prepare_uncertainty(D::zeros({4, 3}), D::zeros({5}), "Mean");
      },
      "Input data is incosistent for uncertainty mode.");
  ExpectError<NotImplementedError>(
      [&] {
        // On a 3-D input the mode name is checked, and it is matched case-sensitively.
        m._prepare_uncertainty(D::zeros({2, 3, 1}), D::zeros({3}), "Mean");
      },
      "Uncertainty type 'Mean' is not implemented.");
  ExpectError<ValueError>(
      [&] {
        // Targets with their own pass axis fit only the flatten mode.
        m._prepare_uncertainty(D::zeros({2, 3, 4}), D::zeros({2, 3, 4}), "mean");
      },
      "Separate ground-truth information is provided for each probability forward pass but uncertainty type "
      "'mean', 'median' or 'mode' is specified.");
}

TEST(MiscalibrationUncertainty, FlattenTilesTargetsAlongTheSampleAxis) {
  const Miscalibration m = Engine();
  // Flattening stacks passes as rows, pass by pass: (3, 2, 4) becomes (6, 4), the two targets
  // repeat once per pass, and the uncertainty is zero for all 24 entries.
  const auto f = m._prepare_uncertainty(D::arange(24.0).reshape(Shape{3, 2, 4}), D{7, 9}, "flatten");
  EXPECT_EQ(f.X.shape(), (Shape{6, 4}));
  EXPECT_TRUE(Near(f.y, {7, 9, 7, 9, 7, 9}, 0));
  EXPECT_TRUE(Near(f.uncertainty, std::vector<double>(24, 0.0), 0));
  // One-hot targets of shape (N, K) are tiled per pass in the same way, giving (4, 3).
  const auto rows = m._flatten(D::zeros({2, 2, 3}), D{{1, 0, 0}, {0, 0, 1}});
  EXPECT_EQ(rows.second.shape(), (Shape{4, 3}));
  EXPECT_TRUE(Near(rows.second, {1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1}, 0));
  const Miscalibration det(MiscalibrationSettings{.detection = true});
  // In detection mode an (R, N) target array holds one outcome row per pass, and flattening
  // concatenates the rows.
  EXPECT_TRUE(Near(det._flatten(D::zeros({2, 3, 1}), D{{1, 0, 1}, {0, 0, 1}}).second, {1, 0, 1, 0, 0, 1}, 0));
}

TEST(MiscalibrationUncertainty, BinnedUncertaintyIsThatOfTheChosenColumn) {
  // Two passes of three-class confidences. The top label is class 2 for sample 0 and class 1 for
  // sample 1; the binned variance must come from those columns (not from column 0).
  const D X(std::vector<double>{0.1, 0.2, 0.7, 0.3, 0.6, 0.1,   // pass 0
                                0.1, 0.0, 0.9, 0.3, 0.4, 0.3},  // pass 1
            Shape{2, 2, 3});
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{1}});
  const auto p = ece.prepare(X, D{2, 1}, "mean");
  // Sample 0 uses column 2 (0.7, 0.9) and sample 1 uses column 1 (0.6, 0.4); both have variance
  // 0.01 with divisor R.
  EXPECT_TRUE(Near(p.confidence_uncertainty[0], {0.01, 0.01}, 1e-15));
  const auto r = ece.measure_maps(X, D{2, 1}, "mean");
  // The uncertainty map is the square root of the binned variance, so 0.01 reads as 0.1.
  EXPECT_NEAR(r.uncertainty_map.item(), 0.1, 1e-15);
}

// ------------------------------------------------------------------ measurement

TEST(CalibrationMetrics, SmallInputs) {
  // confidences 0.15, 0.18, 0.55, 0.9 with outcomes 0, 1, 1, 1 over 10 bins:
  // bins 1 (2 samples, acc 0.5, conf 0.165), 5 (acc 1, conf 0.55), 9 (acc 1, conf 0.9)
  const D X{0.15, 0.18, 0.55, 0.9};
  const D y{0, 1, 1, 1};
  // The two-sample bin has gap 0.5 - 0.165 = 0.335 and counts twice in ECE. ACE averages the three
  // gaps equally, and MCE takes the 0.45 gap of the bin at 0.55.
  EXPECT_NEAR(ECE().measure(X, y), (2 * 0.335 + 0.45 + 0.1) / 4, 1e-15);
  EXPECT_NEAR(ACE().measure(X, y), (0.335 + 0.45 + 0.1) / 3, 1e-15);
  EXPECT_NEAR(MCE().measure(X, y), 0.45, 1e-15);
  // sample_threshold 2: only bin 1 keeps its gap, the other samples still count
  const MiscalibrationSettings thr{.sample_threshold = 2};
  EXPECT_NEAR(ECE(thr).measure(X, y), 2 * 0.335 / 4, 1e-15);
  EXPECT_NEAR(ACE(thr).measure(X, y), 0.335 / 3, 1e-15);
  EXPECT_NEAR(MCE(thr).measure(X, y), 0.335, 1e-15);

  // Without passes the uncertainty map is zero, and the sample map counts all four samples.
  const auto maps = ECE().measure_maps(X, y);
  EXPECT_EQ(maps.samples_map.item(), 4);
  EXPECT_EQ(maps.uncertainty_map.item(), 0);
  // _measure accepts the metric name in any case but refuses padding, extra characters and the
  // empty name.
  for (const char* name : {"ECE", "ece", "eCe"}) EXPECT_NO_THROW(ECE()._measure(X, y, name));
  for (const char* name : {"ece ", "ecex", ""}) {
    ExpectError<AttributeError>([&] { ECE()._measure(X, y, name); },
                                "Parameter 'metric' must be string 'ACE', 'ECE' or 'MCE'.");
  }
}

TEST(CalibrationMetrics, ThresholdOverBoxFeaturesAndBelowZero) {
  // Nine boxes over 2 x 2 x 3 bins (confidence, cx, cy), at most two in one bin. Threshold 2:
  // two bins count, gaps 0.4 (two boxes at 0.9, one matched) and 0.275 (matched at 0.7 and
  // 0.75): ECE (2 * 0.4 + 2 * 0.275) / 9 = 0.15. Threshold 3: no bin counts, NaN.
  const D boxes{{0.2, 0.1, 0.1}, {0.8, 0.1, 0.1}, {0.9, 0.7, 0.2}, {0.9, 0.7, 0.2}, {0.3, 0.2, 0.5},
                {0.6, 0.4, 0.9}, {0.1, 0.9, 0.8}, {0.7, 0.9, 0.8}, {0.75, 0.9, 0.8}};
  const D matched{0, 1, 0, 1, 0, 1, 0, 1, 1};
  // Runs ECE in detection mode over 2 x 2 x 3 bins, for the confidence and both box features, at
  // the given threshold.
  const auto dece = [&](std::int64_t threshold) {
    return ECE({.bins = std::vector<std::int64_t>{2, 2, 3}, .detection = true, .sample_threshold = threshold})
        .measure(boxes, matched);
  };
  EXPECT_NEAR(dece(2), 0.15, 1e-15);
  EXPECT_TRUE(std::isnan(dece(3)));
  // A threshold below 1 blanks no bin: as the default.
  const D X{0.15, 0.18, 0.55, 0.9};
  const D y{0, 1, 1, 1};
  for (const std::int64_t threshold : {0, -1, -100}) {
    // Equality, not nearness: a threshold of 0 or below must give the same bits as the default.
    EXPECT_EQ(ECE({.sample_threshold = threshold}).measure(X, y), ECE().measure(X, y)) << threshold;
    EXPECT_EQ(MCE({.sample_threshold = threshold}).measure(X, y), MCE().measure(X, y)) << threshold;
  }
}

TEST(CalibrationMetrics, BatchesWeighEqually) {
  // One bin per batch, so each batch's score is just the gap between its accuracy and the constant
  // confidence 0.5.
  const ECE ece(MiscalibrationSettings{.bins = std::int64_t{1}});
  // batch scores 0.1 (10 samples) and 0.3 (1000 samples)
  const D a(Shape{10}, 0.5);
  // Six of ten outcomes are 1, an accuracy of 0.6 and a gap of 0.1; the larger batch has 800 of
  // 1000, a gap of 0.3.
  D ya(Shape{10}, 0.0);
  for (int i = 0; i < 6; ++i) ya.flat(i) = 1;
  const D b(Shape{1000}, 0.5);
  D yb(Shape{1000}, 0.0);
  for (int i = 0; i < 800; ++i) yb.flat(i) = 1;
  const auto r = ece.measure_maps(std::vector<D>{a, b}, std::vector<D>{ya, yb});
  // Batches count equally, not by size: the score is (0.1 + 0.3) / 2, and the sample map is the
  // mean count (10 + 1000) / 2 = 505.
  EXPECT_NEAR(r.score, 0.2, 1e-15);
  EXPECT_EQ(r.samples_map.item(), 505);
  // An empty list of batches gives a NaN score.
  const auto none = ece.measure_maps(std::vector<D>{}, std::vector<D>{});
  EXPECT_TRUE(std::isnan(none.score));
  ExpectError<ValueError>(
      [&] {
        ece.measure_maps(std::vector<D>{a}, std::vector<D>{ya, yb});
      },
      "Unequal number of batches given in X (1) and y (2).");
  const Miscalibration det(MiscalibrationSettings{.detection = true});
  ExpectError<AssertionError>(
      [&] {
        // Detection batches must share their number of feature columns.
        det.prepare(std::vector<D>{D::zeros({2, 3}), D::zeros({2, 5})}, std::vector<D>{D{0, 1}, D{1, 0}});
      },
      "Unequal number of classes/features given in batched mode.");
}

// Columns of the fixture rows, split into the classification and the detection layout.
struct RandomData {
  D probabilities;  // (N, 3)
  D labels;         // (N)
  D detection;      // (N, 3): confidence, cx, cy
  D matches;        // (N)
};

// Reads the fixture CSV, skipping its header. Each row must hold at least eight numeric cells:
// three class probabilities, a label, a confidence with two box features, and a match flag.
RandomData LoadRandom() {
  std::ifstream in(std::string(KALVOR_FIXTURES_DIR) + "/orvik/random_calibration.csv");
  std::string line;
  std::getline(in, line);
  std::vector<double> p, l, d, m;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> row;
    while (std::getline(ss, cell, ',')) row.push_back(std::stod(cell));
    p.insert(p.end(), row.begin(), row.begin() + 3);
    l.push_back(row[3]);
    d.insert(d.end(), row.begin() + 4, row.begin() + 7);
    m.push_back(row[7]);
  }
  const std::size_t n = l.size();
  return {D(p, Shape{n, 3}), D(l), D(d, Shape{n, 3}), D(m)};
}

TEST(CalibrationMetrics, RandomDataAgainstIndependentReference) {
  // Reference: a separate numpy computation with the same binning rule (equal-width edges
  // linspace(0, 1, B + 1), bin = searchsorted(edges[:B], x, 'right') - 1, bins under the
  // threshold with gap 0), 600 samples.
  const RandomData r = LoadRandom();
  ASSERT_EQ(r.labels.size(), 600u);
  struct Case {
    const char* name;
    D X;
    D y;
    bool detection;
    std::int64_t bins, threshold;
    double ece, ace, mce;
  };
  // A binary view of the same data: class 1 against the rest, with its probability as column 1 and
  // the complement as column 0.
  D two(Shape{600, 2});
  D y_binary(Shape{600});
  for (std::size_t i = 0; i < 600; ++i) {
    two(i, 0) = 1.0 - r.probabilities(i, 1);
    two(i, 1) = r.probabilities(i, 1);
    y_binary.flat(i) = r.labels.flat(i) == 1 ? 1 : 0;
  }
  // The detection confidence alone, with no box features, as a 1-D input.
  D confidence_only(Shape{600});
  for (std::size_t i = 0; i < 600; ++i) confidence_only.flat(i) = r.detection(i, 0);
  const std::vector<Case> cases = {
      {"top 10", r.probabilities, r.labels, false, 10, 1, 0.15691827010441128, 0.1492813929030965, 0.25412723700077877},
      {"top 15", r.probabilities, r.labels, false, 15, 1, 0.1569182701044113, 0.1584431568966253, 0.31301460094786204},
      {"top 10 thr 30", r.probabilities, r.labels, false, 10, 30, 0.15598877660805743, 0.14264215364342617,
       0.25412723700077877},
      {"binary 10", two, y_binary, false, 10, 1, 0.13346532734570105, 0.14938606561645745, 0.34359735435752},
      {"binary 20 thr 5", two, y_binary, false, 20, 5, 0.13421119365131204, 0.15230893095937628, 0.4974062707560355},
      {"detection 3 features", r.detection, r.matches, true, 5, 1, 0.15482166666666666, 0.16634524963924963, 0.66},
      {"detection thr 3", r.detection, r.matches, true, 4, 3, 0.12448166666666668, 0.13174167956609362, 0.412375},
      {"detection confidence", confidence_only, r.matches, true, 10, 1, 0.08827499999999996, 0.08766499977279756,
       0.23169117647058818},
  };
  for (const Case& c : cases) {
    // Each case sets the bin count, detection mode and sample threshold; the other settings keep
    // their defaults.
    const MiscalibrationSettings s{.bins = c.bins, .detection = c.detection, .sample_threshold = c.threshold};
    EXPECT_NEAR(ECE(s).measure(c.X, c.y), c.ece, 1e-14) << c.name;
    EXPECT_NEAR(ACE(s).measure(c.X, c.y), c.ace, 1e-14) << c.name;
    EXPECT_NEAR(MCE(s).measure(c.X, c.y), c.mce, 1e-14) << c.name;
  }
}

}  // namespace
}  // namespace kalvorcore::orvik::metrics

namespace kalvorcore::orvik::metrics {
namespace {

TEST(MiscalibrationFrequency, PerSampleBinMeans) {
  const D X{0.15, 0.18, 0.55};
  const D y{0, 1, 1};
  // frequency gives each sample the mean confidence of its bin: 0.15 and 0.18 share bin 1 and get
  // 0.165, while 0.55 sits alone in bin 5. num_samples keeps the counts of all ten bins.
  const auto f = Miscalibration().frequency(X, y);
  ASSERT_EQ(f.sample_frequency.size(), 1u);
  EXPECT_TRUE(Near(f.sample_frequency[0], {0.165, 0.165, 0.55}, 1e-15));
  EXPECT_TRUE(Near(f.num_samples[0], {0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, 0));
  EXPECT_EQ(f.sample_uncertainty[0].shape(), (Shape{3, 1}));
  EXPECT_TRUE(Near(f.sample_uncertainty[0], {0, 0, 0}, 0));
  // At a threshold of 3 no bin qualifies, so every sample gets NaN while the counts remain.
  const auto blanked = Miscalibration(MiscalibrationSettings{.sample_threshold = 3}).frequency(X, y);
  EXPECT_TRUE(Near(blanked.sample_frequency[0], {nan, nan, nan}, 0));
  EXPECT_TRUE(Near(blanked.num_samples[0], {0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, 0));
  // passes: the pass means are binned and the standard deviation (divisor R) is returned
  const auto passes = Miscalibration().frequency(D{{0.1, 0.5}, {0.3, 0.5}}.reshape(Shape{2, 2, 1}), D{0, 1});
  EXPECT_TRUE(Near(passes.X_mean[0], {0.2, 0.5}, 1e-15));
  EXPECT_TRUE(Near(passes.sample_uncertainty[0], {0.1, 0.0}, 1e-15));
}

// A plain batch is binned in one pass; the same batch given as a list of one goes through the
// general preparation. Both must agree to the last bit.
TEST(MiscalibrationMeasure, PlainBatchMatchesTheGeneralPath) {
  struct Case {
    const char* name;
    MiscalibrationSettings settings;
    D X;
    D y;
  };
  const double third = 1.0 / 3.0;
  // Confidences on grid edges, at 0 and 1, tiny, and outside [0, 1] cover inputs where a bin index
  // computed by arithmetic could disagree with a search over the edges.
  const std::vector<Case> cases = {
      {"one column on grid edges and beyond [0, 1]",
       {.bins = std::int64_t{10}},
       D{0.3, 0.30000000000000004, 0.7, 0.7000000000000001, 0.0, 1.0, 1e-300, -2.0, 3.0, 0.55},
       D{1, 0, 1, 1, 0, 1, 0, 0, 1, 1}},
      // linspace(0, 1, 8)[5] is 0.7142857142857142, which times 7 falls short of 5
      {"two columns, a confidence on an edge below its multiple",
       {.bins = std::int64_t{7}},
       D{{0.9, 0.1},
         {1.0 - 2 * third, 2 * third},
         {third, 1 - third},
         {0.0, 1.0},
         {0.5, 0.5},
         {0.3, 0.7142857142857142}},
       D{0, 1, 1, 1, 0, 1}},
      {"three classes, ties after clipping",
       {.bins = std::int64_t{20}},
       D{{2.0, 1.5, 0.0}, {0.2, 0.2, 0.6}, {0.4, 0.4, 0.2}, {third, third, third}, {0.05, 0.9, 0.05}},
       D{0, 2, 1, 0, 1}},
      {"three classes with a NaN confidence",
       {.bins = std::int64_t{5}},
       D{{0.2, nan, 0.6}, {0.2, 0.2, 0.6}, {0.7, 0.2, 0.1}},
       D{2, 2, 0}},
      {"sample threshold blanks small bins",
       {.bins = std::int64_t{4}, .sample_threshold = 3},
       D{0.1, 0.12, 0.14, 0.6, 0.9, 0.95},
       D{0, 1, 1, 1, 1, 0}},
      {"detection, a bin count per feature",
       {.bins = std::vector<std::int64_t>{4, 3, 2}, .detection = true},
       D{{0.9, 0.1, 0.5}, {0.25, third, 0.75}, {0.5, 1.0, 0.0}, {0.75, 0.6, 0.4}, {0.1, 0.2, 0.3}},
       D{1, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ECE ece(c.settings);
    const ACE ace(c.settings);
    const MCE mce(c.settings);
    // Each metric is measured on the plain array and on the same array wrapped as a list of one
    // batch.
    const std::vector<std::pair<Miscalibration::Measurement, Miscalibration::Measurement>> pairs = {
        {ece.measure_maps(c.X, c.y), ece.measure_maps(std::vector<D>{c.X}, std::vector<D>{c.y})},
        {ace.measure_maps(c.X, c.y), ace.measure_maps(std::vector<D>{c.X}, std::vector<D>{c.y})},
        {mce.measure_maps(c.X, c.y), mce.measure_maps(std::vector<D>{c.X}, std::vector<D>{c.y})},
    };
    for (const auto& [plain, general] : pairs) {
      // Exact equality: the two paths must agree to the last bit, not within a tolerance.
      EXPECT_EQ(plain.score, general.score);
      EXPECT_TRUE(array_equal(plain.bin_map, general.bin_map));
      EXPECT_TRUE(array_equal(plain.samples_map, general.samples_map));
      EXPECT_TRUE(array_equal(plain.uncertainty_map, general.uncertainty_map));
    }
  }
}

}  // namespace
}  // namespace kalvorcore::orvik::metrics

namespace kalvorcore::orvik::metrics {
namespace {

// The documented composition: prepare every batch, bin it, reduce its histograms, and average
// the batch results (score and maps; the square root of the mean uncertainty map).
Miscalibration::Measurement ComposedMeasure(const Miscalibration& engine, const std::string& metric,
                                            const std::vector<D>& X, const std::vector<D>& y,
                                            const std::optional<std::string>& uncertainty) {
  const Miscalibration::Prepared p = engine.prepare(X, y, uncertainty);
  Miscalibration::Measurement m;
  double score = 0.0;
  for (std::size_t b = 0; b < p.X.size(); ++b) {
    // The binned confidence is column 0 of each prepared batch; any other columns are box
    // features.
    D confidence(Shape{p.X[b].shape()[0]});
    for (std::size_t i = 0; i < confidence.size(); ++i) confidence.flat(i) = p.X[b](i, 0);
    // The three value arrays yield, in order, the histograms of accuracy, confidence and
    // confidence variance that process expects.
    const auto h = engine.binning(p.bin_bounds[b], p.X[b], {p.matched[b], confidence, p.confidence_uncertainty[b]});
    const auto r = engine.process(metric, h.histograms[0], h.histograms[1], h.histograms[2], h.num_samples_hist);
    score += r.miscalibration;
    // The first batch seeds the maps and later ones add to them, so all batches must share their
    // map shapes.
    if (b == 0) {
      m.bin_map = r.bin_map;
      m.samples_map = r.samples_map;
      m.uncertainty_map = r.uncertainty;
    } else {
      m.bin_map += r.bin_map;
      m.samples_map += r.samples_map;
      m.uncertainty_map += r.uncertainty;
    }
  }
  const double n = static_cast<double>(p.X.size());
  m.score = score / n;
  m.bin_map = m.bin_map / n;
  m.samples_map = m.samples_map / n;
  // The variance map is averaged over batches before its square root is taken, so the result is
  // not a mean of standard deviations.
  m.uncertainty_map = (m.uncertainty_map / n).map([](double v) { return std::sqrt(v); });
  return m;
}

// Uniform values in [lo, hi), every `nan_every`-th one NaN (0: none).
D Uniform(Shape shape, unsigned seed, double lo = 0.0, double hi = 1.0, std::size_t nan_every = 0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  D out(std::move(shape));
  // NaNs land at flat indices 3, 3 + nan_every, 3 + 2 x nan_every and so on. A NaN entry draws
  // nothing from the generator.
  for (std::size_t i = 0; i < out.size(); ++i) out.flat(i) = nan_every && i % nan_every == 3 ? nan : u(rng);
  return out;
}
// Deterministic class labels in [0, classes), drawn from their own seeded generator.
D Labels(std::size_t n, std::size_t classes, unsigned seed) {
  std::mt19937_64 rng(seed);
  D out(Shape{n});
  for (std::size_t i = 0; i < n; ++i) out.flat(i) = static_cast<double>(rng() % classes);
  return out;
}

// Batches, forward passes (reduced by their mean or flattened) and box features are summed
// straight from the inputs; the numbers must be those of the composed general path, bit for bit,
// and the notice for passes without a mode printed as often.
TEST(MiscalibrationMeasure, SinglePassLayoutsMatchTheComposedPath) {
  // A case lists batches of X and y with an optional uncertainty mode, the same inputs the general
  // preparation takes.
  struct Case {
    const char* name;
    MiscalibrationSettings settings;
    std::vector<D> X;
    std::vector<D> y;
    std::optional<std::string> uncertainty;
  };
  const MiscalibrationSettings top{.bins = std::int64_t{5}};
  const MiscalibrationSettings adaptive{.bins = std::int64_t{4}, .equal_intervals = false};
  const MiscalibrationSettings boxes{.bins = std::vector<std::int64_t>{3, 2, 2}, .detection = true};
  const MiscalibrationSettings boxes_adaptive{.bins = std::int64_t{3}, .equal_intervals = false, .detection = true};
  const std::vector<Case> cases = {
      {"batches of three classes, a NaN, unequal sizes",
       top,
       {Uniform({40, 3}, 1, 0, 1, 17), Uniform({7, 3}, 2, -0.2, 1.2)},
       {Labels(40, 3, 3), Labels(7, 3, 4)},
       std::nullopt},
      {"batches of one and two columns",
       top,
       {Uniform({30}, 5), Uniform({25, 2}, 6, 0, 1, 9)},
       {Labels(30, 2, 7), Labels(25, 2, 8)},
       std::nullopt},
      {"quantile edges per batch",
       adaptive,
       {Uniform({33, 3}, 9, 0, 1, 11), Uniform({12, 3}, 10)},
       {Labels(33, 3, 11), Labels(12, 3, 12)},
       std::nullopt},
      {"passes reduced by their mean, top label", top, {Uniform({4, 20, 3}, 13)}, {Labels(20, 3, 14)}, "mean"},
      {"passes without a mode",
       top,
       {Uniform({3, 15, 2}, 15), Uniform({3, 9, 2}, 16)},
       {Labels(15, 2, 17), Labels(9, 2, 18)},
       std::nullopt},
      // more than 128 passes: the pairwise sum splits
      {"many passes with a NaN", top, {Uniform({130, 40, 3}, 19, 0, 1, 5000)}, {Labels(40, 3, 20)}, "mean"},
      {"(R, N) passes of one column", top, {Uniform({5, 16}, 21)}, {Labels(16, 2, 22)}, "mean"},
      {"one pass of (N, K) with a mode", top, {Uniform({16, 3}, 23)}, {Labels(16, 3, 24)}, "mean"},
      {"flattened passes, equal widths", top, {Uniform({4, 9, 2}, 35, 0, 1, 10)}, {Labels(9, 2, 36)}, "flatten"},
      {"flattened passes, outcomes tiled", adaptive, {Uniform({3, 10, 3}, 25)}, {Labels(10, 3, 26)}, "flatten"},
      {"box features, batches",
       boxes,
       {Uniform({30, 3}, 27, 0, 1, 13), Uniform({8, 3}, 28)},
       {Labels(30, 2, 29), Labels(8, 2, 30)},
       std::nullopt},
      {"box features, passes reduced by their mean", boxes, {Uniform({3, 12, 3}, 31)}, {Labels(12, 2, 32)}, "mean"},
      {"box features, an outcome per pass, quantile edges",
       boxes_adaptive,
       {Uniform({2, 14, 3}, 33, 0, 1, 7)},
       {Labels(28, 2, 34).reshape(Shape{2, 14})},
       "flatten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Miscalibration engine(c.settings);
    for (const char* metric : {"ece", "ace", "mce"}) {
      ::testing::internal::CaptureStdout();
      const Miscalibration::Measurement fast = engine._measure(c.X, c.y, metric, c.uncertainty);
      const std::string fast_out = ::testing::internal::GetCapturedStdout();
      ::testing::internal::CaptureStdout();
      const Miscalibration::Measurement composed = ComposedMeasure(engine, metric, c.X, c.y, c.uncertainty);
      EXPECT_EQ(fast_out, ::testing::internal::GetCapturedStdout());
      EXPECT_EQ(fast.score, composed.score) << metric;
      EXPECT_TRUE(array_equal(fast.bin_map, composed.bin_map, true)) << metric;
      EXPECT_TRUE(array_equal(fast.samples_map, composed.samples_map, true)) << metric;
      EXPECT_TRUE(array_equal(fast.uncertainty_map, composed.uncertainty_map, true)) << metric;
      // A single batch is also measured without the list wrapper. Only its score is compared, and
      // its output is discarded.
      if (c.X.size() == 1) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(engine._measure(c.X[0], c.y[0], metric, c.uncertainty).score, composed.score) << metric;
        ::testing::internal::GetCapturedStdout();
      }
    }
  }
}

// Copies column 0 of a row-major 2-D array, stepping by the row length.
D FirstColumn(const D& X) {
  D out(Shape{X.shape()[0]});
  for (std::size_t i = 0; i < out.size(); ++i) out.flat(i) = X.flat(i * X.shape()[1]);
  return out;
}

// One batch binned in place gives what binning() gives over the prepared batch -- histograms,
// counts and edges bit for bit -- in every layout, and the general path's errors.
TEST(MiscalibrationBinned, MatchesBinningThePreparedBatch) {
  struct Case {
    const char* name;
    MiscalibrationSettings settings;
    D X;
    D y;
  };
  const std::vector<Case> cases = {
      {"one binary confidence, sparse bins blanked",
       {.bins = std::int64_t{6}, .sample_threshold = 4},
       Uniform({50}, 41, 0, 1, 13),
       Labels(50, 2, 42)},
      {"confidences of exactly 0 and 1",
       {.bins = std::int64_t{4}},
       D(std::vector<double>{0.0, 1.0, 0.5, 0.25, 1.0, 0.0}),
       D(std::vector<double>{0, 1, 1, 0, 0, 1})},
      {"two columns", {.bins = std::int64_t{5}}, Uniform({30, 2}, 43), Labels(30, 2, 44)},
      {"top label of three classes", {.bins = std::int64_t{5}}, Uniform({40, 3}, 45, -0.1, 1.1, 9), Labels(40, 3, 46)},
      {"quantile edges",
       {.bins = std::int64_t{4}, .equal_intervals = false},
       Uniform({33, 3}, 47, 0, 1, 11),
       Labels(33, 3, 48)},
      {"detection flags", {.bins = std::int64_t{7}, .detection = true}, Uniform({25}, 49), Labels(25, 2, 50)},
      // numpy: the edges linspace(0, 1, 11)[3] = 0.30000000000000004 and [7] = 0.7000000000000001
      // put 0.3 in bin 2 and 0.7 in bin 6, though 0.3 * 10 and 0.7 * 10 reach 3 and 7
      {"exact decimals on the edges of ten bins",
       {.bins = std::int64_t{10}, .detection = true},
       D(std::vector<double>{0.3, 0.3, 0.30000000000000004, 0.7, 0.7000000000000001, 0.1, 0.2, 0.6}),
       D(std::vector<double>{1, 0, 1, 1, 0, 1, 0, 1})},
      {"detection with box features",
       {.bins = std::vector<std::int64_t>{3, 2, 2}, .detection = true, .sample_threshold = 2},
       Uniform({30, 3}, 51, 0, 1, 13),
       Labels(30, 2, 52)},
      {"passes without a mode", {.bins = std::int64_t{5}}, Uniform({3, 15, 3}, 53), Labels(15, 3, 54)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Miscalibration engine(c.settings);
    ::testing::internal::CaptureStdout();
    // binned works on the raw batch in one step. The reference prepares the batch first, then bins
    // the matched flags, confidences and uncertainty over the prepared edges.
    const Miscalibration::BinningResult fast = engine.binned(c.X, c.y);
    const std::string fast_out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    const Miscalibration::Prepared p = engine.prepare(c.X, c.y);
    const D& X = p.X.front();
    const Miscalibration::BinningResult general =
        engine.binning(p.bin_bounds.front(), X, {p.matched.front(), FirstColumn(X), p.confidence_uncertainty.front()});
    EXPECT_EQ(fast_out, ::testing::internal::GetCapturedStdout());
    ASSERT_EQ(fast.histograms.size(), 3u);
    for (std::size_t v = 0; v < 3; ++v) EXPECT_TRUE(array_equal(fast.histograms[v], general.histograms[v])) << v;
    EXPECT_TRUE(array_equal(fast.num_samples_hist, general.num_samples_hist));
    // The edge arrays are compared too, one per feature.
    ASSERT_EQ(fast.edges.size(), general.edges.size());
    for (std::size_t d = 0; d < fast.edges.size(); ++d) EXPECT_TRUE(array_equal(fast.edges[d], general.edges[d])) << d;
  }
  // Labels at the edges of validity: the in-place scan must accept and refuse what the general
  // preparation accepts and refuses, with its message.
  for (const auto& [columns, label] : std::vector<std::pair<std::size_t, double>>{
           {1, -0.0}, {1, 1.5}, {1, -1.0}, {1, nan}, {1, 2.0}, {3, 2.0}, {3, 1.5}, {3, 3.0}, {3, -0.5}, {3, nan}}) {
    SCOPED_TRACE(label);
    const Miscalibration engine({.bins = std::int64_t{4}});
    const D X = columns == 1 ? Uniform({3}, 61) : Uniform({3, columns}, 62);
    const D y(std::vector<double>{0.0, label, 1.0});
    std::string general_error, fast_error;
    D general_counts, fast_counts;
    try {
      const Miscalibration::Prepared p = engine.prepare(X, y);
      general_counts = engine.binning(p.bin_bounds.front(), p.X.front(), {p.matched.front()}).num_samples_hist;
    } catch (const Error& e) {
      general_error = e.message();
    }
    try {
      fast_counts = engine.binned(X, y).num_samples_hist;
    } catch (const Error& e) {
      fast_error = e.message();
    }
    EXPECT_EQ(fast_error, general_error);
    EXPECT_TRUE(array_equal(fast_counts, general_counts));
  }
  const Miscalibration binary({.bins = std::int64_t{4}});
  // binned refuses an empty batch, an out-of-range label and, in detection mode, a non-binary
  // outcome, each with the general path's message.
  ExpectError<AssertionError>([&] { binary.binned(D(Shape{0}), D(Shape{0})); }, "No samples provided.");
  ExpectError<ValueError>(
      [&] {
        binary.binned(D(std::vector<double>{0.2, 0.9}), D(std::vector<double>{0, 2}));
      },
      "Label 2 is not a class of the 1 confidence columns.");
  const Miscalibration detection({.bins = std::int64_t{4}, .detection = true});
  ExpectError<ValueError>(
      [&] {
        detection.binned(D(std::vector<double>{0.2, 0.9}), D(std::vector<double>{0, 0.5}));
      },
      "On detection, only binary values for y are valid.");
}

// Every batch binned in place gives what prepare() and binning() give -- histograms, counts and
// edges bit for bit -- and the mean outcome and mean confidence of the prepared rows, in the
// batched, pass and box-feature layouts (NaN confidences included).
TEST(MiscalibrationBinned, BatchesInPlaceMatchThePreparedBatches) {
  struct Case {
    const char* name;
    MiscalibrationSettings settings;
    std::vector<D> X;
    std::vector<D> y;
    std::optional<std::string> uncertainty;
  };
  const MiscalibrationSettings top{.bins = std::int64_t{5}, .sample_threshold = 3};
  const MiscalibrationSettings adaptive{.bins = std::int64_t{4}, .equal_intervals = false};
  const MiscalibrationSettings boxes{.bins = std::vector<std::int64_t>{3, 2, 2}, .detection = true};
  const std::vector<Case> cases = {
      {"batches of three classes, a NaN, unequal sizes",
       top,
       {Uniform({40, 3}, 71, 0, 1, 17), Uniform({7, 3}, 72, -0.2, 1.2)},
       {Labels(40, 3, 73), Labels(7, 3, 74)},
       std::nullopt},
      {"one and two columns, a NaN", top, {Uniform({30}, 75, 0, 1, 11), Uniform({25, 2}, 76)},
       {Labels(30, 2, 77), Labels(25, 2, 78)}, std::nullopt},
      {"quantile edges", adaptive, {Uniform({33, 3}, 79, 0, 1, 11)}, {Labels(33, 3, 80)}, std::nullopt},
      {"passes reduced by their mean", top, {Uniform({4, 20, 3}, 81)}, {Labels(20, 3, 82)}, "mean"},
      {"passes without a mode", top, {Uniform({3, 15, 2}, 83)}, {Labels(15, 2, 84)}, std::nullopt},
      {"flattened passes", adaptive, {Uniform({3, 10, 3}, 85)}, {Labels(10, 3, 86)}, "flatten"},
      {"box features with a NaN, batches",
       boxes,
       {Uniform({30, 3}, 87, 0, 1, 13), Uniform({8, 3}, 88)},
       {Labels(30, 2, 89), Labels(8, 2, 90)},
       std::nullopt},
      {"box features, an outcome per pass",
       {.bins = std::int64_t{3}, .detection = true},
       {Uniform({2, 14, 3}, 91)},
       {Labels(28, 2, 92).reshape(Shape{2, 14})},
       "flatten"},
  };
  // Treats two NaNs as equal, since a NaN confidence makes the mean confidence of a batch NaN.
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Miscalibration engine(c.settings);
    // binned_in_place takes the batches by pointer.
    std::vector<const D*> xs, ys;
    for (std::size_t b = 0; b < c.X.size(); ++b) {
      xs.push_back(&c.X[b]);
      ys.push_back(&c.y[b]);
    }
    ::testing::internal::CaptureStdout();
    // An empty optional would mean the in-place path declined the input and left it to the general
    // one.
    const std::optional<Miscalibration::BatchBinnings> fast = engine.binned_in_place(xs, ys, c.uncertainty);
    const std::string fast_out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fast.has_value());
    ::testing::internal::CaptureStdout();
    const Miscalibration::Prepared p = engine.prepare(c.X, c.y, c.uncertainty);
    EXPECT_EQ(fast_out, ::testing::internal::GetCapturedStdout());
    // Beyond the histograms, each in-place batch carries its mean matched flag and its mean
    // confidence over the prepared rows.
    EXPECT_EQ(fast->num_features, p.num_features);
    ASSERT_EQ(fast->batches.size(), p.X.size());
    for (std::size_t b = 0; b < p.X.size(); ++b) {
      SCOPED_TRACE(b);
      const D& X = p.X[b];
      const D confidence = FirstColumn(X);
      const Miscalibration::BinningResult general =
          engine.binning(p.bin_bounds[b], X, {p.matched[b], confidence, p.confidence_uncertainty[b]});
      const Miscalibration::BatchBinning& batch = fast->batches[b];
      ASSERT_EQ(batch.binning.histograms.size(), 3u);
      for (std::size_t v = 0; v < 3; ++v) {
        EXPECT_TRUE(array_equal(batch.binning.histograms[v], general.histograms[v])) << v;
      }
      EXPECT_TRUE(array_equal(batch.binning.num_samples_hist, general.num_samples_hist));
      ASSERT_EQ(batch.binning.edges.size(), general.edges.size());
      for (std::size_t d = 0; d < general.edges.size(); ++d) {
        EXPECT_TRUE(array_equal(batch.binning.edges[d], general.edges[d])) << d;
      }
      double matched = 0.0, conf = 0.0;
      for (std::size_t i = 0; i < confidence.size(); ++i) {
        matched += p.matched[b].flat(i);
        conf += confidence.flat(i);
      }
      const double rows = static_cast<double>(confidence.size());
      EXPECT_TRUE(same(batch.mean_matched, matched / rows)) << batch.mean_matched;
      EXPECT_TRUE(same(batch.mean_confidence, conf / rows)) << batch.mean_confidence;
    }
  }
  // what the general preparation must read or refuse is left to it
  const Miscalibration binary({.bins = std::int64_t{4}});
  const D X(std::vector<double>{0.2, 0.9});
  const D bad(std::vector<double>{0, 2});
  const D good(std::vector<double>{0, 1});
  // The in-place path declines an invalid label, an empty batch list and the median mode by
  // returning no value instead of raising.
  EXPECT_FALSE(binary.binned_in_place({&X}, {&bad}, std::nullopt).has_value());
  EXPECT_FALSE(binary.binned_in_place({}, {}, std::nullopt).has_value());
  EXPECT_FALSE(binary.binned_in_place({&X}, {&good}, std::string("median")).has_value());
}

}  // namespace
TEST(EqualWidthSums, RowsSummedByTheCallerBinAsTheEngine) {
  // Confidences on and next to every edge of five bins (0.6 and 0.2 * 3 differ in the last
  // bit), outside [0, 1] and at the clip bounds; the outcomes of a two-class problem. Added in
  // the engine's reading order, the caller's sums give the engine's binning at each threshold,
  // its edges and its means over all rows.
  const std::vector<double> x = {0.0,  0.2, 0.4,        0.6, 0.8, 1.0,  0.2 * 3,     1.0 - eps / 2, eps / 2,
                                 -0.5, 1.7, 0.19999999, 0.4, 0.6, 0.61, 0.999999999, 0.5,           0.2};
  std::vector<double> y;
  // An outcome of 1 falls on every third row, since i x 7 and i leave the same remainder modulo 3.
  for (std::size_t i = 0; i < x.size(); ++i) y.push_back(static_cast<double>((i * 7) % 3 == 0));
  // Five equal-width bins, filled one row at a time with confidences the caller clips first, using
  // the engine's own clip.
  EqualWidthSums sums(5);
  for (std::size_t i = 0; i < x.size(); ++i) sums.add(EqualWidthSums::clip(x[i]), y[i]);
  EXPECT_EQ(sums.rows(), x.size());
  // The same rows added in two runs of rows.
  std::vector<double> clipped;
  for (const double v : x) clipped.push_back(EqualWidthSums::clip(v));
  EqualWidthSums runs(5);
  const std::span<const double> all_x(clipped), all_y(y);
  // The same clipped rows, added in two spans split after row 7, must build the same sums as
  // adding them one at a time.
  runs.add_rows(all_x.first(7), all_y.first(7));
  runs.add_rows(all_x.subspan(7), all_y.subspan(7));
  EXPECT_EQ(runs.rows(), x.size());
  const D X(x), Y(y);
  // One sums object serves thresholds 1, 3 and 5, so the sums hold raw counts and the threshold
  // applies only when binning is called.
  for (const std::int64_t threshold : {std::int64_t{1}, std::int64_t{3}, std::int64_t{5}}) {
    SCOPED_TRACE(threshold);
    const Miscalibration engine({.bins = std::int64_t{5}, .sample_threshold = threshold});
    const Miscalibration::BinningResult binned = engine.binned(X, Y);
    const std::optional<Miscalibration::BatchBinnings> in_place = engine.binned_in_place({&X}, {&Y}, std::nullopt);
    ASSERT_TRUE(in_place.has_value());
    const Miscalibration::BatchBinning& reference = in_place->batches.front();
    // binning(threshold) must match both engine paths in histograms, counts, edges and batch
    // means.
    const Miscalibration::BatchBinning ours = sums.binning(threshold);
    ASSERT_EQ(ours.binning.histograms.size(), 3u);
    for (std::size_t v = 0; v < 3; ++v) {
      EXPECT_TRUE(array_equal(ours.binning.histograms[v], binned.histograms[v])) << v;
      EXPECT_TRUE(array_equal(ours.binning.histograms[v], reference.binning.histograms[v])) << v;
    }
    EXPECT_TRUE(array_equal(ours.binning.num_samples_hist, binned.num_samples_hist));
    ASSERT_EQ(ours.binning.edges.size(), 1u);
    EXPECT_TRUE(array_equal(ours.binning.edges[0], binned.edges[0]));
    EXPECT_EQ(ours.mean_matched, reference.mean_matched);
    EXPECT_EQ(ours.mean_confidence, reference.mean_confidence);
    const Miscalibration::BatchBinning from_runs = runs.binning(threshold);
    for (std::size_t v = 0; v < 3; ++v)
      EXPECT_TRUE(array_equal(from_runs.binning.histograms[v], ours.binning.histograms[v])) << v;
    EXPECT_TRUE(array_equal(from_runs.binning.num_samples_hist, ours.binning.num_samples_hist));
    EXPECT_EQ(from_runs.mean_matched, ours.mean_matched);
    EXPECT_EQ(from_runs.mean_confidence, ours.mean_confidence);
  }
  // A zero bin count is refused with the engine's own message.
  ExpectError<ValueError>([] { EqualWidthSums(0); }, "Parameter 'bins' must be at least 1, got 0.");
}

}  // namespace kalvorcore::orvik::metrics
