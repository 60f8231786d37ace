/*
 * Checks the regression reliability diagram: how it builds its quantile levels from a count, a
 * list or a generic Value, which level sets it refuses, and what it draws. The drawing tests pass
 * Gaussian mean/std, full covariances, a Cauchy kind and forward passes into plot. They then read
 * back the figure's axes, lines, titles, legend and limits, with each level's observed coverage as
 * the y data. Refused inputs must leave a caller's figure without axes, and a filename makes plot
 * write the figure to disk. The fixture resets the global plot settings around every test.
 */
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore::orvik::presentation {
namespace {

using kalvorcore::testing::ExpectError;
using kalvorcore::testing::ExpectPlainError;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using D = NdArray<double>;
namespace plt = kalvorcore::plot;

// The smallest level the diagram keeps. The tests expect a level of 0 to become eps and a level of
// 1 to become 1 - eps, so 0.99999988079071044921875 in the default list is 1 - eps.
constexpr double eps = 1.1920928955078125e-07;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class ReliabilityRegressionTest : public ::testing::Test {
 protected:
  // Resetting the global plot settings before and after each test stops a style applied in one
  // test, such as the plot environment in OneDimensionReadBack, from changing colours or layout in
  // another.
  void SetUp() override { plt::rcdefaults(); }
  void TearDown() override { plt::rcdefaults(); }
};

// ------------------------------------------------------------------ levels

TEST_F(ReliabilityRegressionTest, LevelsFromCountsAndLists) {
  struct Case {
    const char* name;
    ReliabilityRegression diagram;
    std::vector<double> want;
  };
  // Count constructors space the levels evenly from 0 to 1 and then move the ends inward. The
  // default gives eleven levels in steps of 0.1, count 2 gives {0, 1} -> {eps, 1 - eps}, count 1
  // gives only {0} -> {eps}, and count 3 gives {eps, 0.5, 1 - eps}. Tails such as
  // 0.30000000000000004 are compared exactly, so they pin the arithmetic that builds the levels.
  const std::vector<Case> cases = {
      {"default",
       ReliabilityRegression(),
       {eps, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9,
        0.99999988079071044921875}},
      {"count 2", ReliabilityRegression(2), {eps, 1 - eps}},
      {"count 1", ReliabilityRegression(1), {eps}},
      {"bounds clipped", ReliabilityRegression(std::vector<double>{0.0, 0.5, 1.0}), {eps, 0.5, 1 - eps}},
      {"order and repeats kept", ReliabilityRegression(std::vector<double>{0.9, 0.5, 0.5}), {0.9, 0.5, 0.5}},
      {"list value", ReliabilityRegression::from_value(Value(List{0, 0.5, 1})), {eps, 0.5, 1 - eps}},
      {"count value", ReliabilityRegression::from_value(Value(3)), {eps, 0.5, 1 - eps}},
  };
  // The case name goes into the failure message, so a mismatch names the constructor that broke.
  for (const Case& c : cases) EXPECT_THAT(c.diagram.quantiles(), ElementsAreArray(c.want)) << c.name;
}

TEST_F(ReliabilityRegressionTest, RefusedLevels) {
  using V = std::vector<double>;
  ExpectPlainError<AssertionError>([] { ReliabilityRegression(V{-0.1, 0.5}); }, "Found quantiles <= 0.");
  ExpectPlainError<AssertionError>([] { ReliabilityRegression(V{0.5, 1.2}); }, "Found quantiles >= 1.");
  // 1.2 comes first, yet the lower-bound message wins, so the <= 0 check takes precedence over the
  // >= 1 check. NaN, which fails every comparison, is also reported under the lower bound.
  ExpectPlainError<AssertionError>([] { ReliabilityRegression(V{1.2, -0.1}); }, "Found quantiles <= 0.");
  ExpectPlainError<AssertionError>([] { ReliabilityRegression(V{0.5, nan}); }, "Found quantiles <= 0.");
  // An empty list and a count of 0 are refused with the same message.
  ExpectPlainError<ValueError>([] { ReliabilityRegression(V{}); }, "No quantile levels provided.");
  ExpectPlainError<ValueError>([] { ReliabilityRegression(0); }, "No quantile levels provided.");
  // from_value refuses a float, None, a string and a dict, naming each kind as a Python class in
  // the message.
  for (auto [value, type] : std::vector<std::pair<Value, std::string>>{
           {Value(0.5), "float"}, {Value(), "NoneType"}, {Value("0.5"), "str"}, {Value(Dict{}), "dict"}})
    ExpectPlainError<AttributeError>([&] { ReliabilityRegression::from_value(value); },
                                     "Unknown type '<class '" + type + "'>' for param 'quantiles'.");
  ExpectPlainError<AttributeError>(
      [] {
        // List elements are checked too: one string entry refuses the whole list, and the message
        // names str, not list.
        ReliabilityRegression::from_value(Value(List{0.5, "x"}));
      },
      "Unknown type '<class 'str'>' for param 'quantiles'.");
}

// ------------------------------------------------------------------ drawing

// N(0, 1) predictions: the interval of level q is |y| <= z_{(1+q)/2}; z = 0.674 for 0.5
// and 1.645 for 0.9, so the targets below cover 2 and 3 of 4.
const D kMean{0.0, 0.0, 0.0, 0.0};
const D kStd{1.0, 1.0, 1.0, 1.0};
const D kY{0.1, -0.5, 1.5, 3.0};

TEST_F(ReliabilityRegressionTest, OneDimensionReadBack) {
  utils::style::mplcontext env(utils::style::defaultplotenv());
  // 1.0 in the list is moved to 1 - eps, while eps itself is kept, giving four levels.
  ReliabilityRegression diagram(std::vector<double>{0.9, 0.5, eps, 1.0});
  auto given = plt::figure();
  // Passing fig makes plot draw into that figure and return the same pointer instead of a new
  // figure.
  auto fig = diagram.plot(kMean, kStd, kY, {.fig = given});
  ASSERT_EQ(fig, given);
  ASSERT_EQ(fig->axes().size(), 1u);
  const plt::Axes& ax = *fig->axes()[0];
  const auto lines = ax.get_lines();
  // One line for the coverage curve and one for the diagonal.
  ASSERT_EQ(lines.size(), 2u);
  // drawn in ascending level order; the stored order stays as given
  EXPECT_THAT(lines[0]->get_xdata(), ElementsAre(eps, 0.5, 0.9, 1 - eps));
  // Coverage per level: eps gives an interval too narrow for any target, 0 of 4; 0.5 holds 0.1 and
  // -0.5, 2 of 4; 0.9 adds 1.5, 3 of 4; 1 - eps holds all four, including 3.0.
  EXPECT_THAT(lines[0]->get_ydata(), ElementsAre(0.0, 0.5, 0.75, 1.0));
  EXPECT_THAT(diagram.quantiles(), ElementsAre(0.9, 0.5, eps, 1 - eps));
  EXPECT_EQ(lines[0]->get_marker(), "o");
  EXPECT_EQ(lines[0]->get_linestyle(), "-");
  EXPECT_EQ(lines[0]->get_color(), plt::Color(std::string(utils::style::veskoblue)));
  // The diagonal runs from (0, 0) to (1, 1) whatever the levels are, and it has no marker.
  EXPECT_THAT(lines[1]->get_xdata(), ElementsAre(0.0, 1.0));
  EXPECT_THAT(lines[1]->get_ydata(), ElementsAre(0.0, 1.0));
  EXPECT_EQ(lines[1]->get_linestyle(), "--");
  EXPECT_EQ(lines[1]->get_marker(), "None");
  EXPECT_EQ(lines[1]->get_color(), plt::Color(std::string(utils::style::veskogray)));
  // Without feature names the title uses the dimension index, zero-padded to two digits.
  EXPECT_EQ(ax.get_title(), "Reliability Regression Diagram - dim 00");
  EXPECT_EQ(ax.get_xlabel(), "Expected quantile");
  EXPECT_EQ(ax.get_ylabel(), "Observed frequency");
  EXPECT_EQ(ax.get_xlim(), std::make_pair(0.0, 1.0));
  EXPECT_EQ(ax.get_ylim(), std::make_pair(0.0, 1.0));
  EXPECT_TRUE(ax.xaxis().grid);
  EXPECT_THAT(ax.get_legend()->get_texts(), ElementsAre("Output", "Perfect Calibration"));
  EXPECT_EQ(fig->get_layout_engine(), "tight");

  // the uncertainty aspect relabels the legend and reads the lines back
  fig->axes()[0]->legend({.labels = {"curve", "diagonal"}});
  // Relabelling replaces the legend texts but keeps the curve line as the first entry's handle.
  EXPECT_EQ(fig->axes()[0]->get_legend()->entries()[0].handle, lines[0]);
  // The chart JSON gives one marker and one colour per line, in drawing order: curve first,
  // diagonal second.
  const Value json = utils::get_line_chart_json(ax, "q", "f");
  EXPECT_EQ(json["marker"], Value(List{"o", "None"}));
  EXPECT_EQ(json["rgb"], Value(List{std::string(utils::style::veskoblue), std::string(utils::style::veskogray)}));
}

TEST_F(ReliabilityRegressionTest, TitlesAndAxesPerDimension) {
  const D mean{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  const D std{{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}};
  // Two samples in three dimensions at level 0.5 (|y| <= 0.674). Dimension a has both targets at
  // 0.1, so coverage is 1.0; b has both at 5.0, so 0.0; c has one of each, so 0.5.
  const D y{{0.1, 5.0, 0.1}, {0.1, 5.0, 5.0}};
  ReliabilityRegression diagram(std::vector<double>{0.5});
  {
    auto fig = diagram.plot(mean, std, y, {.feature_names = std::vector<std::string>{"a", "b", "c"}});
    // Three stacked panels make the figure 7 by 9 inches.
    EXPECT_EQ(fig->get_size_inches(), std::make_pair(7.0, 9.0));
    ASSERT_EQ(fig->axes().size(), 3u);
    const std::vector<double> covered{1.0, 0.0, 0.5};
    const char* names[] = {"a", "b", "c"};
    for (std::size_t d = 0; d < 3; ++d) {
      EXPECT_EQ(fig->axes()[d]->get_title(), std::string("Reliability Regression Diagram - ") + names[d]);
      EXPECT_THAT(fig->axes()[d]->get_lines()[0]->get_ydata(), ElementsAre(covered[d]));
    }
    // stacked top to bottom
    EXPECT_GT(fig->axes()[0]->get_position()[1], fig->axes()[2]->get_position()[1]);
  }
  {
    auto given = plt::figure();
    // An axes already in the given figure stays first, and the three new panels follow it at
    // indices 1 to 3.
    auto existing = given->add_subplot(1, 1, 1);
    auto fig = diagram.plot(mean, std, y, {.title_suffix = "val", .fig = given});
    ASSERT_EQ(fig->axes().size(), 4u);
    EXPECT_EQ(fig->axes()[0], existing);
    EXPECT_EQ(fig->axes()[1]->get_title(), "Reliability Regression Diagram - val - dim 00");
    EXPECT_EQ(fig->axes()[3]->get_title(), "Reliability Regression Diagram - val - dim 02");
  }
  {
    // Twelve dimensions with one sample each check that the two-digit index runs past 9.
    const D m12(Shape{1, 12}, 0.0), s12(Shape{1, 12}, 1.0), y12(Shape{1, 12}, 0.0);
    auto fig = diagram.plot(m12, s12, y12);
    EXPECT_EQ(fig->axes()[11]->get_title(), "Reliability Regression Diagram - dim 11");
  }
}

TEST_F(ReliabilityRegressionTest, CovarianceInputIsOneDimension) {
  // identity covariances: inside where |y|² <= chi2_ppf(0.5, 2) = 1.386
  const D mean{{0.0, 0.0}, {0.0, 0.0}};
  // Shape {2, 2, 2} holds two samples, each with a 2x2 identity covariance.
  const D cov(std::vector<double>{1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0}, Shape{2, 2, 2});
  // The first target has |y|² = 0.5 <= 1.386 and is inside; the second has 2 > 1.386 and is
  // outside, so coverage is 0.5.
  const D y{{0.5, 0.5}, {1.0, 1.0}};
  ReliabilityRegression diagram(std::vector<double>{0.5});
  // A full covariance makes the whole vector one dimension, so there is one panel and exactly one
  // feature name.
  auto fig = diagram.plot(mean, cov, y, {.feature_names = std::vector<std::string>{"joint"}});
  ASSERT_EQ(fig->axes().size(), 1u);
  EXPECT_EQ(fig->axes()[0]->get_title(), "Reliability Regression Diagram - joint");
  EXPECT_THAT(fig->axes()[0]->get_lines()[0]->get_ydata(), ElementsAre(0.5));
  ExpectPlainError<AssertionError>(
      [&] {
        diagram.plot(mean, cov, y, {.feature_names = std::vector<std::string>{"a", "b"}});
      },
      "Length of parameter 'feature_names' must be equal to the amount of dimensions. Input with full covariance "
      "matrices is interpreted as n_features=1.");
}

TEST_F(ReliabilityRegressionTest, OtherKinds) {
  ReliabilityRegression diagram(std::vector<double>{0.5});
  // Cauchy(0, 1): the central half is |y| <= 1
  auto fig = diagram.plot(kMean, kStd, kY, {.kind = "cauchy"});
  // 0.1 and -0.5 lie within ±1, while 1.5 and 3.0 do not, so coverage is 2 of 4.
  EXPECT_THAT(fig->axes()[0]->get_lines()[0]->get_ydata(), ElementsAre(0.5));
  // forward passes as a typed distribution
  const D passes{{0.0, 0.0}, {1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}};
  // The four rows of passes give both samples the values 0, 1, 2 and 3. Target 1.5 lies among them
  // and is covered, while 9.0 lies far beyond and is not, giving 0.5.
  fig = diagram.plot(ForwardPasses{passes.reshape(Shape{4, 2, 1})}, D{1.5, 9.0});
  EXPECT_THAT(fig->axes()[0]->get_lines()[0]->get_ydata(), ElementsAre(0.5));
}

TEST_F(ReliabilityRegressionTest, RefusalsLeaveTheFigureUntouched) {
  // Default levels, so every refusal below comes from the other arguments.
  ReliabilityRegression diagram;
  auto given = plt::figure();
  ExpectPlainError<AssertionError>([&] { diagram.plot(kMean, kStd, kY, {.kind = "normal", .fig = given}); },
                                   "Parameter 'kind' must be either 'meanstd', or 'cumulative'.");
  ExpectPlainError<NotImplementedError>([&] { diagram.plot(kMean, kStd, kY, {.tikz = true, .fig = given}); },
                                        "Conversion to tikz code not supported in this fork of 'orvik'.");
  ExpectPlainError<AssertionError>(
      [&] {
        // Four samples of one dimension allow a single feature name, so two names are refused.
        diagram.plot(kMean, kStd, kY, {.feature_names = std::vector<std::string>{"a", "b"}, .fig = given});
      },
      "Length of parameter 'feature_names' must be equal to the amount of dimensions. Input with full covariance "
      "matrices is interpreted as n_features=1.");
  ExpectError<AssertionError>(
      [&] {
        // A zero in the std array is refused before anything is drawn.
        diagram.plot(kMean, D{1.0, 0.0, 1.0, 1.0}, kY, {.fig = given});
      },
      "Found zero or negative stddev.");
  // Every refusal above happens before an axes is added, so the caller's figure stays empty.
  EXPECT_TRUE(given->axes().empty());
}

TEST_F(ReliabilityRegressionTest, SavesTheFinishedFigure) {
  const auto path = std::filesystem::temp_directory_path() / "kalvor_reliability_regression_test.svg";
  // The file is removed first, so its existence afterwards shows that this plot call wrote it; the
  // size floor rules out an empty file.
  std::filesystem::remove(path);
  ReliabilityRegression diagram(std::vector<double>{0.5});
  auto fig = diagram.plot(kMean, kStd, kY, {.filename = path});
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  EXPECT_EQ(fig->axes().size(), 1u);
  // Cleanup, so repeated runs start without the file.
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kalvorcore::orvik::presentation
