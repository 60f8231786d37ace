#include "kalvorcore/data/utils/match_bounding_boxes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <set>
#include <span>
#include <unordered_map>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/stats/linear_sum_assignment.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"

namespace kalvorcore::data::utils {

namespace {

constexpr std::string_view bbox_format_message = "Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'.";
constexpr std::string_view malformed_clipping_message =
    "Bounding boxes clipping bounds have not been specified correctly. Please check detection_bbox_clipping "
    "parameter in the configuration.";
constexpr std::string_view relative_below_one_message =
    "Bounding box clipping is set to relative. Detected relative clip bound < 1.These values are expected to be a "
    "percentage in range[0, 100].";

enum class Format { xyxy, xywh, cxcywh };

std::optional<Format> parse_format(std::string_view name) {
  if (name == "xyxy") return Format::xyxy;
  if (name == "xywh") return Format::xywh;
  if (name == "cxcywh") return Format::cxcywh;
  return std::nullopt;
}

Format require_format(std::string_view name) {
  const auto format = parse_format(name);
  if (!format) raise_bbox_format_error();
  return *format;
}

// Box arrays are (n, 4); anything else is a caller's bug, not bad input.
std::size_t box_count(const NdArray<double>& boxes) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4)
    throw ValueError("expected a box array of shape (n,4), got shape " + shape_to_string(boxes.shape()));
  return boxes.shape(0);
}

float f32(double x) { return static_cast<float>(x); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// A plain decimal number: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits].
std::optional<double> read_decimal(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t j = skip_digits(s, i);
  bool digits = j > i;
  if (j < s.size() && s[j] == '.') {
    const std::size_t k = skip_digits(s, j + 1);
    digits = digits || k > j + 1;
    j = k;
  }
  if (!digits) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const std::size_t e = skip_digits(s, k);
    if (e == k) return std::nullopt;
    j = e;
  }
  if (j != s.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// A plain decimal integer: [+-] digits.
std::optional<std::int64_t> read_integer(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || skip_digits(s, 0) != s.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

[[noreturn]] void raise_malformed_clipping() {
  throw _expected_error(RuntimeError(std::string(malformed_clipping_message)));
}

// Largest pixel allowance whose bounds stay exact in double arithmetic.
constexpr std::int64_t max_pixel_allowance = std::int64_t{1} << 53;

}  // namespace

std::optional<std::array<std::string, 4>> bbox_format_keys(std::string_view bbox_format) {
  const auto format = parse_format(bbox_format);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::xyxy:
      return std::array<std::string, 4>{"xmin", "ymin", "xmax", "ymax"};
    case Format::xywh:
      return std::array<std::string, 4>{"xmin", "ymin", "width", "height"};
    case Format::cxcywh:
      return std::array<std::string, 4>{"cx", "cy", "width", "height"};
  }
  return std::nullopt;
}

void raise_bbox_format_error() { throw _expected_error(RuntimeError(std::string(bbox_format_message))); }

NdArray<double> _get_bbox(const Table& dataframe, const std::array<std::string, 4>& keys,
                          std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    const std::size_t n = dataframe.num_rows();
    NdArray<double> bbox(Shape{n, 4});
    if (n == 0) return bbox;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::vector<double> values = get_float_column(dataframe, keys[j], "boundingbox");
      for (std::size_t i = 0; i < n; ++i) bbox(i, j) = f32(values[i]);
    }
    _bbox_consistency_check(bbox, bbox_format);
    return bbox;
  });
}

NdArray<double> _box_to_xyxy(const NdArray<double>& bbox, std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    const Format format = require_format(bbox_format);
    const std::size_t n = box_count(bbox);
    NdArray<double> out(bbox.shape());
    for (std::size_t i = 0; i < n; ++i) {
      const float c1 = f32(bbox(i, 0)), c2 = f32(bbox(i, 1)), c3 = f32(bbox(i, 2)), c4 = f32(bbox(i, 3));
      float x1 = c1, y1 = c2, x2 = c3, y2 = c4;
      if (format == Format::cxcywh) {
        x1 = c1 - c3 / 2.0f;
        y1 = c2 - c4 / 2.0f;
      }
      if (format != Format::xyxy) {
        x2 = x1 + c3;
        y2 = y1 + c4;
      }
      out(i, 0) = x1;
      out(i, 1) = y1;
      out(i, 2) = x2;
      out(i, 3) = y2;
    }
    return out;
  });
}

NdArray<double> _box_to_cxcywh(const NdArray<double>& bbox, std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    const Format format = require_format(bbox_format);
    const std::size_t n = box_count(bbox);
    NdArray<double> out(bbox.shape());
    for (std::size_t i = 0; i < n; ++i) {
      const float c1 = f32(bbox(i, 0)), c2 = f32(bbox(i, 1)), c3 = f32(bbox(i, 2)), c4 = f32(bbox(i, 3));
      float w = c3, h = c4, cx = c1, cy = c2;
      if (format == Format::xyxy) {
        w = c3 - c1;
        h = c4 - c2;
      }
      if (format != Format::cxcywh) {
        cx = c1 + w / 2.0f;
        cy = c2 + h / 2.0f;
      }
      out(i, 0) = cx;
      out(i, 1) = cy;
      out(i, 2) = w;
      out(i, 3) = h;
    }
    return out;
  });
}

