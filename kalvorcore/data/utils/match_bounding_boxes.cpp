/*
 * Reads, converts, validates and matches object-detection bounding boxes. _get_bbox builds an (n,
 * 4) array from four table columns and checks it against its format, _box_to_xyxy and
 * _box_to_cxcywh convert between the three formats, and _get_clip_bounds turns a percentage or
 * pixel setting into bounds for _check_clip_bounds and _bbox_iou_xyxy. An IoU matrix and a
 * label-agreement matrix of the same shape then feed _match_bboxes_exclusively, a one-to-one
 * linear sum assignment, or _match_bboxes_non_exclusively, which uses each prediction's best
 * ground truth. Both return flag arrays keyed by the threshold written to four decimals, and the
 * public functions wrap detail kernels that work on raw row-major buffers.
 */
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <list>
#include <set>
#include <span>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes_kernels.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/stats/linear_sum_assignment.hpp"

namespace kalvorcore::data::utils {

using namespace detail;

namespace {

constexpr std::string_view bbox_format_message = "Bounding box format must be one of 'xyxy', 'xywh', or 'cxcywh'.";
constexpr std::string_view malformed_clipping_message =
    "Bounding boxes clipping bounds have not been specified correctly. Please check detection_bbox_clipping "
    "parameter in the configuration.";
constexpr std::string_view relative_below_one_message =
    "Bounding box clipping is set to relative. Detected relative clip bound < 1.These values are expected to be a "
    "percentage in range[0, 100].";

// Box arrays are (n, 4); anything else is a caller's bug, not bad input.
std::size_t box_count(const NdArray<double>& boxes) {
  if (boxes.ndim() != 2 || boxes.shape(1) != 4)
    throw ValueError("expected a box array of shape (n,4), got shape " + shape_to_string(boxes.shape()));
  // A (0, 4) array is accepted and gives 0.
  return boxes.shape(0);
}

// The six characters isspace accepts in the C locale, tested directly so the current locale plays
// no part.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the index of the first non-digit at or after i, or s.size(); only ASCII digits count.
std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Whether an unsigned decimal number that does not fit a double is below its range rather
// than above: its first significant digit stands right of the decimal point even after the
// exponent is applied.
bool below_smallest_double(std::string_view s) {
  std::int64_t position = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false, fraction = false;
  std::size_t i = 0;
  // Leading zeros before the point leave position unchanged, each leading zero after it lowers
  // position by one, and each integer digit from the first significant one on raises it. For
  // example "123.4" gives 3 and "0.001" gives -2.
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
    } else if (significant) {
      if (!fraction) ++position;
    } else if (s[i] != '0') {
      significant = true;
      if (!fraction) ++position;
    } else if (fraction) {
      --position;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size()) {
    const bool minus = i + 1 < s.size() && s[i + 1] == '-';
    for (std::size_t k = i + 1; k < s.size(); ++k)
      if (s[k] >= '0' && s[k] <= '9') exponent = std::min<std::int64_t>(exponent * 10 + (s[k] - '0'), 1'000'000'000);
    if (minus) exponent = -exponent;
  }
  // For example "1e-400" gives 1 + (-400) = -399, so true; "1e400" gives 401, so false.
  return position + exponent <= 0;
}

// A plain decimal number: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits].
std::optional<double> read_decimal(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed here and applied at the end, because from_chars accepts a leading '-' but
  // not '+'.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t j = skip_digits(s, i);
  bool digits = j > i;
  if (j < s.size() && s[j] == '.') {
    const std::size_t k = skip_digits(s, j + 1);
    digits = digits || k > j + 1;
    j = k;
  }
  // This grammar check rejects "inf", "nan", hex forms like "0x10" and a lone "." before
  // from_chars sees them.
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
  if (end != s.data() + s.size()) return std::nullopt;
  // Out of range is either too large (no number) or so small that it reads as 0.
  if (ec == std::errc::result_out_of_range) {
    // For example "1e400" yields no number, while "1e-400" yields 0.0.
    if (!below_smallest_double(s.substr(start))) return std::nullopt;
    value = 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // "-0" and "-1e-400" both give negative zero.
  return negative ? -value : value;
}

// A plain decimal integer: [+-] digits.
std::optional<std::int64_t> read_integer(std::string_view text) {
  // For example "+5" and " -12 " read as 5 and -12, while "5.0", "", "-" and values beyond the
  // int64 range give nullopt.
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

// Declared noreturn, so callers need no value after calling it.
[[noreturn]] void raise_malformed_clipping() {
  throw _expected_error(RuntimeError(std::string(malformed_clipping_message)));
}

// Largest pixel allowance (either sign) that a double holds exactly, as it does every
// integer up to 2^53; beyond it the bounds would not be the integers the setting names.
constexpr std::int64_t max_pixel_allowance = std::int64_t{1} << 53;

}  // namespace

namespace detail {

// Exact, case-sensitive match, so "XYXY" and " xyxy" give nullopt.
std::optional<Format> parse_format(std::string_view name) {
  if (name == "xyxy") return Format::xyxy;
  if (name == "xywh") return Format::xywh;
  if (name == "cxcywh") return Format::cxcywh;
  return std::nullopt;
}

Format require_format(std::string_view name) {
  const auto format = parse_format(name);
  // raise_bbox_format_error throws, so the dereference is reached only for a known name.
  if (!format) raise_bbox_format_error();
  return *format;
}

// The kernels below read and write row-major (n, 4) box arrays in place, so that the
// driver can keep one buffer for all images and the public NdArray forms share their numbers.

void xyxy_into(const double* bbox, std::size_t n, Format format, double* out) {
  // All four values of a row are read before any is written, so out may equal bbox. For example
  // cxcywh (10, 20, 4, 6) gives x1 = 10 - 2 = 8, y1 = 20 - 3 = 17, x2 = 12, y2 = 23, and xywh (1,
  // 2, 3, 4) gives (1, 2, 4, 6).
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = bbox + 4 * i;
    const float c1 = f32(r[0]), c2 = f32(r[1]), c3 = f32(r[2]), c4 = f32(r[3]);
    float x1 = c1, y1 = c2, x2 = c3, y2 = c4;
    if (format == Format::cxcywh) {
      x1 = c1 - c3 / 2.0f;
      y1 = c2 - c4 / 2.0f;
    }
    if (format != Format::xyxy) {
      x2 = x1 + c3;
      y2 = y1 + c4;
    }
    double* o = out + 4 * i;
    o[0] = x1;
    o[1] = y1;
    o[2] = x2;
    o[3] = y2;
  }
}

// cx, cy, width, height of one box, computed in float.
std::array<float, 4> cxcywh_of(const double* r, Format format) {
  // For example xyxy (8, 17, 12, 23) gives w = 4, h = 6, cx = 10, cy = 20, and xywh (1, 2, 3, 4)
  // gives (2.5, 4, 3, 4).
  const float c1 = f32(r[0]), c2 = f32(r[1]), c3 = f32(r[2]), c4 = f32(r[3]);
  float w = c3, h = c4, cx = c1, cy = c2;
  if (format == Format::xyxy) {
    w = c3 - c1;
    h = c4 - c2;
  }
  if (format != Format::cxcywh) {
    cx = c1 + w / 2.0f;
    cy = c2 + h / 2.0f;
  }
  return {cx, cy, w, h};
}

void consistency_check(const double* bbox, std::size_t n, std::string_view bbox_format) {
  // Each test looks at one pair of columns over all rows; NaN compares false and passes.
  auto any_row = [&](auto failing) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* r = bbox + 4 * i;
      if (failing(r[0], r[1], r[2], r[3])) return true;
    }
    return false;
  };
  auto fail = [](const char* message) { throw _expected_error(ValueError(message)); };
  const auto format = parse_format(bbox_format);
  if (format == Format::xyxy) {
    // Each test runs over all rows before the next starts, so the message reports the first
    // failing test, not the first failing row.
    if (any_row([](double x1, double, double x2, double) { return x1 > x2; }))
      fail("Found bounding boxes with xmin > xmax in 'xyxy' format.");
    if (any_row([](double, double y1, double, double y2) { return y1 > y2; }))
      fail("Found bounding boxes with ymin > ymax in 'xyxy' format.");
  } else if (format == Format::xywh || format == Format::cxcywh) {
    // Zero is rejected here, while xyxy accepts x1 == x2.
    if (any_row([](double, double, double w, double) { return w <= 0.0; }))
      fail("Found zero or negative width in passed bounding boxes.");
    if (any_row([](double, double, double, double h) { return h <= 0.0; }))
      fail("Found zero or negative height in passed bounding boxes.");
  } else {
    raise_bbox_format_error();
  }
}

// True when no box has a negative coordinate or x2 > width or y2 > height, or, failing that, when
// every box passes all four clip-bound tests; with no clip bounds any box outside the image gives
// false.
bool within_clip_bounds(const double* boxes, std::size_t n, double img_width, double img_height,
                        const std::optional<ClipBounds>& clip_bounds) {
  auto any_row = [&](auto test) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* r = boxes + 4 * i;
      if (test(r[0], r[1], r[2], r[3])) return true;
    }
    return false;
  };
  const bool outside = any_row([&](double x1, double y1, double x2, double y2) {
    return x1 < 0 || y1 < 0 || x2 < 0 || y2 < 0 || x2 > img_width || y2 > img_height;
  });
  if (!outside) return true;
  if (!clip_bounds) return false;
  const auto [xl, yl, xu, yu] = *clip_bounds;
  // Each coordinate is tested against one side only: x1 and y1 against the lower bounds, x2 and y2
  // against the upper ones. For example, with width 100 and bounds (-10, -10, 110, 110), the box
  // (-5, 0, 105, 50) is outside the image but accepted.
  if (any_row([&](double x1, double, double, double) { return x1 < xl; })) return false;
  if (any_row([&](double, double y1, double, double) { return y1 < yl; })) return false;
  if (any_row([&](double, double, double x2, double) { return x2 > xu; })) return false;
  if (any_row([&](double, double, double, double y2) { return y2 > yu; })) return false;
  return true;
}

}  // namespace detail

