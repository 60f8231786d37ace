/*
 * Tests ReliabilityDiagram in its three layouts, chosen by the number of feature columns. One
 * column gives a confidence histogram beside a reliability diagram. Two columns give accuracy,
 * confidence and calibration-error curves over one feature. Three columns give a heat map of the
 * calibration error over two features. Each test plots small hand-built inputs, reads the drawn
 * bars, lines and images back (mostly through the JSON helpers), and compares them with values
 * worked out in the comments. Further tests cover refusals, legend placement, error wrapping,
 * metric case, saving, and drawing a binning made beforehand.
 */
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore::orvik::presentation {
namespace {

using kalvorcore::testing::ExpectError;
using kalvorcore::testing::ExpectPlainError;
using ::testing::ElementsAre;
using D = NdArray<double>;
namespace plt = kalvorcore::plot;

// Two-sided 95% quantile of the standard normal; error-bar half-widths are this times the per-bin
// standard deviation, e.g. z95 * 0.05 below.
constexpr double z95 = 1.959963984540054;

class ReliabilityDiagramTest : public ::testing::Test {
 protected:
  // Resets rc settings before and after each test, so a style context or option set in one test
  // cannot change the drawing in another.
  void SetUp() override { plt::rcdefaults(); }
  void TearDown() override { plt::rcdefaults(); }
};

// Turns a JSON list into doubles, mapping None (a masked cell) to NaN so expectations can mark
// masked cells with NaN.
std::vector<double> numbers(const Value& list) {
  std::vector<double> out;
  for (const Value& v : list.as_list()) out.push_back(v.is_none() ? std::nan("") : v.as_float());
  return out;
}

// Compares element-wise to 1e-12; a NaN in `want` requires a NaN in `got`. A size mismatch returns
// from this helper only, not from the calling test.
void expect_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    else
      EXPECT_NEAR(got[i], want[i], 1e-12) << what << " [" << i << "]";
  }
}

// Splits 0xRRGGBB into channels scaled to [0, 1], e.g. 0xE63241 gives red 230/255; `a` is the
// alpha.
plt::Rgba hex(unsigned v, double a = 1.0) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, a};
}

// ------------------------------------------------------------------ one feature

// Binary input, one score, five bins of width 0.2:
//   bin 0: 0.05, 0.15, 0.18 with labels 0, 0, 1 -> accuracy 1/3, confidence 0.38/3, 3 samples
//   bins 1, 2: empty -> both at the centre (0.3, 0.5), no gap
//   bin 3: 0.62, 0.66 with 1, 0 -> accuracy 0.5, confidence 0.64, 2 samples
//   bin 4: 0.91, 0.95, 0.97, all 1 -> accuracy 1, confidence 2.83/3, 3 samples
const D kX{0.05, 0.15, 0.18, 0.62, 0.66, 0.91, 0.95, 0.97};
// Labels for kX: five of the eight are 1, so the mean accuracy is 0.625.
const D kY{0, 0, 1, 1, 0, 1, 1, 1};
// Left edges of the five equal-width bins over [0, 1].
const std::vector<double> kLeft{0.0, 0.2, 0.4, 0.6, 0.8};

