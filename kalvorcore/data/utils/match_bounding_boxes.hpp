#pragma once

// Per-image box operations of object detection: the three box formats and their
// conversion, consistency and clipping checks, intersection over union, and the exclusive
// (one-to-one) and best-match ("max") assignment of predictions to ground truth.
//
// Box array: an NdArray<double> of shape (n, 4), one row per box. The library's arrays have
// no 32-bit float element type, so box arrays hold doubles whose every value is a 32-bit
// float; the reading rounds to float and every conversion computes in float arithmetic and
// keeps its results float-valued, exactly as single-precision arrays would.
//
// Box formats (column order of a box array):
//   "xyxy"    xmin, ymin, xmax, ymax    (corner form)
//   "xywh"    xmin, ymin, width, height
//   "cxcywh"  cx, cy, width, height     (centre form)
// Coordinates are pixels; an image covers [0, W] × [0, H].
//
// Errors: input errors are expected errors (`_expected_error`) and pass the error policy
// unchanged. Every operation except `_warn_once` runs under `_basic_exception_wrapper`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data::utils {

// ---------------------------------------------------------------- formats and conversion

// The four column names of `bbox_format`, in box-array column order; std::nullopt for a
// name that is not exactly one of "xyxy", "xywh", "cxcywh".
KALVOR_API std::optional<std::array<std::string, 4>> bbox_format_keys(std::string_view bbox_format);

// The expected RuntimeError "Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'."
[[noreturn]] KALVOR_API void raise_bbox_format_error();

// The boxes of one image's table: its columns `keys` (in this order) read as doubles with
// `get_column` (data set "boundingbox"; AttributeError for a missing column, ValueError for
// missing or NaN values or a failed conversion), rounded to float and checked with
// `_bbox_consistency_check`. A table without rows gives a (0, 4) array and reads nothing.
KALVOR_API NdArray<double> _get_bbox(const Table& dataframe, const std::array<std::string, 4>& keys,
                                     std::string_view bbox_format);

// Corner form of `bbox` (given in `bbox_format`), a new array of the same shape:
//   xywh:   x2 = x1 + w, y2 = y1 + h
//   cxcywh: x1 = cx − w/2, y1 = cy − h/2, x2 = x1 + w, y2 = y1 + h
// in float arithmetic (so x2 = (cx − w/2) + w, which may differ from cx + w/2 in the last bit).
// Sizes are not checked. Raises the format error for an unknown format.
KALVOR_API NdArray<double> _box_to_xyxy(const NdArray<double>& bbox, std::string_view bbox_format);

// Centre form of `bbox`, a new array of the same shape:
//   xywh: cx = x + w/2, cy = y + h/2;  xyxy: w = x2 − x1, h = y2 − y1, cx = x1 + w/2, cy = y1 + h/2
// in float arithmetic. Raises the format error for an unknown format.
KALVOR_API NdArray<double> _box_to_cxcywh(const NdArray<double>& bbox, std::string_view bbox_format);

// ---------------------------------------------------------------- consistency and clipping

// Rejects boxes that contradict their format; the first failing test (in this order) raises
// an expected ValueError:
//   xyxy:         "Found bounding boxes with xmin > xmax in 'xyxy' format.",
//                 "Found bounding boxes with ymin > ymax in 'xyxy' format." (equal corners pass)
//   xywh, cxcywh: "Found zero or negative width in passed bounding boxes.",
//                 "Found zero or negative height in passed bounding boxes."
// An unknown format raises the format error. Zero rows pass.
KALVOR_API void _bbox_consistency_check(const NdArray<double>& bbox, std::string_view bbox_format);

// Tolerated region (x_lower, y_lower, x_upper, y_upper) in image coordinates.
using ClipBounds = std::array<double, 4>;

// Clip bounds of a W × H image for the clipping setting `clipping` (never the empty text,
// which means clipping off and is the caller's business):
//   contains "%"      relative: p = the trimmed text before the first "%" as a decimal number
//                     (sign, fraction, exponent; blanks around it), r = p/100, bounds trunc(−rW),
//                     trunc(−rH), trunc(W + rW), trunc(H + rH) (truncation toward zero); p < 1
//                     logs, once per process (`_warn_once`), "Bounding box clipping is set to
//                     relative. Detected relative clip bound < 1.These values are expected to be a
//                     percentage in range[0, 100]."
//   contains "px"     absolute (any letter case): n = the trimmed text before the first "px" as a
//                     signed decimal integer (blanks around it), bounds (−n, −n, W + n, H + n)
//   anything else     expected NotImplementedError "Unknown or unsupported unit specified for bounding
//                     box clipping: '<clipping>'. Supported strategies are 'Relative percentage' or
//                     'Absolute px'."
// Anything after the first "%" or "px" is ignored; a negative number shrinks the tolerated
// region into the image. A number that does not read (nothing, letters, a fraction for
// pixels, a percentage beyond the double range), a percentage whose bounds are not finite, or
// a pixel count beyond ±2^53 raises the expected RuntimeError "Bounding boxes clipping bounds
// have not been specified correctly. Please check detection_bbox_clipping parameter in the
// configuration." Precondition: W, H finite and > 0.
KALVOR_API ClipBounds _get_clip_bounds(std::string_view clipping, double img_width, double img_height);

