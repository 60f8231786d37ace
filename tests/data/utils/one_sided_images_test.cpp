// Images that only one side lists: evaluated as unmatched, named in one warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using kalvorcore::testing::LogCapture;

const BoxMatchingSettings settings{.bbox_format = "xyxy",
                                   .confidence_thr = 0.0,
                                   .bbox_clipping = "",
                                   .bbox_matching = "exclusive",
                                   .bbox_ious = {0.5}};

Table box(const char* class_column, bool with_confidence) {
  std::vector<Table::NamedColumn> columns = {{class_column, Column(std::vector<std::int64_t>{1})},
                                             {"xmin", Column(std::vector<double>{1})},
                                             {"ymin", Column(std::vector<double>{1})},
                                             {"xmax", Column(std::vector<double>{5})},
                                             {"ymax", Column(std::vector<double>{5})}};
  if (with_confidence) columns.push_back({"confidence", Column(std::vector<double>{0.9})});
  return Table::from_columns(std::move(columns));
}

// Annotations for `annotated`, predictions for `predicted` (one identical box per image).
FlattenedDetections run(const std::vector<std::string>& annotated, const std::vector<std::string>& predicted) {
  // The sorted union of both sides feeds the __meta__ index, so every image on either side gets a
  // 10 by 10 size that contains the box. An image listed on both sides appears once.
  std::set<std::string> images(annotated.begin(), annotated.end());
  images.insert(predicted.begin(), predicted.end());
  const std::vector<std::string> all(images.begin(), images.end());
  ImageTables annotations, predictions;
  annotations["__meta__"] = Table::from_columns(
      {{"width", Column(std::vector<double>(all.size(), 10))}, {"height", Column(std::vector<double>(all.size(), 10))}},
      Index(all));
  for (const auto& key : annotated) annotations[key] = box("target", false);
  for (const auto& key : predicted) predictions[key] = box("labels", true);
  return match_bboxes_and_flatten(settings, annotations, predictions);
}

std::vector<std::string> warnings_of(const LogCapture& log) { return log.messages(LogLevel::warning); }

TEST(OneSidedImages, AreCountedAsUnmatchedAndNamedInOneWarning) {
  const struct {
    std::vector<std::string> annotated, predicted;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, {}},
      {{"a"},
       {"a", "typo"},
       {"Object detection: 1 image(s) are present on one side only: 1 with predictions but no annotations, whose "
        "predictions count as false positives ('typo')"}},
      {{"a", "b", "c", "d", "e", "f", "g"},
       {"a", "x"},
       {"Object detection: 7 image(s) are present on one side only: 1 with predictions but no annotations, whose "
        "predictions count as false positives ('x'); 6 with annotations but no predictions, whose ground truth "
        "counts as false negatives ('b', 'c', 'd', 'e', 'f', ...)"}},
  };
  for (const auto& c : cases) {
    LogCapture log(LogLevel::info);
    const FlattenedDetections flat = run(c.annotated, c.predicted);
    // Sides that agree log no warning. Otherwise one warning counts each side and names at most
    // five images, then '...', as in the third case with 1 + 6 = 7 images.
    EXPECT_EQ(warnings_of(log), c.warnings);
    // Only the images on both sides hold matched boxes; the others stay unmatched.
    std::int64_t both = 0;
    // Counts images on both sides: in the third case only 'a' is shared, so both is 1.
    for (const auto& key : c.predicted) both += std::count(c.annotated.begin(), c.annotated.end(), key);
    // Sums the flag bytes of every entry with the given name, so it counts matched boxes across
    // all entries carrying that name.
    const auto matched = [](const FlagBytes& all, const std::string& name) {
      std::int64_t count = 0;
      for (const auto& [key, flags] : all)
        if (key == name) {
          const auto values = flags.values();
          count += std::accumulate(values.begin(), values.end(), std::int64_t{0});
        }
      return count;
    };
    EXPECT_EQ(matched(flat.prediction_flags, "matched_thr_prediction_iou_0.5000"), both);
    EXPECT_EQ(matched(flat.groundtruth_flags, "matched_thr_groundtruth_iou_0.5000"), both);
    // Unmatched boxes are still flattened: one row per listed image, e.g. 2 prediction rows and 7
    // ground truth rows in the third case.
    EXPECT_EQ(flat.predictions.num_rows(), c.predicted.size());
    EXPECT_EQ(flat.groundtruth.num_rows(), c.annotated.size());
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
