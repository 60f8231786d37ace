#pragma once

// The box kernels and assignments that the box matching's public helpers and its driver
// share (internal). Box arrays are row-major (n, 4) doubles holding float values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/platform/stats/linear_sum_assignment.hpp"

namespace kalvorcore::data::utils::detail {

enum class Format { xyxy, xywh, cxcywh };

std::optional<Format> parse_format(std::string_view name);
// raise_bbox_format_error for any other name.
Format require_format(std::string_view name);

inline float f32(double x) { return static_cast<float>(x); }

// The n boxes of `bbox` as x1, y1, x2, y2 into `out` (computed in float).
void xyxy_into(const double* bbox, std::size_t n, Format format, double* out);
// cx, cy, width, height of the box at `row`, computed in float.
std::array<float, 4> cxcywh_of(const double* row, Format format);
// The checks and messages of _bbox_consistency_check / _check_clip_bounds.
void consistency_check(const double* bbox, std::size_t n, std::string_view bbox_format);
bool within_clip_bounds(const double* boxes, std::size_t n, double img_width, double img_height,
                        const std::optional<ClipBounds>& clip_bounds);

struct ClippedBox {
  double x1, y1, x2, y2, area;
};
// The n xyxy boxes clipped into `bounds` with their areas. Clipping happens in the boxes'
// float precision: the bounds round to float like the values they limit (rounding is
// monotone, so clipping and rounding commute).
void clip_boxes(const double* boxes, std::size_t n, const ClipBounds& bounds, std::vector<ClippedBox>& out);
// IoU of every box of `a` with every box of `b`, row-major into `out`.
void iou_into(std::span<const ClippedBox> a, std::span<const ClippedBox> b, double* out);

// Where the flags of one image go, per threshold: the first of its predictions' flags, of
// its ground-truth flags and of its predictions' match indices, which are written as
// `gt_base` + the column of the object. The caller has set every flag to 0 and every index
// to −1; only matches are written.
struct FlagTargets {
  std::span<std::uint8_t*const> pred, gt;
  std::span<std::int64_t* const> pred_gt;
  std::int64_t gt_base = 0;
};

// Buffers of the assignments, reused from image to image.
struct AssignmentScratch {
  std::vector<double> score, reduced;
  std::vector<std::size_t> rows, cols;
  std::vector<double> best_score_pred, best_score_gt;
  std::vector<char> best_label_pred, best_label_gt;
  std::vector<std::int64_t> best_gt;
  // The last assignment solved for the current image, with the problem it solved.
  stats::Assignment pairs;
  std::vector<std::size_t> solved_rows, solved_cols;
  std::vector<double> solved_reduced;
};

// The one-to-one assignment of _match_bboxes_exclusively on an n × m IoU matrix and label
// agreement (row-major), for every threshold.
void assign_exclusively(std::span<const double> thresholds, const double* iou, const std::uint8_t* agree, std::size_t n,
                        std::size_t m, const FlagTargets& out, AssignmentScratch& s);
// The best-match assignment of _match_bboxes_non_exclusively, for every threshold.
void assign_best_match(std::span<const double> thresholds, const double* iou, const std::uint8_t* agree, std::size_t n,
                       std::size_t m, const FlagTargets& out, AssignmentScratch& s);

}  // namespace kalvorcore::data::utils::detail