// Whether the corner-form `boxes` are acceptable: true when every coordinate is ≥ 0, every
// xmax ≤ W and every ymax ≤ H (the bounds are not consulted); otherwise false without clip
// bounds, and with them false when some xmin < x_lower, ymin < y_lower, xmax > x_upper or
// ymax > y_upper. Zero rows give true. Never raises for boxes out of bounds.
KALVOR_API bool _check_clip_bounds(const NdArray<double>& boxes, double img_width, double img_height,
                                   const std::optional<ClipBounds>& clip_bounds);

// Logs `msg` at warning level on the channel "Kalvor" unless it is among the ten most recently
// used texts of this process; either way `msg` becomes the most recently used one.
KALVOR_API void _warn_once(std::string_view msg);

// ---------------------------------------------------------------- intersection over union

// IoU of every box of `boxes_a` (n × 4, corner form) with every box of `boxes_b` (m × 4),
// a new n × m array. Coordinates are first clipped into `clip_bounds` (x into
// [x_lower, x_upper], y into [y_lower, y_upper]; default: unbounded), then in double precision
//   inter = max(min(x2a, x2b) − max(x1a, x1b), 0) · max(min(y2a, y2b) − max(y1a, y1b), 0)
//   union = (area_a + area_b) − inter,  IoU = inter / union
// with unclamped areas and no one-pixel term; a zero union gives NaN (IEEE division).
KALVOR_API NdArray<double> _bbox_iou_xyxy(const NdArray<double>& boxes_a, const NdArray<double>& boxes_b,
                                          const std::optional<ClipBounds>& clip_bounds = std::nullopt);

// ---------------------------------------------------------------- assignment

// Flag arrays by column name, in the order of the threshold list. A threshold t gives the
// names "matched_thr_prediction_iou_" + t with four decimals ("%.4f", 0.5 → "0.5000") and
// "matched_thr_groundtruth_iou_" + the same; thresholds with the same text share one entry,
// which holds the later threshold's flags (at the position of the first).
using MatchFlags = std::vector<std::pair<std::string, NdArray<std::int64_t>>>;

struct MatchResult {
  MatchFlags matched_pred;  // n flags (0/1) per threshold, one per prediction (row of iou_mat)
  MatchFlags matched_gt;    // m flags per threshold, one per ground-truth object (column)
  // Per threshold (keyed like matched_pred), one entry per prediction: the column of the
  // ground-truth object it is matched to, −1 where its flag is 0. Under "max" several
  // predictions may name the same object.
  MatchFlags matched_pred_gt;
};

// The four-decimal text of a threshold ("%.4f").
KALVOR_API std::string iou_threshold_text(double iou_thr);

// One-to-one assignment per threshold t. A pair (i, j) is allowed when matching_labels[i][j]
// is set and iou_mat[i][j] ≥ t (NaN never). Scores: K + IoU for allowed pairs, 0 otherwise,
// with K = min(n, m) + 1; the maximal total therefore has first the most allowed pairs and
// among those the largest IoU sum. The chosen allowed pairs are flagged 1, everything else 0.
// Precondition: iou_mat is n × m and matching_labels has the same shape.
KALVOR_API MatchResult _match_bboxes_exclusively(const std::vector<double>& iou_thresholds,
                                                 const NdArray<double>& iou_mat,
                                                 const NdArray<std::uint8_t>& matching_labels);

// Best-match assignment: every prediction i takes its best ground truth b(i) (largest
// iou_mat entry of its row, first on ties, the first NaN when the row holds one) and is
// flagged at t when iou_mat[i][b(i)] ≥ t and matching_labels[i][b(i)] is set. A ground-truth
// object j is flagged at t when some prediction with b(i) = j and matching_labels[i][j] set
// exists and the largest iou_mat[i][j] among them (NaN if any is NaN) is ≥ t. Both sides
// compare the same double values; a flagged prediction's index is b(i). With m = 0 every
// prediction flag is 0.
KALVOR_API MatchResult _match_bboxes_non_exclusively(const std::vector<double>& iou_thresholds,
                                                     const NdArray<double>& iou_mat,
                                                     const NdArray<std::uint8_t>& matching_labels);

// ---------------------------------------------------------------- matching driver

// The settings the driver reads (the configuration's `task_settings`).
struct BoxMatchingSettings {
  std::string bbox_format;                  // detection_bbox_format: "xyxy", "xywh" or "cxcywh"
  double confidence_thr = 0.0;              // detection_confidence_thr: predictions below are dropped
  std::string bbox_clipping;                // detection_bbox_clipping: "" = off, else "<p>%" or "<n>px"
  std::string bbox_matching = "exclusive";  // detection_bbox_matching: "exclusive" or "max"
  std::vector<double> bbox_ious;            // detection_bbox_ious, in list order
  bool text_labels = false;                 // distinct_classes holds a text: labels are read as texts
  bool match_index = true;                  // false: `matched_groundtruth_row` is left empty
  bool box_columns = true;                  // false: the flattened tables leave the box columns out
};