TEST_F(ReliabilityDiagramTest, ConfidenceHistogramReadBack) {
  ReliabilityDiagram diagram({.bins = std::int64_t{5}});
  auto given = plt::figure({.figsize = std::make_pair(6.7, 6.7)});
  // Passing `fig` makes plot() draw into that figure and return it rather than create one.
  auto fig = diagram.plot(kX, kY, {.fig = given});
  ASSERT_EQ(fig, given);
  // Axes order is fixed: histogram first, reliability diagram second.
  ASSERT_EQ(fig->axes().size(), 2u);
  const plt::Axes& hist = *fig->axes()[0];
  const plt::Axes& rel = *fig->axes()[1];

  const Value h = utils::get_bar_chart_json(hist, "x", "y");
  expect_near(numbers(h["x"]), kLeft, "histogram left edges");
  expect_near(numbers(h["y"]), {0, 0, 0, 0, 0}, "histogram bottoms");
  expect_near(numbers(h["width"]), {0.2, 0.2, 0.2, 0.2, 0.2}, "histogram widths");
  // Heights are percentage shares of the 8 samples: 3/8 = 37.5 for bins 0 and 4, 2/8 = 25 for bin
  // 3.
  expect_near(numbers(h["height"]), {37.5, 0, 0, 25, 37.5}, "histogram heights");
  const plt::Rgba blue = hex(0x0A2A46), red = hex(0xE63241, 0.5);
  for (const auto& r : hist.patches()) EXPECT_EQ(r->get_facecolor(), blue);
  EXPECT_EQ(hist.patches()[0]->get_edgecolor(), hex(0xFFFFFF));
  const auto hl = hist.get_lines();
  ASSERT_EQ(hl.size(), 2u);
  // Vertical dashed line at the mean accuracy, 5/8 = 0.625, spanning the full 0..100 height.
  EXPECT_THAT(hl[0]->get_xdata(), ElementsAre(0.625, 0.625));
  EXPECT_THAT(hl[0]->get_ydata(), ElementsAre(0.0, 100.0));
  EXPECT_EQ(hl[0]->get_linestyle(), "--");
  EXPECT_EQ(hl[0]->get_color(), plt::Color(std::string(utils::style::veskogray)));
  // Dotted line at the mean confidence: the kX values sum to 4.49, over 8 samples.
  EXPECT_NEAR(hl[1]->get_xdata()[0], 4.49 / 8, 1e-12);
  EXPECT_EQ(hl[1]->get_linestyle(), ":");
  EXPECT_EQ(hist.get_title(), "Confidence Histogram");
  EXPECT_EQ(hist.get_xlabel(), "Confidence");
  EXPECT_EQ(hist.get_ylabel(), "% of Samples");
  EXPECT_EQ(hist.get_ylim(), std::make_pair(0.0, 100.0));
  EXPECT_THAT(hist.get_legend()->get_texts(),
              ElementsAre("Avg. Accuracy", "Avg. Confidence", "Relative Amount of Samples"));

  const Value r = utils::get_bar_chart_json(rel, "x", "y");
  // Bin 0 mean of 0.05, 0.15 and 0.18 is 0.38/3; bin 4 mean of 0.91, 0.95 and 0.97 is 2.83/3.
  const double acc0 = 1.0 / 3, conf0 = 0.38 / 3, conf4 = 2.83 / 3;
  // Ten bars: five accuracy bars, then five gap bars over the same left edges.
  expect_near(numbers(r["x"]), {0.0, 0.2, 0.4, 0.6, 0.8, 0.0, 0.2, 0.4, 0.6, 0.8}, "reliability left edges");
  // Gap bars start at the accuracy. Empty bins 1 and 2 sit at their centres 0.3 and 0.5, so their
  // gaps have zero height.
  expect_near(numbers(r["y"]), {0, 0, 0, 0, 0, acc0, 0.3, 0.5, 0.5, 1.0}, "reliability bottoms");
  // Gap heights are confidence minus accuracy and may be negative: bin 4 gives 2.83/3 - 1. Bin 3
  // gives 0.64 - 0.5 = 0.14.
  expect_near(numbers(r["height"]), {acc0, 0.3, 0.5, 0.5, 1.0, conf0 - acc0, 0, 0, 0.14, conf4 - 1.0},
              "reliability heights");
  const auto& rgba = r["rgba"].as_list();
  // Only the red channel and alpha are checked; blue and the half-transparent red differ in both.
  for (std::size_t i = 0; i < 10; ++i) {
    const plt::Rgba want = i < 5 ? blue : red;
    EXPECT_NEAR(rgba[i][0].as_float(), want.r, 1e-12);
    EXPECT_NEAR(rgba[i][3].as_float(), want.a, 1e-12) << "bar " << i;
  }
  // Without several forward passes there is no spread, so no error-bar collection is added.
  EXPECT_TRUE(rel.collections().empty()) << "no error bars without forward passes";
  ASSERT_EQ(rel.get_lines().size(), 1u);
  EXPECT_EQ(rel.get_lines()[0]->get_linestyle(), "--");
  EXPECT_EQ(rel.get_title(), "Reliability Diagram");
  EXPECT_EQ(rel.get_ylabel(), "Accuracy");
  EXPECT_EQ(rel.get_ylim(), std::make_pair(0.0, 1.0));
  EXPECT_THAT(rel.get_legend()->get_texts(), ElementsAre("Perfect Calibration", "Output", "Gap"));

  // the uncertainty aspect relabels: lines first, then the bar sets, three entries
  fig->axes()[1]->legend({.labels = {"a", "b", "c"}});
  // Relabelling keeps the handles and their order: the calibration line, then the output bars,
  // then the gap bars.
  const auto& entries = fig->axes()[1]->get_legend()->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].handle, rel.get_lines()[0]);
  EXPECT_EQ(entries[1].handle, rel.containers()[0]);
  EXPECT_EQ(entries[2].handle, rel.containers()[1]);
}

TEST_F(ReliabilityDiagramTest, ConfidenceHistogramVariants) {
  {  // a sample threshold blanks the means of bin 3 but keeps its share
    // Bins with fewer than 3 samples are blanked. Bin 3 has 2, so its accuracy and gap become 0;
    // bins 0 and 4 have exactly 3 and are kept.
    ReliabilityDiagram diagram({.bins = std::int64_t{5}, .sample_threshold = 3});
    auto fig = diagram.plot(kX, kY);
    // A figure created by plot() itself is 7 by 6 inches.
    EXPECT_EQ(fig->get_size_inches(), std::make_pair(7.0, 6.0));
    // The histogram share of bin 3 stays 25: the threshold affects only the reliability bars.
    expect_near(numbers(utils::get_bar_chart_json(*fig->axes()[0], "", "")["height"]), {37.5, 0, 0, 25, 37.5},
                "shares");
    const Value r = utils::get_bar_chart_json(*fig->axes()[1], "", "");
    // Empty bins 1 and 2 still sit at their centres; only bin 3 drops to 0.
    expect_near(numbers(r["height"]), {1.0 / 3, 0.3, 0.5, 0.0, 1.0, 0.38 / 3 - 1.0 / 3, 0, 0, 0.0, 2.83 / 3 - 1.0},
                "heights");
  }
  {  // a title suffix, an empty one included
    ReliabilityDiagram diagram({.bins = std::int64_t{5}, .title_suffix = "ctor"});
    auto fig = diagram.plot(kX, kY);
    EXPECT_EQ(fig->axes()[0]->get_title(), "Confidence Histogram - ctor");
    // A suffix given to plot() overrides the constructor's, and an empty one still adds the " - "
    // separator.
    fig = diagram.plot(kX, kY, {.title_suffix = ""});
    EXPECT_EQ(fig->axes()[1]->get_title(), "Reliability Diagram - ");
  }
  {  // multi-class top label: always one feature, whatever the number of columns
    ReliabilityDiagram diagram({.bins = std::int64_t{2}});
    // Each row is a score vector; its largest entry is the confidence and its argmax the
    // prediction, giving predictions 0, 2, 2 against labels 0, 1, 2.
    const D scores{{0.7, 0.2, 0.1}, {0.1, 0.3, 0.6}, {0.2, 0.2, 0.6}};
    // Three score columns still give the one-feature layout with two axes.
    auto fig = diagram.plot(scores, D{0, 1, 2});
    ASSERT_EQ(fig->axes().size(), 2u);
    // top scores 0.7, 0.6, 0.6, all in bin 1; matched 1, 0, 1
    expect_near(numbers(utils::get_bar_chart_json(*fig->axes()[1], "", "")["height"]),
                {0.25, 2.0 / 3, 0.0, 1.9 / 3 - 2.0 / 3}, "top label");
  }
}

