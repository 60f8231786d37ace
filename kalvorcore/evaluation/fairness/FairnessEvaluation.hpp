#pragma once

#include <string_view>

#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/rating_enum.hpp"

namespace kalvorcore::evaluation::fairness {

// The "Fairness Evaluation" aspect. Created without arguments; holds no state.
class FairnessEvaluation : public AbstractEvaluation {
 public:
  // The class attributes (titles, logged metrics and chart-key templates).
  static const AspectAttributes& class_attributes();
  const AspectAttributes& attributes() const override { return class_attributes(); }

  // The stored rating settings of each task (Base64 blobs for _decode_settings).
  static std::string_view settings_classification();
  static std::string_view settings_regression();
  static std::string_view settings_detection();
};

}  // namespace kalvorcore::evaluation::fairness
