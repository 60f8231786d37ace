/*
 * Checks the performance evaluation's metric functions and its assembled results. Classification
 * cases check micro- or positive-label metrics, the confusion matrix's chart data, its bold
 * positive ticks, its cell texts and its text colours. The average precision cases check the step
 * curves and areas, including ties, caps on true positives and the unsigned zero. Detection cases
 * check the per-IoU-threshold means over classes with defined values, the precision-recall and bar
 * charts, and the log lines. Regression cases check the metrics, the density-ordered scatter plot,
 * residual histograms near the double limits and the error messages, and the last test checks the
 * aspect's attributes and that its results carry no rating.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"
#include "kalvorcore/evaluation/performance/average_precision.hpp"
#include "kalvorcore/evaluation/performance/classification.hpp"
#include "kalvorcore/evaluation/performance/detection.hpp"
#include "kalvorcore/evaluation/performance/regression.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/platform/plot/layout_probe.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace perf = kalvorcore::evaluation::performance;
namespace plot = kalvorcore::plot;
using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::NdArray;
using kalvorcore::Shape;
using kalvorcore::Value;
using kalvorcore::data::ClassificationData;
using kalvorcore::data::DetectionData;
using kalvorcore::data::DetectionObjects;
using kalvorcore::data::Labels;
using kalvorcore::data::MatchedFlags;
using kalvorcore::data::RegressionData;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<double>;
using Texts = std::vector<std::string>;
using ::testing::ElementsAre;

// The configuration is in English, so titles and labels can be compared as literal English texts,
// and the task settings default to an empty dict.
Value config(Value task_settings = Value(Dict{})) {
  return Value::dict({{"language", Value(std::make_shared<kalvorcore::language::Language>(Value("en")))},
                      {"task_settings", std::move(task_settings)}});
}

// Returns the keys in the dict's own order, so tests can pin the order in which results are
// inserted.
std::vector<std::string> keys(const Dict& d) { return d.keys(); }

// ---------------------------------------------------------------- classification

ClassificationData classification(Labels classes, Labels target, Labels labels) {
  // Confidence is an n × k array in which every entry is 1/k. The counts of ground truth and
  // predictions both equal the number of targets.
  const std::size_t n = target.size(), k = classes.size();
  return ClassificationData{.distinct_classes = std::move(classes),
                            .target = std::move(target),
                            .labels = std::move(labels),
                            .confidence = NdArray<double>(Shape{n, k}, 1.0 / static_cast<double>(k)),
                            .n_groundtruth = static_cast<std::int64_t>(n),
                            .n_predictions = static_cast<std::int64_t>(n),
                            .sensitive_features = {},
                            .sensitive_features_to_labels_mapping = {}};
}

// Sets binary_positive_label in the task settings, which switches the metrics to the positive
// label.
Value binary_config(Value positive) { return config(Value::dict({{"binary_positive_label", std::move(positive)}})); }

// Takes the first axes of the confusion matrix figure, where the cell texts and tick labels are
// drawn.
std::shared_ptr<plot::Axes> matrix_axes(const Dict& result) {
  return kalvorcore::utils::as_figure(result.at("confusion_matrix_fig"))->axes().front();
}

// Collects the bold tick texts, x axis first and then y axis. In the binary case the positive
// label appears once on each axis.
std::vector<std::string> bold_ticks(const plot::Axes& ax) {
  std::vector<std::string> out;
  for (const auto& labels : {ax.get_xticklabels(), ax.get_yticklabels()}) {
    for (const auto& t : labels) {
      if (t->get_fontweight() == "bold") out.push_back(t->get_text());
    }
  }
  return out;
}

TEST(ClassificationPerformance, MulticlassIsMicroAveragedWithMatrixChartData) {
  // Ten samples, seven correct; class "c" occurs only among the predictions.
  const auto data =
      classification(Labels(Texts{"a", "b", "c"}), Labels(Texts{"a", "a", "a", "b", "b", "b", "b", "a", "b", "a"}),
                     Labels(Texts{"a", "a", "c", "b", "b", "a", "b", "a", "b", "c"}));
  // Pairs: (a,a) three times, (a,c) twice, (b,b) four times and (b,a) once. That gives 7 correct
  // of 10, and micro-averaged precision, recall and F1 all equal 7/10.
  const Dict r = perf::_calculate_rating_classification(config(), Value(Dict{}), data);
  // The metrics come first in a fixed order, followed by the chart data and then the figure.
  EXPECT_THAT(keys(r), ElementsAre("accuracy", "balanced_accuracy", "precision", "recall", "f1", "confusion_diagram",
                                   "confusion_matrix_fig"));
  for (const char* k : {"accuracy", "precision", "recall", "f1"}) EXPECT_DOUBLE_EQ(r.at(k).as_float(), 0.7) << k;
  // Recalls: a 3/5, b 4/5; c has no support.
  EXPECT_DOUBLE_EQ(r.at("balanced_accuracy").as_float(), 0.7);
  const Value& d = r.at("confusion_diagram");
  EXPECT_EQ(d["type"], Value("image"));
  // Rows are ground-truth classes and columns are predicted classes, which matches the axis labels
  // checked below. For example, row a holds 3 correct and 2 predicted as c, and row c is all zero.
  EXPECT_EQ(d["values"], Value::list({Value::list({3, 0, 2}), Value::list({1, 4, 0}), Value::list({0, 0, 0})}));
  EXPECT_EQ(d["xticks"], Value::list({0.0, 1.0, 2.0}));
  EXPECT_EQ(d["xticklabels"], Value::list({"a", "b", "c"}));
  EXPECT_EQ(d["yticklabels"], Value::list({"a", "b", "c"}));
  EXPECT_EQ(d["xlabel"], Value("Predicted class"));
  EXPECT_EQ(d["ylabel"], Value("Ground-truth class"));
  EXPECT_EQ(matrix_axes(r)->get_title(), "Confusion matrix");
  // Without a positive label no tick is emphasised.
  EXPECT_TRUE(bold_ticks(*matrix_axes(r)).empty());
}

TEST(ClassificationPerformance, BinaryUsesThePositiveLabel) {
  // Positive 1: tp 3, fp 2, fn 1. Reference (scikit-learn, pos_label=1): 0.6, 0.75, 2/3.
  const auto data =
      classification(Labels(Ints{0, 1}), Labels(Ints{1, 1, 1, 1, 0, 0, 0}), Labels(Ints{1, 1, 1, 0, 1, 1, 0}));
  const Dict r = perf::_calculate_rating_classification(binary_config(Value(1)), Value(Dict{}), data);
  // Correct: the first three positives and the last negative, which is 4 of 7. Balanced accuracy
  // averages the recall of 1 (3/4) with the recall of 0 (1/3).
  EXPECT_DOUBLE_EQ(r.at("accuracy").as_float(), 4.0 / 7.0);
  EXPECT_DOUBLE_EQ(r.at("balanced_accuracy").as_float(), (0.75 + 1.0 / 3.0) / 2.0);
  EXPECT_DOUBLE_EQ(r.at("precision").as_float(), 0.6);
  EXPECT_DOUBLE_EQ(r.at("recall").as_float(), 0.75);
  EXPECT_DOUBLE_EQ(r.at("f1").as_float(), 2.0 / 3.0);
  // The positive label "1" is bold on both the predicted and the ground-truth axis.
  EXPECT_THAT(bold_ticks(*matrix_axes(r)), ElementsAre("1", "1"));
}

TEST(ClassificationPerformance, AbsentPositiveClassGivesZerosAndOneCell) {
  // Class 1 is declared but occurs in neither targets nor predictions.
  const auto data = classification(Labels(Ints{0, 1}), Labels(Ints{0, 0, 0}), Labels(Ints{0, 0, 0}));
  const Dict r = perf::_calculate_rating_classification(binary_config(Value(1)), Value(Dict{}), data);
  EXPECT_EQ(r.at("accuracy").as_float(), 1.0);
  EXPECT_EQ(r.at("balanced_accuracy").as_float(), 1.0);
  // With no positives at all, precision, recall and F1 come out as 0 rather than NaN.
  for (const char* k : {"precision", "recall", "f1"}) EXPECT_EQ(r.at(k).as_float(), 0.0) << k;
  // The matrix covers only the labels that occur, so the declared but unused class 1 adds no row
  // or column.
  EXPECT_EQ(r.at("confusion_diagram")["values"], Value::list({Value::list({3})}));
  EXPECT_TRUE(bold_ticks(*matrix_axes(r)).empty());
}

TEST(ClassificationPerformance, ClassesAreTheSortedUnionWhateverTheLabelRange) {
  // The same pairs under label sets that are counted through a table over a narrow range,
  // through a hash map over a wide one, and across the whole integer type. Pairs
  // (true, predicted): (x, x) twice, (x, y), (y, z), (z, z).
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // The fourth case spans the whole int64 range, so any width or offset computed as hi - lo would
  // overflow.
  const std::vector<std::array<std::int64_t, 3>> cases{{-3, 2, 7}, {5, 0, 1}, {-70000, 1, 900000}, {lo, 0, hi}};
  for (const auto& [a, b, c] : cases) {
    // Sorted order of the three labels, whatever order the case gives them in.
    std::array<std::int64_t, 3> sorted{a, b, c};
    std::sort(sorted.begin(), sorted.end());
    // Maps a label to its row or column index in sorted order. For example, in {5, 0, 1} the label
    // 5 has index 2.
    const auto code = [&](std::int64_t v) { return std::find(sorted.begin(), sorted.end(), v) - sorted.begin(); };
    // Three of the five pairs are correct, (a,a) twice and (c,c), which gives the accuracy of 0.6
    // checked below.
    const Ints target{a, a, a, b, c}, labels{a, a, b, c, c};
    std::vector<List> cells(3, List{0, 0, 0});
    for (std::size_t i = 0; i < target.size(); ++i) {
      // Builds the expected matrix independently, with rows for true labels and columns for
      // predicted labels in sorted order.
      Value& cell = cells[code(target[i])][code(labels[i])];
      cell = cell.as_int() + 1;
    }
    const Dict r = perf::_calculate_rating_classification(
        config(), Value(Dict{}), classification(Labels(Ints{a, b, c}), Labels(target), Labels(labels)));
    const Value& d = r.at("confusion_diagram");
    EXPECT_EQ(d["values"], Value::list({Value(cells[0]), Value(cells[1]), Value(cells[2])}))
        << a << " " << b << " " << c;
    // Tick labels are the decimal texts of the sorted labels, including the int64 extremes.
    EXPECT_EQ(d["xticklabels"],
              Value::list({std::to_string(sorted[0]), std::to_string(sorted[1]), std::to_string(sorted[2])}));
    EXPECT_DOUBLE_EQ(r.at("accuracy").as_float(), 0.6);
  }
}

TEST(ClassificationPerformance, MatrixOfManyLongClassNamesKeepsItsTextsApartAndInside) {
  for (std::size_t k : {12u, 30u}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < k; ++i) {
      std::string n = "Large_cell_neuroendocrine_carcinoma_" + std::to_string(i) + "_";
      // Every name is padded with 'x' to exactly 40 characters, so each tick label is long.
      n.resize(40, 'x');
      names.push_back(n);
    }
    Texts target, predicted;
    // Targets cycle through the names while each prediction name repeats three times, so every
    // class has three samples and several off-diagonal cells are filled.
    for (std::size_t i = 0; i < 3 * k; ++i) target.push_back(names[i % k]), predicted.push_back(names[(i / 3) % k]);
    for (const char* lang : {"en", "de"}) {
      const Value cfg = Value::dict({{"language", Value(std::make_shared<kalvorcore::language::Language>(Value(lang)))},
                                     {"task_settings", Value(Dict{})}});
      const Dict r = perf::_calculate_rating_classification(
          cfg, Value(Dict{}), classification(Labels(names), Labels(target), Labels(predicted)));
      const std::string what = std::to_string(k) + " classes, " + lang;
      // Collects the drawn texts with their extents, so that overlap and clipping can be checked
      // for each size and language.
      const auto drawn = kalvorcore::testing::drawn(*kalvorcore::utils::as_figure(r.at("confusion_matrix_fig")));
      kalvorcore::testing::expect_texts_inside_and_apart(drawn, what);
      std::size_t tick_labels = 0;
      // Counts the tick labels drawn at a font size of at most 8 points.
      for (const auto& t : drawn.texts) tick_labels += t.tick_label && t.item.size <= 8.0 ? 1 : 0;
      EXPECT_GE(tick_labels, k) << what;  // at least every second label of both axes
      // The chart data keep the full names, in the classes' order.
      Texts sorted = names;
      // The chart data use the sorted full names, whatever the drawing may abbreviate or skip.
      std::sort(sorted.begin(), sorted.end());
      const Value& data = r.at("confusion_diagram");
      ASSERT_EQ(data["xticklabels"].size(), k) << what;
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_EQ(data["xticklabels"][i].as_str(), sorted[i]) << what;
        EXPECT_EQ(data["yticklabels"][i].as_str(), sorted[i]) << what;
      }
    }
  }
}

TEST(ClassificationPerformance, CellTexts) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0"},         {45, "45"},       {99, "99"},         {100, "100"},
      {10000, "1e+04"}, {12000, "12000"}, {120000, "120000"}, {1200000, "1.2e+06"}};
  // 10000 and 1200000 switch to exponent form, while 12000 and 120000 stay plain, so the form is
  // not chosen by a simple size cutoff.
  for (const auto& [count, text] : cases) EXPECT_EQ(perf::confusion_cell_text(count), text) << count;
}

std::vector<plot::Color> cell_colors(const Dict& r) {
  std::vector<plot::Color> out;
  // Returns the colours of the axes' text objects, which are the cell texts in row-major order.
  for (const auto& t : matrix_axes(r)->texts()) out.push_back(t->get_color());
  return out;
}

TEST(ClassificationPerformance, CellTextColoursFollowTheMidpointAndStayDarkWhenAllEqual) {
  // Counts 5 0 / 4 10 (row-major); midpoint 5: 0 and 4 dark, 5 and 10 light.
  Ints t, p;
  const auto add = [&](std::int64_t a, std::int64_t b, int times) {
    for (int i = 0; i < times; ++i) {
      t.push_back(a);
      p.push_back(b);
    }
  };
  // Filling the cells: 5 true negatives, 4 positives predicted as 0, 10 true positives, and the
  // cell for (0, 1) stays 0.
  add(0, 0, 5);
  add(1, 0, 4);
  add(1, 1, 10);
  const auto& blues = plot::get_cmap("Blues");
  // The text colours are the two ends of the Blues colour map. Dark text goes on light cells, and
  // light text goes on cells whose count is at or above the midpoint.
  const plot::Color dark(blues(1.0)), light(blues(0.0));
  const Dict r = perf::_calculate_rating_classification(binary_config(Value(1)), Value(Dict{}),
                                                        classification(Labels(Ints{0, 1}), Labels(t), Labels(p)));
  EXPECT_THAT(cell_colors(r), ElementsAre(light, dark, dark, light));

  // Every count 2: the scale has no span and every cell is light, so texts are dark.
  const Dict equal = perf::_calculate_rating_classification(
      binary_config(Value(1)), Value(Dict{}),
      classification(Labels(Ints{0, 1}), Labels(Ints{0, 0, 0, 0, 1, 1, 1, 1}), Labels(Ints{0, 0, 1, 1, 0, 0, 1, 1})));
  // Each of the four pairs (0,0), (0,1), (1,0) and (1,1) occurs twice, so all cells hold 2.
  EXPECT_THAT(cell_colors(equal), ElementsAre(dark, dark, dark, dark));
}

// ---------------------------------------------------------------- average precision

struct ApCase {
  // Name of the case, shown in failure messages.
  const char* name;
  // matched holds one flag per prediction (1 for a true positive candidate), and confidence gives
  // the prediction ranking.
  Floats matched, confidence;
  // Number of ground-truth objects, used as the recall denominator.
  std::int64_t num_gt;
  // Optional upper bound on the number of true positives, used when several predictions share
  // fewer objects.
  std::optional<std::int64_t> max_tp;
  // Expected curve points from the lowest threshold to the highest, ending with the point recall
  // 0, precision 1.
  Floats recall, precision;
  // Expected area, the sum of each recall step times its precision.
  double ap;
};

// For "three thresholds" the area is (1 - 0.5)·2/3 + (0.5 - 0.5)·0.5 + (0.5 - 0)·1 = 1/3 + 1/2 =
// 5/6. In "tie counted together" both predictions at 0.6 enter as one point with recall 1 and
// precision 1/2.
TEST(AveragePrecision, CurvesAndAreas) {
  const std::vector<ApCase> cases{
      {"one matched of two", {1}, {0.9}, 2, {}, {0.5, 0}, {1, 1}, 0.5},
      {"three thresholds", {1, 0, 1}, {0.9, 0.8, 0.7}, 2, {}, {1, 0.5, 0.5, 0}, {2.0 / 3, 0.5, 1, 1}, 5.0 / 6},
      {"tie counted together", {0, 1}, {0.6, 0.6}, 1, {}, {1, 0}, {0.5, 1}, 0.5},
      {"trailing false positive dropped", {1, 0}, {0.9, 0.5}, 1, {}, {1, 0}, {1, 1}, 1.0},
      {"all perfect", {1, 1, 1}, {0.9, 0.8, 0.7}, 3, {}, {1, 2.0 / 3, 1.0 / 3, 0}, {1, 1, 1, 1}, 1.0},
      // Three predictions matched to two objects: the surplus one is a false positive.
      {"capped at num_gt", {1, 1, 1}, {0.9, 0.8, 0.7}, 2, {}, {1, 0.5, 0}, {1, 1, 1}, 1.0},
      // Three matched predictions share one of two objects: one true positive at most.
      {"capped at matched objects", {1, 1, 1}, {0.9, 0.8, 0.7}, 2, 1, {0.5, 0}, {1, 1}, 0.5},
  };
  for (const auto& c : cases) {
    // The cap is passed only where a case sets one.
    const auto r = perf::_average_precision_with_diagram(c.matched, c.confidence, c.num_gt, c.max_tp);
    ASSERT_EQ(r.recall.size(), c.recall.size()) << c.name;
    for (std::size_t i = 0; i < c.recall.size(); ++i) {
      EXPECT_DOUBLE_EQ(r.recall[i], c.recall[i]) << c.name;
      EXPECT_DOUBLE_EQ(r.precision[i], c.precision[i]) << c.name;
    }
    // A tolerance of 1e-15 allows for rounding in the sum of steps.
    EXPECT_NEAR(r.average_precision, c.ap, 1e-15) << c.name;
  }
}

TEST(AveragePrecision, NoMatchIsPositiveZero) {
  // No prediction is matched: one point with recall 0 and precision 0, followed by the closing
  // point with recall 0 and precision 1.
  const auto r = perf::_average_precision_with_diagram(Floats{0, 0}, Floats{0.9, 0.4}, 3);
  EXPECT_THAT(r.recall, ElementsAre(0.0, 0.0));
  EXPECT_THAT(r.precision, ElementsAre(0.0, 1.0));
  EXPECT_EQ(r.average_precision, 0.0);
  // The area must be +0.0 rather than -0.0, so that signed zeros do not show up in stored or
  // printed results.
  EXPECT_FALSE(std::signbit(r.average_precision));
}

TEST(AveragePrecision, EqualsRankingAveragePrecisionWhenEveryObjectIsMatchedOnce) {
  // With num_gt = number of matched predictions the step sum is the ranking average
  // precision; reference: scikit-learn average_precision_score(flags, confidence).
  const Floats flags{1, 0, 1, 1, 0, 0, 1, 0, 1, 0};
  const Floats conf{0.9, 0.8, 0.8, 0.7, 0.6, 0.6, 0.5, 0.4, 0.3, 0.3};
  // Five flags are set, so num_gt 5 makes every object matched exactly once. The ties at 0.8, 0.6
  // and 0.3 are counted together, as in the reference.
  EXPECT_NEAR(perf::_average_precision_with_diagram(flags, conf, 5).average_precision, 0.6976190476190476, 1e-15);
}

// ---------------------------------------------------------------- detection

// Classes 0, 1, 2, 3: class 0 has predictions and ground truth, class 1 ground truth only,
// class 2 predictions only, class 3 nothing.
DetectionData detection(Floats ious, MatchedFlags pred_flags, MatchedFlags gt_flags,
                        const Labels& classes = Labels(Ints{0, 1, 2, 3}), Labels pred_labels = Labels(Ints{0, 0, 0, 2}),
                        Labels gt_labels = Labels(Ints{0, 0, 1})) {
  // Every box coordinate is 0.5, because only labels, confidences and matched flags matter here.
  const auto boxes = [](std::size_t n) { return NdArray<double>(Shape{n}, 0.5); };
  // The four predictions have descending confidences from 0.9 to 0.6, with labels 0, 0, 0, 2 by
  // default.
  DetectionObjects predictions{.distinct_classes = classes,
                               .labels = std::move(pred_labels),
                               .confidence = NdArray<double>(Floats{0.9, 0.8, 0.7, 0.6}),
                               .centerx = boxes(4),
                               .centery = boxes(4),
                               .width = boxes(4),
                               .height = boxes(4),
                               .matched = std::move(pred_flags),
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  // Three objects, labelled 0, 0, 1 by default.
  DetectionObjects groundtruth{.distinct_classes = classes,
                               .labels = std::move(gt_labels),
                               .confidence = std::nullopt,
                               .centerx = boxes(3),
                               .centery = boxes(3),
                               .width = boxes(3),
                               .height = boxes(3),
                               .matched = std::move(gt_flags),
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  return DetectionData{.iou_scores = std::move(ious),
                       .predictions = std::move(predictions),
                       .groundtruth = std::move(groundtruth),
                       .n_groundtruth = 3,
                       .n_predictions = 4};
}

TEST(DetectionPerformance, PerThresholdMeansChartsAndLogLines) {
  // 0.5: class 0 predictions 1 0 1 (conf 0.9 0.8 0.7), both objects matched -> precision
  //      2/3, recall 1, F1 0.8, AP 5/6. Class 1 (missed): recall, F1, AP 0. Class 2:
  //      precision 0.
  // 0.75: only the first prediction and the first object match -> precision 1/3, recall
  //      0.5, F1 0.4, AP 0.5.
  const auto data = detection({0.5, 0.75}, MatchedFlags{{0.5, Floats{1, 0, 1, 0}}, {0.75, Floats{1, 0, 0, 0}}},
                              MatchedFlags{{0.5, Floats{1, 1, 0}}, {0.75, Floats{1, 0, 0}}});
  kalvorcore::testing::LogCapture log;
  const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
  // There is one sub-dict per IoU threshold, keyed by the threshold with four decimals.
  EXPECT_THAT(keys(r), ElementsAre("iou_0.5000", "iou_0.7500"));
  const Dict& a = r.at("iou_0.5000").as_dict();
  EXPECT_THAT(keys(a), ElementsAre("ap", "precision", "recall", "f1", "precision_recall_curve_iou_0.5000_fig",
                                   "precision_recall_curve", "bar_chart_detection_performance_iou_0.5000_fig",
                                   "bar_chart_detection_performance"));
  // Stored values are rounded to four decimals, for example 5/12 becomes 0.4167.
  EXPECT_EQ(a.at("ap").as_float(), 0.4167);         // (5/6 + 0) / 2
  // Class 3 has neither predictions nor ground truth and enters none of the means.
  EXPECT_EQ(a.at("precision").as_float(), 0.3333);  // (2/3 + 0) / 2
  EXPECT_EQ(a.at("recall").as_float(), 0.5);        // (1 + 0) / 2
  EXPECT_EQ(a.at("f1").as_float(), 0.4);            // (0.8 + 0) / 2
  const Dict& b = r.at("iou_0.7500").as_dict();
  EXPECT_EQ(b.at("ap").as_float(), 0.25);
  EXPECT_EQ(b.at("precision").as_float(), 0.1667);
  EXPECT_EQ(b.at("recall").as_float(), 0.25);
  EXPECT_EQ(b.at("f1").as_float(), 0.2);

  const Value& pr = a.at("precision_recall_curve");
  EXPECT_THAT(pr.as_dict().keys(), ElementsAre("type", "x", "y", "title", "xlabel", "ylabel"));
  // Only class 0 yields a curve here, so x (recall) and y (precision) each hold one list.
  EXPECT_EQ(pr["x"], Value::list({Value::list({1.0, 0.5, 0.5, 0.0})}));
  EXPECT_EQ(pr["y"], Value::list({Value::list({2.0 / 3, 0.5, 1.0, 1.0})}));
  EXPECT_EQ(pr["title"], Value("Precision-recall curves"));
  const auto pr_axes = kalvorcore::utils::as_figure(a.at("precision_recall_curve_iou_0.5000_fig"))->axes().front();
  ASSERT_EQ(pr_axes->get_legend() != nullptr, true);
  // The curves are packed, written as their lists; the drawn line reads the same points,
  // held once.
  EXPECT_TRUE(pr["x"].at(0).is_packed());
  EXPECT_TRUE(pr["y"].at(0).is_packed());
  EXPECT_EQ(dump_json(pr["y"]), "[[0.6666666666666666, 0.5, 1.0, 1.0]]");
  const auto& line = *pr_axes->get_lines().at(0);
  EXPECT_EQ(line.get_xdata(), (std::vector<double>{1.0, 0.5, 0.5, 0.0}));
  // Sharing the same data pointer shows that the plotted line and the chart data hold one copy of
  // the points.
  EXPECT_EQ(line.get_xdata().data(), pr["x"].at(0).doubles().data());
  EXPECT_EQ(line.get_ydata().data(), pr["y"].at(0).doubles().data());

  // Bars: precision, recall, AP series over the four classes; NaN drawn with height 0.
  const Value& bars = a.at("bar_chart_detection_performance");
  EXPECT_EQ(bars["type"], Value("bar"));
  // 12 = 3 series × 4 classes, in the order precision, recall, AP.
  ASSERT_EQ(bars["height"].size(), 12u);
  // Index 0 is class 0's precision, and index 8 is the first entry of the AP series, which is
  // class 0's AP.
  EXPECT_NEAR(bars["height"][0].as_float(), 2.0 / 3, 1e-12);
  EXPECT_NEAR(bars["height"][8].as_float(), 5.0 / 6, 1e-12);
  EXPECT_EQ(bars["xlabel"], Value("Class"));

  // The same four class warnings are logged for each threshold, after that threshold's heading
  // line.
  const std::vector<std::string> per_threshold{
      "Performance evaluation: no predictions found for class 1.",
      "Performance evaluation: no ground-truth found for class 2.",
      "Performance evaluation: no predictions found for class 3.",
      "Performance evaluation: no ground-truth found for class 3.",
  };
  std::vector<std::string> expected{"Calculate performance metrics for IoU 0.5000"};
  expected.insert(expected.end(), per_threshold.begin(), per_threshold.end());
  expected.push_back("Calculate performance metrics for IoU 0.7500");
  expected.insert(expected.end(), per_threshold.begin(), per_threshold.end());
  EXPECT_EQ(log.messages(), expected);
}

TEST(DetectionPerformance, TextLabelsAndLabelsOutsideTheClassesCountLikeIntegers) {
  // The 0.5 case above with the labels as texts, and with the class-2 prediction carrying
  // a label that is no class (it then belongs to no class: class 2 has no predictions, so
  // its precision is undefined rather than 0).
  struct Case {
    // Name of the case, shown in failure messages.
    const char* name;
    // Declared classes, prediction labels and ground-truth labels.
    Labels classes, pred, gt;
    // Expected mean precision, which changes when the class-2 prediction leaves every class.
    double precision;
  };
  const std::vector<Case> cases{
      {"integers", Labels(Ints{0, 1, 2, 3}), Labels(Ints{0, 0, 0, 2}), Labels(Ints{0, 0, 1}), 0.3333},
      {"texts", Labels(Texts{"0", "1", "2", "3"}), Labels(Texts{"0", "0", "0", "2"}), Labels(Texts{"0", "0", "1"}),
       0.3333},
      {"integer outside", Labels(Ints{0, 1, 2, 3}), Labels(Ints{0, 0, 0, 9}), Labels(Ints{0, 0, 1}), 0.6667},
      {"text outside", Labels(Texts{"0", "1", "2", "3"}), Labels(Texts{"0", "0", "0", "x"}),
       Labels(Texts{"0", "0", "1"}), 0.6667},
  };
  for (const Case& c : cases) {
    // Uses the same flags as the 0.5 threshold of PerThresholdMeansChartsAndLogLines, with only
    // the label type and the last label varying.
    const auto data = detection({0.5}, MatchedFlags{{0.5, Floats{1, 0, 1, 0}}}, MatchedFlags{{0.5, Floats{1, 1, 0}}},
                                c.classes, c.pred, c.gt);
    const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
    const Dict& a = r.at("iou_0.5000").as_dict();
    EXPECT_EQ(a.at("ap").as_float(), 0.4167) << c.name;
    // With the stray label, the precision mean covers class 0 alone: 2/3 becomes 0.6667. AP and
    // recall do not change, because class 2 has no ground truth either way.
    EXPECT_EQ(a.at("precision").as_float(), c.precision) << c.name;
    EXPECT_EQ(a.at("recall").as_float(), 0.5) << c.name;
    EXPECT_EQ(a.at("precision_recall_curve")["x"], Value::list({Value::list({1.0, 0.5, 0.5, 0.0})})) << c.name;
  }
}

TEST(DetectionPerformance, RecallAndApStayWithinOneWhenPredictionsShareAnObject) {
  // All three class-0 predictions matched, but only the first object: one true positive,
  // AP 0.5 (class 1, missed, adds 0 to the mean).
  const auto data = detection({0.5}, MatchedFlags{{0.5, Floats{1, 1, 1, 0}}}, MatchedFlags{{0.5, Floats{1, 0, 0}}});
  const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
  const Dict& a = r.at("iou_0.5000").as_dict();
  // Class 0 has one true positive of two objects, so recall is 0.5 and AP is 0.5. Each is averaged
  // with class 1's 0, giving 0.25.
  EXPECT_EQ(a.at("ap").as_float(), 0.25);
  EXPECT_EQ(a.at("recall").as_float(), 0.25);
  const Value& pr = a.at("precision_recall_curve");
  // The recall values are bounded by the number of matched objects, not by the number of flagged
  // predictions.
  for (const auto& v : pr["x"][0].as_list()) EXPECT_LE(v.as_float(), 1.0);
}

TEST(DetectionPerformance, AnObjectMatchedByTwoPredictionsYieldsOneTruePositive) {
  // One image, objects G1 and G2 of class 0; P1 (0.9) on G1, P2 (0.8) a duplicate on G1,
  // P3 (0.7) on G2, all flagged as matching "max" flags them. Counted once per object:
  // P1 TP, P2 FP, P3 TP -> tps 1, 1, 2; precision 2/3, recall 1, F1 0.8, AP 5/6 (by hand),
  // the numbers of the exclusive matching.
  const Labels classes(Ints{0});
  const auto boxes = [](std::size_t n) { return NdArray<double>(Shape{n}, 0.5); };
  // Builds the one-image data set with a given index that maps each prediction to its matched
  // object at IoU 0.5.
  const auto data = [&](kalvorcore::data::MatchedIndex index) {
    return DetectionData{.iou_scores = Floats{0.5},
                         .predictions = {.distinct_classes = classes,
                                         .labels = Labels(Ints{0, 0, 0}),
                                         .confidence = NdArray<double>(Floats{0.9, 0.8, 0.7}),
                                         .centerx = boxes(3),
                                         .centery = boxes(3),
                                         .width = boxes(3),
                                         .height = boxes(3),
                                         .matched = MatchedFlags{{0.5, Floats{1, 1, 1}}},
                                         .sensitive_features = std::nullopt,
                                         .sensitive_features_to_labels_mapping = std::nullopt,
                                         .matched_index = std::move(index)},
                         .groundtruth = {.distinct_classes = classes,
                                         .labels = Labels(Ints{0, 0}),
                                         .confidence = std::nullopt,
                                         .centerx = boxes(2),
                                         .centery = boxes(2),
                                         .width = boxes(2),
                                         .height = boxes(2),
                                         .matched = MatchedFlags{{0.5, Floats{1, 1}}},
                                         .sensitive_features = std::nullopt,
                                         .sensitive_features_to_labels_mapping = std::nullopt},
                         .n_groundtruth = 2,
                         .n_predictions = 3};
  };
  struct Case {
    // Name of the case, shown in failure messages.
    const char* name;
    // Object index per prediction at IoU 0.5.
    kalvorcore::data::MatchedIndex index;
    // Expected AP, precision and F1, rounded to four decimals.
    double ap, precision, f1;
    // Expected curve, recall as x and precision as y, from the lowest threshold up.
    Value x, y;
  };
  const std::vector<Case> cases{
      {"duplicate on G1",
       {{0.5, NdArray<std::int64_t>(Ints{0, 0, 1})}},
       0.8333,
       0.6667,
       0.8,
       Value::list({Value::list({1.0, 0.5, 0.5, 0.0})}),
       Value::list({Value::list({2.0 / 3, 0.5, 1.0, 1.0})})},
      // The duplicate is the least confident one: the curve reaches recall 1 at P2.
      {"duplicate last",
       {{0.5, NdArray<std::int64_t>(Ints{0, 1, 0})}},
       1.0,
       0.6667,
       0.8,
       Value::list({Value::list({1.0, 0.5, 0.0})}),
       Value::list({Value::list({1.0, 1.0, 1.0})})},
  };
  for (const auto& c : cases) {
    // Recall is 1 in both cases, because both objects are covered exactly once.
    const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data(c.index));
    const Dict& a = r.at("iou_0.5000").as_dict();
    EXPECT_EQ(a.at("ap").as_float(), c.ap) << c.name;
    EXPECT_EQ(a.at("precision").as_float(), c.precision) << c.name;
    EXPECT_EQ(a.at("recall").as_float(), 1.0) << c.name;
    EXPECT_EQ(a.at("f1").as_float(), c.f1) << c.name;
    EXPECT_EQ(a.at("precision_recall_curve")["x"], c.x) << c.name;
    EXPECT_EQ(a.at("precision_recall_curve")["y"], c.y) << c.name;
  }
}

TEST(DetectionPerformance, PrecisionUndefinedForEveryClassIsNaN) {
  // Class 1 only has ground truth: precision undefined everywhere; recall, F1 and AP 0.
  const Labels classes(Ints{1});
  const auto boxes = [](std::size_t n) { return NdArray<double>(Shape{n}, 0.5); };
  const DetectionData data{.iou_scores = Floats{0.5},
                           .predictions = {.distinct_classes = classes,
                                           .labels = Labels(Ints{}),
                                           .confidence = NdArray<double>(Floats{}),
                                           .centerx = boxes(0),
                                           .centery = boxes(0),
                                           .width = boxes(0),
                                           .height = boxes(0),
                                           .matched = MatchedFlags{{0.5, Floats{}}},
                                           .sensitive_features = std::nullopt,
                                           .sensitive_features_to_labels_mapping = std::nullopt},
                           .groundtruth = {.distinct_classes = classes,
                                           .labels = Labels(Ints{1}),
                                           .confidence = std::nullopt,
                                           .centerx = boxes(1),
                                           .centery = boxes(1),
                                           .width = boxes(1),
                                           .height = boxes(1),
                                           .matched = MatchedFlags{{0.5, Floats{0}}},
                                           .sensitive_features = std::nullopt,
                                           .sensitive_features_to_labels_mapping = std::nullopt},
                           .n_groundtruth = 1,
                           .n_predictions = 0};
  const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
  const Dict& a = r.at("iou_0.5000").as_dict();
  EXPECT_EQ(a.at("ap").as_float(), 0.0);
  // NaN is kept when no class has a defined precision, instead of becoming 0.
  EXPECT_TRUE(std::isnan(a.at("precision").as_float()));
  EXPECT_EQ(a.at("f1").as_float(), 0.0);
  EXPECT_EQ(a.at("recall").as_float(), 0.0);
  // A class without predictions draws no curve, so the curve list is empty.
  EXPECT_EQ(a.at("precision_recall_curve")["x"], Value(List{}));
}

// Class 0 is found perfectly (one object, one matched prediction); class 1 takes each of
// the four forms of predictions and objects. Means over the classes where a value is
// defined; bars in the order precision, recall, AP, each over classes 0 and 1.
TEST(DetectionPerformance, EachKindOfClassCountsInTheMeansAndBars) {
  const Labels classes(Ints{0, 1});
  const auto boxes = [](std::size_t n) { return NdArray<double>(Shape{n}, 0.5); };
  // Builds objects of classes 0 and 1 with one matched flag per object at IoU 0.5. Ground truth is
  // given without confidences.
  const auto objects = [&](Ints labels, std::optional<Floats> confidence, Floats matched) {
    const std::size_t n = labels.size();
    return DetectionObjects{.distinct_classes = classes,
                            .labels = Labels(std::move(labels)),
                            .confidence = confidence ? std::optional(NdArray<double>(*confidence)) : std::nullopt,
                            .centerx = boxes(n),
                            .centery = boxes(n),
                            .width = boxes(n),
                            .height = boxes(n),
                            .matched = MatchedFlags{{0.5, std::move(matched)}},
                            .sensitive_features = std::nullopt,
                            .sensitive_features_to_labels_mapping = std::nullopt};
  };
  struct Case {
    // Name of the case, shown in failure messages.
    const char* name;
    // Predictions and ground truth of the case.
    DetectionObjects pred, gt;
    double ap, precision, recall, f1;  // the means
    // Undefined values are drawn with height 0.
    Floats heights;                     // class 0, class 1 of each series
    // Bar texts with two decimals, and "-" where the value is undefined.
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases{
      // A wrong prediction and a missed object: everything 0.
      {"predictions and objects", objects({0, 1}, Floats{0.9, 0.8}, {1, 0}), objects({0, 1}, std::nullopt, {1, 0}),
       0.5, 0.5, 0.5, 0.5, {1, 0, 1, 0, 1, 0}, {"1.00", "0.00", "1.00", "0.00", "1.00", "0.00"}},
      // Missed without a prediction: precision 0/0 is left out, recall, AP and F1 are 0.
      {"objects only", objects({0}, Floats{0.9}, {1}), objects({0, 1}, std::nullopt, {1, 0}), 0.5, 1.0, 0.5, 0.5,
       {1, 0, 1, 0, 1, 0}, {"1.00", "-", "1.00", "0.00", "1.00", "0.00"}},
      // Predictions of a class without objects: precision 0, recall, AP and F1 undefined.
      {"predictions only", objects({0, 1}, Floats{0.9, 0.8}, {1, 0}), objects({0}, std::nullopt, {1}), 1.0, 0.5,
       1.0, 1.0, {1, 0, 1, 0, 1, 0}, {"1.00", "0.00", "1.00", "-", "1.00", "-"}},
      {"neither", objects({0}, Floats{0.9}, {1}), objects({0}, std::nullopt, {1}), 1.0, 1.0, 1.0, 1.0,
       {1, 0, 1, 0, 1, 0}, {"1.00", "-", "1.00", "-", "1.00", "-"}},
  };
  for (const Case& c : cases) {
    // The counts are taken from the label lists, so they match each case's objects.
    const DetectionData data{.iou_scores = Floats{0.5},
                             .predictions = c.pred,
                             .groundtruth = c.gt,
                             .n_groundtruth = static_cast<std::int64_t>(c.gt.labels.size()),
                             .n_predictions = static_cast<std::int64_t>(c.pred.labels.size())};
    const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
    const Dict& a = r.at("iou_0.5000").as_dict();
    EXPECT_EQ(a.at("ap").as_float(), c.ap) << c.name;
    EXPECT_EQ(a.at("precision").as_float(), c.precision) << c.name;
    EXPECT_EQ(a.at("recall").as_float(), c.recall) << c.name;
    EXPECT_EQ(a.at("f1").as_float(), c.f1) << c.name;
    Floats heights;
    // Heights come in the order precision, recall, AP, each for class 0 and then class 1.
    for (const Value& h : a.at("bar_chart_detection_performance")["height"].as_list()) heights.push_back(h.as_float());
    EXPECT_EQ(heights, c.heights) << c.name;
    const auto ax = kalvorcore::utils::as_figure(a.at("bar_chart_detection_performance_iou_0.5000_fig"))->axes().front();
    std::vector<std::string> labels;
    // The bar value texts are the axes' text objects, in drawing order.
    for (const auto& t : ax->texts()) labels.push_back(t->get_text());
    EXPECT_EQ(labels, c.labels) << c.name;
  }
}

TEST(DetectionPerformance, ZeroApIsStoredWithoutSign) {
  // No prediction and no object is matched at 0.5.
  const auto data = detection({0.5}, MatchedFlags{{0.5, Floats{0, 0, 0, 0}}}, MatchedFlags{{0.5, Floats{0, 0, 0}}});
  const Dict r = perf::_calculate_rating_detection(config(), Value(Dict{}), data);
  const Dict& a = r.at("iou_0.5000").as_dict();
  EXPECT_EQ(a.at("ap").as_float(), 0.0);
  // AP 0 of the matched classes averages to +0.0 and not to -0.0.
  EXPECT_FALSE(std::signbit(a.at("ap").as_float()));
  EXPECT_EQ(a.at("f1").as_float(), 0.0);
}

// ---------------------------------------------------------------- regression

RegressionData regression(Floats target, Floats predicted) {
  // Targets and predictions have the same count, and neither a standard deviation nor sensitive
  // features are given.
  const auto n = static_cast<std::int64_t>(target.size());
  return RegressionData{.target = std::move(target),
                        .predicted = std::move(predicted),
                        .pred_stddev = std::nullopt,
                        .n_groundtruth = n,
                        .n_predictions = n,
                        .sensitive_features = {}};
}

const Value regression_settings = Value::dict(
    {{"diagrams",
      Value::dict({{"residual_histogram", Value::dict({{"quantile_bounds_alpha", 0.05}, {"n_bins", 30}})}})}});

TEST(RegressionPerformance, MetricsChartsAndKeyOrder) {
  const Dict r =
      perf::_calculate_rating_regression(config(), regression_settings, regression({1, 2, 3, 4}, {2, 2, 5, 3}));
  // The metrics come first, then each figure followed by its chart data; the box plot has chart
  // data only.
  EXPECT_THAT(keys(r), ElementsAre("mae", "medae", "mse", "rmse", "mape", "r2_score", "linear_regression_fig",
                                   "linear_regression", "error_hist_fig", "error_hist", "error_box"));
  // The errors are 1, 0, 2, -1, so MAE is 4/4 = 1, the median of 0, 1, 1, 2 is 1, MSE is 6/4 =
  // 1.5, and RMSE is sqrt(1.5) = 1.2247.
  EXPECT_EQ(r.at("mae").as_float(), 1.0);
  EXPECT_EQ(r.at("medae").as_float(), 1.0);
  EXPECT_EQ(r.at("mse").as_float(), 1.5);
  EXPECT_EQ(r.at("rmse").as_float(), 1.2247);
  // MAPE is (1/1 + 0/2 + 2/3 + 1/4)/4 = 0.4792.
  EXPECT_EQ(r.at("mape").as_float(), 0.4792);
  // The target mean is 2.5, with a total sum of squares of 5 and a residual sum of 6, so R² = 1 -
  // 6/5 = -0.2.
  EXPECT_EQ(r.at("r2_score").as_float(), -0.2);
  const Value& line = r.at("linear_regression");
  EXPECT_EQ(line["type"], Value("line"));
  // The reference diagonal runs from the smallest to the largest value of targets and predictions
  // together, here from 1 to 5.
  EXPECT_EQ(line["x"], Value::list({Value::list({1.0, 5.0})}));
  EXPECT_EQ(line["y"], Value::list({Value::list({1.0, 5.0})}));
  EXPECT_EQ(r.at("error_hist")["type"], Value("bar"));
  EXPECT_EQ(r.at("error_box")["type"], Value("box"));
  EXPECT_EQ(r.at("error_box")["ylabel"], Value(""));
  // Densest drawn last: third, fourth, first, second sample (x = prediction).
  const auto fig = kalvorcore::utils::as_figure(r.at("linear_regression_fig"));
  const auto& children = fig->axes().front()->collections();
  ASSERT_FALSE(children.empty());
  const auto points = std::dynamic_pointer_cast<plot::PathCollection>(children.front());
  ASSERT_TRUE(points);
  std::vector<double> xs;
  for (const auto& o : points->get_offsets()) xs.push_back(o[0]);
  EXPECT_THAT(xs, ElementsAre(5.0, 3.0, 2.0, 2.0));
  // The third drawn point has target 1, which tells the first sample apart from the second, which
  // is also predicted as 2.
  EXPECT_EQ(points->get_offsets()[2][1], 1.0);
  // The density colouring adds one colour bar.
  EXPECT_EQ(fig->colorbars().size(), 1u);
}

// Thousands of points, each given three times, the third copy of most moved by 1e-9 or
// 1e-12 (densities that differ in their last digits only): drawn as a stable sort by
// density orders them.
TEST(RegressionPerformance, ManyPointsAreDrawnByAscendingDensity) {
  Floats y, y_hat;
  for (int i = 0; i < 2400; ++i) {
    // The targets spread over [0, 10) and the errors over [-0.5, 0.5), using fractional parts of
    // multiples of two irrational steps.
    const double t = std::fmod(i * 0.61803398875, 1.0) * 10.0, e = std::fmod(i * 0.41421356237, 1.0) - 0.5;
    for (int copy = 0; copy < 3; ++copy) {
      y.push_back(t);
      // The third copy is shifted by 1e-9, by 1e-12 or not at all, depending on i mod 3.
      y_hat.push_back(t + e + (copy < 2 ? 0.0 : i % 3 == 0 ? 1e-9 : i % 3 == 1 ? 1e-12 : 0.0));
    }
  }
  // Reference densities come from the same KDE, with prediction as x and target as y as in the
  // scatter plot.
  const auto densities = kalvorcore::stats::gaussian_kde_2d(y_hat, y);
  ASSERT_TRUE(densities);
  std::vector<std::size_t> order(y.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps equal densities in sample order, which is the order the plot is expected
  // to keep.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (*densities)[a] < (*densities)[b]; });
  const Dict r = perf::_calculate_rating_regression(config(), regression_settings, regression(y, y_hat));
  const auto fig = kalvorcore::utils::as_figure(r.at("linear_regression_fig"));
  const auto points = std::dynamic_pointer_cast<plot::PathCollection>(fig->axes().front()->collections().front());
  ASSERT_TRUE(points);
  const auto& offsets = points->get_offsets();
  ASSERT_EQ(offsets.size(), order.size());
  std::size_t misplaced = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Counts the drawn points whose (prediction, target) pair is not the one at the reference
    // position.
    misplaced += offsets[k][0] != y_hat[order[k]] || offsets[k][1] != y[order[k]];
  }
  EXPECT_EQ(misplaced, 0u);
}

TEST(RegressionPerformance, SingularDensityKeepsMetricsWithUniformColour) {
  struct Case {
    const char* name;
    Floats y, y_hat;
    double mae;
  };
  const std::vector<Case> cases{
      {"constant predictions", {1, 2, 3, 4}, {3, 3, 3, 3}, 1.0},
      {"perfect model", {1, 2, 3, 4}, {1, 2, 3, 4}, 0.0},
      {"single sample", {2}, {3}, 1.0},
  };
  for (const auto& c : cases) {
    const Dict r = perf::_calculate_rating_regression(config(), regression_settings, regression(c.y, c.y_hat));
    EXPECT_EQ(r.at("mae").as_float(), c.mae) << c.name;
    // Without a density, the points take a uniform colour and no colour bar is added, while the
    // metrics are still computed.
    EXPECT_TRUE(kalvorcore::utils::as_figure(r.at("linear_regression_fig"))->colorbars().empty()) << c.name;
  }
}

TEST(RegressionPerformance, ResidualsNearTheLimitsOfDoubles) {
  // Residuals −1e308 and 1e308: their difference overflows. With alpha 0.9 the central
  // range is [−1e307, 1e307] (weights 0.55/0.45 by hand) and is drawn; with alpha 0.05 it
  // would span 1.9e308, which no histogram can hold.
  const auto settings = [](double alpha) {
    return Value::dict({{"diagrams", Value::dict({{"residual_histogram",
                                                   Value::dict({{"quantile_bounds_alpha", alpha}, {"n_bins", 4}})}})}});
  };
  // Both targets are 0, so the residuals are the predictions, ±1e308.
  const RegressionData data = regression({0, 0}, {-1e308, 1e308});
  const Dict r = perf::_calculate_rating_regression(config(), settings(0.9), data);
  const Value& bars = r.at("error_hist");
  ASSERT_EQ(bars["x"].size(), 4u);
  // The tolerance of 1e292 is relative to a value near 1e307.
  EXPECT_NEAR(bars["x"][0].as_float(), -1e307, 1e292);  // left edge of the first bin
  try {
    perf::_calculate_rating_regression(config(), settings(0.05), data);
    ADD_FAILURE() << "no error";
  } catch (const kalvorcore::Error& e) {
    // The error is flagged as expected and its message states the range it could not draw.
    EXPECT_TRUE(e.expected());
    EXPECT_EQ(e.message(),
              "Cannot draw the chart 'Distribution of the residuals': its central range of values from -9.5e+307 to "
              "9.5e+307 is not finite or wider than the largest floating-point number.");
  }
}

TEST(RegressionPerformance, MapeOfZeroTargetAndBadInput) {
  const Dict r =
      perf::_calculate_rating_regression(config(), regression_settings, regression({0, 1, 2, 3}, {1, 1, 2, 4.5}));
  // The zero target's term is consistent with a denominator of 2^-52, giving 2^52. The mean over
  // four samples, with 1.5/3 = 0.5 from the last sample, is 2^50 + 0.125.
  EXPECT_NEAR(r.at("mape").as_float(), 1125899906842624.0 + 0.125, 1.0);

  const auto message = [&](const RegressionData& d) {
    try {
      // Returns the message of a ValueError, or "no error" when the call completes.
      perf::_calculate_rating_regression(config(), regression_settings, d);
    } catch (const kalvorcore::ValueError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  // Plain errors, so the error wrapper adds its prefix.
  const std::string prefix = "Dear Lord, please fix the following error: ";
  // An empty input is rejected before any metric is computed.
  EXPECT_EQ(message(regression({}, {})), prefix + "Regression performance needs at least one sample.");
  // A single infinite prediction is enough to reject the input.
  EXPECT_EQ(message(regression({1, 2, 3}, {1, INFINITY, 2})),
            prefix + "Regression performance needs finite targets and predictions.");
}

// ---------------------------------------------------------------- aspect

TEST(PerformanceEvaluation, AttributesAndUnratedResults) {
  const perf::PerformanceEvaluation aspect;
  // The titles and the metric and figure lists describe the aspect to its callers.
  const auto& a = aspect.attributes();
  EXPECT_EQ(a.full_title, "AI Performance");
  EXPECT_EQ(a.short_title, "performance");
  EXPECT_THAT(a.metrics_classification, ElementsAre("accuracy", "balanced_accuracy", "precision", "recall", "f1"));
  // Regression contributes no metrics and no figures to these lists, although its results carry
  // values.
  EXPECT_TRUE(a.metrics_regression.empty());
  EXPECT_THAT(a.metrics_detection, ElementsAre("ap", "precision", "recall", "f1"));
  EXPECT_THAT(a.figures_classification, ElementsAre("confusion_matrix_fig"));
  EXPECT_TRUE(a.figures_regression.empty());
  // The figure names hold a format field for the IoU threshold with four decimals, matching keys
  // such as "iou_0.5000".
  EXPECT_THAT(a.figures_detection, ElementsAre("bar_chart_detection_performance_iou_{iou_thr:.4f}_fig",
                                               "precision_recall_curve_iou_{iou_thr:.4f}_fig"));

  perf::PerformanceEvaluation evaluation;
  // The public call returns the same 11 entries as the internal one, starting with MAE.
  const Dict reg = evaluation.calculate_rating_regression(config(), regression({1, 2, 3, 4}, {2, 2, 5, 3}));
  EXPECT_EQ(reg.keys().front(), "mae");
  EXPECT_EQ(reg.size(), 11u);
  const Dict cls = evaluation.calculate_rating_classification(
      binary_config(Value(1)), classification(Labels(Ints{0, 1}), Labels(Ints{0, 1}), Labels(Ints{0, 1})));
  // The results carry no rating, because the performance aspect rates nothing.
  EXPECT_FALSE(cls.contains("rating_score"));
  EXPECT_FALSE(cls.contains("rating_enum"));
  const Dict det = evaluation.calculate_rating_detection(
      config(), detection({0.5}, MatchedFlags{{0.5, Floats{1, 0, 1, 0}}}, MatchedFlags{{0.5, Floats{1, 1, 0}}}));
  // The public detection call returns one sub-dict per threshold, as the internal call does.
  EXPECT_THAT(keys(det), ElementsAre("iou_0.5000"));
}

}  // namespace