void _bbox_consistency_check(const NdArray<double>& bbox, std::string_view bbox_format) {
  _basic_exception_wrapper([&] {
    const std::size_t n = box_count(bbox);
    // Each test looks at one pair of columns over all rows; NaN compares false and passes.
    auto any_row = [&](auto failing) {
      for (std::size_t i = 0; i < n; ++i)
        if (failing(bbox(i, 0), bbox(i, 1), bbox(i, 2), bbox(i, 3))) return true;
      return false;
    };
    auto fail = [](const char* message) { throw _expected_error(ValueError(message)); };
    const auto format = parse_format(bbox_format);
    if (format == Format::xyxy) {
      if (any_row([](double x1, double, double x2, double) { return x1 > x2; }))
        fail("Found bounding boxes with xmin > xmax in 'xyxy' format.");
      if (any_row([](double, double y1, double, double y2) { return y1 > y2; }))
        fail("Found bounding boxes with ymin > ymax in 'xyxy' format.");
    } else if (format == Format::xywh || format == Format::cxcywh) {
      if (any_row([](double, double, double w, double) { return w <= 0.0; }))
        fail("Found zero or negative width in passed bounding boxes.");
      if (any_row([](double, double, double, double h) { return h <= 0.0; }))
        fail("Found zero or negative height in passed bounding boxes.");
    } else {
      raise_bbox_format_error();
    }
  });
}

void _warn_once(std::string_view msg) {
  // Most recently used first; bounded to ten texts for the life of the process.
  static std::list<std::string> memory;
  constexpr std::size_t capacity = 10;
  const auto it = std::find(memory.begin(), memory.end(), msg);
  if (it != memory.end()) {
    memory.splice(memory.begin(), memory, it);
    return;
  }
  log::warning(msg);
  memory.emplace_front(msg);
  if (memory.size() > capacity) memory.pop_back();
}

ClipSetting _parse_clip_setting(std::string_view clipping) {
  return _basic_exception_wrapper([&]() -> ClipSetting {
    if (clipping.find('%') != std::string_view::npos) {
      const std::string_view t = trim(clipping);
      const auto p = read_decimal(t.substr(0, t.find('%')));
      if (!p || !std::isfinite(*p) || *p < 0.0) raise_malformed_clipping();
      return {true, *p};
    }
    std::string lower(clipping);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower.find("px") != std::string::npos) {
      const std::string_view t = trim(lower);
      const auto n = read_integer(t.substr(0, t.find("px")));
      if (!n || *n < 0 || *n > max_pixel_allowance) raise_malformed_clipping();
      return {false, static_cast<double>(*n)};
    }
    throw _expected_error(NotImplementedError(
        fmt::format("Unknown or unsupported unit specified for bounding box clipping: '{}'. Supported strategies "
                    "are 'Relative percentage' or 'Absolute px'.",
                    clipping)));
  });
}

ClipBounds _get_clip_bounds(std::string_view clipping, double img_width, double img_height) {
  return _basic_exception_wrapper([&]() -> ClipBounds {
    const double W = img_width, H = img_height;
    const ClipSetting setting = _parse_clip_setting(clipping);
    if (setting.relative) {
      if (setting.amount < 1.0) _warn_once(relative_below_one_message);
      // r = p / 100; bounds truncated toward zero.
      const double r = setting.amount / 100.0;
      const ClipBounds bounds{std::trunc(0.0 - r * W), std::trunc(0.0 - r * H), std::trunc(W + r * W),
                              std::trunc(H + r * H)};
      // A percentage too large for the image size overflows to ±inf, which would accept
      // every box.
      if (!std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); }))
        raise_malformed_clipping();
      return bounds;
    }
    const double d = setting.amount;
    return {-d, -d, W + d, H + d};
  });
}

bool _check_clip_bounds(const NdArray<double>& boxes, double img_width, double img_height,
                        const std::optional<ClipBounds>& clip_bounds) {
  return _basic_exception_wrapper([&] {
    const std::size_t n = box_count(boxes);
    auto any_row = [&](auto test) {
      for (std::size_t i = 0; i < n; ++i)
        if (test(boxes(i, 0), boxes(i, 1), boxes(i, 2), boxes(i, 3))) return true;
      return false;
    };
    const bool outside = any_row([&](double x1, double y1, double x2, double y2) {
      return x1 < 0 || y1 < 0 || x2 < 0 || y2 < 0 || x2 > img_width || y2 > img_height;
    });
    if (!outside) return true;
    if (!clip_bounds) return false;
    const auto [xl, yl, xu, yu] = *clip_bounds;
    if (any_row([&](double x1, double, double, double) { return x1 < xl; })) return false;
    if (any_row([&](double, double y1, double, double) { return y1 < yl; })) return false;
    if (any_row([&](double, double, double x2, double) { return x2 > xu; })) return false;
    if (any_row([&](double, double, double, double y2) { return y2 > yu; })) return false;
    return true;
  });
}

namespace {

struct ClippedBox {
  double x1, y1, x2, y2, area;
};

// The boxes clipped into `bounds` with their areas. Clipping happens in the boxes' float
// precision: the bounds round to float like the values they limit (rounding is monotone,
// so clipping and rounding commute).
void clip_boxes(const NdArray<double>& boxes, const ClipBounds& bounds, std::vector<ClippedBox>& out) {
  const std::size_t n = box_count(boxes);
  out.resize(n);
  auto clip = [](double v, double lo, double hi) -> double { return f32(std::min(std::max(v, lo), hi)); };
  for (std::size_t i = 0; i < n; ++i) {
    ClippedBox& b = out[i];
    b.x1 = clip(boxes(i, 0), bounds[0], bounds[2]);
    b.y1 = clip(boxes(i, 1), bounds[1], bounds[3]);
    b.x2 = clip(boxes(i, 2), bounds[0], bounds[2]);
    b.y2 = clip(boxes(i, 3), bounds[1], bounds[3]);
    b.area = (b.x2 - b.x1) * (b.y2 - b.y1);
  }
}

// IoU of every box of `a` with every box of `b`, row-major into `out`.
void iou_into(std::span<const ClippedBox> a, std::span<const ClippedBox> b, double* out) {
  for (const ClippedBox& p : a)
    for (const ClippedBox& q : b) {
      const double w = std::max(std::min(p.x2, q.x2) - std::max(p.x1, q.x1), 0.0);
      const double h = std::max(std::min(p.y2, q.y2) - std::max(p.y1, q.y1), 0.0);
      const double inter = w * h;
      const double uni = (p.area + q.area) - inter;
      *out++ = inter / uni;
    }
}

}  // namespace

