#pragma once

// Shared by the uncertainty tests: configurations, settings and snippet lookups.

#include <memory>
#include <string>

#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::testing::uncertainty {

using evaluation::uncertainty::UncertaintyEvaluation;

// A configuration as the entry hands it to the aspect (language object in place).
inline Value config(std::int64_t ece_bins = 5, std::int64_t sample_threshold = 3, std::int64_t dece_bins = 2,
                    const std::string& lang = "en") {
  return Value::dict({{"language", Value(std::make_shared<language::Language>(Value(lang)))},
                      {"task_settings", Value::dict({{"detection_confidence_thr", 0.3}})},
                      {"uncertainty", Value::dict({{"examine", true},
                                                   {"ece_bins", ece_bins},
                                                   {"ece_sample_threshold", sample_threshold},
                                                   {"dece_bins", dece_bins}})}});
}

// The shipped settings of a task, decoded.
inline Value settings(const std::string& task) {
  const UncertaintyEvaluation aspect;
  if (task == "classification") return aspect._decode_settings(UncertaintyEvaluation::settings_classification());
  if (task == "regression") return aspect._decode_settings(UncertaintyEvaluation::settings_regression());
  return aspect._decode_settings(UncertaintyEvaluation::settings_detection());
}

// The uncertainty recommendation snippet of `band` ("GOOD", ...) and `aspect` ("METRICS", ...).
inline std::string recommendation(const std::string& band, const std::string& aspect) {
  return language::Language(Value("en")).get("uncertainty", "recommendations", band + "_" + aspect);
}

inline std::string reasons(const std::string& metrics, const std::string& homogeneity, const std::string& outliers) {
  return recommendation(metrics, "METRICS") + "\n\n" + recommendation(homogeneity, "HOMOGENEITY") + "\n\n" +
         recommendation(outliers, "OUTLIERS");
}

}  // namespace kalvorcore::testing::uncertainty
