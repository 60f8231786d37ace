/*
 * Tests the colour-bar figure that the evaluation base builds from a 0–10 score and the rating
 * bands in a settings value, and how a fairness aspect adds that figure to a result. bands()
 * builds the settings: it fixes the good band at [7, 10] and varies only the medium bounds.
 * expect_colour compares one colormap sample channel by channel. The tests cover the marker and
 * axes layout, the red-to-green colormap whose inner nodes follow the medium bounds, scores at the
 * edges and NaN, malformed bands and scores, global chart settings left as they were, and that a
 * deep copy of a result clones its figure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/platform/value/json.hpp"

namespace {

namespace ev = kalvorcore::evaluation;
namespace plot = kalvorcore::plot;
using kalvorcore::Dict;
using kalvorcore::parse_json;
using kalvorcore::Value;

// Every ValueError from the figure builder must start with this prefix; MalformedBandsAndScores
// checks it with StartsWith.
const std::string prefix = "Dear Lord, please fix the following error: ";

// Yields {"rating": {"good": [7, 10], "medium": [low, high]}}. std::to_string writes six decimals,
// so 4 becomes "4.000000", which still parses as a JSON number.
Value bands(double low, double high) {
  return parse_json(R"({"rating": {"good": [7, 10], "medium": [)" + std::to_string(low) + ", " +
                    std::to_string(high) + "]}}");
}

// Alpha must be exactly 1.0, while r, g and b may differ by up to tol; `what` names the failing
// sample in the message.
void expect_colour(const plot::Rgba& got, double r, double g, double b, double tol, const std::string& what) {
  EXPECT_NEAR(got.r, r, tol) << what;
  EXPECT_NEAR(got.g, g, tol) << what;
  EXPECT_NEAR(got.b, b, tol) << what;
  EXPECT_EQ(got.a, 1.0) << what;
}

// The marker sits at score / 10 on the bar's 0..1 axis, so 6.0 gives x = 0.6, drawn from y 0 to 1.
// The first axes is hidden, and the second holds the bar at rect [0.1, 0.2, 0.8, 0.6].
TEST(ColorbarFigure, MarkerAtTheScoreOnABarFromZeroToTen) {
  const ev::AbstractEvaluation base;
  const auto fig = base._get_colorbar_figure(Value(6.0), bands(4, 7));
  const auto [w, h] = fig->get_size_inches();
  EXPECT_NEAR(w, 5.025, 1e-12);
  EXPECT_NEAR(h, 1.005, 1e-12);

  ASSERT_EQ(fig->axes().size(), 2u);
  EXPECT_FALSE(fig->axes()[0]->get_visible());
  const auto cax = fig->axes()[1];
  const std::array<double, 4> rect{0.1, 0.2, 0.8, 0.6};
  EXPECT_EQ(cax->get_position(), rect);

  const auto lines = cax->get_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0]->get_xdata(), ::testing::ElementsAre(0.6, 0.6));
  EXPECT_THAT(lines[0]->get_ydata(), ::testing::ElementsAre(0.0, 1.0));
  EXPECT_EQ(lines[0]->get_linewidth(), 4.0);
  EXPECT_EQ(lines[0]->get_linestyle(), "-");
  EXPECT_EQ(lines[0]->get_color().rgba(), (plot::Rgba{0, 0, 0, 1}));

  ASSERT_EQ(fig->colorbars().size(), 1u);
  const auto& bar = *fig->colorbars()[0];
  EXPECT_EQ(bar.orientation(), "horizontal");
  EXPECT_EQ(bar.ax(), cax);
  EXPECT_TRUE(bar.fills_cax());
  // The mappable spans 0..1, so the ticks 0, 0.2, …, 1.0 carry the labels of the 0..10 scale.
  EXPECT_EQ(bar.mappable()->get_clim(), (std::pair<double, double>{0.0, 1.0}));
  EXPECT_THAT(bar.get_ticks(), ::testing::ElementsAre(0.0, 0.2, 0.4, 0.6, 0.8, 1.0));
  std::vector<std::string> labels;
  for (const auto& t : cax->get_xticklabels()) labels.push_back(t->get_text());
  EXPECT_THAT(labels, ::testing::ElementsAre("0", "2", "4", "6", "8", "10"));
}

// Medium [4, 7] maps to the nodes 0.4 and 0.7, and yellow sits at their midpoint 0.55.
TEST(ColorbarFigure, ColourNodesSitAtTheMediumBounds) {
  const ev::AbstractEvaluation base;
  const auto fig = base._get_colorbar_figure(Value(6.0), bands(4, 7));
  const auto& cmap = fig->colorbars()[0]->mappable()->get_cmap();
  EXPECT_EQ(cmap.name(), "ryg");
  ASSERT_EQ(cmap.N(), 256);
  const auto& lut = cmap.lut();
  // Nodes at 0, 0.4, 0.55, 0.7 and 1: red #E63241, orange, yellow, yellow-green, green #09A603.
  expect_colour(lut[0], 230 / 255.0, 50 / 255.0, 65 / 255.0, 1e-9, "red at 0");
  expect_colour(lut[255], 9 / 255.0, 166 / 255.0, 3 / 255.0, 1e-9, "green at 1");
  // Entry 102 of 256 lies at 102/255 = 0.4, exactly on the orange node.
  expect_colour(lut[102], 1.0, 165 / 255.0, 0.0, 1e-6, "orange at 102/255 = 0.4");
  // Between the nodes the channels are interpolated linearly: 0.55 lies between entries
  // 140 and 141, yellow-green (#9ACD32) at 0.7 between 178 and 179.
  expect_colour(cmap(0.55), 1.0, 1.0, 0.0, 0.03, "yellow near 0.55");
  expect_colour(cmap(0.7), 154 / 255.0, 205 / 255.0, 50 / 255.0, 0.03, "yellow-green near 0.7");
  // Halfway between red at 0 and orange at 0.4.
  expect_colour(cmap(0.2), (230 / 255.0 + 1.0) / 2, (50 / 255.0 + 165 / 255.0) / 2, (65 / 255.0) / 2, 0.01,
                "red-orange at 0.2");
}

TEST(ColorbarFigure, EdgesAndWholeBand) {
  const ev::AbstractEvaluation base;
  // A score of 0 puts the marker at x = 0, and an integer 10 is accepted and gives x = 1.
  EXPECT_THAT(base._get_colorbar_figure(Value(0.0), bands(4, 7))->axes()[1]->get_lines()[0]->get_xdata(),
              ::testing::ElementsAre(0.0, 0.0));
  EXPECT_THAT(base._get_colorbar_figure(Value(10), bands(4, 7))->axes()[1]->get_lines()[0]->get_xdata(),
              ::testing::ElementsAre(1.0, 1.0));
  // A medium band over the whole scale: yellow in the middle.
  const auto fig = base._get_colorbar_figure(Value(5.0), bands(0, 10));
  expect_colour(fig->colorbars()[0]->mappable()->get_cmap()(0.5), 1.0, 1.0, 0.0, 0.01, "yellow at 0.5");
  // The figure renders, also for a score that is not a number (no marker then).
  EXPECT_EQ(fig->to_png().substr(1, 3), "PNG");
  // A NaN score raises no error; the marker's x becomes NaN, and the figure still renders.
  const auto undefined = base._get_colorbar_figure(Value(std::nan("")), bands(4, 7));
  EXPECT_TRUE(std::isnan(undefined->axes()[1]->get_lines()[0]->get_xdata()[0]));
  EXPECT_EQ(undefined->to_png().substr(1, 3), "PNG");
}

TEST(ColorbarFigure, LeavesTheChartSettingsAsTheyWere) {
  const plot::RcParams before = plot::rc();
  // The change happens before the call so the test can tell restoring the caller's settings apart
  // from resetting them to defaults; the settings must equal `changed` afterwards.
  plot::rc().set("lines.linewidth", 2.5);
  const plot::RcParams changed = plot::rc();
  ev::AbstractEvaluation()._get_colorbar_figure(Value(3.0), bands(4, 7));
  EXPECT_EQ(plot::rc(), changed);
  // The original settings are put back so later tests start from them.
  plot::rc() = before;
}

// A missing medium band gives KeyError, a one-element band IndexError, and an empty score
// TypeError. Reversed bounds, a bound below 0 or a bound above 10 give ValueError.
TEST(ColorbarFigure, MalformedBandsAndScores) {
  const ev::AbstractEvaluation base;
  EXPECT_THROW(base._get_colorbar_figure(Value(5.0), parse_json(R"({"rating": {"good": [7, 10]}})")),
               kalvorcore::KeyError);
  EXPECT_THROW(base._get_colorbar_figure(Value(5.0), parse_json(R"({"rating": {"medium": [4]}})")),
               kalvorcore::IndexError);
  EXPECT_THROW(base._get_colorbar_figure(Value(), bands(4, 7)), kalvorcore::TypeError);
  for (const auto& [low, high] : {std::pair{7.0, 4.0}, std::pair{-1.0, 5.0}, std::pair{4.0, 11.0}}) {
    try {
      base._get_colorbar_figure(Value(5.0), bands(low, high));
      // ADD_FAILURE, unlike FAIL, does not return, so the remaining pairs are still tried.
      ADD_FAILURE() << "no error for " << low << ", " << high;
    } catch (const kalvorcore::ValueError& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(prefix));
    }
  }
}

// The aspect appends only rating_enum and rating_fairness_fig after the existing keys. A score of
// 7.5 lies on the shared bound of good [7.5, 10] and medium [5, 7.5], and it is rated MEDIUM. Its
// marker sits at 0.75.
TEST(RatingAssessment, AddsExactlyTheBandAndTheColourBarOfTheAspect) {
  const ev::fairness::FairnessEvaluation aspect;
  Dict result;
  result.set("demographic_parity_difference_score", Value(0.1));
  result.set("rating_score", Value(7.5));
  aspect._assign_rating_assessment(result, parse_json(R"({"rating": {"good": [7.5, 10], "medium": [5, 7.5]}})"),
                                   ev::enum_class<ev::fairness::FairnessEnum>());
  EXPECT_THAT(result.keys(), ::testing::ElementsAre("demographic_parity_difference_score", "rating_score",
                                                    "rating_enum", "rating_fairness_fig"));
  EXPECT_EQ(result.at("rating_enum"), ev::enum_class<ev::fairness::FairnessEnum>().member("MEDIUM"));
  ASSERT_TRUE(kalvorcore::utils::is_figure(result.at("rating_fairness_fig")));
  const auto fig = kalvorcore::utils::as_figure(result.at("rating_fairness_fig"));
  EXPECT_THAT(fig->axes()[1]->get_lines()[0]->get_xdata(), ::testing::ElementsAre(0.75, 0.75));
  // A deep copy of the result clones the figure.
  const Value copy = Value(result).deep_copy();
  // The copied figure is a different object from the original.
  EXPECT_NE(kalvorcore::utils::as_figure(copy["rating_fairness_fig"]), fig);
}

}  // namespace
