/*
 * Checks get_rating_score, which maps each raw measure to a partial score from 0 to 10 through its
 * node's optional evaluation spline, optional inversion and clipping, then forms the rating score
 * as the weighted sum of the partial scores. Nodes are validated item by item before the weights
 * are required to sum to 1. Errors come as RuntimeErrors with a fixed prefix, or as ValueErrors
 * from the spline itself. A NaN raw measure yields NaN partial and total scores and a logged
 * warning naming the measure.
 */
#include "kalvorcore/utils/rating_score.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/expectations.hpp"

namespace {

using kalvorcore::List;
using kalvorcore::parse_json;
using kalvorcore::Value;
using kalvorcore::utils::get_rating_score;

// Start of every RuntimeError message checked here.
const std::string prefix = "Dear Lord, please fix the following error: ";
const double nan = std::numeric_limits<double>::quiet_NaN();

// Parses a JSON array of node settings in the shape the function reads.
List nodes(const char* json) { return parse_json(json).as_list(); }
List scores(std::initializer_list<double> values) { return List(values.begin(), values.end()); }

using kalvorcore::testing::message_of;

// The worked example: a spline node and an inverted node without a spline.
const char* worked = R"([
  {"weight": 0.75, "invert": false, "evaluation_spline": {"x": [0.0, 0.5, 1.0], "y": [0.0, 0.75, 1.0]}},
  {"weight": 0.25, "invert": true}])";

TEST(RatingScore, WorkedExampleAndSplinePointOrder) {
  for (const char* configs :
       {worked, R"([
  {"weight": 0.75, "invert": false, "evaluation_spline": {"x": [1.0, 0.0, 0.5], "y": [1.0, 0.0, 0.75]}},
  {"weight": 0.25, "invert": true}])"}) {
    // The spline maps 0.25 linearly to 0.375, times 10 gives 3.75; the inverted node gives (1 -
    // 0.125) * 10 = 8.75; 0.75 * 3.75 + 0.25 * 8.75 = 5.0. The second config lists the same points
    // out of order and must give the same numbers, so the points are ordered by x first.
    const auto r = get_rating_score(scores({0.25, 0.125}), nodes(configs));
    EXPECT_DOUBLE_EQ(r.rating_score, 5.0);
    EXPECT_THAT(r.separate_scores, ::testing::ElementsAre(3.75, 8.75));
  }
}

