/*
 * Binds the uncertainty aspect to its three task functions. Each calculate_rating_* method passes
 * run_rated_task its task's stored settings blob, the config, a lambda that calls the matching
 * task function, and the UncertaintyEnum enumeration used for the band. The lambda receives the
 * config and the task settings as arguments. It reaches application_input only through a reference
 * capture, so it must be invoked before the method returns. The class keeps no state of its own;
 * only the attributes object below is shared.
 */
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"

#include "kalvorcore/evaluation/uncertainty/classification.hpp"
#include "kalvorcore/evaluation/uncertainty/detection.hpp"
#include "kalvorcore/evaluation/uncertainty/regression.hpp"

namespace kalvorcore::evaluation::uncertainty {

const AspectAttributes& UncertaintyEvaluation::class_attributes() {
  // Built once on first use; every call returns this same object. The regression lists are empty,
  // so this aspect declares no regression metrics or figures. The detection keys are templates
  // formatted with the IoU threshold to four decimals: 0.5 gives
  // "uncertainty_reliability_diagram_iou_0.5000_fig".
  static const AspectAttributes attributes{
      .full_title = "Uncertainty Quality",
      .short_title = "uncertainty",
      .metrics_classification = {"ece", "mce", "nll", "brier"},
      .metrics_regression = {},
      .metrics_detection = {"ece", "mce", "nll", "brier", "dece_xy", "dece_wh"},
      .figures_classification = {"uncertainty_reliability_diagram_fig"},
      .figures_regression = {},
      .figures_detection = {"uncertainty_reliability_diagram_iou_{iou_thr:.4f}_fig",
                            "uncertainty_reliability_diagram_xy_iou_{iou_thr:.4f}_fig",
                            "uncertainty_reliability_diagram_wh_iou_{iou_thr:.4f}_fig"},
  };
  return attributes;
}

std::string_view UncertaintyEvaluation::settings_classification() {
  // Each task reads its own blob by key, so these keys must match the names under which the
  // settings are stored.
  return settings_blob("uncertainty_classification");
}
std::string_view UncertaintyEvaluation::settings_regression() { return settings_blob("uncertainty_regression"); }
std::string_view UncertaintyEvaluation::settings_detection() { return settings_blob("uncertainty_detection"); }

Dict UncertaintyEvaluation::calculate_rating_classification(const Value& config,
                                                            const data::ClassificationData& application_input) {
  return run_rated_task(
      settings_classification(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_classification(c, task_settings, application_input);
      },
      enum_class<UncertaintyEnum>());
}

Dict UncertaintyEvaluation::calculate_rating_regression(const Value& config,
                                                        const data::RegressionData& application_input) {
  return run_rated_task(
      settings_regression(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_regression(c, task_settings, application_input);
      },
      enum_class<UncertaintyEnum>());
}

Dict UncertaintyEvaluation::calculate_rating_detection(const Value& config,
                                                       const data::DetectionData& application_input) {
  return run_rated_task(
      settings_detection(), config,
      [&](const Value& c, Value& task_settings) {
        return _calculate_rating_detection(c, task_settings, application_input);
      },
      enum_class<UncertaintyEnum>());
}

}  // namespace kalvorcore::evaluation::uncertainty
