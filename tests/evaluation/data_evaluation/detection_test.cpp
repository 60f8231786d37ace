// Spatial balances by hand (−Σ p ln p / ln N); densities from the KDE of platform/stats.

#include "kalvorcore/evaluation/data_evaluation/detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/colors.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/evaluation/data_evaluation/fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::testing::data_evaluation {
namespace {

namespace de = evaluation::data_evaluation;
using data::Labels;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parallel x and y coordinates of box centres.
struct Centres {
  Floats x, y;
};

// Every box is of class 0 and 0.1 × 0.1. Confidence is 0.9 only when no features are given.
// detection() always passes features to the ground truth, so only the predictions carry
// confidences.
data::DetectionObjects objects(const Centres& c, std::optional<data::SensitiveFeatures> features = std::nullopt) {
  const std::size_t n = c.x.size();
  const auto column = [n](const Floats& v) { return NdArray<double>(v, Shape{n}); };
  return data::DetectionObjects{.distinct_classes = Labels(Ints{0}),
                                .labels = Labels(Ints(n, 0)),
                                .confidence = features ? std::nullopt : std::optional(NdArray<double>(Shape{n}, 0.9)),
                                .centerx = column(c.x),
                                .centery = column(c.y),
                                .width = NdArray<double>(Shape{n}, 0.1),
                                .height = NdArray<double>(Shape{n}, 0.1),
                                .matched = {},
                                .sensitive_features = std::move(features),
                                .sensitive_features_to_labels_mapping = std::nullopt};
}

// The IoU scores are a single 0.5, and both counts come from the number of centres on each side.
data::DetectionData detection(const Centres& gt, const Centres& pred,
                              std::optional<data::SensitiveFeatures> features = data::SensitiveFeatures{}) {
  return data::DetectionData{.iou_scores = NdArray<double>(Shape{1}, 0.5),
                             .predictions = objects(pred),
                             .groundtruth = objects(gt, std::move(features)),
                             .n_groundtruth = static_cast<std::int64_t>(gt.x.size()),
                             .n_predictions = static_cast<std::int64_t>(pred.x.size())};
}

// n_bins goes into the dataset_position_distribution node, whose weight defaults to 0.7 against
// 0.3 for fairness.
Value detection_settings(Value n_bins, double position_weight = 0.7, double fairness_weight = 0.3) {
  Value position = linear_node(position_weight);
  position["n_bins"] = std::move(n_bins);
  return Value::dict({{"rating", bands()},
                      {"dataset_position_distribution", position},
                      {"fairness_features", linear_node(fairness_weight)}});
}

// Scattered, not collinear: enough for a density on either side.
const Centres spread{{0.1, 0.8, 0.3, 0.6, 0.45, 0.2}, {0.2, 0.7, 0.9, 0.1, 0.5, 0.6}};

// Centres at the middle of the cells (i, j) of a 4 × 4 grid, `times` each.
Centres cells(std::initializer_list<std::pair<int, int>> which, int times) {
  // Repetition t shifts a centre by +0.01 t in x and −0.01 t in y. A cell is 0.25 wide and the
  // centre lies 0.125 from its edges, so small `times` keep each point in its cell.
  Centres c;
  for (int t = 0; t < times; ++t) {
    for (const auto& [i, j] : which) {
      c.x.push_back((i + 0.5) / 4.0 + 0.01 * t);
      c.y.push_back((j + 0.5) / 4.0 - 0.01 * t);
    }
  }
  return c;
}

// The predictions are always `spread` and fairness is off.
double rating_of(const Centres& gt, Value n_bins) {
  Value settings = detection_settings(std::move(n_bins));
  return de::_calculate_rating_detection(config(false), settings, detection(gt, spread)).at("rating_score").as_float();
}

// The balance is the entropy of the cell shares over ln(number of cells). One cell gives 0. Four
// cells with equal shares give ln 4 / ln 16 = 0.5, a rating of 5. All 16 cells give 1.
TEST(DetectionDataset, SpatialBalanceOfTheGroundTruth) {
  // Without spline the rating is ten times the balance (the 0.3 of fairness moved over).
  Centres all16;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      all16.x.push_back((i + 0.5) / 4.0);
      all16.y.push_back((j + 0.5) / 4.0);
    }
  struct Case {
    const char* name;
    Centres gt;
    Value n_bins;
    double rating;
  };
  const std::vector<Case> cases{
      {"one cell", cells({{1, 2}}, 3), Value(4), 0.0},
      {"four of sixteen cells: ln 4 / ln 16", cells({{0, 0}, {1, 3}, {2, 1}, {3, 2}}, 2), Value(4), 5.0},
      {"every cell", all16, Value(4), 10.0},
      // (1, 1) falls into the last cells; the two centres outside are not counted, so two
      // of four cells share the boxes: ln 2 / ln 4.
      {"edge and outside", {{1.0, 0.1, -0.5, 0.5}, {1.0, 0.1, 0.5, 1.5}}, Value(2), 5.0},
      // Rows and columns apart: [4, 1] cells, centres in two of them.
      {"a pair of bin counts", {{0.1, 0.9, 0.12, 0.88}, {0.5, 0.4, 0.1, 0.9}}, Value::list({4, 1}), 5.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rating_of(c.gt, c.n_bins), c.rating) << c.name;
  // One cell in all (ln N = 0): the balance is undefined and the rating NaN, so BAD.
  EXPECT_TRUE(std::isnan(rating_of(spread, Value(1))));
}

TEST(DetectionDataset, BadBinCountsAreRefused) {
  // Zero, a non-integer float, a string and a one-element list are each refused with a ValueError.
  for (const Value& bins : {Value(0), Value(2.5), Value("4"), Value::list({4})}) {
    Value settings = detection_settings(bins);
    try {
      de::_calculate_rating_detection(config(false), settings, detection(spread, spread));
      ADD_FAILURE() << repr(bins);
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("n_bins must be a positive integer or a pair of them, not ")) << repr(bins);
    }
  }
}