TEST_F(ReliabilityDiagramTest, ErrorBarsFromForwardPasses) {
  // two passes; means 0.1, 0.3, 0.7, 0.9 with population variances 0.0025, 0, 0.0025, 0
  const D passes{{0.05, 0.3, 0.65, 0.9}, {0.15, 0.3, 0.75, 0.9}};
  // Each row of `passes` is one forward pass over the same four samples; with "mean" the bins use
  // the per-sample means.
  ReliabilityDiagram diagram({.bins = std::int64_t{5}});
  auto fig = diagram.plot(passes, D{0, 1, 1, 1}, {.uncertainty = "mean"});
  const plt::Axes& rel = *fig->axes()[1];
  ASSERT_EQ(rel.containers().size(), 2u);
  // The error bars hang on the accuracy bars (first container) only; the gap bars have none.
  const auto err = rel.containers()[0]->errorbar();
  ASSERT_TRUE(err);
  EXPECT_EQ(rel.containers()[1]->errorbar(), nullptr);
  EXPECT_GT(err->cap_halfwidth, 0.0);
  // sqrt(0.0025) = 0.05 is the standard deviation for samples 0 and 2, which land in bins 0 and 3.
  const double u = z95 * 0.05;
  // Bin 0 holds mean 0.1 with label 0, so accuracy 0; empty bin 2 sits at its centre 0.5; bins 1,
  // 3 and 4 each hold one correct sample.
  const std::vector<double> acc{0.0, 1.0, 0.5, 1.0, 1.0}, half{u, 0, 0, u, 0};
  ASSERT_EQ(err->segments().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Each segment is vertical at the bin centre, 0.1 + 0.2 * i.
    EXPECT_NEAR(err->segments()[i].p0[0], 0.1 + 0.2 * static_cast<double>(i), 1e-12);
    EXPECT_NEAR(err->segments()[i].p0[1], acc[i] - half[i], 1e-12) << i;
    EXPECT_NEAR(err->segments()[i].p1[1], acc[i] + half[i], 1e-12) << i;
  }
  // error-bar pieces never count as legend entries
  EXPECT_EQ(rel.get_legend()->entries().size(), 3u);
}

TEST_F(ReliabilityDiagramTest, BatchesCountOnceEach) {
  // batch A: 0.1 (wrong) in bin 0, three 0.9 (two right) in bin 4; batch B: two 0.9, both right
  ReliabilityDiagram diagram({.bins = std::int64_t{5}});
  // Batches of different sizes: shares and accuracies are averaged over batches, not pooled over
  // all 6 samples.
  auto fig = diagram.plot(std::vector<D>{D{0.1, 0.9, 0.9, 0.9}, D{0.9, 0.9}}, std::vector<D>{D{0, 1, 1, 0}, D{1, 1}});
  // Batch A puts 25% in bin 0 and 75% in bin 4, batch B puts 100% in bin 4; averaged per batch
  // this gives 12.5 and 87.5, not the pooled 1/6.
  expect_near(numbers(utils::get_bar_chart_json(*fig->axes()[0], "", "")["height"]), {12.5, 0, 0, 0, 87.5}, "shares");
  // bin 0: (0 + centre 0.1) / 2; bin 4: (2/3 + 1) / 2
  expect_near(numbers(utils::get_bar_chart_json(*fig->axes()[1], "", "")["height"]),
              {0.05, 0.3, 0.5, 0.7, 5.0 / 6, 0.05, 0, 0, 0, 0.9 - 5.0 / 6}, "accuracy and gap");
  // The mean lines also average per batch. Accuracy is (2/4 + 2/2) / 2 = 0.75 and confidence is
  // ((0.1 + 2.7) / 4 + 0.9) / 2 = 0.8, where pooling would give 4/6 for accuracy.
  const auto lines = fig->axes()[0]->get_lines();
  EXPECT_NEAR(lines[0]->get_xdata()[0], 0.75, 1e-12);
  EXPECT_NEAR(lines[1]->get_xdata()[0], 0.8, 1e-12);
}

// ------------------------------------------------------------------ two features

// Four feature bins of width 0.25 (midpoints 0.125 … 0.875), two confidence bins:
//   column 0: 0.2 (wrong), 0.8 (right) -> accuracy 0.5, confidence 0.5, ECE 0.2
//   column 1: 0.9 (right)              -> 1, 0.9, 0.1
//   column 2: 0.6, 0.7 (both wrong)    -> 0, 0.65, 0.65
//   column 3: 0.4 (right)              -> 1, 0.4, 0.6
const D kConfFeature{{0.2, 0.1}, {0.8, 0.1}, {0.9, 0.3}, {0.6, 0.6}, {0.7, 0.6}, {0.4, 0.9}};
// Column 0 is the confidence and column 1 the feature cx; with bins {2, 4} the confidence gets 2
// bins and cx gets 4.
const D kMatchedFeature{0, 1, 1, 0, 0, 1};

// The cubic through four points (Lagrange form): what the spline is with four knots.
double cubic_through(const std::vector<double>& x, const std::vector<double>& y, double t) {
  // Lagrange form: each term is y[i] times the product of (t - x[j]) / (x[i] - x[j]) over j != i,
  // so it equals y[i] at x[i] and 0 at every other knot.
  double sum = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    double w = y[i];
    for (std::size_t j = 0; j < 4; ++j)
      if (j != i) w *= (t - x[j]) / (x[i] - x[j]);
    sum += w;
  }
  return sum;
}

