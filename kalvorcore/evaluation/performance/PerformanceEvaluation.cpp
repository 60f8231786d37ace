/*
 * Implements the three task entry points of the performance aspect. Each decodes its task settings
 * from a stored blob, hands config, settings and input to the matching task function, and returns
 * that mapping as it is. Any error leaves through the basic exception wrapper. The attribute table
 * is built once and shared by every caller.
 */
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/performance/classification.hpp"
#include "kalvorcore/evaluation/performance/detection.hpp"
#include "kalvorcore/evaluation/performance/regression.hpp"

namespace kalvorcore::evaluation::performance {

const AspectAttributes& PerformanceEvaluation::class_attributes() {
  // This is a function-local static, so it is built on the first call and the returned reference
  // stays valid for the rest of the program. Regression lists no metrics and no figures. The
  // detection figure names keep the {iou_thr:.4f} placeholder unformatted here.
  static const AspectAttributes attributes{
      .full_title = "AI Performance",
      .short_title = "performance",
      .metrics_classification = {"accuracy", "balanced_accuracy", "precision", "recall", "f1"},
      .metrics_regression = {},
      .metrics_detection = {"ap", "precision", "recall", "f1"},
      .figures_classification = {"confusion_matrix_fig"},
      .figures_regression = {},
      .figures_detection = {"bar_chart_detection_performance_iou_{iou_thr:.4f}_fig",
                            "precision_recall_curve_iou_{iou_thr:.4f}_fig"},
  };
  return attributes;
}

std::string_view PerformanceEvaluation::settings_classification_detection() {
  return settings_blob("performance_classification_detection");
}
std::string_view PerformanceEvaluation::settings_regression() { return settings_blob("performance_regression"); }

Dict PerformanceEvaluation::calculate_rating_classification(const Value& config,
                                                            const data::ClassificationData& application_input) {
  return _basic_exception_wrapper([&] {
    // Decoding runs inside the wrapper, so a malformed settings blob is reported like any other
    // task error. The blob is decoded again on every call rather than cached.
    const Value task_settings = _decode_settings(settings_classification_detection());
    return _calculate_rating_classification(config, task_settings, application_input);
  });
}

Dict PerformanceEvaluation::calculate_rating_regression(const Value& config,
                                                        const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    // Regression reads its own blob key, so its settings can change without touching
    // classification or detection.
    const Value task_settings = _decode_settings(settings_regression());
    return _calculate_rating_regression(config, task_settings, application_input);
  });
}

Dict PerformanceEvaluation::calculate_rating_detection(const Value& config,
                                                       const data::DetectionData& application_input) {
  return _basic_exception_wrapper([&] {
    // Detection decodes the same blob as classification, so an edit to that blob affects both
    // tasks.
    const Value task_settings = _decode_settings(settings_classification_detection());
    return _calculate_rating_detection(config, task_settings, application_input);
  });
}

}  // namespace kalvorcore::evaluation::performance
