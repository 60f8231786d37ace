#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes_kernels.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"

// The matching driver: every image's boxes matched and the images flattened into two tables.

namespace kalvorcore::data::utils {

using namespace detail;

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
  // Box columns already held as doubles without a missing cell are read from the table
  // itself rather than copied into `boxes`.
  std::array<bool, 4> in_table{};
  bool prepared = false;
};

// Box column j of a prepared part as doubles.
std::span<const double> box_values(const Part& part, const std::array<std::string, 4>& keys, std::size_t j) {
  if (part.in_table[j]) return part.table->column(keys[j]).float64_values();
  return part.boxes[j];
}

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
    const Column& column = df.column(key);
    part.in_table[j] = column.kind() == ColumnKind::float64 && !column.has_missing();
    if (part.in_table[j]) continue;
    try {
      part.boxes[j] = column.to_float64();
    } catch (const ValueError&) {
      throw _expected_error(ValueError(fmt::format(
          "Failed to convert column '{}' in {} data set for frame: '{}' to one of the following types: [float].", key,
          side, img_key)));
    }
  }
  part.prepared = true;
}

// The (n, 4) box array of a prepared part into `bbox`, as _get_bbox reads it from the
// prepared columns.
void prepared_boxes(const Part& part, const std::array<std::string, 4>& keys, std::string_view bbox_format,
                    std::vector<double>& bbox) {
  const std::size_t n = part.table->num_rows();
  bbox.resize(4 * n);
  if (n == 0) return;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::span<const double> values = box_values(part, keys, j);
    if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
      throw _expected_error(
          ValueError(fmt::format("Found missing or NaN values in columm '{}' in boundingbox data set.", keys[j])));
    for (std::size_t i = 0; i < n; ++i) bbox[4 * i + j] = f32(values[i]);
  }
  consistency_check(bbox.data(), n, bbox_format);
}

// _get_bbox into `bbox`, for a part that was not prepared.
void unprepared_boxes(const Table& table, const std::array<std::string, 4>& keys, std::string_view bbox_format,
                      std::vector<double>& bbox) {
  const std::size_t n = table.num_rows();
  bbox.resize(4 * n);
  if (n == 0) return;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::vector<double> values = get_float_column(table, keys[j], "boundingbox");
    for (std::size_t i = 0; i < n; ++i) bbox[4 * i + j] = f32(values[i]);
  }
  consistency_check(bbox.data(), n, bbox_format);
}

void require_inside(const std::vector<double>& boxes_xyxy, const ImageSize& size,
                    const std::optional<ClipBounds>& clip_bounds, std::string_view name) {
  if (within_clip_bounds(boxes_xyxy.data(), boxes_xyxy.size() / 4, size.width, size.height, clip_bounds)) return;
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
void write_geometry(const std::vector<double>& boxes, Format format, const ImageSize& size,
                    std::array<std::vector<double>, 4>& columns, std::size_t at) {
  const std::size_t n = boxes.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::array<float, 4> centre = cxcywh_of(boxes.data() + 4 * i, format);
    for (std::size_t j = 0; j < 4; ++j) {
      const double divisor = j % 2 == 0 ? size.width : size.height;
      columns[j][at + i] = static_cast<double>(centre[j]) / divisor;
    }
  }
}

