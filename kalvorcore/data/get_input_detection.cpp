#include "kalvorcore/data/get_input_detection.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kalvorcore/data/utils/get_class_labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/data/utils/match_bounding_boxes.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

constexpr const char* meta_key = "__meta__";

bool any_rows(const ImageTables& tables, bool skip_meta) {
  for (const auto& [key, table] : tables) {
    if (skip_meta && key == meta_key) continue;
    if (table.num_rows() > 0) return true;
  }
  return false;
}

// A column of the matching's own flattened table, moved out into the record as doubles:
// geometry (float64) is handed over without a copy. Anything else goes through
// get_float_column, for its rules and messages.
NdArray<double> take_float_column(Table& table, const std::string& name, const char* dataset) {
  if (table.has_column(name)) {
    const Column& column = table.column(name);
    if ((column.kind() == ColumnKind::float64 || column.kind() == ColumnKind::int64) && !column.has_missing())
      return NdArray<double>(table.release_column(name).release_float64());
  }
  return NdArray<double>(utils::get_float_column(table, name, dataset));
}

// One flag array per distinct threshold, ascending, the matching's 0/1 bytes read as
// 0.0/1.0; each threshold's bytes are dropped once converted.
MatchedFlags read_flags(utils::FlagBytes& bytes, const NdArray<double>& iou_scores, const std::string& prefix) {
  MatchedFlags flags;
  for (const double iou : iou_scores) {
    const std::string name = prefix + utils::iou_threshold_text(iou);
    const auto it = std::find_if(bytes.begin(), bytes.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == bytes.end()) throw RuntimeError("Internal error: the box matching gave no flags '" + name + "'.");
    const NdArray<std::uint8_t>& from = it->second;
    NdArray<double> values(Shape{from.size()}, uninitialized);
    const std::uint8_t* in = from.data();
    double* out = values.data();
    for (std::size_t i = 0; i < from.size(); ++i) out[i] = in[i];
    it->second = NdArray<std::uint8_t>();
    flags.set(iou, std::move(values));
  }
  return flags;
}

struct Geometry {
  NdArray<double> cx, cy, width, height;
};

Geometry read_geometry(Table& table, const char* dataset) {
  NdArray<double> cx = take_float_column(table, "cx", dataset);
  NdArray<double> cy = take_float_column(table, "cy", dataset);
  NdArray<double> width = take_float_column(table, "width", dataset);
  NdArray<double> height = take_float_column(table, "height", dataset);
  return {std::move(cx), std::move(cy), std::move(width), std::move(height)};
}

}  // namespace

