#include "kalvorcore/data/get_input_classification.hpp"

#include <string>

#include "kalvorcore/data/utils/get_class_labels.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

// A repeated identifier would pair one sample with several others after sorting.
// The labels are read through the sort order; neither the index nor the table is copied.
void reject_duplicate_identifiers(const Index& index, const std::vector<std::size_t>& order, const char* which) {
  const std::size_t i = index.adjacent_repeat(order);
  if (i < order.size())
    throw _expected_error(ValueError("Found duplicate sample identifier " + label_text(index.label(order[i])) +
                                     " in the row index of the " + which +
                                     " dataframe. Sample identifiers must be unique."));
}

bool in_order(const std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != i) return false;
  return true;
}

}  // namespace

SortedSamples _sorted_samples(std::string_view task, const TableInput& annotations, const TableInput& predictions) {
  const std::string mode(task);
  const Table* pred = std::get_if<Table>(&predictions);
  if (pred == nullptr)
    throw _expected_error(
        TypeError("On " + mode +
                  " mode, the 'predictions' must be given as a pd.DataFrame with sample identifiers as row indices and "
                  "label/uncertainty information for the predictions in the columns."));
  const Table* gt = std::get_if<Table>(&annotations);
  if (gt == nullptr)
    throw _expected_error(
        TypeError("On " + mode +
                  " mode, the 'annotations' must be given as a pd.DataFrame with sample identifiers as row indices and "
                  "label/fairness information for the ground-truth in the columns."));
  if (gt->num_rows() == 0) throw _expected_error(ValueError("Detected no entries in the annotations dataframe."));

  // Both tables mostly carry the same labels in the same order: one sort serves both.
  const bool same_index = pred->index() == gt->index();
  std::vector<std::size_t> gt_order = gt->index().sort_order();
  std::vector<std::size_t> pred_order = same_index ? std::vector<std::size_t>() : pred->index().sort_order();
  reject_duplicate_identifiers(gt->index(), gt_order, "annotations");
  reject_duplicate_identifiers(pred->index(), same_index ? gt_order : pred_order, "predictions");
  if (gt->num_rows() != pred->num_rows())
    throw _expected_error(ValueError("The lengths of annotations and predictions dataframes do not match. For " + mode +
                                     " task, both dataframes are expected to be of equal lengths."));
  // Equal lengths: two indices of different label kinds compare unequal here.
  if (!same_index && !(gt->index().take(gt_order) == pred->index().take(pred_order)))
    throw _expected_error(
        RuntimeError("The pd.DataFrame indices for ground-truth data and network predictions do not match."));
  if (in_order(gt_order)) gt_order.clear();
  if (in_order(pred_order)) pred_order.clear();
  return SortedSamples{*gt, *pred, std::move(gt_order), std::move(pred_order), same_index};
}

std::pair<Table, Table> _sorted_sample_tables(std::string_view task, const TableInput& annotations,
                                              const TableInput& predictions) {
  const SortedSamples sorted = _sorted_samples(task, annotations, predictions);
  const auto take = [](const Table& table, const std::vector<std::size_t>& order) {
    return order.empty() ? table : table.take(order);
  };
  return {take(sorted.annotations, sorted.annotations_order), take(sorted.predictions, sorted.predictions_positions())};
}

ClassificationData get_input_classification(const Value& config, const TableInput& annotations,
                                            const TableInput& predictions) {
  return _basic_exception_wrapper([&]() -> ClassificationData {
    // The columns are read through the sort order; neither table is copied.
    const SortedSamples sorted = _sorted_samples("classification", annotations, predictions);
    const utils::RowSelection gt_rows = sorted.annotations_rows(), pred_rows = sorted.predictions_rows();
    utils::ClassLabels classes =
        utils::get_class_labels(config, sorted.annotations, sorted.predictions, gt_rows, pred_rows);
    // More than two classes and no single 'confidence' column: the reading of one column
    // per class is the only one that can succeed, so the column it misses ("Could not find
    // column 'confidence_3' …") is the fault to name, not the single column's class count.
    const bool per_class_only = classes.distinct_classes.size() > 2 && !sorted.predictions.has_column("confidence");
    utils::ConfidenceResult confidence =
        per_class_only
            ? utils::ConfidenceResult{utils::get_confidence_multiclass(classes.distinct_classes, sorted.predictions,
                                                                       pred_rows),
                                      classes.distinct_classes}
            : utils::get_confidence_multiclass_or_binary(config, classes.distinct_classes, sorted.predictions,
                                                         pred_rows);
    utils::SensitiveFeatureResult sensitive =
        utils::get_sensitive_features(config, sorted.annotations, confidence.distinct_classes, classes.target, gt_rows);
    const auto n_predictions = static_cast<std::int64_t>(classes.labels.size());
    const auto n_groundtruth = static_cast<std::int64_t>(classes.target.size());
    return ClassificationData{
        .distinct_classes = std::move(confidence.distinct_classes),
        .target = std::move(classes.target),
        .labels = std::move(classes.labels),
        .confidence = std::move(confidence.confidence),
        .n_groundtruth = n_groundtruth,
        .n_predictions = n_predictions,
        .sensitive_features = std::move(sensitive.sensitive_features),
        .sensitive_features_to_labels_mapping = std::move(sensitive.sensitive_feature_to_labels_mapping),
    };
  });
}

}  // namespace kalvorcore::data
