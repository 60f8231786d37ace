/*
 * Connects the fairness aspect to the shared rated-task driver. Each calculate_rating_* method
 * passes four things to run_rated_task: its task's stored settings blob, the caller's config, a
 * lambda and the FairnessEnum rating type. The lambda forwards the driver's config and task
 * settings, together with the captured input, to the matching task function. The method returns
 * the driver's mapping unchanged. class_attributes builds one static record on first use, and
 * every instance shares it through attributes().
 */
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"

#include "kalvorcore/evaluation/fairness/classification.hpp"
#include "kalvorcore/evaluation/fairness/detection.hpp"
#include "kalvorcore/evaluation/fairness/regression.hpp"

namespace kalvorcore::evaluation::fairness {

const AspectAttributes& FairnessEvaluation::class_attributes() {
  // Built once on the first call. The {feature_name} and {iou_thr:.4f} placeholders mirror the
  // keys the task functions write, e.g. selection_rate_diagram_age_iou_0.5000_fig for attribute
  // age at IoU 0.5.
  static const AspectAttributes attributes{
      .full_title = "Fairness Evaluation",
      .short_title = "fairness",
      .metrics_classification = {"demographic_parity_difference_score", "equalized_odds_difference_score"},
      .metrics_regression = {},
      .metrics_detection = {"demographic_parity_difference_score"},
      .figures_classification = {"selection_rate_diagram_{feature_name}_fig", "disparity_diagram_{feature_name}_fig"},
      .figures_regression = {},
      .figures_detection = {"selection_rate_diagram_{feature_name}_iou_{iou_thr:.4f}_fig"},
  };
  return attributes;
}

// The three keys differ only in the task suffix, and settings_blob resolves each one to its stored
// settings.
std::string_view FairnessEvaluation::settings_classification() { return settings_blob("fairness_classification"); }
std::string_view FairnessEvaluation::settings_regression() { return settings_blob("fairness_regression"); }
std::string_view FairnessEvaluation::settings_detection() { return settings_blob("fairness_detection"); }

Dict FairnessEvaluation::calculate_rating_classification(const Value& config,
                                                         const data::ClassificationData& application_input) {
  return run_rated_task(
      settings_classification(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_classification(c, task_settings, application_input);
      },
      enum_class<FairnessEnum>());
}

Dict FairnessEvaluation::calculate_rating_regression(const Value& config,
                                                     const data::RegressionData& application_input) {
  return run_rated_task(
      settings_regression(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_regression(c, task_settings, application_input);
      },
      enum_class<FairnessEnum>());
}

Dict FairnessEvaluation::calculate_rating_detection(const Value& config, const data::DetectionData& application_input) {
  return run_rated_task(
      settings_detection(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_detection(c, task_settings, application_input);
      },
      enum_class<FairnessEnum>());
}

}  // namespace kalvorcore::evaluation::fairness