// Table column names of the four coordinates, in the order _get_bbox reads them; an unknown format
// gives nullopt.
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
  // Reached only if the Format value is none of the three enumerators.
  return std::nullopt;
}

void raise_bbox_format_error() { throw _expected_error(RuntimeError(std::string(bbox_format_message))); }

NdArray<double> _get_bbox(const Table& dataframe, const std::array<std::string, 4>& keys,
                          std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    const std::size_t n = dataframe.num_rows();
    NdArray<double> bbox(Shape{n, 4});
    // An empty table gives a (0, 4) array without reading any column or running the consistency
    // check.
    if (n == 0) return bbox;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::vector<double> values = get_float_column(dataframe, keys[j], "boundingbox");
      // Column j of the table fills column j of the array, so the keys' order must match the
      // format's coordinate order.
      for (std::size_t i = 0; i < n; ++i) bbox(i, j) = f32(values[i]);
    }
    _bbox_consistency_check(bbox, bbox_format);
    return bbox;
  });
}

NdArray<double> _box_to_xyxy(const NdArray<double>& bbox, std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    // The format is checked before the shape, so an unknown format is reported even for a
    // malformed array; the result is a new array and bbox is left unchanged.
    const Format format = require_format(bbox_format);
    const std::size_t n = box_count(bbox);
    NdArray<double> out(bbox.shape());
    xyxy_into(bbox.data(), n, format, out.data());
    return out;
  });
}