void to_xyxy(const std::vector<double>& boxes, Format format, std::vector<double>& out) {
  out.resize(boxes.size());
  xyxy_into(boxes.data(), boxes.size() / 4, format, out.data());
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
std::optional<Table> stack_typed(const std::vector<Part>& parts, const std::array<std::string, 4>& keys,
                                 bool box_columns) {
  const auto wanted = [&](const std::string& name) {
    return box_columns || std::find(keys.begin(), keys.end(), name) == keys.end();
  };
  std::vector<std::string> names, previous;
  std::size_t rows = 0;
  bool int_labels = false, text_labels = false;
  for (const Part& part : parts) {
    std::vector<std::string> own = part.table->column_names();
    if (own != previous) {
      for (std::string& name : own)
        if (wanted(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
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
      if (part.prepared && key != keys.end() && !part.in_table[static_cast<std::size_t>(key - keys.begin())]) {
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

  // Stacked by the index itself: decimal text labels stay numbers rather than being
  // spelled out, and cached as texts, on every caller's table.
  std::vector<const Index*> indexes;
  indexes.reserve(parts.size());
  for (const Part& part : parts)
    if (part.table->num_rows() > 0) indexes.push_back(&part.table->index());
  Index index = indexes.empty() ? Index() : Index::stack(indexes);
  // Rows without columns: only Table::concat keeps them.
  if (columns.empty()) return rows == 0 ? std::optional<Table>(Table()) : std::nullopt;
  return Table::from_columns(std::move(columns), std::move(index));
}

// The first `rows` elements of a 1-D `values`: the array itself where it holds no more.
template <class T>
NdArray<T> first_rows(NdArray<T> values, std::size_t rows) {
  if (values.size() == rows) return values;
  NdArray<T> out(Shape{rows}, uninitialized);
  if (rows > 0) std::copy_n(values.data(), rows, out.data());
  return out;
}

// The caller's columns of every image stacked into one table, prepared box columns as doubles.
Table stack(const std::vector<Part>& parts, const std::array<std::string, 4>& keys, bool box_columns) {
  if (std::optional<Table> typed = stack_typed(parts, keys, box_columns)) return std::move(*typed);
  std::vector<Table> copies;
  copies.reserve(parts.size());
  for (const Part& part : parts) {
    copies.push_back(*part.table);
    if (!box_columns) {
      for (const std::string& key : keys)
        if (copies.back().has_column(key)) copies.back().release_column(key);
    } else if (part.prepared) {
      for (std::size_t j = 0; j < 4; ++j)
        if (!part.in_table[j]) copies.back().set_column(keys[j], Column(part.boxes[j]));
    }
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

    // The flags, match indices and geometry of both flattened tables, written image by image
    // in place rather than set on each image's table and stacked. Flags take a byte a row;
    // the flags and indices come from the call's buffer pool when one is current, so a
    // caller matching again reuses their pages.
    std::vector<NdArray<std::uint8_t>> pred_flags, gt_flags;
    std::vector<NdArray<std::int64_t>> pred_gt_rows;
    for (std::size_t t = 0; t < n_thr; ++t) {
      pred_flags.emplace_back(Shape{pred_capacity}, uninitialized);
      gt_flags.emplace_back(Shape{gt_rows}, std::uint8_t{0});
      if (settings.match_index) pred_gt_rows.emplace_back(Shape{pred_capacity}, uninitialized);
    }
    // Without match indices kept, one image's indices are written and dropped.
    std::vector<std::int64_t> image_gt_rows;
    std::array<std::vector<double>, 4> pred_geometry, gt_geometry;
    for (std::size_t j = 0; j < 4; ++j) {
      reserve_rows(pred_geometry[j], pred_capacity);
      reserve_rows(gt_geometry[j], gt_rows);
      gt_geometry[j].resize(gt_rows);
    }
    std::vector<std::uint8_t*> pred_at(n_thr), gt_at(n_thr);
    std::vector<std::int64_t*> pred_gt_at(n_thr);

    std::vector<Part> pred_parts;
    pred_parts.reserve(predictions.size());
    std::deque<Table> filtered;  // stable addresses for the parts
    std::vector<ClippedBox> pred_clipped, gt_clipped;
    std::vector<double> iou;
    std::vector<std::uint8_t> agree;
    AssignmentScratch scratch;
    std::vector<bool> keep;
    // The box arrays of the current image, reused from image to image.
    std::vector<double> pred_boxes, pred_boxes_xyxy, gt_boxes, gt_boxes_xyxy;
    const Format format = require_format(bbox_format);
    std::string frame, gt_frame;

    // ---- first pass: every image with predictions
    std::size_t gt_pos = 0;  // both maps run in identifier order
    std::size_t pred_rows = 0;
    for (const auto& [img_key, img_table] : predictions) {
      const ImageSize size = sizes.at(img_key);
      frame.assign("prediction (frame: ").append(img_key).append(")");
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
      prepared_boxes(part, keys, bbox_format, pred_boxes);
      Labels pred_labels = read_labels(img_df, "labels", frame, false, {});
      to_xyxy(pred_boxes, format, pred_boxes_xyxy);

      if (n > 0) {
        for (std::size_t t = 0; t < n_thr; ++t) {
          std::fill_n(pred_flags[t].data() + pred_rows, n, std::uint8_t{0});
          if (settings.match_index) std::fill_n(pred_gt_rows[t].data() + pred_rows, n, std::int64_t{-1});
        }
        if (!settings.match_index) image_gt_rows.assign(n, -1);
      }
      while (gt_pos < gt_keys.size() && *gt_keys[gt_pos] < img_key) ++gt_pos;
      const bool has_gt_table = gt_pos < gt_keys.size() && *gt_keys[gt_pos] == img_key;
      if (has_gt_table && gt_parts[gt_pos].table->num_rows() > 0) {
        Part& gt_part = gt_parts[gt_pos];
        const Table& gt_df = *gt_part.table;
        gt_frame.assign("ground-truth (frame: ").append(img_key).append(")");
        const Labels gt_targets = read_labels(gt_df, "target", gt_frame, false, {});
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
        prepared_boxes(gt_part, keys, bbox_format, gt_boxes);
        to_xyxy(gt_boxes, format, gt_boxes_xyxy);
        require_inside(pred_boxes_xyxy, size, clip_bounds, "prediction");
        require_inside(gt_boxes_xyxy, size, clip_bounds, "ground truth");

        // IoU inside the image whatever the clipping allowance; pairs of differing labels
        // count 0 (NaN stays NaN).
        const std::size_t m = gt_df.num_rows();
        const ClipBounds image{0, 0, size.width, size.height};
        clip_boxes(pred_boxes_xyxy.data(), n, image, pred_clipped);
        clip_boxes(gt_boxes_xyxy.data(), m, image, gt_clipped);
        iou.resize(n * m);
        iou_into(pred_clipped, gt_clipped, iou.data());
        label_agreement(pred_labels, gt_targets, agree);
        for (std::size_t k = 0; k < n * m; ++k) iou[k] *= agree[k];
        const std::size_t gt_first = gt_first_row[gt_pos];
        for (std::size_t t = 0; t < n_thr; ++t) {
          pred_at[t] = pred_flags[t].data() + pred_rows;
          gt_at[t] = gt_flags[t].data() + gt_first;
          pred_gt_at[t] = settings.match_index ? pred_gt_rows[t].data() + pred_rows : image_gt_rows.data();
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
      write_geometry(pred_boxes, format, size, pred_geometry, pred_rows);
      pred_rows += n;
    }

    // ---- second pass: geometry of all ground truth, checks of images without predictions
    log::info("Object detection: identify remaining ground-truth with no predictions");
    for (std::size_t g = 0; g < gt_parts.size(); ++g) {
      const std::string& gt_key = *gt_keys[g];
      const Part& gt_part = gt_parts[g];
      const ImageSize size = sizes.at(gt_key);
      if (gt_part.prepared) {
        prepared_boxes(gt_part, keys, bbox_format, gt_boxes);
      } else {
        unprepared_boxes(*gt_part.table, keys, bbox_format, gt_boxes);
      }
      write_geometry(gt_boxes, format, size, gt_geometry, gt_first_row[g]);
      if (predictions.count(gt_key) != 0) continue;
      std::optional<ClipBounds> clip_bounds;
      if (clipping) clip_bounds = _get_clip_bounds(settings.bbox_clipping, size.width, size.height);
      to_xyxy(gt_boxes, format, gt_boxes_xyxy);
      require_inside(gt_boxes_xyxy, size, clip_bounds, "ground truth");
      read_labels(*gt_part.table, "target", "ground-truth", false, {});
      debug([&] {
        return fmt::format("Object detection: found no predictions for {} ground-truth objects of img {}",
                           gt_part.table->num_rows(), escape_control(gt_key));
      });
    }

    // ---- flatten: the caller's columns stacked, then the geometry; the flags beside them
    FlattenedDetections result{
        stack(gt_parts, keys, settings.box_columns), stack(pred_parts, keys, settings.box_columns), {}, {}, {}};
    if (pred_parts.empty()) {
      // No image predicted at all: an empty table with the columns the intake reads.
      Table& p = result.predictions;
      p.set_column("confidence", Column(std::vector<double>{}));
      const bool text_targets =
          result.groundtruth.has_column("target") && result.groundtruth.column("target").kind() == ColumnKind::text;
      p.set_column("labels", text_targets ? Column(std::vector<std::string>{}) : Column(std::vector<std::int64_t>{}));
      if (settings.box_columns)
        for (const std::string& key : keys) p.set_column(key, Column(std::vector<double>{}));
    }
    for (std::size_t t = 0; t < n_thr; ++t) {
      result.prediction_flags.emplace_back(pred_flag_names[t], first_rows(std::move(pred_flags[t]), pred_rows));
      result.groundtruth_flags.emplace_back(gt_flag_names[t], std::move(gt_flags[t]));
      if (settings.match_index)
        result.matched_groundtruth_row.emplace_back(pred_flag_names[t],
                                                    first_rows(std::move(pred_gt_rows[t]), pred_rows));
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