NdArray<double> _bbox_iou_xyxy(const NdArray<double>& boxes_a, const NdArray<double>& boxes_b,
                               const std::optional<ClipBounds>& clip_bounds) {
  return _basic_exception_wrapper([&] {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const ClipBounds bounds = clip_bounds.value_or(ClipBounds{-inf, -inf, inf, inf});
    std::vector<ClippedBox> a, b;
    clip_boxes(boxes_a, bounds, a);
    clip_boxes(boxes_b, bounds, b);
    NdArray<double> iou(Shape{a.size(), b.size()});
    iou_into(a, b, iou.data());
    return iou;
  });
}

std::string iou_threshold_text(double iou_thr) { return fmt::format("{:.4f}", iou_thr); }

namespace {

// Where the flags of one image go, per threshold: the first of its predictions' flags, of
// its ground-truth flags and of its predictions' match indices, which are written as
// `gt_base` + the column of the object. The caller has set every flag to 0 and every index
// to −1; only matches are written.
struct FlagTargets {
  std::span<std::int64_t*const> pred, gt, pred_gt;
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
                        std::size_t m, const FlagTargets& out, AssignmentScratch& s) {
  const double K = static_cast<double>(std::min(n, m) + 1);
  s.score.resize(n * m);
  double* score = s.score.data();
  bool solved = false;
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    const double t = thresholds[ti];
    bool any_allowed = false;
    for (std::size_t k = 0; k < n * m; ++k) {
      const bool allowed = agree[k] == 1 && iou[k] >= t;
      score[k] = allowed ? K + iou[k] : 0.0;
      any_allowed = any_allowed || allowed;
    }
    if (!any_allowed) continue;
    // Rows and columns without an allowed pair add 0 to every assignment; solving the rest
    // alone gives the same optimum and keeps sparse images cheap.
    s.rows.clear();
    s.cols.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (std::any_of(score + i * m, score + i * m + m, [](double x) { return x > 0.0; })) s.rows.push_back(i);
    for (std::size_t j = 0; j < m; ++j)
      for (const std::size_t i : s.rows)
        if (score[i * m + j] > 0.0) {
          s.cols.push_back(j);
          break;
        }
    const std::size_t r = s.rows.size(), c = s.cols.size();
    s.reduced.resize(r * c);
    for (std::size_t a = 0; a < r; ++a)
      for (std::size_t b = 0; b < c; ++b) s.reduced[a * c + b] = score[s.rows[a] * m + s.cols[b]];
    // A higher threshold often leaves the allowed pairs as they were: the same scores have
    // the same optimal assignment, solved once.
    if (!solved || s.rows != s.solved_rows || s.cols != s.solved_cols || s.reduced != s.solved_reduced) {
      s.pairs = stats::linear_sum_assignment(s.reduced, r, c, stats::Objective::maximise);
      s.solved_rows = s.rows;
      s.solved_cols = s.cols;
      s.solved_reduced = s.reduced;
      solved = true;
    }
    const stats::Assignment& pairs = s.pairs;
    for (std::size_t k = 0; k < pairs.rows.size(); ++k) {
      const std::size_t i = s.rows[pairs.rows[k]], j = s.cols[pairs.cols[k]];
      if (agree[i * m + j] == 1 && iou[i * m + j] >= t) {
        out.pred[ti][i] = 1;
        out.gt[ti][j] = 1;
        out.pred_gt[ti][i] = out.gt_base + static_cast<std::int64_t>(j);
      }
    }
  }
}

// The best-match assignment of _match_bboxes_non_exclusively, for every threshold.
void assign_best_match(std::span<const double> thresholds, const double* iou, const std::uint8_t* agree, std::size_t n,
                       std::size_t m, const FlagTargets& out, AssignmentScratch& s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Best ground truth per prediction: largest entry, first on ties, first NaN wins.
  s.best_score_pred.assign(n, nan);
  s.best_label_pred.assign(n, 0);
  s.best_gt.assign(n, -1);
  s.best_score_gt.assign(m, 0.0);
  s.best_label_gt.assign(m, 0);
  if (m > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = iou + i * m;
      std::size_t best = 0;
      for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        if (std::isnan(v)) {
          best = j;
          break;
        }
        if (v > row[best]) best = j;
      }
      s.best_score_pred[i] = row[best];
      s.best_label_pred[i] = agree[i * m + best] == 1;
      s.best_gt[i] = static_cast<std::int64_t>(best);
      if (agree[i * m + best] != 1) continue;
      // i is a candidate of its best ground truth; that one scores the largest candidate
      // entry, NaN as soon as one candidate's entry is NaN.
      const double v = s.best_score_pred[i];
      double& score = s.best_score_gt[best];
      if (!s.best_label_gt[best]) {
        score = v;
        s.best_label_gt[best] = 1;
      } else if (!std::isnan(score) && (std::isnan(v) || v > score)) {
        score = v;
      }
    }
  }
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    const double t = thresholds[ti];
    for (std::size_t i = 0; i < n; ++i)
      if (s.best_label_pred[i] && s.best_score_pred[i] >= t) {
        out.pred[ti][i] = 1;
        out.pred_gt[ti][i] = out.gt_base + s.best_gt[i];
      }
    for (std::size_t j = 0; j < m; ++j)
      if (s.best_label_gt[j] && s.best_score_gt[j] >= t) out.gt[ti][j] = 1;
  }
}

// Stores `flags` under `key`: replaces an earlier entry of the same key in place.
void put(MatchFlags& flags, std::string key, NdArray<std::int64_t> values) {
  for (auto& [k, v] : flags)
    if (k == key) {
      v = std::move(values);
      return;
    }
  flags.emplace_back(std::move(key), std::move(values));
}