NdArray<double> _box_to_cxcywh(const NdArray<double>& bbox, std::string_view bbox_format) {
  return _basic_exception_wrapper([&] {
    const Format format = require_format(bbox_format);
    const std::size_t n = box_count(bbox);
    NdArray<double> out(bbox.shape());
    for (std::size_t i = 0; i < n; ++i) {
      const std::array<float, 4> c = cxcywh_of(bbox.data() + 4 * i, format);
      // The float results of cxcywh_of widen to double in out.
      for (std::size_t j = 0; j < 4; ++j) out(i, j) = c[j];
    }
    return out;
  });
}

void _bbox_consistency_check(const NdArray<double>& bbox, std::string_view bbox_format) {
  // box_count raises ValueError for an array that is not (n, 4) before any format test runs.
  _basic_exception_wrapper([&] { consistency_check(bbox.data(), box_count(bbox), bbox_format); });
}

void _warn_once(std::string_view msg) {
  // Most recently used first; bounded to ten texts for the life of the process.
  static std::list<std::string> memory;
  constexpr std::size_t capacity = 10;
  // A message already held is moved to the front and not logged again. A new one is logged and
  // pushed to the front, and the least recently seen is dropped once eleven are held, so that one
  // is logged again if it comes back.
  const auto it = std::find(memory.begin(), memory.end(), msg);
  if (it != memory.end()) {
    memory.splice(memory.begin(), memory, it);
    return;
  }
  log::warning(msg);
  memory.emplace_front(msg);
  if (memory.size() > capacity) memory.pop_back();
}

