#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"

namespace kalvorcore::evaluation::data_evaluation {

const AspectAttributes& DataEvaluation::class_attributes() {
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

}  // namespace kalvorcore::evaluation::data_evaluation
