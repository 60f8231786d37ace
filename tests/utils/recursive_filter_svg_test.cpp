/*
 * Checks recursive_filter_svg, which walks a result value in place and drops figure objects from
 * dicts and lists at any depth, keeping all other entries in their order. Containers emptied by
 * the removal stay as empty containers, and a plain dict that only describes a chart is kept. Also
 * checks the wrapper that turns a figure into a Value and back.
 */
#include "kalvorcore/utils/recursive_filter_svg.hpp"

#include <gmock/gmock.h>

#include "kalvorcore/utils/FigureObject.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using ::testing::ElementsAre;

// An empty figure wrapped as a Value, the kind of entry the filter removes.
Value chart() { return figure_value(plot::figure()); }

TEST(RecursiveFilterSvg, RemovesChartObjectsAtEveryDepth) {
  Value chart_data = Value::dict({{"type", "bar"}, {"x", Value::list({0.0})}, {"xlabel", "a"}, {"ylabel", "b"}});
  Value result = Value::dict({
      {"top_fig", chart()},
      {"score", 7.5},
      {"nested", Value::dict({{"deeper", Value::dict({{"deepest", Value::dict({{"x_fig", chart()}, {"kept", 1}})},
                                                      {"chart", chart_data}})}})},
      {"only_charts", Value::dict({{"a_fig", chart()}, {"b_fig", chart()}})},
      {"figures", Value::list({chart(), 3, Value::dict({{"c_fig", chart()}, {"d", "text"}}), Value::list({chart()})})},
      {"label", "done"},
  });
  // The emptied dict and list remain, and the chart-data dict under "chart" stays because it is
  // plain data, not a figure.
  Value expected = Value::dict({
      {"score", 7.5},
      {"nested", Value::dict({{"deeper", Value::dict({{"deepest", Value::dict({{"kept", 1}})}, {"chart", chart_data}})}})},
      {"only_charts", Value(Dict{})},
      {"figures", Value::list({3, Value::dict({{"d", "text"}}), Value(List{})})},
      {"label", "done"},
  });
  recursive_filter_svg(result);
  EXPECT_EQ(result, expected);
  // Remaining keys keep their original order.
  EXPECT_THAT(result.as_dict().keys(), ElementsAre("score", "nested", "only_charts", "figures", "label"));
  // A second pass changes nothing, and an empty Dict is accepted directly.
  Value again = result;
  recursive_filter_svg(again);
  EXPECT_EQ(again, result);
  Dict empty;
  recursive_filter_svg(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(RecursiveFilterSvg, LeavesPackedCurvesPacked) {
  Value result = Value::dict({
      {"curve", Value::dict({{"x", Value::list({Value::packed({0.0, 0.5}), Value::packed({}), chart()})},
                             {"y", Value::packed({1.0, 0.25})}})},
      {"curve_fig", chart()},
  });
  // The figure beside the packed arrays is removed without turning those arrays into plain lists.
  recursive_filter_svg(result);
  EXPECT_THAT(result.as_dict().keys(), ElementsAre("curve"));
  const Value& curve = result["curve"];
  EXPECT_TRUE(curve["y"].is_packed());
  ASSERT_EQ(curve["x"].size(), 2u);  // the chart beside the curves is gone
  EXPECT_TRUE(curve["x"].at(0).is_packed());
  EXPECT_TRUE(curve["x"].at(1).is_packed());
  // A packed array compares equal to a list with the same numbers.
  EXPECT_EQ(curve["y"], Value::list({1.0, 0.25}));
}

TEST(FigureObject, HoldsAndClonesAFigure) {
  auto fig = plot::figure({.figsize = std::make_pair(6.7, 4.02), .dpi = 100});
  fig->add_subplot();
  Value v = figure_value(fig);
  EXPECT_TRUE(is_figure(v));
  EXPECT_FALSE(is_figure(Value(1)));
  EXPECT_EQ(as_figure(v), fig);
  // The repr gives the size in pixels, 6.7 x 100 dpi = 670 by 4.02 x 100 = 402, and the axes
  // count.
  EXPECT_EQ(v.as_object()->repr(), "<Figure size 670x402 with 1 Axes>");
  // deep_copy yields a distinct figure that still carries the added axes.
  Value copy = v.deep_copy();
  EXPECT_NE(as_figure(copy), fig);
  EXPECT_EQ(as_figure(copy)->axes().size(), 1u);
}

}  // namespace
}  // namespace kalvorcore::utils