void require_matrices(const NdArray<double>& iou_mat, const NdArray<std::uint8_t>& matching_labels) {
  if (iou_mat.ndim() != 2)
    throw ValueError("expected a two-dimensional IoU matrix, got shape " + shape_to_string(iou_mat.shape()));
  if (matching_labels.shape() != iou_mat.shape())
    throw ValueError("label agreement of shape " + shape_to_string(matching_labels.shape()) +
                     " does not match the IoU matrix of shape " + shape_to_string(iou_mat.shape()));
}

template <class Assign>
MatchResult match_per_threshold(const std::vector<double>& iou_thresholds, const NdArray<double>& iou_mat,
                                const NdArray<std::uint8_t>& matching_labels, Assign assign) {
  require_matrices(iou_mat, matching_labels);
  const std::size_t n = iou_mat.shape(0), m = iou_mat.shape(1);
  AssignmentScratch scratch;
  MatchResult result;
  for (const double t : iou_thresholds) {
    NdArray<std::int64_t> pred(Shape{n}, 0), gt(Shape{m}, 0), pred_gt(Shape{n}, -1);
    std::int64_t* const p[] = {pred.data()};
    std::int64_t* const g[] = {gt.data()};
    std::int64_t* const pg[] = {pred_gt.data()};
    assign(std::span<const double>(&t, 1), iou_mat.data(), matching_labels.data(), n, m, FlagTargets{p, g, pg, 0},
           scratch);
    const std::string suffix = iou_threshold_text(t);
    put(result.matched_pred, "matched_thr_prediction_iou_" + suffix, std::move(pred));
    put(result.matched_gt, "matched_thr_groundtruth_iou_" + suffix, std::move(gt));
    put(result.matched_pred_gt, "matched_thr_prediction_iou_" + suffix, std::move(pred_gt));
  }
  return result;
}

}  // namespace

MatchResult _match_bboxes_exclusively(const std::vector<double>& iou_thresholds, const NdArray<double>& iou_mat,
                                      const NdArray<std::uint8_t>& matching_labels) {
  return _basic_exception_wrapper(
      [&] { return match_per_threshold(iou_thresholds, iou_mat, matching_labels, assign_exclusively); });
}

MatchResult _match_bboxes_non_exclusively(const std::vector<double>& iou_thresholds, const NdArray<double>& iou_mat,
                                          const NdArray<std::uint8_t>& matching_labels) {
  return _basic_exception_wrapper(
      [&] { return match_per_threshold(iou_thresholds, iou_mat, matching_labels, assign_best_match); });
}

// ---------------------------------------------------------------- matching driver

namespace {

constexpr std::string_view meta_key = "__meta__";

// Image identifiers come from the caller; keep them from breaking or forging log lines.
std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

struct ImageSize {
  double width, height;
};

// Image sizes by identifier, from the "__meta__" table.
class ImageSizes {
 public:
  explicit ImageSizes(const Table& meta) : meta_(meta) {
    if (!meta.index().is_text() || !meta.has_column("width") || !meta.has_column("height")) return;
    const auto& labels = meta.index().text_labels();
    rows_.reserve(labels.size());
    for (std::size_t row = 0; row < labels.size(); ++row) {
      const auto [it, inserted] = rows_.emplace(labels[row], row);
      if (!inserted) it->second = duplicate;
    }
  }

  ImageSize at(const std::string& img_key) const {
    const auto it = rows_.find(img_key);
    if (it == rows_.end())
      throw _expected_error(AttributeError(fmt::format("Missing meta information for frame: '{}'.", img_key)));
    if (it->second == duplicate)
      throw _expected_error(
          ValueError(fmt::format("Found several rows of meta information for frame: '{}'.", img_key)));
    const ImageSize size{number(meta_.column("width").cell(it->second)),
                         number(meta_.column("height").cell(it->second))};
    if (!std::isfinite(size.width) || !std::isfinite(size.height))
      throw _expected_error(ValueError(fmt::format(
          "Found frame '{}' with missing, non-numeric or non-finite image width or image height.", img_key)));
    if (size.width <= 0 || size.height <= 0)
      throw _expected_error(
          ValueError(fmt::format("Found frame '{}' with image width or image height <= 0. ", img_key)));
    return size;
  }

 private:
  static constexpr std::size_t duplicate = static_cast<std::size_t>(-1);

  // NaN for anything that is not a number.
  static double number(const Cell& cell) {
    if (const auto* d = std::get_if<double>(&cell)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
    return std::numeric_limits<double>::quiet_NaN();
  }

  const Table& meta_;
  std::unordered_map<std::string_view, std::size_t> rows_;
};

// One image's rows as they enter a flattened table: the caller's table (or its rows above
// the confidence threshold) and, once prepared for matching, its box columns as doubles,
// which the flattened table holds in place of the caller's.
struct Part {
  const Table* table = nullptr;
  std::array<std::vector<double>, 4> boxes;
  bool prepared = false;
};

// The box columns of `part` read as doubles, with the driver's own messages.
void prepare_box_columns(Part& part, const std::array<std::string, 4>& keys, std::string_view bbox_format,
                         const std::string& img_key, std::string_view side) {
  const Table& df = *part.table;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::string& key = keys[j];
    if (!df.has_column(key))
      throw _expected_error(
          AttributeError(fmt::format("Specified bbox format '{}' but column '{}' could not be found for frame: '{}' "
                                     "in {}. ",
                                     bbox_format, key, img_key, side)));
    try {
      part.boxes[j] = df.column(key).to_float64();
    } catch (const ValueError&) {
      throw _expected_error(ValueError(fmt::format(
          "Failed to convert column '{}' in {} data set for frame: '{}' to one of the following types: [float].", key,
          side, img_key)));
    }
  }
  part.prepared = true;
}

// The box array of a prepared part, as _get_bbox reads it from the prepared columns.
NdArray<double> prepared_boxes(const Part& part, const std::array<std::string, 4>& keys, std::string_view bbox_format) {
  const std::size_t n = part.table->num_rows();
  NdArray<double> bbox(Shape{n, 4});
  if (n == 0) return bbox;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::vector<double>& values = part.boxes[j];
    if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
      throw _expected_error(
          ValueError(fmt::format("Found missing or NaN values in columm '{}' in boundingbox data set.", keys[j])));
    for (std::size_t i = 0; i < n; ++i) bbox(i, j) = f32(values[i]);
  }
  _bbox_consistency_check(bbox, bbox_format);
  return bbox;
}