ClipBounds _get_clip_bounds(std::string_view clipping, double img_width, double img_height) {
  return _basic_exception_wrapper([&]() -> ClipBounds {
    const double W = img_width, H = img_height;
    // A '%' anywhere selects the relative branch, checked first; otherwise a case-insensitive "px"
    // selects pixels, and any other text ends in NotImplementedError.
    if (clipping.find('%') != std::string_view::npos) {
      const std::string_view t = trim(clipping);
      // Only the text before the first '%' is parsed, and read_decimal trims it again.
      const auto p = read_decimal(t.substr(0, t.find('%')));
      if (!p) raise_malformed_clipping();
      // Values below 1 only warn; for example "0.5%" still gives r = 0.005.
      if (*p < 1.0) _warn_once(relative_below_one_message);
      // r = p / 100; bounds truncated toward zero. A negative percentage shrinks the
      // tolerated band into the image; one too large for the image size overflows to ±inf,
      // which would accept every box.
      const double r = *p / 100.0;
      // For example width 200, height 100 and "10%" give (-20, -10, 220, 110); width 25 gives
      // trunc(-2.5) = -2 and trunc(27.5) = 27.
      const ClipBounds bounds{std::trunc(0.0 - r * W), std::trunc(0.0 - r * H), std::trunc(W + r * W),
                              std::trunc(H + r * H)};
      if (!std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); }))
        raise_malformed_clipping();
      return bounds;
    }
    std::string lower(clipping);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower.find("px") != std::string::npos) {
      const std::string_view t = trim(lower);
      // For example " 5 px" is trimmed to "5 px", cut to "5 " and read as 5, giving (-5, -5, W +
      // 5, H + 5); "5.5px" is rejected.
      const auto n = read_integer(t.substr(0, t.find("px")));
      if (!n || *n < -max_pixel_allowance || *n > max_pixel_allowance) raise_malformed_clipping();
      const auto d = static_cast<double>(*n);
      return {-d, -d, W + d, H + d};
    }
    // The message quotes the setting as given, not lowercased.
    throw _expected_error(NotImplementedError(
        fmt::format("Unknown or unsupported unit specified for bounding box clipping: '{}'. Supported strategies "
                    "are 'Relative percentage' or 'Absolute px'.",
                    clipping)));
  });
}

bool _check_clip_bounds(const NdArray<double>& boxes, double img_width, double img_height,
                        const std::optional<ClipBounds>& clip_bounds) {
  return _basic_exception_wrapper(
      [&] { return within_clip_bounds(boxes.data(), box_count(boxes), img_width, img_height, clip_bounds); });
}

namespace detail {

// The boxes clipped into `bounds` with their areas. Clipping happens in the boxes' float
// precision: the bounds round to float like the values they limit (rounding is monotone,
// so clipping and rounding commute).
void clip_boxes(const double* boxes, std::size_t n, const ClipBounds& bounds, std::vector<ClippedBox>& out) {
  // out is resized, not cleared, so callers can reuse one buffer. A NaN coordinate passes both
  // comparisons and stays NaN. For example bounds (0, 0, 100, 100) turn the box (-10, 20, 50, 130)
  // into (0, 20, 50, 100) with area 50 × 80 = 4000.
  out.resize(n);
  auto clip = [](double v, double lo, double hi) -> double { return f32(std::min(std::max(v, lo), hi)); };
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = boxes + 4 * i;
    ClippedBox& b = out[i];
    b.x1 = clip(r[0], bounds[0], bounds[2]);
    b.y1 = clip(r[1], bounds[1], bounds[3]);
    b.x2 = clip(r[2], bounds[0], bounds[2]);
    b.y2 = clip(r[3], bounds[1], bounds[3]);
    b.area = (b.x2 - b.x1) * (b.y2 - b.y1);
  }
}