TEST(DetectionDataset, KeysWithAndWithoutFairness) {
  Value off = detection_settings(Value(4));
  // With fairness off, the weight 0.3 moves to the position node (0.7 + 0.3 = 1.0) and fairness
  // drops to 0.
  const Dict r = de::_calculate_rating_detection(config(false), off, detection(spread, spread));
  EXPECT_THAT(keys(r), ElementsAre("target_data_distribution_fig", "target_data_distribution_chart",
                                   "pred_data_distribution_fig", "pred_data_distribution_chart",
                                   "examined_sensitive_features", "rating_score", "rating_reasons"));
  EXPECT_EQ(off["dataset_position_distribution"]["weight"], Value(1.0));
  EXPECT_EQ(off["fairness_features"]["weight"], Value(0.0));

  data::SensitiveFeatures f;
  f.set("age", Labels(Ints{1, 2, 1, 2, 1, 2}));
  f.set("sex", Labels(Texts{"f", "m", "m", "m", "f", "m"}));
  Value on = detection_settings(Value(4));
  const Dict s = de::_calculate_rating_detection(config(true), on, detection(spread, spread, f));
  EXPECT_THAT(keys(s), ElementsAre("target_data_distribution_fig", "target_data_distribution_chart",
                                   "pred_data_distribution_fig", "pred_data_distribution_chart",
                                   "examined_sensitive_features", "feature_age_ratio_dataset_fig",
                                   "feature_age_ratio_dataset_chart", "feature_sex_ratio_dataset_fig",
                                   "feature_sex_ratio_dataset_chart", "rating_score", "rating_reasons"));
  EXPECT_EQ(s.at("examined_sensitive_features"), Value(texts({"age", "sex"})));
  // Six centres in six of sixteen cells: ln 6 / ln 16 = 0.6462; sex 2:4 gives
  // −ln(2/3)/ln 2 = 0.5850, age 1.0: 0.7 · 6.4624 + 0.3 · 7.9248 = 6.90.
  EXPECT_EQ(s.at("rating_score"), Value(6.9));
  EXPECT_EQ(s.at("rating_reasons"),
            Value(recommendation("MEDIUM_BALANCE_POSITION") + "\n\n" + recommendation("GOOD_FAIRNESS_BALANCE")));
  EXPECT_EQ(on["fairness_features"]["weight"], Value(0.3));
}

// The (r, g, b, a) of each point of a scatter's chart data.
std::vector<plot::Rgba> colours(const Value& chart) {
  std::vector<plot::Rgba> out;
  for (const Value& c : chart["rgba"].as_list()) {
    const List& l = c.as_list();
    out.push_back({l[0].as_float(), l[1].as_float(), l[2].as_float(), l[3].as_float()});
  }
  return out;
}

