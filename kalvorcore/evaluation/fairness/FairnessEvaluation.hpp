#pragma once

#include <string_view>

#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/rating_enum.hpp"

namespace kalvorcore::evaluation::fairness {

// The "Fairness Evaluation" aspect. Created without arguments; holds no state. Each task
// method decodes its stored settings, runs the task function (classification.hpp,
// regression.hpp, detection.hpp), decodes the settings afresh and appends rating_enum
// (a FairnessEnum member) and rating_fairness_fig to the task function's mapping, which it
// returns. Errors leave through the error wrapper.
class FairnessEvaluation : public AbstractEvaluation {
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

}  // namespace kalvorcore::evaluation::fairness