// Image identifier → that image's table. Iteration order is the identifiers' byte order,
// which is code-point order for UTF-8 ("img10" before "img2", "A" before "a").
using ImageTables = std::map<std::string, Table>;

// Flags by name as MatchFlags names them, one 0/1 byte per row.
using FlagBytes = std::vector<std::pair<std::string, NdArray<std::uint8_t>>>;

struct FlattenedDetections {
  Table groundtruth;
  Table predictions;
  // Per threshold, keyed by the prediction flag column's name and in its order, one entry
  // per row of `predictions`: the row of `groundtruth` holding the object that prediction
  // is matched to, −1 where its flag is 0. Under "max" several predictions may name one
  // object; a reader that counts true positives counts each object once. Empty when the
  // settings ask for no match index.
  MatchFlags matched_groundtruth_row;
  // Per threshold, named "matched_thr_prediction_iou_<t>" / "matched_thr_groundtruth_iou_<t>"
  // (t with four decimals) in threshold order, one flag per row of `predictions` /
  // `groundtruth`: 1 where the row is matched at t. Every threshold's flags are present,
  // also for a table without rows. Arrays of 1 MB or more come from the calling thread's
  // buffer pool while one is current.
  FlagBytes prediction_flags, groundtruth_flags;
};

// Matches the predicted to the ground-truth boxes of every image at every threshold and
// flattens both sides into one table each; the caller's tables are not modified.
//
// `annotations`: image → ground-truth table (columns "target" and the four box columns of
// the format, any others passed through) plus the reserved "__meta__" → image sizes (row
// index: image identifiers, columns "width" and "height", one row per image).
// `predictions`: image → prediction table (columns "confidence", "labels", the box columns).
//
// Result tables, images in identifier order, rows in table order with their own index
// labels, the caller's columns first (box columns converted to double where they were
// prepared for matching; left out, also for no image predicted, when the settings ask for
// no box columns), then the double columns "cx", "cy", "width", "height": box centre and
// size divided by the image width (x) or height (y), from the boxes as given. The match
// flags are held beside the tables, a byte a row (`prediction_flags`, `groundtruth_flags`).
// `predictions` may hold no image at all: the prediction table then has no rows and the
// columns "confidence", "labels" (of the kind of the ground-truth targets), the box columns
// and the geometry.
//
// Predictions with confidence < confidence_thr are dropped. Boxes of every image are tested
// against the image (and the clip bounds when clipping is on). Class labels must agree in
// kind (integers or texts) within an image. Per-image details are logged at debug level.
//
// Raises expected errors for bad input, among them (in the order they can arise):
//   RuntimeError "Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'."
//   NotImplementedError "Unknown or unsupported bbox matching strategy: '<s>'. Supported
//     strategies are 'exclusive' or 'max'."
//   AttributeError when the annotations hold no '__meta__' table of image sizes (the
//     message names the field and says what it must hold).
//   ValueError "Found no image in annotations: besides '__meta__' at least one image is
//     required."
//   AttributeError "Missing meta information for frame: '<img>'."
//   ValueError "Found several rows of meta information for frame: '<img>'."
//   ValueError "Found frame '<img>' with missing, non-numeric or non-finite image width or
//     image height."
//   ValueError "Found frame '<img>' with image width or image height <= 0. "
//   AttributeError "Specified bbox format '<f>' but column '<c>' could not be found for frame:
//     '<img>' in predictions. " (or "in annotations. ")
//   ValueError "Failed to convert column '<c>' in predictions data set for frame: '<img>' to
//     one of the following types: [float]." (or "annotations")
//   RuntimeError "Retrieved predicted labels with dtype '<d>' but ground-truth labels with
//     dtype '<d>' for frame '<img>'."
//   RuntimeError "Found out-of-bounds values for <prediction|ground truth> bounding boxes,
//     clipping has been disabled in configuration." / "..., values exceeded clippable bounds."
// and the errors of `get_column`, `_get_bbox` and `_get_clip_bounds`. A threshold listed twice
// is evaluated once; two different thresholds with the same four-decimal text are a
// caller's bug (AssertionError).
KALVOR_API FlattenedDetections match_bboxes_and_flatten(const BoxMatchingSettings& settings,
                                                        const ImageTables& annotations, const ImageTables& predictions);

// The same, with the settings read from the validated configuration's `task_settings`
// (`box_matching_settings`).
KALVOR_API FlattenedDetections match_bboxes_and_flatten(const Value& config, const ImageTables& annotations,
                                                        const ImageTables& predictions);

// The driver's settings from the validated configuration: `task_settings` keys
// detection_bbox_format, detection_confidence_thr, detection_bbox_clipping,
// detection_bbox_matching and detection_bbox_ious. A missing key or a value of the wrong
// kind is a bug of the configuration intake (KeyError / TypeError, not expected).
KALVOR_API BoxMatchingSettings box_matching_settings(const Value& config);

}  // namespace kalvorcore::data::utils