// Only the ground truth feeds the rating, so crowded predictions leave score and reasons
// unchanged. Both charts are coloured on one scale whose top is the highest density of either
// side, so denser predictions shift the ground-truth colours.
TEST(DetectionDataset, ChartsShareOneColourScaleAndPredictionsNeverChangeTheRating) {
  Value a = detection_settings(Value(4)), b = detection_settings(Value(4));
  // Predictions crowded in one corner: denser than any ground-truth centre.
  const Centres crowded{{0.1, 0.11, 0.12, 0.1, 0.13}, {0.1, 0.12, 0.1, 0.11, 0.13}};
  const Dict r1 = de::_calculate_rating_detection(config(false), a, detection(spread, spread));
  const Dict r2 = de::_calculate_rating_detection(config(false), b, detection(spread, crowded));
  EXPECT_EQ(r1.at("rating_score"), r2.at("rating_score"));
  EXPECT_EQ(r1.at("rating_reasons"), r2.at("rating_reasons"));
  const auto& viridis = plot::get_cmap("viridis");
  // The densest prediction is drawn last in the top colour; the ground-truth colours all
  // lie low on that common scale, and differ from those of the first run.
  const auto pred = colours(r2.at("pred_data_distribution_chart"));
  // Points are drawn in ascending density, so the last prediction is the densest and gets
  // viridis(1.0).
  EXPECT_EQ(pred.back(), viridis(1.0));
  const auto gt1 = colours(r1.at("target_data_distribution_chart"));
  const auto gt2 = colours(r2.at("target_data_distribution_chart"));
  EXPECT_NE(gt1, gt2);
  EXPECT_EQ(gt1.size(), 6u);
  const Value& chart = r2.at("target_data_distribution_chart");
  EXPECT_THAT(keys(chart.as_dict()), ElementsAre("type", "x", "y", "rgba", "marker", "xlabel", "ylabel"));
  EXPECT_EQ(chart["xlabel"], Value("Relative horizontal position"));
  const auto fig = utils::as_figure(r2.at("pred_data_distribution_fig"));
  EXPECT_EQ(fig->axes().front()->get_title(), "Box centres of the predictions");
  ASSERT_EQ(fig->colorbars().size(), 1u);
  EXPECT_EQ(fig->colorbars().front()->get_label(), "Sample density");
}

// Too few centres, or collinear ones, leave a side without a density estimate and log a warning,
// but both charts are still built with one point per centre. The rating is NaN only when there is
// no ground-truth box at all.
TEST(DetectionDataset, SidesWithoutADensityRateWarnAndStillChart) {
  struct Case {
    const char* name;
    Centres gt, pred;
    std::vector<std::string> sides;  // the sides named by a warning
    bool rated;                      // the spatial balance is defined
  };
  const std::vector<Case> cases{
      {"no predicted box", spread, {}, {"predicted"}, true},
      {"one predicted box", spread, {{0.5}, {0.5}}, {"predicted"}, true},
      {"collinear ground truth", {{0.1, 0.2, 0.3, 0.4}, {0.2, 0.4, 0.6, 0.8}}, spread, {"ground-truth"}, true},
      {"two ground-truth boxes, none predicted", {{0.1, 0.7}, {0.3, 0.9}}, {}, {"ground-truth", "predicted"}, true},
      {"no box at all", {}, {}, {"ground-truth", "predicted"}, false},
  };
  const auto& viridis = plot::get_cmap("viridis");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogLevel::warning);
    Value settings = detection_settings(Value(4));
    const Dict r = de::_calculate_rating_detection(config(false), settings, detection(c.gt, c.pred));
    std::vector<std::string> warned;
    // The sides are collected in the order of the log messages, so the expected lists require the
    // ground-truth warning to come first.
    for (const auto& m : log.messages(LogLevel::warning)) {
      for (const char* side : {"ground-truth", "predicted"}) {
        if (m.find(std::string("density of the ") + side + " box centres cannot be estimated") != std::string::npos) {
          warned.push_back(side);
        }
      }
    }
    EXPECT_EQ(warned, c.sides);
    EXPECT_EQ(std::isnan(r.at("rating_score").as_float()), !c.rated);
    EXPECT_TRUE(utils::is_figure(r.at("target_data_distribution_fig")));
    EXPECT_TRUE(utils::is_figure(r.at("pred_data_distribution_fig")));
    EXPECT_EQ(r.at("target_data_distribution_chart")["x"].as_list().size(), c.gt.x.size());
    EXPECT_EQ(r.at("pred_data_distribution_chart")["x"].as_list().size(), c.pred.x.size());
    // A side without a density shows every point in the lowest colour.
    for (const auto& [side, key] : {std::pair{"ground-truth", "target_data_distribution_chart"},
                                    std::pair{"predicted", "pred_data_distribution_chart"}}) {
      // Sides that were not warned about have real densities, so their colours are not checked.
      if (std::find(c.sides.begin(), c.sides.end(), side) == c.sides.end()) continue;
      for (const auto& rgba : colours(r.at(key))) EXPECT_EQ(rgba, viridis(0.0)) << side;
    }
  }
}