// IoU of every box of `a` with every box of `b`, row-major into `out`.
void iou_into(std::span<const ClippedBox> a, std::span<const ClippedBox> b, double* out) {
  for (const ClippedBox& p : a)
    for (const ClippedBox& q : b) {
      // Disjoint boxes give a zero width or height and IoU 0. For example (0, 0, 2, 2) and (1, 1,
      // 3, 3) give an intersection of 1 and a union of 4 + 4 - 1 = 7, so 1/7. Two zero-area boxes
      // that share no area give 0/0 = NaN.
      const double w = std::max(std::min(p.x2, q.x2) - std::max(p.x1, q.x1), 0.0);
      const double h = std::max(std::min(p.y2, q.y2) - std::max(p.y1, q.y1), 0.0);
      const double inter = w * h;
      const double uni = (p.area + q.area) - inter;
      *out++ = inter / uni;
    }
}

}  // namespace detail

NdArray<double> _bbox_iou_xyxy(const NdArray<double>& boxes_a, const NdArray<double>& boxes_b,
                               const std::optional<ClipBounds>& clip_bounds) {
  return _basic_exception_wrapper([&] {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Without clip bounds, the infinite bounds leave every coordinate as it is, apart from passing
    // through f32.
    const ClipBounds bounds = clip_bounds.value_or(ClipBounds{-inf, -inf, inf, inf});
    std::vector<ClippedBox> a, b;
    clip_boxes(boxes_a.data(), box_count(boxes_a), bounds, a);
    clip_boxes(boxes_b.data(), box_count(boxes_b), bounds, b);
    // Rows follow boxes_a and columns follow boxes_b.
    NdArray<double> iou(Shape{a.size(), b.size()});
    iou_into(a, b, iou.data());
    return iou;
  });
}

// Thresholds that agree to four decimals, such as 0.5 and 0.50001, give the same key, and put then
// lets the later one replace the earlier.
std::string iou_threshold_text(double iou_thr) { return fmt::format("{:.4f}", iou_thr); }