DetectionData get_input_detection(Value& config, const TableInput& annotations, const TableInput& predictions) {
  return _basic_exception_wrapper([&]() -> DetectionData {
    const ImageTables* pred_tables = std::get_if<ImageTables>(&predictions);
    if (pred_tables == nullptr)
      throw _expected_error(
          TypeError("On detection mode, the 'predictions' must be given as a dictionary with image identifiers as "
                    "keys and pd.DataFrame instances with predicted objects."));
    const ImageTables* gt_tables = std::get_if<ImageTables>(&annotations);
    if (gt_tables == nullptr)
      throw _expected_error(
          TypeError("On detection mode, the 'annotations' must be given as a dictionary with image identifiers as "
                    "keys and pd.DataFrame instances with ground-truth objects."));
    if (gt_tables->empty() && pred_tables->empty())
      throw _expected_error(ValueError("Detected no entries in the annotations and predictions dictionaries."));
    if (!any_rows(*gt_tables, true) && !any_rows(*pred_tables, false))
      throw _expected_error(ValueError("All annotations and predictions dataframes for images are empty."));

    // 0.5 is always evaluated; it goes into this evaluation's configuration so that the
    // matching and every later reader see it.
    List& ious = config["task_settings"]["detection_bbox_ious"].as_list();
    std::vector<double> thresholds;
    for (const Value& item : ious) thresholds.push_back(item.as_float());
    if (std::find(thresholds.begin(), thresholds.end(), 0.5) == thresholds.end()) {
      ious.emplace_back(0.5);
      thresholds.push_back(0.5);
    }
    std::sort(thresholds.begin(), thresholds.end());
    // A threshold listed twice is one threshold.
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    const NdArray<double> iou_scores(thresholds);

    // Exclusive matching pairs each object with one prediction at most, so the flags alone
    // count every object once: the match indices (8 bytes a prediction and threshold) are
    // only kept where an object can be matched several times.
    utils::BoxMatchingSettings settings = utils::box_matching_settings(config);
    settings.match_index = settings.bbox_matching != "exclusive";
    // The record holds each box's geometry, not the caller's box columns: the flattened
    // tables leave them out unless a sensitive attribute is read from one of them.
    if (const auto keys = utils::bbox_format_keys(settings.bbox_format)) {
      bool attribute = false;
      if (config["fairness"]["examine"].truthy())
        for (const std::string& name : config["fairness"]["sensitive_attributes"].as_dict().keys())
          attribute = attribute || std::find(keys->begin(), keys->end(), name) != keys->end();
      settings.box_columns = attribute;
    }
    utils::FlattenedDetections flat = utils::match_bboxes_and_flatten(settings, *gt_tables, *pred_tables);
    utils::ClassLabels classes = utils::get_class_labels(config, flat.groundtruth, flat.predictions);
    utils::ConfidenceResult confidence =
        utils::get_confidence_binary(config, classes.distinct_classes, flat.predictions);
    utils::SensitiveFeatureResult sensitive =
        utils::get_sensitive_features(config, flat.groundtruth, confidence.distinct_classes, classes.target);

    MatchedFlags pred_flags = read_flags(flat.prediction_flags, iou_scores, "matched_thr_prediction_iou_");
    MatchedFlags gt_flags = read_flags(flat.groundtruth_flags, iou_scores, "matched_thr_groundtruth_iou_");
    MatchedIndex pred_index;
    for (const double iou : iou_scores) {
      const std::string name = "matched_thr_prediction_iou_" + utils::iou_threshold_text(iou);
      for (auto& [key, rows] : flat.matched_groundtruth_row)
        if (key == name) pred_index.set(iou, std::move(rows));
    }
    Geometry pred_geometry = read_geometry(flat.predictions, "prediction");
    Geometry gt_geometry = read_geometry(flat.groundtruth, "ground-truth");

    const auto n_predictions = static_cast<std::int64_t>(classes.labels.size());
    const auto n_groundtruth = static_cast<std::int64_t>(classes.target.size());
    // Built in place: the records' members are const, so a named record handed on would be
    // copied array by array.
    return DetectionData{
        .iou_scores = iou_scores,
        .predictions =
            DetectionObjects{
                .distinct_classes = confidence.distinct_classes,
                .labels = std::move(classes.labels),
                .confidence = std::move(confidence.confidence),
                .centerx = std::move(pred_geometry.cx),
                .centery = std::move(pred_geometry.cy),
                .width = std::move(pred_geometry.width),
                .height = std::move(pred_geometry.height),
                .matched = std::move(pred_flags),
                .sensitive_features = std::nullopt,
                .sensitive_features_to_labels_mapping = std::nullopt,
                .matched_index = std::move(pred_index),
            },
        .groundtruth =
            DetectionObjects{
                .distinct_classes = confidence.distinct_classes,
                .labels = std::move(classes.target),
                .confidence = std::nullopt,
                .centerx = std::move(gt_geometry.cx),
                .centery = std::move(gt_geometry.cy),
                .width = std::move(gt_geometry.width),
                .height = std::move(gt_geometry.height),
                .matched = std::move(gt_flags),
                .sensitive_features = std::move(sensitive.sensitive_features),
                .sensitive_features_to_labels_mapping = std::move(sensitive.sensitive_feature_to_labels_mapping),
            },
        .n_groundtruth = n_groundtruth,
        .n_predictions = n_predictions,
    };
  });
}

}  // namespace kalvorcore::data
