/*
 * Checks the uncertainty aspect's fixed description and the settings it ships for each task.
 * ClassAttributes pins the titles and the metric and figure names per task. The settings test
 * decodes each task's settings through support's settings(), then requires first-stage and
 * second-stage weights that each sum to 1, rating bands ordered inside [0, 10], and quantile
 * levels in [0, 1]. For every rated node it reaches the node through node_at's dot path and checks
 * its evaluation spline: strictly rising abscissae that cover the measure's range, with scores
 * that move in the direction the measure demands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "tests/evaluation/uncertainty/support.hpp"

namespace kalvorcore {
namespace {

namespace unc = evaluation::uncertainty;
using ::testing::ElementsAre;
using testing::uncertainty::settings;

// Compile-time check that the two enum names denote one type.
static_assert(std::is_same_v<unc::TaskEnum, unc::UncertaintyEnum>);

TEST(UncertaintyAspect, ClassAttributes) {
  const auto& a = unc::UncertaintyEvaluation::class_attributes();
  EXPECT_EQ(a.full_title, "Uncertainty Quality");
  EXPECT_EQ(a.short_title, "uncertainty");
  EXPECT_THAT(a.metrics_classification, ElementsAre("ece", "mce", "nll", "brier"));
  EXPECT_TRUE(a.metrics_regression.empty());
  EXPECT_THAT(a.metrics_detection, ElementsAre("ece", "mce", "nll", "brier", "dece_xy", "dece_wh"));
  EXPECT_THAT(a.figures_classification, ElementsAre("uncertainty_reliability_diagram_fig"));
  EXPECT_TRUE(a.figures_regression.empty());
  // The placeholder formats the IoU threshold to four decimals, the same form as the iou_0.5000
  // keys in the entry test.
  EXPECT_THAT(a.figures_detection, ElementsAre("uncertainty_reliability_diagram_iou_{iou_thr:.4f}_fig",
                                               "uncertainty_reliability_diagram_xy_iou_{iou_thr:.4f}_fig",
                                               "uncertainty_reliability_diagram_wh_iou_{iou_thr:.4f}_fig"));
}

// What a node's raw measure can take, and whether a larger value is worse.
struct RatedMeasure {
  std::string path;  // dot path below the settings root
  double low, high;  // the range the spline's abscissae must cover
  // Chooses the monotonicity check: true requires scores that never rise along the spline, false
  // scores that never fall.
  bool larger_is_worse;
};

// first_stage names the metrics whose weights must add up to 1; measures lists the task's own
// rated nodes.
struct SettingsCase {
  std::string task;
  std::vector<std::string> first_stage;
  std::vector<RatedMeasure> measures;
};

// Walks the dot path one segment at a time. Because the loop runs while start <= size, it also
// takes the segment after the last dot. For "metrics.ECE": dot 7 gives "metrics" and start 8; find
// then returns npos, clipped to 11, which gives "ECE" and start 12, and the loop ends.
const Value& node_at(const Value& settings, const std::string& path) {
  const Value* node = &settings;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t dot = std::min(path.find('.', start), path.size());
    node = &(*node)[path.substr(start, dot - start)];
    start = dot + 1;
  }
  return *node;
}

TEST(UncertaintyAspect, ShippedSettingsFitTheMeasuresTheyRate) {
  // Fractions (ECE, QCE, gap spread, MCE - ACE, first-stage score / 10) lie in [0, 1]; the
  // classification NLL (log base K, probabilities kept >= 1e-6 by the intake) in
  // [0, log2(1e6)]; the detection NLL (bits, confidences clipped to 2^-52) in [0, 52]; the
  // regression losses are unbounded and the splines reach far enough for any real model.
  const double cls_nll_max = std::log2(1e6);
  // The metrics node rates the first-stage score, where larger is better; homogeneity and outliers
  // rate errors.
  const std::vector<RatedMeasure> shared = {
      {"metrics", 0.0, 1.0, false}, {"homogeneity", 0.0, 1.0, true}, {"outliers", 0.0, 1.0, true}};
  const std::vector<SettingsCase> cases = {
      {"classification", {"ECE", "NLL"}, {{"metrics.ECE", 0.0, 1.0, true}, {"metrics.NLL", 0.0, cls_nll_max, true}}},
      {"detection", {"ECE", "NLL"}, {{"metrics.ECE", 0.0, 1.0, true}, {"metrics.NLL", 0.0, 52.0, true}}},
      {"regression",
       {"Pinball", "NLL", "QCE"},
       {{"metrics.Pinball", 0.0, 1e12, true}, {"metrics.NLL", -1e12, 1e12, true}, {"metrics.QCE", 0.0, 1.0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const Value s = settings(c.task);
    double first = 0.0;
    for (const auto& name : c.first_stage) first += s["metrics"][name]["weight"].as_float();
    EXPECT_NEAR(first, 1.0, 1e-9);
    EXPECT_NEAR(
        s["metrics"]["weight"].as_float() + s["homogeneity"]["weight"].as_float() + s["outliers"]["weight"].as_float(),
        1.0, 1e-9);
    const Value& medium = s["rating"]["medium"];
    const Value& good = s["rating"]["good"];
    // Bands must nest in order: 0 <= medium low <= medium high <= good low, and good high <= 10.
    EXPECT_LE(0.0, medium[0].as_float());
    EXPECT_LE(medium[0].as_float(), medium[1].as_float());
    EXPECT_LE(medium[1].as_float(), good[0].as_float());
    EXPECT_LE(good[1].as_float(), 10.0);
    if (c.task == "detection") {
      // Detection is rated at IoU 0.5, the sub-entry the entry test takes the overall score from.
      EXPECT_EQ(s["rating"]["iou"], Value(0.5));
    }
    if (c.task != "regression") {
      // ECE needs at least one bin.
      EXPECT_GE(s["metrics"]["ECE"]["max_bins"].as_int(), 1);
    } else {
      for (const char* metric : {"Pinball", "QCE"}) {
        for (const Value& q : s["metrics"][metric]["quantiles"].as_list()) {
          EXPECT_TRUE(q.as_float() >= 0.0 && q.as_float() <= 1.0) << metric;
        }
      }
    }
    std::vector<RatedMeasure> measures = c.measures;
    measures.insert(measures.end(), shared.begin(), shared.end());
    for (const auto& m : measures) {
      SCOPED_TRACE(m.path);
      const Value& node = node_at(s, m.path);
      // The direction checks below assume an uninverted measure.
      EXPECT_FALSE(node["invert"].truthy());
      const List& xs = node["evaluation_spline"]["x"].as_list();
      const List& ys = node["evaluation_spline"]["y"].as_list();
      ASSERT_EQ(xs.size(), ys.size());
      // The abscissae must span the measure's whole range, so every value it can take falls within
      // the spline.
      EXPECT_LE(xs.front().as_float(), m.low);
      EXPECT_GE(xs.back().as_float(), m.high);
      for (std::size_t i = 1; i < xs.size(); ++i) {
        EXPECT_LT(xs[i - 1].as_float(), xs[i].as_float());
        // A larger error never scores better (and a larger metrics score never worse).
        if (m.larger_is_worse) {
          EXPECT_LE(ys[i].as_float(), ys[i - 1].as_float());
        } else {
          EXPECT_GE(ys[i].as_float(), ys[i - 1].as_float());
        }
      }
    }
  }
}

}  // namespace
}  // namespace kalvorcore
