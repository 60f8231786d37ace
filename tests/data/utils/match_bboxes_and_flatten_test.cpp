/*
 * Tests match_bboxes_and_flatten. It takes matching settings and two maps of per-image tables:
 * annotations, whose "__meta__" table gives each image's width and height by identifier, and
 * predictions. It validates boxes and image sizes, and drops predictions below the confidence
 * threshold. For each IoU threshold it matches predictions to ground-truth objects of the same
 * label, using the "exclusive" or "max" strategy. All images are stacked in identifier order into
 * one ground-truth table and one prediction table. Each table gains normalised cx, cy, width and
 * height columns. Alongside them come byte flag columns per threshold and, per threshold, the
 * matched ground-truth row of each prediction. The helpers build tables in the expected column
 * layout, and Fixture holds a four-image scenario that most tests alter before calling run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using kalvorcore::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<double>;
using Texts = std::vector<std::string>;

// A quiet NaN, used for missing image sizes, confidences and coordinates.
const double nan = std::numeric_limits<double>::quiet_NaN();

// The image identifiers become the row index, and matching looks up each image's width and height
// by that label.
Table meta(const Texts& images, const Floats& widths, const Floats& heights) {
  return Table::from_columns({{"width", Column(widths)}, {"height", Column(heights)}}, Index(images));
}

// xyxy boxes as four columns.
std::vector<Table::NamedColumn> corners(const Floats& x1, const Floats& y1, const Floats& x2, const Floats& y2) {
  return {{"xmin", Column(x1)}, {"ymin", Column(y1)}, {"xmax", Column(x2)}, {"ymax", Column(y2)}};
}

// Builds a ground-truth table with target first and then the corners. Without an index, the table
// keeps its default row labels.
Table ground_truth(Column target, const Floats& x1, const Floats& y1, const Floats& x2, const Floats& y2,
                   std::optional<Index> index = std::nullopt) {
  auto cols = corners(x1, y1, x2, y2);
  cols.insert(cols.begin(), {"target", std::move(target)});
  return Table::from_columns(std::move(cols), std::move(index));
}

// Builds a prediction table with confidence first, then labels, then the corners. Inserting each
// column at the front reverses the insertion order.
Table prediction(Column labels, const Floats& confidence, const Floats& x1, const Floats& y1, const Floats& x2,
                 const Floats& y2, std::optional<Index> index = std::nullopt) {
  auto cols = corners(x1, y1, x2, y2);
  cols.insert(cols.begin(), {"labels", std::move(labels)});
  cols.insert(cols.begin(), {"confidence", Column(confidence)});
  return Table::from_columns(std::move(cols), std::move(index));
}

// Four images, keyed so that text order differs from numeric order:
//   img1   ground truth only (one object)
//   img10  predictions only
//   img2   two objects; prediction 7 covers object 0 exactly (IoU 1), prediction 8 covers
//          half of object 1 (IoU 0.5), prediction 9 falls below the confidence threshold
//   img3   predictions, and a ground-truth table without rows
struct Fixture {
  // Defaults used by most tests. img10's confidence of 0.3 survives the threshold of 0.3, so a
  // confidence equal to the threshold is kept. An empty bbox_clipping makes any box outside its
  // image an error. The thresholds 0.75 and 0.5 give the flag columns in that order.
  BoxMatchingSettings settings{.bbox_format = "xyxy",
                               .confidence_thr = 0.3,
                               .bbox_clipping = "",
                               .bbox_matching = "exclusive",
                               .bbox_ious = {0.75, 0.5}};
  // img2's object 0 is (0, 0, 10, 10) with label 1. Its object 1 is (50, 20, 70, 40) with label 2,
  // an area of 400.
  ImageTables annotations{
      {"__meta__", meta({"img1", "img10", "img2", "img3"}, {10, 200, 100, 64}, {10, 100, 50, 32})},
      {"img1", ground_truth(Column(Ints{1}), {1}, {1}, {9}, {5})},
      {"img2", ground_truth(Column(Ints{1, 2}), {0, 50}, {0, 20}, {10, 70}, {10, 40})},
      {"img3", ground_truth(Column(Ints{}), {}, {}, {}, {})},
  };
  // The row labels 7, 8 and 9 of img2 carry into the flattened index. Prediction 8, (50, 20, 70,
  // 30), overlaps object 1 over 200 inside a union of 400, which gives IoU 0.5.
  ImageTables predictions{
      {"img2", prediction(Column(Ints{1, 2, 1}), {0.9, 0.8, 0.2}, {0, 50, 0}, {0, 20, 0}, {10, 70, 5}, {10, 30, 5},
                          Index(Ints{7, 8, 9}))},
      {"img10", prediction(Column(Ints{1}), {0.3}, {20}, {10}, {60}, {50})},
      {"img3", prediction(Column(Ints{2}), {0.5}, {0}, {0}, {32}, {16})},
  };

  // Runs the matching with whatever settings and tables the test has changed by then.
  FlattenedDetections run() const { return match_bboxes_and_flatten(settings, annotations, predictions); }
};

std::vector<double> floats(const Table& t, const std::string& name) {
  // Copies a column's doubles into a vector so gmock matchers can compare them.
  const auto v = t.column(name).float64_values();
  return {v.begin(), v.end()};
}

std::vector<std::int64_t> flags(const FlagBytes& all, const std::string& name) {
  // Finds a flag entry by name with a linear search and widens its bytes to int64 so ElementsAre
  // can compare them. A missing name records a failure and yields an empty vector.
  for (const auto& [key, values] : all)
    if (key == name) {
      const auto v = values.values();
      return {v.begin(), v.end()};
    }
  ADD_FAILURE() << "no flags " << name;
  return {};
}

// Lists the flag entries' names in stored order, which is the threshold order.
std::vector<std::string> names(const FlagBytes& all) {
  std::vector<std::string> out;
  for (const auto& entry : all) out.push_back(entry.first);
  return out;
}

// Flag names end in the threshold printed with four decimals.
const char* const p75 = "matched_thr_prediction_iou_0.7500";
const char* const p50 = "matched_thr_prediction_iou_0.5000";
const char* const g75 = "matched_thr_groundtruth_iou_0.7500";
const char* const g50 = "matched_thr_groundtruth_iou_0.5000";

TEST(MatchBboxesAndFlatten, FlattensImagesInIdentifierOrderWithFlagsAndGeometry) {
  // On the fixture each prediction overlaps at most one object of its own label, so both
  // strategies must give identical results.
  for (const char* strategy : {"exclusive", "max"}) {
    Fixture f;
    f.settings.bbox_matching = strategy;
    const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
    SCOPED_TRACE(strategy);

    // img10, img2 (prediction 9 dropped), img3; each row keeps its own label.
    EXPECT_EQ(pred.index().int_labels(), (Ints{0, 7, 8, 0}));
    // The geometry columns are appended after the caller's columns.
    EXPECT_THAT(pred.column_names(),
                ElementsAre("confidence", "labels", "xmin", "ymin", "xmax", "ymax", "cx", "cy", "width", "height"));
    EXPECT_THAT(names(pred_flags), ElementsAre(p75, p50));
    EXPECT_THAT(names(gt_flags), ElementsAre(g75, g50));
    // At 0.75 only prediction 7 (IoU 1) matches. At 0.5, prediction 8 also matches, with IoU
    // exactly 0.5, so an IoU equal to the threshold counts as a match.
    EXPECT_THAT(flags(pred_flags, p75), ElementsAre(0, 1, 0, 0));
    EXPECT_THAT(flags(pred_flags, p50), ElementsAre(0, 1, 1, 0));
    // img10 (20, 10, 60, 50) on 200 × 100; img2 (0, 0, 10, 10) and (50, 20, 70, 30) on 100 × 50;
    // img3 (0, 0, 32, 16) on 64 × 32.
    EXPECT_THAT(floats(pred, "cx"), ElementsAre(0.2, 0.05, 0.6, 0.25));
    EXPECT_THAT(floats(pred, "cy"), ElementsAre(0.3, 0.1, 0.5, 0.25));
    EXPECT_THAT(floats(pred, "width"), ElementsAre(0.2, 0.1, 0.2, 0.5));
    EXPECT_THAT(floats(pred, "height"), ElementsAre(0.4, 0.2, 0.2, 0.5));
    EXPECT_THAT(floats(pred, "xmax"), ElementsAre(60, 10, 70, 32));  // the caller's columns, as doubles

    // img1 (no predictions), img2; img3 has no rows.
    EXPECT_EQ(gt.index().int_labels(), (Ints{0, 0, 1}));
    // Row 0 is img1's object, which has no prediction. Object 0 of img2 is matched at both
    // thresholds, and object 1 only at 0.5.
    EXPECT_THAT(flags(gt_flags, g75), ElementsAre(0, 1, 0));
    EXPECT_THAT(flags(gt_flags, g50), ElementsAre(0, 1, 1));
    // img1 (1, 1, 9, 5) on 10 × 10.
    EXPECT_THAT(floats(gt, "cx"), ElementsAre(0.5, 0.05, 0.6));
    EXPECT_THAT(floats(gt, "cy"), ElementsAre(0.3, 0.1, 0.6));
    EXPECT_THAT(floats(gt, "width"), ElementsAre(0.8, 0.1, 0.2));
    EXPECT_THAT(floats(gt, "height"), ElementsAre(0.4, 0.2, 0.4));
  }
}

// Flag names follow the configured list unsorted, so 0.5 comes before 0.75. The added 0.1 is
// printed as 0.1000.
TEST(MatchBboxesAndFlatten, FlagsFollowTheThresholdList) {
  Fixture f;
  f.settings.bbox_ious = {0.5, 0.75, 0.1};
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
  EXPECT_THAT(names(pred_flags), ElementsAre(p50, p75, "matched_thr_prediction_iou_0.1000"));
  EXPECT_THAT(names(gt_flags), ElementsAre(g50, g75, "matched_thr_groundtruth_iou_0.1000"));
}

// Two ways to leave no prediction after filtering. The prediction table must still carry every
// column with zero rows, its flags must be empty, and all three objects must be flagged unmatched.
TEST(MatchBboxesAndFlatten, WorksWithoutAnyPredictedBox) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
  };
  const Case cases[] = {
      {"every confidence below the threshold", [](Fixture& f) { f.settings.confidence_thr = 0.95; }},
      {"no image in predictions", [](Fixture& f) { f.predictions.clear(); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pred.num_rows(), 0u);
    for (const char* name : {"confidence", "labels", "xmin", "ymin", "xmax", "ymax", "cx", "cy", "width", "height"})
      EXPECT_TRUE(pred.has_column(name)) << name;
    EXPECT_THAT(flags(pred_flags, p75), ElementsAre());
    EXPECT_THAT(flags(pred_flags, p50), ElementsAre());
    EXPECT_THAT(flags(gt_flags, g75), ElementsAre(0, 0, 0));
    EXPECT_THAT(flags(gt_flags, g50), ElementsAre(0, 0, 0));
  }
  // Text labels: the empty prediction side takes the kind of the ground truth, so no
  // label-kind error arises.
  Fixture f;
  // A threshold of 0.95 drops every prediction, including img2's integer-labelled ones.
  f.settings.confidence_thr = 0.95;
  // img2's ground truth now has text labels while its predictions were integers. The error test on
  // label kinds shows that this mismatch raises when predictions survive the threshold.
  f.annotations["img2"] = ground_truth(Column(Texts{"cat", "dog"}), {0, 50}, {0, 20}, {10, 70}, {10, 40});
  EXPECT_NO_THROW(f.run());
  // Removing img1 and img3 leaves img2's text labels as the only ground-truth labels. The empty
  // prediction labels column then takes the text kind.
  f.predictions.clear();
  f.annotations.erase("img1");
  f.annotations.erase("img3");
  EXPECT_EQ(f.run().predictions.column("labels").kind(), ColumnKind::text);
}

TEST(MatchBboxesAndFlatten, EmptyGroundTruthTablesStillCarryTheFlags) {
  // Without img1, and with img2 emptied, no ground-truth row is left anywhere. The ground-truth
  // flags are empty, and all four retained predictions are unmatched.
  Fixture f;
  f.annotations.erase("img1");
  f.annotations["img2"] = ground_truth(Column(Ints{}), {}, {}, {}, {});
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
  EXPECT_EQ(gt.num_rows(), 0u);
  EXPECT_THAT(flags(gt_flags, g75), ElementsAre());
  EXPECT_THAT(flags(gt_flags, g50), ElementsAre());
  EXPECT_THAT(flags(pred_flags, p50), ElementsAre(0, 0, 0, 0));
}

TEST(MatchBboxesAndFlatten, DifferingLabelsDoNotMatch) {
  Fixture f;
  // The boxes coincide with both objects, but each label is swapped, so no prediction and object
  // pair shares a label.
  f.predictions["img2"] = prediction(Column(Ints{2, 1}), {0.9, 0.8}, {0, 50}, {0, 20}, {10, 70}, {10, 40});
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
  EXPECT_THAT(flags(pred_flags, p50), ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(flags(gt_flags, g50), ElementsAre(0, 0, 0));
}

TEST(MatchBboxesAndFlatten, StrategiesDifferAndMaxMatchesOnlyObjectsOfTheSameLabel) {
  // Image "a": one object (row 0). Image "b": object X of label 2 (row 1) and object Y of
  // label 1 (row 2), both from the image corner. P1 (label 1) covers X exactly (IoU 1) and
  // Y with IoU 0.6; P2 (label 1) has IoU 6/7 with Y and 0.7 with X.
  //   exclusive: Y is the only label-1 object and goes to P2, the larger IoU;
  //   max:       both take Y, since X's higher IoU with P1 does not count across labels.
  const ImageTables annotations{
      {"__meta__", meta({"a", "b"}, {100, 100}, {100, 100})},
      {"a", ground_truth(Column(Ints{1}), {50}, {50}, {60}, {60})},
      {"b", ground_truth(Column(Ints{2, 1}), {0, 0}, {0, 0}, {10, 10}, {10, 6})},
  };
  const ImageTables predictions{{"b", prediction(Column(Ints{1, 1}), {0.9, 0.8}, {0, 0}, {0, 0}, {10, 10}, {10, 7})}};
  struct Case {
    const char* strategy;
    Ints pred_flags, gt_flags, gt_rows;
  };
  // gt_rows gives, for each prediction, its matched row in the flattened ground truth, or -1 for
  // none. Row 0 belongs to image "a", so row 2 is object Y. gt_flags 0, 0, 1 means only Y is
  // matched.
  const Case cases[] = {
      {"exclusive", {0, 1}, {0, 0, 1}, {-1, 2}},
      {"max", {1, 1}, {0, 0, 1}, {2, 2}},
  };
  for (const Case& c : cases) {
    // A confidence threshold of 0 keeps both predictions, and a single IoU threshold gives one
    // flag column and one row list.
    const BoxMatchingSettings s{.bbox_format = "xyxy",
                                .confidence_thr = 0.0,
                                .bbox_clipping = "",
                                .bbox_matching = c.strategy,
                                .bbox_ious = {0.5}};
    const auto [gt, pred, gt_rows, pred_flags, gt_flags] = match_bboxes_and_flatten(s, annotations, predictions);
    SCOPED_TRACE(c.strategy);
    EXPECT_EQ(flags(pred_flags, p50), c.pred_flags);
    EXPECT_EQ(flags(gt_flags, g50), c.gt_flags);
    // One entry of matched rows per distinct threshold, named after the prediction flag column.
    ASSERT_EQ(gt_rows.size(), 1u);
    EXPECT_EQ(gt_rows[0].first, p50);
    EXPECT_EQ(gt_rows[0].second.to_vector(), c.gt_rows);
  }
}

// Thresholds that allow the same pairs share one assignment; one that allows fewer gets
// its own, also when it comes between them.
TEST(MatchBboxesAndFlatten, EachThresholdKeepsItsOwnFlagsWhenAssignmentsRepeat) {
  for (const char* strategy : {"exclusive", "max"}) {
    SCOPED_TRACE(strategy);
    Fixture f;
    f.settings.bbox_matching = strategy;
    // 0.5, 0.3 and 0.1 all allow the pairs with IoU 1 and 0.5. Only 0.75 excludes prediction 8.
    f.settings.bbox_ious = {0.5, 0.3, 0.75, 0.1};
    const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
    for (const char* t : {"0.5000", "0.3000", "0.1000"}) {
      EXPECT_THAT(flags(pred_flags, std::string("matched_thr_prediction_iou_") + t), ElementsAre(0, 1, 1, 0)) << t;
      EXPECT_THAT(flags(gt_flags, std::string("matched_thr_groundtruth_iou_") + t), ElementsAre(0, 1, 1)) << t;
    }
    EXPECT_THAT(flags(pred_flags, p75), ElementsAre(0, 1, 0, 0));
    EXPECT_THAT(flags(gt_flags, g75), ElementsAre(0, 1, 0));
    // The entries follow the threshold order, so entry 2 belongs to 0.75. The prediction rows are
    // img10, 7, 8 and img3, and the matched rows point into the flattened ground truth, where img1
    // takes row 0.
    ASSERT_EQ(gt_rows.size(), 4u);
    for (const std::size_t k : {0u, 1u, 3u}) EXPECT_EQ(gt_rows[k].second.to_vector(), (Ints{-1, 1, 2, -1})) << k;
    EXPECT_EQ(gt_rows[2].second.to_vector(), (Ints{-1, 1, -1, -1}));
  }
}

// A prediction A covers object X (IoU 9/11) and Y (7/13), a prediction B covers X (7/13):
// at 0.5 the assignment pairs A–Y and B–X, at 0.75 only A–X is allowed, which a reused
// assignment of the lower threshold would miss.
TEST(MatchBboxesAndFlatten, AHigherThresholdSolvesItsOwnAssignment) {
  const BoxMatchingSettings s{.bbox_format = "xyxy",
                              .confidence_thr = 0.0,
                              .bbox_clipping = "",
                              .bbox_matching = "exclusive",
                              .bbox_ious = {0.5, 0.75}};
  const ImageTables annotations{{"__meta__", meta({"a"}, {100}, {100})},
                                {"a", ground_truth(Column(Ints{1, 1}), {10, 14}, {0, 0}, {20, 24}, {10, 10})}};
  const ImageTables predictions{{"a", prediction(Column(Ints{1, 1}), {0.9, 0.8}, {11, 7}, {0, 0}, {21, 17}, {10, 10})}};
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = match_bboxes_and_flatten(s, annotations, predictions);
  // At 0.5 the exclusive assignment matches both predictions instead of giving A its highest-IoU
  // object X.
  EXPECT_THAT(flags(pred_flags, p50), ElementsAre(1, 1));
  EXPECT_THAT(flags(gt_flags, g50), ElementsAre(1, 1));
  EXPECT_THAT(flags(pred_flags, p75), ElementsAre(1, 0));
  EXPECT_THAT(flags(gt_flags, g75), ElementsAre(1, 0));
  ASSERT_EQ(gt_rows.size(), 2u);
  // A takes object Y (row 1) and B takes object X (row 0) at 0.5. At 0.75, A takes X and B stays
  // unmatched.
  EXPECT_EQ(gt_rows[0].second.to_vector(), (Ints{1, 0}));
  EXPECT_EQ(gt_rows[1].second.to_vector(), (Ints{0, -1}));
}

TEST(MatchBboxesAndFlatten, AThresholdListedTwiceIsEvaluatedOnce) {
  Fixture f;
  // 0.7 is listed twice but appears once in the names, at its first position. At 0.7 only
  // prediction 7 (IoU 1) matches.
  f.settings.bbox_ious = {0.7, 0.5, 0.7};
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
  EXPECT_THAT(names(pred_flags), ElementsAre("matched_thr_prediction_iou_0.7000", p50));
  EXPECT_THAT(flags(pred_flags, "matched_thr_prediction_iou_0.7000"), ElementsAre(0, 1, 0, 0));
  EXPECT_THAT(flags(gt_flags, "matched_thr_groundtruth_iou_0.7000"), ElementsAre(0, 1, 0));
  ASSERT_EQ(gt_rows.size(), 2u);
  // img10's prediction is unmatched; img2's take the objects in rows 1 and 2 (row 0 is img1's).
  EXPECT_EQ(gt_rows[1].second.to_vector(), (Ints{-1, 1, 2, -1}));
}

TEST(MatchBboxesAndFlatten, ClippingToleranceAcceptsBoxesAndIoUUsesTheImagePart) {
  // 10% of 640 × 480 tolerates x down to −64; IoU is measured inside the image, where the
  // prediction (−60, 0, 40, 40) equals the object (0, 0, 40, 40). Its geometry keeps the
  // whole box: cx = −10 / 640, width = 100 / 640.
  BoxMatchingSettings s{.bbox_format = "xyxy",
                        .confidence_thr = 0.0,
                        .bbox_clipping = "10%",
                        .bbox_matching = "exclusive",
                        .bbox_ious = {0.99}};
  // 10% of width 640 is 64, so xmin = −60 stays within tolerance.
  const ImageTables annotations{{"__meta__", meta({"a"}, {640}, {480})},
                                {"a", ground_truth(Column(Ints{3}), {0}, {0}, {40}, {40})}};
  const ImageTables predictions{{"a", prediction(Column(Ints{3}), {0.5}, {-60}, {0}, {40}, {40})}};
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = match_bboxes_and_flatten(s, annotations, predictions);
  EXPECT_THAT(flags(pred_flags, "matched_thr_prediction_iou_0.9900"), ElementsAre(1));
  EXPECT_THAT(flags(gt_flags, "matched_thr_groundtruth_iou_0.9900"), ElementsAre(1));
  // The centre x is (−60 + 40) / 2 = −10, which over 640 gives −0.015625. The width of 100 over
  // 640 gives 0.15625.
  EXPECT_THAT(floats(pred, "cx"), ElementsAre(-0.015625));
  EXPECT_THAT(floats(pred, "width"), ElementsAre(0.15625));
}

TEST(MatchBboxesAndFlatten, XywhReplacesTheCallersSizeColumns) {
  // xywh reads xmin and ymin as the corner and width and height as the size in pixels.
  BoxMatchingSettings s{
      .bbox_format = "xywh", .confidence_thr = 0.0, .bbox_clipping = "", .bbox_matching = "max", .bbox_ious = {0.5}};
  // Builds one row for image "a" or "b" in xywh layout, with prediction or ground-truth leading
  // columns.
  auto table = [](bool is_prediction) {
    std::vector<Table::NamedColumn> cols = {{"xmin", Column(Ints{64})},
                                            {"ymin", Column(Ints{48})},
                                            {"width", Column(Ints{128})},
                                            {"height", Column(Ints{192})}};
    if (is_prediction) {
      cols.insert(cols.begin(), {"labels", Column(Ints{0})});
      cols.insert(cols.begin(), {"confidence", Column(Floats{1.0})});
    } else {
      cols.insert(cols.begin(), {"target", Column(Ints{0})});
    }
    return Table::from_columns(std::move(cols));
  };
  // Both images share one object box. Only "a" has a prediction.
  const ImageTables annotations{
      {"__meta__", meta({"a", "b"}, {640, 640}, {480, 480})}, {"a", table(false)}, {"b", table(false)}};
  const ImageTables predictions{{"a", table(true)}};
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = match_bboxes_and_flatten(s, annotations, predictions);
  for (const Table* t : {&gt, &pred}) {
    EXPECT_THAT(t->column_names(), ::testing::IsSupersetOf({"xmin", "ymin", "width", "height", "cx", "cy"}));
    // (64, 48, 128, 192) on 640 × 480: centre (128, 144).
    EXPECT_THAT(floats(*t, "cx"), ::testing::Each(0.2));
    EXPECT_THAT(floats(*t, "cy"), ::testing::Each(0.3));
    // The width column now holds the normalised 128 / 640 = 0.2, not the caller's 128.
    EXPECT_THAT(floats(*t, "width"), ::testing::Each(0.2));
    EXPECT_THAT(floats(*t, "height"), ::testing::Each(0.4));
  }
  EXPECT_THAT(floats(pred, "xmin"), ElementsAre(64.0));  // positions stay in pixels
  // Image a's object matches its identical prediction. Image b's object has no prediction.
  EXPECT_THAT(flags(gt_flags, g50), ElementsAre(1, 0));
}

// The caller's columns stack like Table::concat stacks the images' tables (box columns as
// the doubles they were read as), whether every image has the same columns or not.
TEST(MatchBboxesAndFlatten, StacksTheCallersColumnsLikeTableConcat) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    std::function<void(const Table& gt, const Table& pred)> check;
  };
  // Each case alters the fixture and then checks the stacked columns. The shared checks after the
  // loop confirm that flags and geometry are unaffected.
  const Case cases[] = {
      {"a column of one image only gets missing cells elsewhere",
       [](Fixture& f) { f.predictions["img3"].set_column("note", Column(Texts{"x"})); },
       [](const Table&, const Table& pred) {
         // A column present in only one image's table is placed after the box columns and before
         // the geometry columns.
         EXPECT_THAT(pred.column_names(), ElementsAre("confidence", "labels", "xmin", "ymin", "xmax", "ymax", "note",
                                                      "cx", "cy", "width", "height"));
         const Column& note = pred.column("note");
         EXPECT_EQ(note.kind(), ColumnKind::text);
         // The note rows 0 to 2 belong to img10 and img2's two predictions, which have no note
         // column.
         for (std::size_t row = 0; row < 3; ++row) EXPECT_TRUE(note.is_missing(row)) << row;
         EXPECT_EQ(note.text_values()[3], "x");
       }},
      {"integer boxes of an image without predictions widen to doubles",
       [](Fixture& f) {
         // Integer box columns in img1 stack with img2's doubles as float64, so img1's xmax of 9
         // reads back as 9.0.
         f.annotations["img1"] = Table::from_columns({{"target", Column(Ints{1})},
                                                      {"xmin", Column(Ints{1})},
                                                      {"ymin", Column(Ints{1})},
                                                      {"xmax", Column(Ints{9})},
                                                      {"ymax", Column(Ints{5})}});
       },
       [](const Table& gt, const Table&) {
         EXPECT_EQ(gt.column("xmax").kind(), ColumnKind::float64);
         EXPECT_THAT(floats(gt, "xmax"), ElementsAre(9, 10, 70));
       }},
      {"a pass-through column of flags and of texts in every image",
       [](Fixture& f) {
         for (auto& [key, table] : f.predictions) {
           // crowd is true only for img2's predictions, and source repeats each image's identifier
           // per row.
           table.set_column("crowd", Column(std::vector<bool>(table.num_rows(), key == "img2")));
           table.set_column("source", Column(Texts(table.num_rows(), key)));
         }
       },
       [](const Table&, const Table& pred) {
         EXPECT_EQ(pred.column("crowd").kind(), ColumnKind::boolean);
         EXPECT_THAT(pred.column("crowd").bool_values(), ElementsAre(0, 1, 1, 0));
         EXPECT_EQ(pred.column("source").text_values(), (Texts{"img10", "img2", "img2", "img3"}));
         EXPECT_FALSE(pred.column("source").has_missing());
       }},
      {"a column holding a missing value",
       [](Fixture& f) {
         // img2's first object gets a missing area and its second gets 20.
         f.annotations["img2"].set_column("area", Column(std::vector<std::optional<double>>{std::nullopt, 20.0}));
       },
       [](const Table& gt, const Table&) {
         const Column& area = gt.column("area");
         EXPECT_EQ(area.kind(), ColumnKind::float64);
         EXPECT_TRUE(area.is_missing(0));  // img1 has no such column
         EXPECT_TRUE(area.is_missing(1));
         EXPECT_EQ(area.float64_values()[2], 20.0);
       }},
      {"text row labels in every image",
       [](Fixture& f) {
         // Every image table, except the meta table, gets text row labels "<image>/<row>". The
         // stacked index keeps them unchanged.
         for (auto* tables : {&f.annotations, &f.predictions})
           for (auto& [key, table] : *tables) {
             if (key == "__meta__") continue;
             Texts labels;
             for (std::size_t row = 0; row < table.num_rows(); ++row) labels.push_back(key + "/" + std::to_string(row));
             table.set_index(Index(labels));
           }
       },
       [](const Table& gt, const Table& pred) {
         EXPECT_EQ(pred.index().text_labels(), (Texts{"img10/0", "img2/0", "img2/1", "img3/0"}));
         EXPECT_EQ(gt.index().text_labels(), (Texts{"img1/0", "img2/0", "img2/1"}));
       }},
      {"the text row labels a table file gives, \"0\" .. \"n-1\" in every image",
       [](Fixture& f) {
         // Each image's rows are labelled "0" to "n-1" as text, so the stacked index repeats
         // labels across images.
         for (auto* tables : {&f.annotations, &f.predictions})
           for (auto& [key, table] : *tables)
             if (key != "__meta__") table.set_index(Index::text_range(table.num_rows()));
       },
       [](const Table& gt, const Table& pred) {
         EXPECT_EQ(pred.index(), Index(Texts{"0", "0", "1", "0"}));
         EXPECT_EQ(gt.index().text_labels(), (Texts{"0", "0", "1"}));
         // The labels stay text: "1" is not turned into the integer 1.
         EXPECT_EQ(gt.index().label(2), RowLabel(std::string("1")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.change(f);
    const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
    c.check(gt, pred);
    // The flags are the same and the geometry follows the caller's columns in either case.
    EXPECT_THAT(flags(pred_flags, p50), ElementsAre(0, 1, 1, 0));
    EXPECT_THAT(flags(gt_flags, g50), ElementsAre(0, 1, 1));
    const auto gt_names = gt.column_names();
    // The four geometry columns are the last columns of the ground-truth table.
    EXPECT_THAT(std::vector<std::string>(gt_names.end() - 4, gt_names.end()),
                ElementsAre("cx", "cy", "width", "height"));
  }
}

// A reader that needs neither the match indices nor the caller's box columns gets the same
// tables without them, through the typed stacking and through the general one alike.
TEST(MatchBboxesAndFlatten, LeavesOutTheMatchIndicesAndBoxColumnsOnRequest) {
  for (const char* strategy : {"exclusive", "max"}) {
    // Each strategy runs with and without a column holding a missing cell in img2's ground truth.
    for (const bool missing_cell : {false, true}) {
      SCOPED_TRACE(std::string(strategy) + (missing_cell ? ", a missing cell" : ""));
      Fixture f;
      f.settings.bbox_matching = strategy;
      if (missing_cell)
        f.annotations["img2"].set_column("area", Column(std::vector<std::optional<double>>{std::nullopt, 20.0}));
      const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
      // The same fixture runs again with the match rows and the caller's box columns turned off.
      f.settings.match_index = false;
      f.settings.box_columns = false;
      const auto [lean_gt, lean_pred, lean_gt_rows, lean_pred_flags, lean_gt_flags] = f.run();
      EXPECT_EQ(gt_rows.size(), 2u);
      // With match_index off, no matched rows are produced, while the full run produces one list
      // per threshold.
      EXPECT_TRUE(lean_gt_rows.empty());
      for (const auto& [full, lean] :
           {std::pair{&pred_flags, &lean_pred_flags}, std::pair{&gt_flags, &lean_gt_flags}}) {
        EXPECT_EQ(names(*lean), names(*full));
        for (const std::string& name : names(*full)) EXPECT_EQ(flags(*lean, name), flags(*full, name)) << name;
      }
      // The lean tables keep the full run's index and every column except the four corner columns,
      // in the same order and with equal contents.
      for (const auto& [full, lean] : {std::pair{&gt, &lean_gt}, std::pair{&pred, &lean_pred}}) {
        EXPECT_EQ(lean->index(), full->index());
        std::vector<std::string> kept;
        for (const std::string& name : full->column_names()) {
          if (name == "xmin" || name == "ymin" || name == "xmax" || name == "ymax") continue;
          kept.push_back(name);
          EXPECT_EQ(lean->column(name), full->column(name)) << name;
        }
        EXPECT_EQ(lean->column_names(), kept);
      }
    }
  }
  // No image predicted: the empty prediction table has no box columns either.
  Fixture f;
  f.predictions.clear();
  // With no prediction table at all, the empty prediction table is built without corner columns.
  f.settings.box_columns = false;
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = f.run();
  EXPECT_THAT(pred.column_names(), ElementsAre("confidence", "labels", "cx", "cy", "width", "height"));
  EXPECT_THAT(names(pred_flags), ElementsAre(p75, p50));
}

// Within a buffer pool the flags and match indices take pages a previous call wrote: they
// come out as without a pool. One image of just over 2^20 predictions, so that even the
// byte flags are pooled; a first call with every prediction matched leaves its pages full
// of ones.
TEST(MatchBboxesAndFlatten, PooledFlagsAndIndicesEqualThoseFromTheHeap) {
  // The table holds 2^20 + 3 predictions in one image, all with label 1 and confidence 0.5.
  const std::size_t n = (std::size_t{1} << 20) + 3;
  const ImageTables annotations{{"__meta__", meta({"a"}, {640}, {480})},
                                {"a", ground_truth(Column(Ints{1}), {0}, {0}, {10}, {10})}};
  // Every third prediction, or every prediction when the flag is set, lies exactly on the object
  // (IoU 1). The rest lie at x 100 to 110, away from it.
  const auto predictions = [n](bool all_on_the_object) {
    Floats x1(n), x2(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool on = all_on_the_object || i % 3 == 0;
      x1[i] = on ? 0 : 100;
      x2[i] = on ? 10 : 110;
    }
    return ImageTables{{"a", prediction(Column(Ints(n, 1)), Floats(n, 0.5), x1, Floats(n, 0), x2, Floats(n, 10))}};
  };
  // max lets many predictions match the same object, so all predictions on the object are flagged.
  const BoxMatchingSettings s{
      .bbox_format = "xyxy", .confidence_thr = 0.0, .bbox_clipping = "", .bbox_matching = "max", .bbox_ious = {0.5}};
  const ImageTables some = predictions(false);
  // The run without a pool gives the reference flags and match rows.
  const FlattenedDetections heap = match_bboxes_and_flatten(s, annotations, some);
  memory::BufferPool pool;
  // While scope lives, the calls below draw from pool, as pooled() on their outputs confirms.
  const memory::PoolScope scope(pool);
  // The all-matching call leaves the pool's pages holding ones. The next call must overwrite every
  // byte it reuses.
  match_bboxes_and_flatten(s, annotations, predictions(true));
  const FlattenedDetections pooled = match_bboxes_and_flatten(s, annotations, some);
  // reused() above zero shows that the second call took pages left by the first.
  EXPECT_GT(pool.reused(), 0u);
  ASSERT_EQ(pooled.prediction_flags.size(), 1u);
  ASSERT_EQ(pooled.matched_groundtruth_row.size(), 1u);
  EXPECT_TRUE(pooled.prediction_flags[0].second.pooled());
  EXPECT_TRUE(pooled.matched_groundtruth_row[0].second.pooled());
  EXPECT_EQ(flags(pooled.prediction_flags, p50), flags(heap.prediction_flags, p50));
  // The single object is matched by some prediction, so its flag is 1.
  EXPECT_EQ(flags(pooled.groundtruth_flags, g50), (Ints{1}));
  EXPECT_EQ(pooled.matched_groundtruth_row[0].second.to_vector(), heap.matched_groundtruth_row[0].second.to_vector());
  const Ints heap_flags = flags(heap.prediction_flags, p50);
  // Predictions 0, 3, 6 and so on match, which is ceil(n / 3) = (n + 2) / 3 of them.
  EXPECT_EQ(std::count(heap_flags.begin(), heap_flags.end(), 1), static_cast<std::ptrdiff_t>((n + 2) / 3));
}

TEST(MatchBboxesAndFlatten, LogsProgressAndPerImageDetails) {
  Fixture f;
  // An identifier with a line break must not break the log line.
  f.predictions["img\n4"] = prediction(Column(Ints{1}), {0.9}, {0}, {0}, {1}, {1});
  f.annotations["__meta__"] =
      meta({"img1", "img10", "img2", "img3", "img\n4"}, {10, 200, 100, 64, 5}, {10, 100, 50, 32, 5});
  // Collects the messages logged while capture lives.
  LogCapture capture;
  f.run();
  // The line break appears escaped as \n. Images are reported in identifier order. img3 is not
  // counted as one-sided, since it has an annotation table, even an empty one. img2's count of 2
  // includes only the predictions above the threshold.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Object detection: start matching predictions with ground-truth",
                          "Object detection: 3 image(s) are present on one side only: 2 with predictions but no "
                          "annotations, whose predictions count as false positives ('img\\n4', 'img10'); 1 with "
                          "annotations but no predictions, whose ground truth counts as false negatives ('img1')",
                          "Object detection: found no ground-truth for 1 predictions of img img\\n4",
                          "Object detection: found no ground-truth for 1 predictions of img img10",
                          "Object detection: found 2 predictions above confidence threshold 0.300 and 2 ground-truth "
                          "annotations for img img2",
                          "Object detection: found no ground-truth for 1 predictions of img img3",
                          "Object detection: identify remaining ground-truth with no predictions",
                          "Object detection: found no predictions for 1 ground-truth objects of img img1"));
}

TEST(MatchBboxesAndFlatten, ReadsItsSettingsFromTheConfiguration) {
  // Keys under task_settings carry a "detection_" prefix. The integer confidence 1 is read as 1.0.
  const Value config =
      Value::dict({{"task", "detection"},
                   {"task_settings", Value::dict({{"distinct_classes", Value::list({1, 2})},
                                                  {"detection_bbox_format", "cxcywh"},
                                                  {"detection_confidence_thr", 1},
                                                  {"detection_bbox_clipping", "3PX"},
                                                  {"detection_bbox_matching", "max"},
                                                  {"detection_bbox_ious", Value::list({0.3, 0.5})}})}});
  const BoxMatchingSettings s = box_matching_settings(config);
  EXPECT_EQ(s.bbox_format, "cxcywh");
  EXPECT_EQ(s.confidence_thr, 1.0);
  EXPECT_EQ(s.bbox_clipping, "3PX");
  EXPECT_EQ(s.bbox_matching, "max");
  EXPECT_THAT(s.bbox_ious, ElementsAre(0.3, 0.5));

  Fixture f;
  // Setting the fixture's values in the configuration while keeping its "max" strategy gives the
  // fixture's flags through the overload that takes the configuration.
  Value xyxy = config;
  xyxy["task_settings"]["detection_bbox_format"] = "xyxy";
  xyxy["task_settings"]["detection_confidence_thr"] = 0.3;
  xyxy["task_settings"]["detection_bbox_clipping"] = "";
  xyxy["task_settings"]["detection_bbox_ious"] = Value::list({0.75, 0.5});
  const auto [gt, pred, gt_rows, pred_flags, gt_flags] = match_bboxes_and_flatten(xyxy, f.annotations, f.predictions);
  EXPECT_THAT(flags(pred_flags, p50), ElementsAre(0, 1, 1, 0));
}

// "<kind>: <message>" of the error `f` raises, "unexpected " in front when it is not marked
// expected.
std::string error_of(const Fixture& f) {
  // Returns an empty string when nothing is thrown, so a case that expects an error then fails its
  // comparison.
  try {
    f.run();
  } catch (const Error& e) {
    return std::string(e.expected() ? "" : "unexpected ") + e.kind() + ": " + e.message();
  }
  return "";
}

TEST(MatchBboxesAndFlatten, RejectsBadInputWithClearMessages) {
  const Texts images = {"img1", "img10", "img2", "img3"};
  struct Case {
    std::function<void(Fixture&)> change;
    std::string error;
  };
  // Each case changes one thing in a fresh fixture and expects the full "<kind>: <message>" text.
  const Case cases[] = {
      {[](Fixture& f) { f.settings.bbox_format = "XYXY"; },
       "RuntimeError: Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'."},
      {[](Fixture& f) { f.settings.bbox_matching = "greedy"; },
       "NotImplementedError: Unknown or unsupported bbox matching strategy: 'greedy'. Supported strategies are "
       "'exclusive' or 'max'."},
      {[](Fixture& f) {
         // Both thresholds print as 0.5000 with four decimals, so their flag names would collide.
         // This error is not marked expected.
         f.settings.bbox_ious = {0.5, 0.50001};
       },
       "unexpected AssertionError: Dear Lord, please fix the following error: IoU thresholds 0.5 and 0.50001 share "
       "the match-flag columns ending in '0.5000'; thresholds must differ within four decimals."},
      {[](Fixture& f) { f.annotations.erase("__meta__"); },
       "AttributeError: Field '__meta__' is required for the data set specification holding the width and height of "
       "each image."},
      {[](Fixture& f) {
         // Only the meta table is left, so there is no image to match.
         f.annotations = {{"__meta__", f.annotations.at("__meta__")}};
       },
       "ValueError: Found no image in annotations: besides '__meta__' at least one image is required."},
      {[&](Fixture& f) {
         // The meta table lacks img2, which has both annotations and predictions.
         f.annotations["__meta__"] = meta({"img1", "img10", "img3"}, {10, 200, 64}, {10, 100, 32});
       },
       "AttributeError: Missing meta information for frame: 'img2'."},
      {[&](Fixture& f) {
         // A meta table without a width column counts as missing meta information.
         f.annotations["__meta__"] = Table::from_columns({{"height", Column(Floats{1, 1, 1, 1})}}, Index(images));
       },
       "AttributeError: Missing meta information for frame: 'img10'."},
      {[&](Fixture& f) {
         // img10 appears twice in the meta index.
         f.annotations["__meta__"] = meta({"img1", "img10", "img2", "img10"}, {1, 200, 100, 1}, {1, 100, 50, 1});
       },
       "ValueError: Found several rows of meta information for frame: 'img10'."},
      {[&](Fixture& f) {
         // img2's width is NaN.
         f.annotations["__meta__"] = meta(images, {10, 200, nan, 64}, {10, 100, 50, 32});
       },
       "ValueError: Found frame 'img2' with missing, non-numeric or non-finite image width or image height."},
      {[&](Fixture& f) {
         // A width column of texts is rejected even though every text is a number.
         f.annotations["__meta__"] = Table::from_columns(
             {{"width", Column(Texts{"10", "200", "100", "64"})}, {"height", Column(Floats{10, 100, 50, 32})}},
             Index(images));
       },
       "ValueError: Found frame 'img10' with missing, non-numeric or non-finite image width or image height."},
      {[&](Fixture& f) {
         // img2's height is 0.
         f.annotations["__meta__"] = meta(images, {10, 200, 100, 64}, {10, 100, 0, 32});
       },
       "ValueError: Found frame 'img2' with image width or image height <= 0. "},
      // Images without predictions are checked as well.
      {[&](Fixture& f) {
         // img1 has no predictions, yet its width of −1 is still rejected.
         f.annotations["__meta__"] = meta(images, {-1, 200, 100, 64}, {10, 100, 50, 32});
       },
       "ValueError: Found frame 'img1' with image width or image height <= 0. "},
      {[](Fixture& f) {
         // The prediction table has only xmin of the four corner columns.
         f.predictions["img2"] = Table::from_columns(
             {{"confidence", Column(Floats{0.9})}, {"labels", Column(Ints{1})}, {"xmin", Column(Floats{0})}});
       },
       "AttributeError: Specified bbox format 'xyxy' but column 'ymin' could not be found for frame: 'img2' in "
       "predictions. "},
      {[](Fixture& f) {
         // The xmax column holds the text "wide", which cannot be read as a float.
         auto cols = corners({0}, {0}, {1}, {1});
         cols[2].second = Column(Texts{"wide"});
         cols.insert(cols.begin(), {"labels", Column(Ints{1})});
         cols.insert(cols.begin(), {"confidence", Column(Floats{0.9})});
         f.predictions["img2"] = Table::from_columns(std::move(cols));
       },
       "ValueError: Failed to convert column 'xmax' in predictions data set for frame: 'img2' to one of the following "
       "types: [float]."},
      {[](Fixture& f) {
         // The ground-truth table has only xmin of the four corner columns.
         f.annotations["img2"] = Table::from_columns({{"target", Column(Ints{1})}, {"xmin", Column(Floats{0})}});
       },
       "AttributeError: Specified bbox format 'xyxy' but column 'ymin' could not be found for frame: 'img2' in "
       "annotations. "},
      {[](Fixture& f) {
         // img2's ground-truth labels become texts while its predictions keep integer labels, and
         // both sides survive the threshold.
         f.annotations["img2"] = ground_truth(Column(Texts{"a", "b"}), {0, 50}, {0, 20}, {10, 70}, {10, 40});
       },
       "RuntimeError: Retrieved predicted labels with dtype 'int64' but ground-truth labels with dtype '<U1' for frame "
       "'img2'."},
      // Range-checked before the threshold filter, which would drop it silently.
      {[](Fixture& f) { f.predictions["img2"] = prediction(Column(Ints{1}), {-0.5}, {0}, {0}, {1}, {1}); },
       "ValueError: Found samples in network predictions with confidence <0."},
      {[](Fixture& f) { f.predictions["img2"] = prediction(Column(Ints{1}), {nan}, {0}, {0}, {1}, {1}); },
       "ValueError: Found missing or NaN values in columm 'confidence' in prediction (frame: img2) data set."},
      {[](Fixture& f) { f.predictions["img2"] = prediction(Column(Ints{1}), {0.9}, {0}, {0}, {nan}, {1}); },
       "ValueError: Found missing or NaN values in columm 'xmax' in boundingbox data set."},
      {[](Fixture& f) { f.annotations["img2"] = ground_truth(Column(Ints{1}), {5}, {0}, {4}, {1}); },
       "ValueError: Found bounding boxes with xmin > xmax in 'xyxy' format."},
      // Both sides out of the image: the predictions are reported.
      {[](Fixture& f) {
         // The prediction's xmax of 101 exceeds img2's width of 100, and the object's ymin of −1
         // lies below 0.
         f.predictions["img2"] = prediction(Column(Ints{1}), {0.9}, {0}, {0}, {101}, {1});
         f.annotations["img2"] = ground_truth(Column(Ints{1}), {0}, {-1}, {1}, {1});
       },
       "RuntimeError: Found out-of-bounds values for prediction bounding boxes, clipping has been disabled in "
       "configuration."},
      {[](Fixture& f) { f.annotations["img2"] = ground_truth(Column(Ints{1}), {0}, {-1}, {1}, {1}); },
       "RuntimeError: Found out-of-bounds values for ground truth bounding boxes, clipping has been disabled in "
       "configuration."},
      {[](Fixture& f) {
         // A 5px tolerance on img2's height of 50 allows ymax up to 55, which 55.5 exceeds.
         f.settings.bbox_clipping = "5px";
         f.annotations["img2"] = ground_truth(Column(Ints{1}), {0}, {0}, {1}, {55.5});
       },
       "RuntimeError: Found out-of-bounds values for ground truth bounding boxes, values exceeded clippable bounds."},
      // The bounds test also covers images that are not matched.
      {[](Fixture& f) { f.predictions["img10"] = prediction(Column(Ints{1}), {0.9}, {0}, {0}, {201}, {1}); },
       "RuntimeError: Found out-of-bounds values for prediction bounding boxes, clipping has been disabled in "
       "configuration."},
      {[](Fixture& f) { f.annotations["img1"] = ground_truth(Column(Ints{1}), {0}, {0}, {11}, {1}); },
       "RuntimeError: Found out-of-bounds values for ground truth bounding boxes, clipping has been disabled in "
       "configuration."},
      {[](Fixture& f) { f.annotations["img1"] = Table::from_columns(corners({0}, {0}, {1}, {1})); },
       "AttributeError: Could not find column 'target' in ground-truth data set."},
      {[](Fixture& f) { f.settings.bbox_clipping = "1e308%"; },
       "RuntimeError: Bounding boxes clipping bounds have not been specified correctly. Please check "
       "detection_bbox_clipping parameter in the configuration."},
      {[](Fixture& f) { f.settings.bbox_clipping = "5 Pixel"; },
       "NotImplementedError: Unknown or unsupported unit specified for bounding box clipping: '5 Pixel'. Supported "
       "strategies are 'Relative percentage' or 'Absolute px'."},
  };
  // Each case uses a fresh fixture, so no change leaks into the next case.
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    EXPECT_EQ(error_of(f), c.error);
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