// Points are sorted by density: 0.5, 1.0, 1.0, 2.0, 2.0. A stable sort keeps the second centre
// before the fifth and the first before the third. The colour is density / max_density, so point 3
// (density 2.0) takes viridis(2.0 / 4.0) = viridis(0.5).
TEST(DensityScatter, DrawsByAscendingDensityKeepsTiesAndRestoresTheStyle) {
  const plot::RcParams before = plot::rc();
  const Floats x{0.1, 0.2, 0.3, 0.4, 1.5}, y{0.5, 0.6, 0.7, 0.8, -0.2}, d{2.0, 1.0, 2.0, 0.5, 1.0};
  const de::DensityScatter s = de::_get_density_scatter(
      {.x = x, .y = y, .densities = d, .max_density = 4.0, .title = "T", .xlabel = "X", .ylabel = "Y", .zlabel = "Z"});
  EXPECT_TRUE(plot::rc() == before);
  // Order 0.5, 1.0 (second), 1.0 (fifth), 2.0 (first), 2.0 (third); the centre outside
  // the unit square stays in the data.
  EXPECT_EQ(s.chart_data["x"], Value::list({0.4, 0.2, 1.5, 0.1, 0.3}));
  EXPECT_EQ(s.chart_data["y"], Value::list({0.8, 0.6, -0.2, 0.5, 0.7}));
  const auto& viridis = plot::get_cmap("viridis");
  EXPECT_EQ(colours(s.chart_data)[3], viridis(0.5));
  EXPECT_EQ(s.chart_data["marker"], Value("o"));
  const auto& ax = *s.figure->axes().front();
  EXPECT_EQ(ax.get_title(), "T");
  // The axes stay fixed to the unit square, although the point (1.5, −0.2) lies outside it and
  // stays in the data.
  EXPECT_EQ(ax.get_xlim(), std::make_pair(0.0, 1.0));
  EXPECT_EQ(ax.get_ylim(), std::make_pair(0.0, 1.0));
  // The title goes only to the figure, not to the chart data.
  EXPECT_FALSE(s.chart_data.contains("title"));
  // Many ties: points of equal density keep the order of the centres.
  Floats many_x, many_y, many_d;
  for (int i = 0; i < 60; ++i) {
    many_x.push_back(i / 100.0);
    many_y.push_back(0.5);
    // (i · 7) mod 3 cycles through 0, 1 and 2, giving 20 ties at each level across 60 points.
    many_d.push_back((i * 7) % 3);
  }
  const de::DensityScatter tied =
      de::_get_density_scatter({.x = many_x, .y = many_y, .densities = many_d, .max_density = 2.0});
  List expected;
  for (double level : {0.0, 1.0, 2.0}) {
    for (int i = 0; i < 60; ++i) {
      if (many_d[static_cast<std::size_t>(i)] == level) expected.emplace_back(i / 100.0);
    }
  }
  EXPECT_EQ(tied.chart_data["x"], Value(expected));
  try {
    // x has five entries and y one, so the call fails with a ValueError before anything is drawn.
    de::_get_density_scatter({.x = x, .y = Floats{0.1}, .densities = d});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Dear Lord, please fix the following error: The box centres and their densities must have the same "
                 "length.");
  }
  // The chart settings are also unchanged after the failed call.
  EXPECT_TRUE(plot::rc() == before);
}

}  // namespace
}  // namespace kalvorcore::testing::data_evaluation