void require_inside(const NdArray<double>& boxes_xyxy, const ImageSize& size,
                    const std::optional<ClipBounds>& clip_bounds, std::string_view name) {
  if (_check_clip_bounds(boxes_xyxy, size.width, size.height, clip_bounds)) return;
  throw _expected_error(RuntimeError(
      clip_bounds
          ? fmt::format("Found out-of-bounds values for {} bounding boxes, values exceeded clippable bounds.", name)
          : fmt::format("Found out-of-bounds values for {} bounding boxes, clipping has been disabled in "
                        "configuration.",
                        name)));
}

// cx, cy, width, height of the boxes as given, relative to the image size, written from
// row `at` of the four columns: the centre form is computed in float, then widened and
// divided in double.
void write_geometry(const NdArray<double>& boxes, std::string_view bbox_format, const ImageSize& size,
                    std::array<std::vector<double>, 4>& columns, std::size_t at) {
  const NdArray<double> centre = _box_to_cxcywh(boxes, bbox_format);
  const std::size_t n = centre.shape(0);
  for (std::size_t j = 0; j < 4; ++j) {
    const double divisor = j % 2 == 0 ? size.width : size.height;
    double* out = columns[j].data() + at;
    for (std::size_t i = 0; i < n; ++i) out[i] = centre(i, j) / divisor;
  }
}

// Element-wise label agreement of every prediction (rows) with every ground truth (columns).
void label_agreement(const Labels& pred, const Labels& gt, std::vector<std::uint8_t>& agree) {
  const std::size_t n = pred.size(), m = gt.size();
  agree.assign(n * m, 0);
  if (pred.is_int() && gt.is_int()) {
    const auto &p = pred.ints(), &g = gt.ints();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) agree[i * m + j] = p[i] == g[j];
  } else if (pred.is_text() && gt.is_text()) {
    const auto &p = pred.texts(), &g = gt.texts();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) agree[i * m + j] = p[i] == g[j];
  }
}

// The parts stacked as Table::concat stacks them (names in order of first appearance, the
// kind the parts with rows agree on, int64 widened under float64), appended straight from
// their typed columns. std::nullopt where that takes more than typed appends (missing
// cells, kinds that disagree otherwise, row labels of both kinds): Table::concat does those.
std::optional<Table> stack_typed(const std::vector<Part>& parts, const std::array<std::string, 4>& keys) {
  std::vector<std::string> names, previous;
  std::size_t rows = 0;
  bool int_labels = false, text_labels = false;
  for (const Part& part : parts) {
    std::vector<std::string> own = part.table->column_names();
    if (own != previous) {
      for (std::string& name : own)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      previous = std::move(own);
    }
    if (part.table->num_rows() == 0) continue;
    rows += part.table->num_rows();
    (part.table->index().is_text() ? text_labels : int_labels) = true;
  }
  if (int_labels && text_labels) return std::nullopt;

  struct Source {
    const Column* column = nullptr;
    const std::vector<double>* prepared = nullptr;
    std::size_t rows = 0;
  };
  std::vector<Source> sources(parts.size());
  std::vector<Table::NamedColumn> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    const auto key = std::find(keys.begin(), keys.end(), name);
    std::optional<ColumnKind> kind, first_kind;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      Source& source = sources[p];
      source = Source{nullptr, nullptr, part.table->num_rows()};
      ColumnKind own;
      if (part.prepared && key != keys.end()) {
        source.prepared = &part.boxes[static_cast<std::size_t>(key - keys.begin())];
        own = ColumnKind::float64;
      } else if (part.table->has_column(name)) {
        source.column = &part.table->column(name);
        own = source.column->kind();
      } else {
        if (source.rows > 0) return std::nullopt;
        continue;
      }
      if (!first_kind) first_kind = own;
      if (source.rows == 0) continue;
      if (source.column != nullptr && source.column->has_missing()) return std::nullopt;
      if (!kind) {
        kind = own;
      } else if (*kind != own) {
        const bool numeric = (*kind == ColumnKind::int64 || *kind == ColumnKind::float64) &&
                             (own == ColumnKind::int64 || own == ColumnKind::float64);
        if (!numeric) return std::nullopt;
        kind = ColumnKind::float64;
      }
    }
    switch (kind.value_or(*first_kind)) {
      case ColumnKind::float64: {
        std::vector<double> values;
        values.reserve(rows);
        for (const Source& s : sources) {
          if (s.rows == 0) continue;
          if (s.prepared != nullptr) {
            values.insert(values.end(), s.prepared->begin(), s.prepared->end());
          } else if (s.column->kind() == ColumnKind::int64) {
            for (const std::int64_t v : s.column->int64_values()) values.push_back(static_cast<double>(v));
          } else {
            const auto v = s.column->float64_values();
            values.insert(values.end(), v.begin(), v.end());
          }
        }
        columns.emplace_back(name, Column(std::move(values)));
        break;
      }
      case ColumnKind::int64: {
        std::vector<std::int64_t> values;
        values.reserve(rows);
        for (const Source& s : sources) {
          if (s.rows == 0) continue;
          const auto v = s.column->int64_values();
          values.insert(values.end(), v.begin(), v.end());
        }
        columns.emplace_back(name, Column(std::move(values)));
        break;
      }
      case ColumnKind::boolean: {
        std::vector<bool> values;
        values.reserve(rows);
        for (const Source& s : sources) {
          if (s.rows == 0) continue;
          for (const std::uint8_t v : s.column->bool_values()) values.push_back(v != 0);
        }
        columns.emplace_back(name, Column(std::move(values)));
        break;
      }
      case ColumnKind::text: {
        std::vector<std::string> values;
        values.reserve(rows);
        for (const Source& s : sources) {
          if (s.rows == 0) continue;
          const auto& v = s.column->text_values();
          values.insert(values.end(), v.begin(), v.end());
        }
        columns.emplace_back(name, Column(std::move(values)));
        break;
      }
      case ColumnKind::mixed:
        return std::nullopt;
    }
  }

  Index index;
  if (text_labels) {
    std::vector<std::string> labels;
    labels.reserve(rows);
    for (const Part& part : parts) {
      if (part.table->num_rows() == 0) continue;
      const auto& l = part.table->index().text_labels();
      labels.insert(labels.end(), l.begin(), l.end());
    }
    index = Index(std::move(labels));
  } else {
    std::vector<std::int64_t> labels;
    labels.reserve(rows);
    for (const Part& part : parts) {
      if (part.table->num_rows() == 0) continue;
      const auto& l = part.table->index().int_labels();
      labels.insert(labels.end(), l.begin(), l.end());
    }
    index = Index(std::move(labels));
  }
  // Rows without columns: only Table::concat keeps them.
  if (columns.empty()) return rows == 0 ? std::optional<Table>(Table()) : std::nullopt;
  return Table::from_columns(std::move(columns), std::move(index));
}

