/*
 * Defines the data set aspect. It declares the aspect's titles and chart keys, and it routes each
 * of the three task methods through run_rated_task with that task's stored settings blob, its task
 * function and the DataEnum band class. The input record is not passed to run_rated_task; instead
 * it is bound into a lambda that forwards it to the task function.
 */
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"

#include "kalvorcore/evaluation/data_evaluation/classification.hpp"
#include "kalvorcore/evaluation/data_evaluation/detection.hpp"
#include "kalvorcore/evaluation/data_evaluation/regression.hpp"

namespace kalvorcore::evaluation::data_evaluation {

const AspectAttributes& DataEvaluation::class_attributes() {
  // Built once on first call and shared by every caller. "{feature_name}" in a chart key stands
  // for each sensitive attribute name, as in the "feature_<name>_ratio_dataset_fig" keys that the
  // task functions set.
  static const AspectAttributes attributes{
      .full_title = "Data Set Evaluation",
      .short_title = "data_evaluation",
      .metrics_classification = {},
      .metrics_regression = {},
      .metrics_detection = {},
      .figures_classification = {"cls_ratio_dataset_fig", "feature_{feature_name}_ratio_dataset_fig"},
      .figures_regression = {},
      .figures_detection = {"target_data_distribution_fig", "pred_data_distribution_fig",
                            "feature_{feature_name}_ratio_dataset_fig"},
  };
  return attributes;
}

std::string_view DataEvaluation::settings_classification() { return settings_blob("data_evaluation_classification"); }
std::string_view DataEvaluation::settings_regression() { return settings_blob("data_evaluation_regression"); }
std::string_view DataEvaluation::settings_detection() { return settings_blob("data_evaluation_detection"); }

Dict DataEvaluation::calculate_rating_classification(const Value& config,
                                                     const data::ClassificationData& application_input) {
  // The lambda holds application_input by reference; run_rated_task calls it before returning,
  // while the input still exists.
  return run_rated_task(
      settings_classification(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_classification(c, task_settings, application_input);
      },
      enum_class<DataEnum>());
}

Dict DataEvaluation::calculate_rating_regression(const Value& config, const data::RegressionData& application_input) {
  return run_rated_task(
      settings_regression(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_regression(c, task_settings, application_input);
      },
      enum_class<DataEnum>());
}

Dict DataEvaluation::calculate_rating_detection(const Value& config, const data::DetectionData& application_input) {
  return run_rated_task(
      settings_detection(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_detection(c, task_settings, application_input);
      },
      enum_class<DataEnum>());
}

}  // namespace kalvorcore::evaluation::data_evaluation