TEST_F(ReliabilityDiagramTest, CurvesOverOneFeature) {
  // With detection, the labels mean matched or not, and the extra columns are features to bin
  // over.
  ReliabilityDiagram diagram({.bins = std::vector<std::int64_t>{2, 4}, .detection = true});
  auto given = plt::figure();
  auto fig = diagram.plot(kConfFeature, kMatchedFeature,
                          {.feature_names = std::vector<std::string>{"cx", "cy"}, .fig = given});
  ASSERT_EQ(fig, given);
  ASSERT_EQ(fig->axes().size(), 2u);
  const plt::Axes& ax1 = *fig->axes()[0];
  const plt::Axes& ax11 = *fig->axes()[1];
  // The ECE curve is drawn on a twin of the first axes, so it has its own y scale.
  EXPECT_EQ(ax11.twin_parent(), fig->axes()[0]);
  const auto lines = ax1.get_lines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(ax11.get_lines().size(), 1u);
  const std::vector<double> mid{0.125, 0.375, 0.625, 0.875};
  const std::vector<std::pair<std::shared_ptr<plt::Line2D>, std::vector<double>>> curves = {
      {lines[0], {0.5, 1.0, 0.0, 1.0}},
      {lines[1], {0.5, 0.9, 0.65, 0.4}},
      {ax11.get_lines()[0], {0.2, 0.1, 0.65, 0.6}}};
  for (const auto& [line, at_mid] : curves) {
    // Each curve is sampled at 1000 evenly spaced points over [0, 1], so the step is 1/999.
    ASSERT_EQ(line->get_xdata().size(), 1000u);
    EXPECT_EQ(line->get_xdata().front(), 0.0);
    EXPECT_EQ(line->get_xdata().back(), 1.0);
    EXPECT_NEAR(line->get_xdata()[1], 1.0 / 999, 1e-15);
    // The samples are checked at both ends, next to them and in the middle against the cubic
    // through the four bin midpoints.
    for (std::size_t i : {0, 1, 333, 500, 998, 999})
      EXPECT_NEAR(line->get_ydata()[i], cubic_through(mid, at_mid, line->get_xdata()[i]), 1e-12) << i;
  }
  EXPECT_EQ(lines[0]->get_linestyle(), "-.");
  EXPECT_EQ(lines[0]->get_color(), plt::Color("black"));
  EXPECT_EQ(lines[1]->get_linestyle(), "--");
  EXPECT_EQ(lines[1]->get_color(), plt::Color("tab:blue"));
  EXPECT_EQ(ax11.get_lines()[0]->get_color(), plt::Color("tab:red"));
  EXPECT_EQ(ax1.get_xlabel(), "cx");
  EXPECT_EQ(ax1.get_ylabel(), "accuracy/confidence");
  EXPECT_EQ(ax11.get_ylabel(), "Expected Calibration Error (ECE)");
  EXPECT_EQ(ax1.get_ylim(), std::make_pair(0.0, 1.0));
  EXPECT_EQ(ax1.get_title(), "Accuracy, confidence and ECE");
  const auto& entries = ax1.get_legend()->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].handle, ax11.get_lines()[0]);
  EXPECT_THAT(ax1.get_legend()->get_texts(), ElementsAre("accuracy", "confidence", "ECE"));

  {                                     // two batches: the curves are averaged point by point, each batch counting once
    // With flipped labels the per-column accuracies are 0.5, 0, 1, 0. Averaged with 0.5, 1, 0, 1
    // this gives 0.5 in every column, so the curve is flat.
    const D flipped{1, 0, 0, 1, 1, 0};  // accuracies 0.5, 0, 1, 0
    auto f = diagram.plot(std::vector<D>{kConfFeature, kConfFeature}, std::vector<D>{kMatchedFeature, flipped});
    const auto acc = f->axes()[0]->get_lines()[0];
    for (std::size_t i : {0, 250, 999})
      EXPECT_NEAR(acc->get_ydata()[i], cubic_through(mid, {0.5, 0.5, 0.5, 0.5}, acc->get_xdata()[i]), 1e-12) << i;
  }

  struct Case {
    const char* metric;
    std::optional<double> fmin, fmax;
    std::string label, title;
    // `fixed` says whether the error axis gets explicit y limits. Here it does when both fmin and
    // fmax are given, and does not with fmin alone.
    bool fixed;
  };
  const std::vector<Case> cases = {
      {"MCE", 0.0, 0.5, "Maximum Calibration Error (MCE)", "Accuracy, confidence and MCE\n- s -", true},
      {"ace", 0.0, std::nullopt, "Average Calibration Error (ACE)", "Accuracy, confidence and ACE\n- s -", false},
  };
  for (const Case& c : cases) {
    ReliabilityDiagram d({.bins = std::vector<std::int64_t>{2, 4},
                          .detection = true,
                          .fmin = c.fmin,
                          .fmax = c.fmax,
                          .metric = c.metric});
    // In this layout the suffix goes on a second title line as "- s -". No feature names are
    // given, so the x label stays empty.
    auto f = d.plot(kConfFeature, kMatchedFeature, {.title_suffix = "s"});
    EXPECT_EQ(f->axes()[1]->get_ylabel(), c.label) << c.metric;
    EXPECT_EQ(f->axes()[0]->get_title(), c.title) << c.metric;
    EXPECT_EQ(f->axes()[1]->yaxis().limits.has_value(), c.fixed) << c.metric;
    EXPECT_EQ(f->axes()[0]->get_xlabel(), "") << c.metric;
  }
}

// ------------------------------------------------------------------ three features