// The caller's columns of every image stacked into one table, prepared box columns as doubles.
Table stack(const std::vector<Part>& parts, const std::array<std::string, 4>& keys) {
  if (std::optional<Table> typed = stack_typed(parts, keys)) return std::move(*typed);
  std::vector<Table> copies;
  copies.reserve(parts.size());
  for (const Part& part : parts) {
    copies.push_back(*part.table);
    if (part.prepared)
      for (std::size_t j = 0; j < 4; ++j) copies.back().set_column(keys[j], Column(part.boxes[j]));
  }
  return Table::concat(copies);
}

void debug(const std::function<std::string()>& line) {
  if (log::enabled(LogLevel::debug)) log::debug(line());
}

// The warning naming images present on one side only: their predictions are false
// positives, their ground truth false negatives, as the rules say; but a mistyped
// identifier on one side looks just like that.
void warn_one_sided(const ImageTables& annotations, const ImageTables& predictions) {
  std::vector<std::string> predicted_only, annotated_only;
  for (const auto& entry : predictions)
    if (entry.first == meta_key || annotations.count(entry.first) == 0) predicted_only.push_back(entry.first);
  for (const auto& entry : annotations)
    if (entry.first != meta_key && predictions.count(entry.first) == 0) annotated_only.push_back(entry.first);
  const auto first_few = [](const std::vector<std::string>& keys) {
    std::string shown;
    for (std::size_t i = 0; i < keys.size() && i < 5; ++i) shown += (i ? ", '" : "'") + escape_control(keys[i]) + "'";
    return keys.size() > 5 ? shown + ", ..." : shown;
  };
  std::vector<std::string> parts;
  if (!predicted_only.empty())
    parts.push_back(
        fmt::format("{} with predictions but no annotations, whose predictions count as false "
                    "positives ({})",
                    predicted_only.size(), first_few(predicted_only)));
  if (!annotated_only.empty())
    parts.push_back(
        fmt::format("{} with annotations but no predictions, whose ground truth counts as false "
                    "negatives ({})",
                    annotated_only.size(), first_few(annotated_only)));
  if (!parts.empty())
    log::warning(fmt::format("Object detection: {} image(s) are present on one side only: {}",
                             predicted_only.size() + annotated_only.size(), fmt::join(parts, "; ")));
}

}  // namespace