TEST(RatingScore, PartialScoresStayInZeroToTen) {
  // Raw values beyond a spline's ends take the end points' y; y values outside 0..1 and raw
  // values of a node without spline are clipped.
  struct Case {
    const char* node;
    double raw;
    double partial;
  };
  const char* spline = R"({"weight": 1.0, "invert": false, "evaluation_spline": {"x": [0.0, 0.5, 1.0], "y": [0.0, 0.75, 1.0]}})";
  const char* clipped_y = R"({"weight": 1, "invert": false, "evaluation_spline": {"x": [0, 1], "y": [-0.2, 1.4]}})";
  const char* plain = R"({"weight": 1.0, "invert": false})";
  const char* plain_inverted = R"({"weight": 1.0, "invert": 1})";
  // clipped_y at 0.5 interpolates -0.2 and 1.4 to 0.6, already inside 0..1, hence 6.0; the
  // inverted plain node maps 0.3 to 7.0 and 1.5 to 0. Its invert flag of 1 shows an integer is
  // taken as true.
  const Case cases[] = {
      {spline, 0.0, 0.0},   {spline, 1.0, 10.0},        {spline, 0.5, 7.5},
      {spline, 1.5, 10.0},  {spline, -0.5, 0.0},        {spline, 1e300, 10.0},
      {clipped_y, 0.0, 0.0}, {clipped_y, 1.0, 10.0},    {clipped_y, 0.5, 6.0},
      {plain, 0.3, 3.0},    {plain, 1.5, 10.0},         {plain, -2.0, 0.0},
      {plain_inverted, 0.3, 7.0}, {plain_inverted, 1.5, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = get_rating_score(scores({c.raw}), List{parse_json(c.node)});
    EXPECT_NEAR(r.separate_scores.at(0), c.partial, 1e-12) << c.node << " at " << c.raw;
    // With one node of weight 1 the rating score equals the partial score.
    EXPECT_NEAR(r.rating_score, c.partial, 1e-12);
  }
}

TEST(RatingScore, RepeatedSplineAbscissaTakesItsFirstPoint) {
  const auto r = get_rating_score(
      scores({0.5, 0.75}),
      nodes(R"([{"weight": 0.5, "invert": false, "evaluation_spline": {"x": [0, 0.5, 0.5, 1], "y": [0, 0.2, 0.8, 1]}},
                {"weight": 0.5, "invert": false, "evaluation_spline": {"x": [0, 0.5, 0.5, 1], "y": [0, 0.2, 0.8, 1]}}])"));
  // At the repeated x 0.5 the first point's y 0.2 is used, giving 2.0; 0.75 lies between (0.5,
  // 0.8) and (1, 1), interpolating to 0.9, giving 9.0.
  EXPECT_THAT(r.separate_scores, ::testing::ElementsAre(2.0, 9.0));
}

TEST(RatingScore, WeightSumTolerance) {
  struct Case {
    double w1, w2;
    bool passes;
  };
  // A sum off 1 by 1e-5 passes and by 1e-4 or more fails; a negative weight is allowed when the
  // sum holds, and a NaN weight fails.
  const Case cases[] = {
      {0.5, 0.49999, true}, {0.5, 0.4999, false}, {0.5, 0.50001, true}, {1.5, -0.5, true}, {0.6, 0.4, true},
      {0.5, 0.5002, false}, {nan, 0.5, false},
  };
  for (const auto& c : cases) {
    List configs{Value::dict({{"weight", c.w1}, {"invert", false}}), Value::dict({{"weight", c.w2}, {"invert", false}})};
    // The passing cases expect the text "no error", which message_of yields when the call throws
    // nothing.
    const std::string msg = message_of<kalvorcore::RuntimeError>([&] { get_rating_score(scores({0.5, 0.5}), configs); });
    if (c.passes) {
      EXPECT_EQ(msg, "no error") << c.w1 << " + " << c.w2;
    } else {
      EXPECT_EQ(msg, prefix +
                         "Internal error: malformed settings YAML. The given weights for the final rating score do "
                         "not sum up to 1.")
          << c.w1 << " + " << c.w2;
    }
  }
}

TEST(RatingScore, MalformedSettingsAndArguments) {
  const std::string weights =
      prefix + "Internal error: malformed settings YAML. The given weights for the final rating score do not sum up to 1.";
  const std::string missing =
      prefix + "Internal error: malformed settings YAML. Missing 'weight' or 'invert' parameter for some score.";
  const std::string spline =
      prefix + "Internal error: malformed settings YAML. Specified 'evaluation_spline' but could not found field 'x' or 'y'.";
  struct Case {
    List raw;
    const char* configs;
    std::string message;
  };
  // No nodes give a weight sum of 0 and thus the weights message; a node missing either key, even
  // with weight 0, fails before the sum is checked.
  const Case cases[] = {
      {{}, "[]", weights},
      {scores({0.5}), R"([{"invert": false}])", missing},
      {scores({0.5}), R"([{"weight": 0}])", missing},
      // The first failing item ends the call before the weight test.
      {scores({0.5, 0.5}), R"([{"weight": 0.2, "invert": false}, {"weight": 0.2}])", missing},
      {scores({0.5}), R"([{"weight": 1, "invert": false, "evaluation_spline": {"x": [0, 1]}}])", spline},
      {scores({0.5}), R"([{"weight": 1, "invert": false, "evaluation_spline": {"y": [0, 1]}}])", spline},
      {scores({0.5}), R"([{"weight": 1, "invert": false}, {"weight": 0, "invert": false}])",
       prefix + "Internal error: param 'scores' and 'configs' must be lists of same length."},
      {scores({0.5, 0.5}), R"([{"weight": 1, "invert": false}])",
       prefix + "Internal error: param 'scores' and 'configs' must be lists of same length."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<kalvorcore::RuntimeError>([&] { get_rating_score(c.raw, nodes(c.configs)); }), c.message)
        << c.configs;
  }
  // A node without a spline never looks for x and y; the spline's own faults are value errors.
  EXPECT_NO_THROW(get_rating_score(scores({0.5}), nodes(R"([{"weight": 1, "invert": false, "x": 3}])")));
  EXPECT_THAT(message_of<kalvorcore::ValueError>([&] {
                get_rating_score(scores({0.5}), nodes(R"([{"weight": 1, "invert": false,
                                                             "evaluation_spline": {"x": [0, 1], "y": [0]}}])"));
              }),
              ::testing::StartsWith(prefix));
}

TEST(RatingScore, NotANumberPassesThroughAndIsReported) {
  // Captures logged messages so the warning can be checked by level.
  kalvorcore::testing::LogCapture log;
  // The given names appear in the warning: the aspect, and the measure name at the NaN's position.
  const auto r = get_rating_score(scores({0.25, nan}), nodes(worked), {.aspect = "fairness", .measures = {"A", "B"}});
  EXPECT_DOUBLE_EQ(r.separate_scores.at(0), 3.75);
  EXPECT_TRUE(std::isnan(r.separate_scores.at(1)));
  EXPECT_TRUE(std::isnan(r.rating_score));
  EXPECT_THAT(log.messages(kalvorcore::LogLevel::warning),
              ::testing::ElementsAre("Rating of aspect 'fairness': raw measure 'B' is not a number; its partial score "
                                     "and the rating score are NaN"));
  log.clear();
  // Without names the warning drops the aspect and names the measure by its 1-based position.
  get_rating_score(scores({nan}), nodes(R"([{"weight": 1, "invert": false}])"));
  EXPECT_THAT(log.messages(kalvorcore::LogLevel::warning),
              ::testing::ElementsAre("Rating: raw measure 'measure 1' is not a number; its partial score and the "
                                     "rating score are NaN"));
}

TEST(RatingScore, LeavesItsArgumentsUnchanged) {
  const List raw = scores({0.25, 0.125});
  const List configs = nodes(worked);
  const List raw_copy = raw, configs_copy = configs;
  // Checked against copies taken before the call, so any change to the lists, such as reordered
  // spline points, would show.
  get_rating_score(raw, configs);
  EXPECT_EQ(Value(raw), Value(raw_copy));
  EXPECT_EQ(Value(configs), Value(configs_copy));
}

}  // namespace