// Bins: 2 for the confidence, 2 for cx, 3 for cy. Per cell (cx bin, cy bin):
//   (0, 0): 0.2 wrong, 0.8 right          -> ECE 0.2
//   (1, 0): 0.9 wrong, 0.9 right          -> 0.4
//   (0, 1): 0.3 wrong                     -> 0.3
//   (1, 1): no samples                    -> masked
//   (0, 2): 0.6 right                     -> 0.4
//   (1, 2): 0.1 wrong; 0.7, 0.75 right    -> (0.1 + 2 * 0.275) / 3
const D kBoxes{{0.2, 0.1, 0.1}, {0.8, 0.1, 0.1}, {0.9, 0.7, 0.2}, {0.9, 0.7, 0.2}, {0.3, 0.2, 0.5},
               {0.6, 0.4, 0.9}, {0.1, 0.9, 0.8}, {0.7, 0.9, 0.8}, {0.75, 0.9, 0.8}};
// Ground-truth matches for the nine boxes, in the same order as kBoxes.
const D kBoxMatched{0, 1, 0, 1, 0, 1, 0, 1, 1};
// Two confidence bins, two cx bins (image columns) and three cy bins (image rows).
const std::vector<std::int64_t> kBoxBins{2, 2, 3};

// Reads the image's cell values row by row, with masked cells as NaN.
std::vector<std::vector<double>> image_values(const Value& json) {
  std::vector<std::vector<double>> rows;
  for (const Value& row : json["values"].as_list()) rows.push_back(numbers(row));
  return rows;
}

TEST_F(ReliabilityDiagramTest, HeatMapReadBack) {
  const double nan = std::nan("");
  ReliabilityDiagram diagram({.bins = kBoxBins, .detection = true});
  auto given = plt::figure({.layout = "compressed"});
  auto fig =
      diagram.plot(kBoxes, kBoxMatched,
                   {.title_suffix = "ignored", .feature_names = std::vector<std::string>{"cx", "cy"}, .fig = given});
  ASSERT_EQ(fig, given);
  ASSERT_EQ(fig->axes().size(), 2u);
  const plt::Axes& ax = *fig->axes()[0];
  ASSERT_EQ(ax.images().size(), 1u);
  const auto& image = *ax.images()[0];
  EXPECT_EQ(image.get_origin(), "lower");
  EXPECT_EQ(image.get_interpolation(), "gaussian");
  EXPECT_EQ(ax.get_aspect(), std::optional<double>(1.0));
  // The colour scale spans the shown cells: the smallest is 0.2 and the largest 0.4, while 0.65/3
  // is about 0.217.
  EXPECT_NEAR(image.get_clim().first, 0.2, 1e-12);
  EXPECT_NEAR(image.get_clim().second, 0.4, 1e-12);
  ASSERT_TRUE(image.colorbar());
  // The colorbar lives on the second axes and belongs to the heat map's axes.
  EXPECT_EQ(image.colorbar()->ax(), fig->axes()[1]);
  EXPECT_EQ(image.colorbar()->host(), fig->axes()[0]);
  EXPECT_EQ(ax.get_title(), "");
  EXPECT_EQ(image.colorbar()->get_label(), "");

  const Value json = utils::get_images_json(ax);
  const auto values = image_values(json);
  ASSERT_EQ(values.size(), 3u);
  expect_near(values[0], {0.2, 0.4}, "row 0");
  expect_near(values[1], {0.3, nan}, "row 1");
  // Cell (cx 1, cy 2): the 0.1 miss has gap 0.1 with weight 1/3; the 0.7 and 0.75 hits have mean
  // 0.725 and gap 0.275 with weight 2/3; together (0.1 + 0.55) / 3.
  expect_near(values[2], {0.4, 0.65 / 3}, "row 2");
  // The empty cell is written as None, not as a number.
  EXPECT_TRUE(json["values"][1][1].is_none());
  expect_near(numbers(json["xticks"]), {0, 0.25, 0.5, 0.75, 1}, "x ticks");
  // Ticks run over the image extent (two columns, three rows) but are all labelled with feature
  // values from 0 to 1.
  expect_near(numbers(json["yticks"]), {0, 0.5, 1, 1.5, 2}, "y ticks");
  const Value labels(List{"0.0", "0.25", "0.5", "0.75", "1.0"});
  EXPECT_EQ(json["xticklabels"], labels);
  EXPECT_EQ(json["yticklabels"], labels);
  EXPECT_EQ(json["xlabel"], Value("cx"));
  EXPECT_EQ(json["ylabel"], Value("cy"));
  EXPECT_EQ(ax.get_xlim(), std::make_pair(0.0, 1.0));
  EXPECT_EQ(ax.get_ylim(), std::make_pair(0.0, 2.0));
}

