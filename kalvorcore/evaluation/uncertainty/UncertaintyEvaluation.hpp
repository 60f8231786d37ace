#pragma once

#include <string_view>

#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/rating_enum.hpp"

namespace kalvorcore::evaluation::uncertainty {

// The "Uncertainty Quality" aspect: how well the stated uncertainty (class or box confidences,
// predicted standard deviations) matches the errors the model makes. Each task method decodes
// the task's stored rating settings, runs the task function (classification.hpp,
// regression.hpp, detection.hpp) and appends to its result "rating_enum" (the UncertaintyEnum
// band of "rating_score", decided on settings decoded afresh) and "rating_uncertainty_fig" (the
// colour bar), in this order. Created without arguments; holds no state. Errors leave through
// the error wrapper.
class UncertaintyEvaluation : public AbstractEvaluation {
 public:
  // The class attributes (titles, logged metrics and chart-key templates).
  static const AspectAttributes& class_attributes();
  const AspectAttributes& attributes() const override { return class_attributes(); }

  // The stored rating settings of each task (Base64 blobs for _decode_settings).
  static std::string_view settings_classification();
  static std::string_view settings_regression();
  static std::string_view settings_detection();

  Dict calculate_rating_classification(const Value& config, const data::ClassificationData& application_input) override;
  Dict calculate_rating_regression(const Value& config, const data::RegressionData& application_input) override;
  Dict calculate_rating_detection(const Value& config, const data::DetectionData& application_input) override;
};

}  // namespace kalvorcore::evaluation::uncertainty
