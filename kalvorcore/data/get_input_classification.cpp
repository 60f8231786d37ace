#include "kalvorcore/data/get_input_classification.hpp"

#include <string>

#include "kalvorcore/data/utils/get_class_labels.hpp"
#include "kalvorcore/data/utils/get_confidence.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

// A repeated identifier would pair one sample with several others after sorting.
void reject_duplicate_identifiers(const Table& sorted, const char* which) {
  const Index& index = sorted.index();
  const std::size_t i = index.adjacent_repeat();
  if (i < index.size())
    throw _expected_error(ValueError("Found duplicate sample identifier " + label_text(index.label(i)) +
                                     " in the row index of the " + which +
                                     " dataframe. Sample identifiers must be unique."));
}

}  // namespace

std::pair<Table, Table> _sorted_sample_tables(std::string_view task, const TableInput& annotations,
                                              const TableInput& predictions) {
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
  const std::vector<std::size_t> order = gt->index().sort_order();
  Table sorted_gt = gt->take(order);
  Table sorted_pred = pred->index() == gt->index() ? pred->take(order) : pred->sort_by_index();
  reject_duplicate_identifiers(sorted_gt, "annotations");
  reject_duplicate_identifiers(sorted_pred, "predictions");
  if (sorted_gt.num_rows() != sorted_pred.num_rows())
    throw _expected_error(ValueError("The lengths of annotations and predictions dataframes do not match. For " + mode +
                                     " task, both dataframes are expected to be of equal lengths."));
  // Equal lengths: two indices of different label kinds compare unequal here.
  if (!(sorted_gt.index() == sorted_pred.index()))
    throw _expected_error(
        RuntimeError("The pd.DataFrame indices for ground-truth data and network predictions do not match."));
  return {std::move(sorted_gt), std::move(sorted_pred)};
}

ClassificationData get_input_classification(const Value& config, const TableInput& annotations,
                                            const TableInput& predictions) {
  return _basic_exception_wrapper([&]() -> ClassificationData {
    const auto [gt, pred] = _sorted_sample_tables("classification", annotations, predictions);
    utils::ClassLabels classes = utils::get_class_labels(config, gt, pred);
    utils::ConfidenceResult confidence =
        utils::get_confidence_multiclass_or_binary(config, classes.distinct_classes, pred);
    utils::SensitiveFeatureResult sensitive =
        utils::get_sensitive_features(config, gt, confidence.distinct_classes, classes.target);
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