TEST_F(ReliabilityDiagramTest, HeatMapVariants) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    ReliabilityDiagramArgs args;
    std::vector<std::vector<double>> want;
  };
  const std::vector<Case> cases = {
      {"MCE", {.bins = kBoxBins, .detection = true, .metric = "MCE"}, {{0.2, 0.4}, {0.3, nan}, {0.4, 0.275}}},
      {"ACE", {.bins = kBoxBins, .detection = true, .metric = "ace"}, {{0.2, 0.4}, {0.3, nan}, {0.4, 0.1875}}},
  };
  for (const Case& c : cases) {
    ReliabilityDiagram diagram(c.args);
    auto fig = diagram.plot(kBoxes, kBoxMatched);
    const auto values = image_values(utils::get_images_json(*fig->axes()[0]));
    for (std::size_t r = 0; r < 3; ++r) expect_near(values[r], c.want[r], c.name);
    EXPECT_EQ(fig->axes()[0]->get_xlabel(), "") << c.name;
  }
  {  // fixed ends of the colour scale, each on its own
    // Only the lower end is fixed; the upper end still comes from the data, 0.4.
    ReliabilityDiagram diagram({.bins = kBoxBins, .detection = true, .fmin = 0.0});
    auto fig = diagram.plot(kBoxes, kBoxMatched);
    EXPECT_EQ(fig->axes()[0]->images()[0]->get_clim().first, 0.0);
    EXPECT_NEAR(fig->axes()[0]->images()[0]->get_clim().second, 0.4, 1e-12);
    EXPECT_EQ(fig->axes().size(), 2u);
  }
  {  // two batches: each cell averages the batches that hold samples there
    ReliabilityDiagram diagram({.bins = kBoxBins, .detection = true});
    // The first extra box (0.6, missed) falls in cell (0, 0) with gap 0.6, so that cell averages
    // (0.2 + 0.6) / 2 = 0.4. The second (0.5, matched) fills the empty cell (1, 1) with gap 0.5.
    const D other{{0.6, 0.1, 0.1}, {0.5, 0.7, 0.5}};
    auto fig = diagram.plot(std::vector<D>{kBoxes, other}, std::vector<D>{kBoxMatched, D{0, 1}});
    const auto values = image_values(utils::get_images_json(*fig->axes()[0]));
    expect_near(values[0], {0.4, 0.4}, "row 0");
    expect_near(values[1], {0.3, 0.5}, "row 1");
    expect_near(values[2], {0.4, 0.65 / 3}, "row 2");
  }
  {  // one bin of a further feature: the view is the whole cell, and it renders
    // With a single cx bin the image has one column centred on 0, so the ticks span -0.5..0.5
    // while the labels still read 0..1.
    ReliabilityDiagram diagram({.bins = std::vector<std::int64_t>{2, 1, 3}, .detection = true});
    auto fig = diagram.plot(kBoxes, kBoxMatched);
    const Value json = utils::get_images_json(*fig->axes()[0]);
    expect_near(numbers(json["xticks"]), {-0.5, -0.25, 0, 0.25, 0.5}, "x ticks");
    EXPECT_EQ(json["xticklabels"], Value(List{"0.0", "0.25", "0.5", "0.75", "1.0"}));
    EXPECT_EQ(fig->axes()[0]->get_xlim(), std::make_pair(-0.5, 0.5));
    // Rendering at 30 dpi must produce a non-trivial PNG, so this degenerate extent still draws.
    EXPECT_GT(fig->to_png(30).size(), 100u);
  }
  {  // bins at data quantiles: the tick labels read the edges (cx median 0.7)
    // With quantile bins the cx edges are 0, the median 0.7 and 1. The labels between them are
    // midpoints: 0.35 and 0.85.
    ReliabilityDiagram diagram({.bins = std::int64_t{2}, .equal_intervals = false, .detection = true});
    auto fig = diagram.plot(kBoxes, kBoxMatched);
    EXPECT_EQ(utils::get_images_json(*fig->axes()[0])["xticklabels"], Value(List{"0.0", "0.35", "0.7", "0.85", "1.0"}));
  }
}

TEST_F(ReliabilityDiagramTest, HeatMapMasksCellsWithoutACountedBin) {
  // Sample threshold 2: the cells (cx 0, cy 0), (cx 0, cy 1) and (cx 0, cy 2) hold boxes, but
  // only one per confidence bin, whose gaps are blanked to 0; they are masked like the empty
  // cell (cx 1, cy 1), not shown as a perfect 0. (cx 1, cy 0): two boxes at 0.9, one matched:
  // 0.4. (cx 1, cy 2): one box at 0.1 under the threshold (gap 0, counted in the weights) and
  // two matched at 0.7 and 0.75: (0 + 2 * 0.275) / 3.
  const double nan = std::nan("");
  ReliabilityDiagram diagram({.bins = kBoxBins, .detection = true, .sample_threshold = 2});
  auto fig = diagram.plot(kBoxes, kBoxMatched);
  const auto values = image_values(utils::get_images_json(*fig->axes()[0]));
  ASSERT_EQ(values.size(), 3u);
  expect_near(values[0], {nan, 0.4}, "row 0");
  expect_near(values[1], {nan, nan}, "row 1");
  // The miss at 0.1 is alone in its bin and blanked to gap 0 but keeps its weight, so the cell is
  // (0 + 2 * 0.275) / 3 = 0.55/3.
  expect_near(values[2], {nan, 0.55 / 3}, "row 2");
}

// ------------------------------------------------------------------ refusals

TEST_F(ReliabilityDiagramTest, RefusalsLeaveTheFigureUntouched) {
  auto given = plt::figure();
  const std::string metric_message = "Parameter 'metric' must be string with either 'ece', 'ace' or 'mce'.";
  {
    ReliabilityDiagram diagram({.metric = "xyz"});
    // An unknown metric is refused by plot(), not by the constructor.
    ExpectPlainError<AttributeError>([&] { diagram.plot(kX, kY, {.fig = given}); }, metric_message);
    // A refused plot leaves the stored metric as given, not lower-cased.
    EXPECT_EQ(diagram.metric(), "xyz");
  }
  ReliabilityDiagram detection({.bins = std::int64_t{4}, .detection = true});
  // Four columns mean three feature dimensions, one more than the heat map supports.
  const D four{{0.5, 0.1, 0.2, 0.3}, {0.6, 0.4, 0.5, 0.6}};
  ExpectPlainError<AttributeError>(
      [&] {
        detection.plot(four, D{0, 1}, {.fig = given});
      },
      "Diagram is not defined for more than 2 additional feature dimensions.");
  ExpectPlainError<NotImplementedError>([&] { detection.plot(kX, kY, {.tikz = true, .fig = given}); },
                                        "Conversion to tikz code not supported in this fork of 'orvik'.");
  const D three{{0.5, 0.1, 0.2}, {0.6, 0.4, 0.5}};
  // Three columns need two feature names; one name fails as a list index out of range.
  ExpectPlainError<IndexError>(
      [&] {
        detection.plot(three, D{0, 1}, {.feature_names = std::vector<std::string>{"cx"}, .fig = given});
      },
      "list index out of range");
  const D two{{0.5, 0.1}, {0.6, 0.4}};
  ExpectPlainError<IndexError>(
      [&] {
        detection.plot(two, D{0, 1}, {.feature_names = std::vector<std::string>{}, .fig = given});
      },
      "list index out of range");
  // Three feature bins give three points, one short of the four a cubic needs.
  ReliabilityDiagram three_bins({.bins = std::int64_t{3}, .detection = true});
  ExpectError<ValueError>(
      [&] {
        three_bins.plot(two, D{0, 1}, {.fig = given});
      },
      "Cubic interpolation needs at least 4 points, got 3.");
  ExpectError<ValueError>(
      [&] {
        // Detection accepts only labels 0 and 1; the 2 is refused.
        detection.plot(kX, D{0, 2, 1, 1, 1, 1, 1, 1}, {.fig = given});
      },
      "On detection, only binary values for y are valid.");
  // Every refusal above comes before anything is drawn: the given figure still has no axes.
  EXPECT_TRUE(given->axes().empty());
}