FlattenedDetections match_bboxes_and_flatten(const BoxMatchingSettings& settings, const ImageTables& annotations,
                                             const ImageTables& predictions) {
  return _basic_exception_wrapper([&] {
    const std::string& bbox_format = settings.bbox_format;
    const auto keys_or_none = bbox_format_keys(bbox_format);
    if (!keys_or_none) raise_bbox_format_error();
    const std::array<std::string, 4>& keys = *keys_or_none;
    const bool exclusive = settings.bbox_matching == "exclusive";
    if (!exclusive && settings.bbox_matching != "max")
      throw _expected_error(NotImplementedError(
          fmt::format("Unknown or unsupported bbox matching strategy: '{}'. Supported strategies are 'exclusive' or "
                      "'max'.",
                      settings.bbox_matching)));

    // One flag column per threshold: two different thresholds with one four-decimal text
    // would overwrite each other's flags; a threshold listed twice is evaluated once.
    std::vector<double> thresholds;
    std::vector<std::string> pred_flag_names, gt_flag_names;
    {
      std::map<std::string, double> seen;
      for (const double t : settings.bbox_ious) {
        const std::string text = iou_threshold_text(t);
        const auto [it, inserted] = seen.emplace(text, t);
        if (!inserted && it->second == t) continue;
        if (!inserted)
          throw AssertionError(fmt::format(
              "IoU thresholds {} and {} share the match-flag columns ending in '{}'; thresholds must differ within "
              "four decimals.",
              it->second, t, text));
        thresholds.push_back(t);
        pred_flag_names.push_back("matched_thr_prediction_iou_" + text);
        gt_flag_names.push_back("matched_thr_groundtruth_iou_" + text);
      }
    }
    const std::size_t n_thr = thresholds.size();

    log::info("Object detection: start matching predictions with ground-truth");
    const auto meta_it = annotations.find(std::string(meta_key));
    if (meta_it == annotations.end())
      throw _expected_error(AttributeError(
          "Field '__meta__' is required for the data set specification holding the width and height of each image."));
    if (annotations.size() == 1)
      throw _expected_error(
          ValueError("Found no image in annotations: besides '__meta__' at least one image is required."));

    const ImageSizes sizes(meta_it->second);
    const double conf_thr = settings.confidence_thr;
    const bool clipping = !settings.bbox_clipping.empty();
    const auto read_labels = settings.text_labels ? get_text_label_column : get_label_column;
    warn_one_sided(annotations, predictions);

    // The ground-truth images in identifier order, each with its first row in the
    // flattened ground truth; their tables are never filtered.
    std::vector<Part> gt_parts;
    std::vector<const std::string*> gt_keys;
    std::vector<std::size_t> gt_first_row;
    std::size_t gt_rows = 0;
    gt_parts.reserve(annotations.size() - 1);
    for (const auto& [key, table] : annotations) {
      if (key == meta_key) continue;
      gt_parts.push_back(Part{&table, {}, false});
      gt_keys.push_back(&key);
      gt_first_row.push_back(gt_rows);
      gt_rows += table.num_rows();
    }
    std::size_t pred_capacity = 0;
    for (const auto& entry : predictions) pred_capacity += entry.second.num_rows();

    // The flag, match-index and geometry columns of both flattened tables, written image by
    // image in place rather than set on each image's table and stacked.
    std::vector<std::vector<std::int64_t>> pred_flags(n_thr), pred_gt_rows(n_thr);
    std::vector<std::vector<std::int64_t>> gt_flags(n_thr);
    for (std::size_t t = 0; t < n_thr; ++t) {
      reserve_rows(pred_flags[t], pred_capacity);
      reserve_rows(pred_gt_rows[t], pred_capacity);
      reserve_rows(gt_flags[t], gt_rows);
      gt_flags[t].resize(gt_rows, 0);
    }
    std::array<std::vector<double>, 4> pred_geometry, gt_geometry;
    for (std::size_t j = 0; j < 4; ++j) {
      reserve_rows(pred_geometry[j], pred_capacity);
      reserve_rows(gt_geometry[j], gt_rows);
      gt_geometry[j].resize(gt_rows);
    }
    std::vector<std::int64_t*> pred_at(n_thr), gt_at(n_thr), pred_gt_at(n_thr);

    std::vector<Part> pred_parts;
    pred_parts.reserve(predictions.size());
    std::deque<Table> filtered;  // stable addresses for the parts
    std::vector<ClippedBox> pred_clipped, gt_clipped;
    std::vector<double> iou;
    std::vector<std::uint8_t> agree;
    AssignmentScratch scratch;
    std::vector<bool> keep;

    // ---- first pass: every image with predictions
    std::size_t gt_pos = 0;  // both maps run in identifier order
    std::size_t pred_rows = 0;
    for (const auto& [img_key, img_table] : predictions) {
      const ImageSize size = sizes.at(img_key);
      const std::string frame = "prediction (frame: " + img_key + ")";
      const std::vector<double> confidence = get_float_column(img_table, "confidence", frame);
      // Before the threshold filter, which would silently drop a negative confidence.
      check_confidence_range(confidence);
      keep.resize(confidence.size());
      bool all_kept = true;
      for (std::size_t i = 0; i < keep.size(); ++i) {
        keep[i] = confidence[i] >= conf_thr;
        all_kept = all_kept && keep[i];
      }
      pred_parts.push_back(Part{&img_table, {}, false});
      Part& part = pred_parts.back();
      if (!all_kept) part.table = &filtered.emplace_back(img_table.filter(keep));
      const Table& img_df = *part.table;
      const std::size_t n = img_df.num_rows();

      std::optional<ClipBounds> clip_bounds;
      if (clipping) clip_bounds = _get_clip_bounds(settings.bbox_clipping, size.width, size.height);
      prepare_box_columns(part, keys, bbox_format, img_key, "predictions");
      const NdArray<double> pred_boxes = prepared_boxes(part, keys, bbox_format);
      Labels pred_labels = read_labels(img_df, "labels", frame, false, {});
      const NdArray<double> pred_boxes_xyxy = _box_to_xyxy(pred_boxes, bbox_format);

      for (std::size_t t = 0; t < n_thr; ++t) {
        pred_flags[t].resize(pred_rows + n, 0);
        pred_gt_rows[t].resize(pred_rows + n, -1);
      }
      while (gt_pos < gt_keys.size() && *gt_keys[gt_pos] < img_key) ++gt_pos;
      const bool has_gt_table = gt_pos < gt_keys.size() && *gt_keys[gt_pos] == img_key;
      if (has_gt_table && gt_parts[gt_pos].table->num_rows() > 0) {
        Part& gt_part = gt_parts[gt_pos];
        const Table& gt_df = *gt_part.table;
        const Labels gt_targets = read_labels(gt_df, "target", "ground-truth (frame: " + img_key + ")", false, {});
        if (pred_labels.empty() && pred_labels.is_text() != gt_targets.is_text())
          pred_labels = gt_targets.is_text() ? Labels(std::vector<std::string>{}) : Labels(std::vector<std::int64_t>{});
        if (pred_labels.is_text() != gt_targets.is_text())
          throw _expected_error(RuntimeError(
              fmt::format("Retrieved predicted labels with dtype '{}' but ground-truth labels with dtype '{}' for "
                          "frame '{}'.",
                          pred_labels.dtype_name(), gt_targets.dtype_name(), img_key)));
        debug([&] {
          return fmt::format(
              "Object detection: found {} predictions above confidence threshold {:.3f} and {} ground-truth "
              "annotations for img {}",
              n, conf_thr, gt_df.num_rows(), escape_control(img_key));
        });
        prepare_box_columns(gt_part, keys, bbox_format, img_key, "annotations");
        const NdArray<double> gt_boxes_xyxy = _box_to_xyxy(prepared_boxes(gt_part, keys, bbox_format), bbox_format);
        require_inside(pred_boxes_xyxy, size, clip_bounds, "prediction");
        require_inside(gt_boxes_xyxy, size, clip_bounds, "ground truth");

        // IoU inside the image whatever the clipping allowance; pairs of differing labels
        // count 0 (NaN stays NaN).
        const std::size_t m = gt_df.num_rows();
        const ClipBounds image{0, 0, size.width, size.height};
        clip_boxes(pred_boxes_xyxy, image, pred_clipped);
        clip_boxes(gt_boxes_xyxy, image, gt_clipped);
        iou.resize(n * m);
        iou_into(pred_clipped, gt_clipped, iou.data());
        label_agreement(pred_labels, gt_targets, agree);
        for (std::size_t k = 0; k < n * m; ++k) iou[k] *= agree[k];
        const std::size_t gt_first = gt_first_row[gt_pos];
        for (std::size_t t = 0; t < n_thr; ++t) {
          pred_at[t] = pred_flags[t].data() + pred_rows;
          gt_at[t] = gt_flags[t].data() + gt_first;
          pred_gt_at[t] = pred_gt_rows[t].data() + pred_rows;
        }
        const FlagTargets targets{pred_at, gt_at, pred_gt_at, static_cast<std::int64_t>(gt_first)};
        (exclusive ? assign_exclusively : assign_best_match)(thresholds, iou.data(), agree.data(), n, m, targets,
                                                             scratch);
      } else {
        debug([&] {
          return fmt::format("Object detection: found no ground-truth for {} predictions of img {}", n,
                             escape_control(img_key));
        });
        require_inside(pred_boxes_xyxy, size, clip_bounds, "prediction");
      }
      for (std::size_t j = 0; j < 4; ++j) pred_geometry[j].resize(pred_rows + n);
      write_geometry(pred_boxes, bbox_format, size, pred_geometry, pred_rows);
      pred_rows += n;
    }

    // ---- second pass: geometry of all ground truth, checks of images without predictions
    log::info("Object detection: identify remaining ground-truth with no predictions");
    for (std::size_t g = 0; g < gt_parts.size(); ++g) {
      const std::string& gt_key = *gt_keys[g];
      const Part& gt_part = gt_parts[g];
      const ImageSize size = sizes.at(gt_key);
      const NdArray<double> gt_boxes =
          gt_part.prepared ? prepared_boxes(gt_part, keys, bbox_format) : _get_bbox(*gt_part.table, keys, bbox_format);
      write_geometry(gt_boxes, bbox_format, size, gt_geometry, gt_first_row[g]);
      if (predictions.count(gt_key) != 0) continue;
      std::optional<ClipBounds> clip_bounds;
      if (clipping) clip_bounds = _get_clip_bounds(settings.bbox_clipping, size.width, size.height);
      require_inside(_box_to_xyxy(gt_boxes, bbox_format), size, clip_bounds, "ground truth");
      read_labels(*gt_part.table, "target", "ground-truth", false, {});
      debug([&] {
        return fmt::format("Object detection: found no predictions for {} ground-truth objects of img {}",
                           gt_part.table->num_rows(), escape_control(gt_key));
      });
    }

    // ---- flatten: the caller's columns stacked, then the flags and the geometry
    FlattenedDetections result{stack(gt_parts, keys), stack(pred_parts, keys), {}};
    if (pred_parts.empty()) {
      // No image predicted at all: an empty table with the columns the intake reads.
      Table& p = result.predictions;
      p.set_column("confidence", Column(std::vector<double>{}));
      const bool text_targets =
          result.groundtruth.has_column("target") && result.groundtruth.column("target").kind() == ColumnKind::text;
      p.set_column("labels", text_targets ? Column(std::vector<std::string>{}) : Column(std::vector<std::int64_t>{}));
      for (const std::string& key : keys) p.set_column(key, Column(std::vector<double>{}));
    }
    for (std::size_t t = 0; t < n_thr; ++t) {
      result.predictions.set_column(pred_flag_names[t], Column(std::move(pred_flags[t])));
      result.groundtruth.set_column(gt_flag_names[t], Column(std::move(gt_flags[t])));
      result.matched_groundtruth_row.emplace_back(pred_flag_names[t],
                                                  NdArray<std::int64_t>(std::move(pred_gt_rows[t])));
    }
    static const char* const geometry_names[4] = {"cx", "cy", "width", "height"};
    for (std::size_t j = 0; j < 4; ++j) {
      result.predictions.set_column(geometry_names[j], Column(std::move(pred_geometry[j])));
      result.groundtruth.set_column(geometry_names[j], Column(std::move(gt_geometry[j])));
    }
    return result;
  });
}

BoxMatchingSettings box_matching_settings(const Value& config) {
  return _basic_exception_wrapper([&] {
    const Value& ts = config["task_settings"];
    BoxMatchingSettings settings;
    settings.bbox_format = ts["detection_bbox_format"].as_str();
    settings.confidence_thr = ts["detection_confidence_thr"].as_float();
    settings.bbox_clipping = ts["detection_bbox_clipping"].as_str();
    settings.bbox_matching = ts["detection_bbox_matching"].as_str();
    for (const Value& t : ts["detection_bbox_ious"].as_list()) settings.bbox_ious.push_back(t.as_float());
    if (ts.contains("distinct_classes"))
      for (const Value& c : ts["distinct_classes"].as_list()) settings.text_labels = settings.text_labels || c.is_str();
    return settings;
  });
}

FlattenedDetections match_bboxes_and_flatten(const Value& config, const ImageTables& annotations,
                                             const ImageTables& predictions) {
  return _basic_exception_wrapper(
      [&] { return match_bboxes_and_flatten(box_matching_settings(config), annotations, predictions); });
}

}  // namespace kalvorcore::data::utils
