#pragma once

#include <string_view>

#include "kalvorcore/evaluation/AbstractEvaluation.hpp"

namespace kalvorcore::evaluation::performance {

// The "AI Performance" aspect. Not rated: each task method decodes its settings afresh,
// runs its task function and returns that mapping unchanged (no rating keys, no colour
// bar). Created without arguments; holds no state. Errors leave through the error wrapper.
class PerformanceEvaluation : public AbstractEvaluation {
 public:
  static const AspectAttributes& class_attributes();
  const AspectAttributes& attributes() const override { return class_attributes(); }

  // Classification and detection share one stored settings blob; regression has its own.
  static std::string_view settings_classification_detection();
  static std::string_view settings_regression();

  Dict calculate_rating_classification(const Value& config, const data::ClassificationData& application_input) override;
  Dict calculate_rating_regression(const Value& config, const data::RegressionData& application_input) override;
  Dict calculate_rating_detection(const Value& config, const data::DetectionData& application_input) override;
};

}  // namespace kalvorcore::evaluation::performance