// Confidences at the centres of ten bins, `count[i]` samples in bin i of which `positive[i]`
// are of the positive class: the histogram bars are as high as the counts' shares, the
// reliability bars as the positives' shares.
std::pair<D, D> binned_samples(const std::vector<int>& count, const std::vector<int>& positive) {
  std::vector<double> x, y;
  for (std::size_t i = 0; i < count.size(); ++i)
    for (int k = 0; k < count[i]; ++k) {
      x.push_back(0.05 + 0.1 * static_cast<double>(i));
      y.push_back(k < positive[i] ? 1.0 : 0.0);
    }
  return {D(x), D(y)};
}

bool covers(const plt::detail::Box& a, const plt::detail::Box& b) {
  // Strict overlap of two pixel boxes, with y growing downward; boxes that only touch do not
  // count.
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

TEST_F(ReliabilityDiagramTest, LegendsCoverNoBar) {
  struct Texts {
    const char* language;
    std::vector<std::string> histogram, reliability;
  };
  // The report's legend texts: the German ones are the longest.
  const Texts texts[] = {
      {"en",
       {"Average frequency of the positive class", "Average confidence", "Share of samples"},
       {"Perfect calibration", "Observed", "Gap to perfect calibration"}},
      {"de",
       {"Mittlere H\u00e4ufigkeit der positiven Klasse", "Mittlere Konfidenz", "Anteil der Datenpunkte"},
       {"Perfekte Kalibrierung", "Beobachtet", "Abweichung von perfekter Kalibrierung"}},
  };
  struct Data {
    const char* what;
    std::vector<int> count, positive;
  };
  const Data data[] = {
      {"calibrated, most samples confident", {2, 2, 2, 2, 2, 4, 6, 10, 20, 50}, {0, 0, 0, 1, 1, 3, 4, 8, 17, 48}},
      {"high on the left", {60, 20, 10, 2, 2, 2, 2, 2, 2, 2}, {60, 20, 10, 2, 1, 0, 0, 0, 0, 0}},
      {"high everywhere", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {"few bars", {0, 0, 0, 0, 0, 0, 0, 5, 5, 10}, {0, 0, 0, 0, 0, 0, 0, 3, 4, 9}},
  };
  for (const auto& t : texts)
    for (const auto& d : data) {
      const auto [X, y] = binned_samples(d.count, d.positive);
      std::shared_ptr<plt::Figure> fig;
      {
        // The style context is scoped: the figure is built and relabelled under it, and the layout
        // below is computed after it ends.
        const utils::style::mplcontext context(utils::style::histplotenv());
        ReliabilityDiagram diagram({.bins = std::int64_t{10}});
        fig = diagram.plot(X, y, {.fig = plt::figure({.figsize = utils::style::dims_reliability_hist})});
        // Relabelled as the evaluation does, without a place of its own.
        fig->axes()[0]->legend({.labels = t.histogram});
        fig->axes()[1]->legend({.labels = t.reliability});
      }
      const plt::detail::FigureLayout layout = plt::detail::compute_layout(*fig);
      for (const auto& ax : fig->axes()) {
        const plt::detail::AxesScene s = plt::detail::build_scene(*ax, layout.boxes.at(ax.get()));
        ASSERT_TRUE(s.legend) << d.what;
        const plt::detail::Box frame = s.legend->frame;
        const std::string where = std::string(t.language) + ", " + d.what + ", " + ax->get_title();
        for (const auto& r : ax->patches()) {
          // px and py map data coordinates to pixels. The pixel y axis points down, so the bar box
          // is normalised with min and fabs.
          const double x0 = s.px(r->get_x()), x1 = s.px(r->get_x() + r->get_width());
          const double y0 = s.py(r->get_y()), y1 = s.py(r->get_y() + r->get_height());
          const plt::detail::Box bar{std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0)};
          // A zero-height bar draws nothing, so it cannot be hidden.
          if (bar.h == 0) continue;  // an empty bin draws nothing
          EXPECT_FALSE(covers(frame, bar)) << where << ": bar at x = " << r->get_x();
        }
        // Its texts may wrap but are never cut short.
        const auto& given = ax == fig->axes()[0] ? t.histogram : t.reliability;
        ASSERT_EQ(s.legend->entries.size(), given.size()) << where;
        for (std::size_t i = 0; i < given.size(); ++i) {
          std::string drawn = s.legend->entries[i].label.text;
          // Wrapping adds line breaks; with them turned into spaces, each label must equal the
          // text it was given.
          std::replace(drawn.begin(), drawn.end(), '\n', ' ');
          EXPECT_EQ(drawn, given[i]) << where;
        }
        // Beside or inside, the legend stays on the figure and leaves the plot room.
        EXPECT_GE(frame.x, 0) << where;
        EXPECT_LE(frame.right(), layout.width) << where;
        // The plot area must keep more than 40% of the figure width, even when the legend sits
        // beside it.
        EXPECT_GT(s.box.w, 0.4 * layout.width) << where;
      }
    }
}

// A refusal inside an aspect's error wrapper is an internal fault, reported with the
// wrapper's prefix; one that passes a wrapper is not prefixed again.
TEST_F(ReliabilityDiagramTest, AWrapperReportsARefusalAsAFault) {
  ReliabilityDiagram diagram({.metric = "xyz"});
  const std::string message =
      std::string(unexpected_error_prefix) + "Parameter 'metric' must be string with either 'ece', 'ace' or 'mce'.";
  // A single wrapper adds unexpected_error_prefix once in front of the refusal message.
  ExpectPlainError<AttributeError>([&] { _basic_exception_wrapper([&] { diagram.plot(kX, kY); }); }, message);
  try {
    // A nested wrapper must not add the prefix again; reaching the next line means nothing was
    // thrown.
    _basic_exception_wrapper([&] { _basic_exception_wrapper([&] { diagram.plot(kX, kY); }); });
    ADD_FAILURE();
  } catch (const AttributeError& error) {
    EXPECT_EQ(error.message(), message);
  }
}

TEST_F(ReliabilityDiagramTest, MetricIsLowerCasedByTheFirstPlot) {
  ReliabilityDiagram diagram({.bins = std::int64_t{5}, .metric = "MCE"});
  EXPECT_EQ(diagram.metric(), "MCE");
  diagram.plot(kX, kY);
  // plot() lower-cases the stored metric, here "MCE" to "mce".
  EXPECT_EQ(diagram.metric(), "mce");
}

TEST_F(ReliabilityDiagramTest, SavesTheFinishedFigure) {
  const auto path = std::filesystem::temp_directory_path() / "kalvor_reliability_diagram_test.png";
  // The old file is removed first, so the existence check sees only the file this plot writes.
  std::filesystem::remove(path);
  ReliabilityDiagram diagram({.bins = std::int64_t{5}});
  // The figure is written to `filename` with the save arguments and is still returned.
  auto fig = diagram.plot(kX, kY, {.filename = path, .save_args = {.dpi = 40}});
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(fig->axes().size(), 2u);
  std::filesystem::remove(path);
}

// A binning the caller already made draws the figure plot() draws over the same input, in each
// of the three layouts, number for number; the reference reads the input through the general
// preparation (one pass of which the median is the pass itself).
TEST_F(ReliabilityDiagramTest, DrawsAGivenBinningAsPlotDoes) {
  // Compares two figures axes by axes: bar data, image data and every line's samples must be
  // exactly equal.
  auto same_figure = [](const plt::Figure& a, const plt::Figure& b) {
    ASSERT_EQ(a.axes().size(), b.axes().size());
    for (std::size_t i = 0; i < a.axes().size(); ++i) {
      const plt::Axes& x = *a.axes()[i];
      const plt::Axes& y = *b.axes()[i];
      ASSERT_EQ(x.patches().size(), y.patches().size()) << i;
      ASSERT_EQ(x.images().size(), y.images().size()) << i;
      if (!x.patches().empty()) {
        EXPECT_EQ(utils::get_bar_chart_json(x, "x", "y"), utils::get_bar_chart_json(y, "x", "y")) << i;
      }
      if (!x.images().empty()) {
        EXPECT_EQ(utils::get_images_json(x), utils::get_images_json(y)) << i;
      }
      ASSERT_EQ(x.get_lines().size(), y.get_lines().size()) << i;
      for (std::size_t l = 0; l < x.get_lines().size(); ++l) {
        EXPECT_EQ(x.get_lines()[l]->get_xdata(), y.get_lines()[l]->get_xdata()) << i << " line " << l;
        EXPECT_EQ(x.get_lines()[l]->get_ydata(), y.get_lines()[l]->get_ydata()) << i << " line " << l;
      }
    }
  };
  struct Case {
    const char* name;
    ReliabilityDiagramArgs args;
    D X, y;
  };
  const std::vector<Case> cases = {
      {"confidence histogram", {.bins = std::int64_t{5}, .sample_threshold = 2}, kX, kY},
      {"curves over one feature", {.bins = std::vector<std::int64_t>{2, 4}, .detection = true}, kConfFeature,
       kMatchedFeature},
      {"heat map", {.bins = kBoxBins, .detection = true}, kBoxes, kBoxMatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliabilityDiagram diagram(c.args);
    // The engine bins the single batch of inputs ahead of time; an empty optional would mean no
    // binning could be made.
    const auto binned = diagram.engine().binned_in_place({&c.X}, {&c.y}, std::nullopt);
    ASSERT_TRUE(binned.has_value());
    const ReliabilityDiagramPlotArgs args{.feature_names = std::vector<std::string>{"a", "b"}};
    // "median" sends the input through the general per-pass preparation; with one pass the median
    // is the pass itself.
    const ReliabilityDiagramPlotArgs general{.uncertainty = "median",
                                             .feature_names = std::vector<std::string>{"a", "b"}};
    // A given binning and a plain plot must each draw exactly the figure the general path draws.
    same_figure(*diagram.plot(*binned, args), *diagram.plot(c.X, c.y, general));
    same_figure(*diagram.plot(c.X, c.y, args), *diagram.plot(c.X, c.y, general));
  }
}

}  // namespace
}  // namespace kalvorcore::orvik::presentation