namespace detail {

// The one-to-one assignment of _match_bboxes_exclusively on an n × m IoU matrix and label
// agreement (row-major), for every threshold.
void assign_exclusively(std::span<const double> thresholds, const double* iou, const std::uint8_t* agree, std::size_t n,
                        std::size_t m, const FlagTargets& out, AssignmentScratch& s) {
  // With at most min(n, m) pairs, each adding IoU of at most 1, the IoU total stays below K. So
  // maximising the sum of K + IoU first maximises the number of allowed pairs, then their IoU. For
  // example with n = 3 and m = 2 (K = 3), two pairs at 0.5 score 7 and beat one pair at 1.0, which
  // scores 4.
  const double K = static_cast<double>(std::min(n, m) + 1);
  s.score.resize(n * m);
  double* score = s.score.data();
  bool solved = false;
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    const double t = thresholds[ti];
    bool any_allowed = false;
    for (std::size_t k = 0; k < n * m; ++k) {
      // Agreement must equal exactly 1, and a NaN IoU is never allowed because the comparison is
      // false.
      const bool allowed = agree[k] == 1 && iou[k] >= t;
      score[k] = allowed ? K + iou[k] : 0.0;
      any_allowed = any_allowed || allowed;
    }
    // With no allowed pair, the flags for this threshold stay as the caller initialised them.
    if (!any_allowed) continue;
    // Rows and columns without an allowed pair add 0 to every assignment; solving the rest
    // alone gives the same optimum and keeps sparse images cheap.
    s.rows.clear();
    s.cols.clear();
    // Kept rows and columns are both in ascending order, which makes the vector comparison with
    // the cached problem meaningful.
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
      // solved is local, so every call solves at least once even when the scratch holds an
      // identical earlier problem.
      s.pairs = stats::linear_sum_assignment(s.reduced, r, c, stats::Objective::maximise);
      s.solved_rows = s.rows;
      s.solved_cols = s.cols;
      s.solved_reduced = s.reduced;
      solved = true;
    }
    const stats::Assignment& pairs = s.pairs;
    for (std::size_t k = 0; k < pairs.rows.size(); ++k) {
      const std::size_t i = s.rows[pairs.rows[k]], j = s.cols[pairs.cols[k]];
      // The solver may pair a kept row with a zero-score column once allowed ones run out; this
      // re-test keeps only allowed pairs.
      if (agree[i * m + j] == 1 && iou[i * m + j] >= t) {
        out.pred[ti][i] = 1;
        out.gt[ti][j] = 1;
        // gt_base offsets ground-truth indices; match_per_threshold passes 0.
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
  // -1 stays for every prediction when m == 0, and the NaN score and zero label leave it
  // unmatched.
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
        // The strict > keeps the first of equal entries; for example [0.2, 0.7, 0.7] picks 1, and
        // [0.2, NaN, 0.9] stops at 1.
        if (v > row[best]) best = j;
      }
      s.best_score_pred[i] = row[best];
      // Label agreement is tested only at the best IoU entry, so a prediction whose best ground
      // truth has another label stays unmatched even if a same-label box overlaps it less.
      s.best_label_pred[i] = agree[i * m + best] == 1;
      s.best_gt[i] = static_cast<std::int64_t>(best);
      if (agree[i * m + best] != 1) continue;
      // i is a candidate of its best ground truth; that one scores the largest candidate
      // entry, NaN as soon as one candidate's entry is NaN.
      const double v = s.best_score_pred[i];
      double& score = s.best_score_gt[best];
      // For example candidate scores 0.4, 0.8 and NaN, in row order, leave 0.4, then 0.8, then
      // NaN, and NaN is never replaced.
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

}  // namespace detail

namespace {

// Stores `flags` under `key`: replaces an earlier entry of the same key in place.
void put(MatchFlags& flags, std::string key, NdArray<std::int64_t> values) {
  // A linear search keeps entries in the order their keys first appear.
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
  // Compares both dimensions, so a transposed label matrix is rejected unless it is square.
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
    // Each threshold gets fresh zeroed flags and a pred_gt of -1, which marks a prediction with no
    // match.
    std::vector<std::uint8_t> pred(n, 0), gt(m, 0);
    NdArray<std::int64_t> pred_gt(Shape{n}, -1);
    // One-pointer arrays, so the kernel's index [0] reaches the only threshold passed.
    std::uint8_t* const p[] = {pred.data()};
    std::uint8_t* const g[] = {gt.data()};
    std::int64_t* const pg[] = {pred_gt.data()};
    // A one-element span solves a single threshold per call. The scratch is reused across
    // thresholds only for its buffers, since the kernel's solved flag starts false on each call.
    assign(std::span<const double>(&t, 1), iou_mat.data(), matching_labels.data(), n, m, FlagTargets{p, g, pg, 0},
           scratch);
    const std::string suffix = iou_threshold_text(t);
    // matched_pred and matched_pred_gt share a key text but live in separate maps; the uint8 flags
    // widen to int64.
    put(result.matched_pred, "matched_thr_prediction_iou_" + suffix,
        NdArray<std::int64_t>(std::vector<std::int64_t>(pred.begin(), pred.end())));
    put(result.matched_gt, "matched_thr_groundtruth_iou_" + suffix,
        NdArray<std::int64_t>(std::vector<std::int64_t>(gt.begin(), gt.end())));
    put(result.matched_pred_gt, "matched_thr_prediction_iou_" + suffix, std::move(pred_gt));
  }
  return result;
}

}  // namespace

MatchResult _match_bboxes_exclusively(const std::vector<double>& iou_thresholds, const NdArray<double>& iou_mat,
                                      const NdArray<std::uint8_t>& matching_labels) {
  // One-to-one matching: each prediction and each ground truth matched at most once per threshold,
  // first maximising the number of pairs and then their IoU total.
  return _basic_exception_wrapper(
      [&] { return match_per_threshold(iou_thresholds, iou_mat, matching_labels, assign_exclusively); });
}

MatchResult _match_bboxes_non_exclusively(const std::vector<double>& iou_thresholds, const NdArray<double>& iou_mat,
                                          const NdArray<std::uint8_t>& matching_labels) {
  // Each prediction is matched to its highest-IoU ground truth when their labels agree and the IoU
  // reaches the threshold; one ground truth may take several predictions.
  return _basic_exception_wrapper(
      [&] { return match_per_threshold(iou_thresholds, iou_mat, matching_labels, assign_best_match); });
}

}  // namespace kalvorcore::data::utils
