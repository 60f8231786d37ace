/*
 * Builds the inputs the aspect benchmarks share from plain values. unit gives a repeatable
 * fraction for an index and a seed. english_config wraps a Dict whose "language" member holds an
 * English Language object, then sets any further members given. The two record builders move plain
 * vectors into the library's classification and regression records. Both builders take the
 * ground-truth count and the prediction count from the target's length, so callers must pass
 * labels, predictions and confidences of that same length.
 */
#pragma once

// Inputs the aspect benchmarks share: deterministic numbers, a configuration in English and
// records built from plain vectors.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/language/Language.hpp"

namespace bench_inputs {

// Deterministic pseudo-random numbers in [0, 1).
inline double unit(std::size_t i, double seed) {
  // Taking the fractional part of a large multiple of a sine gives a value that looks random but
  // depends only on i and seed, so every run sees the same inputs. floor keeps the result
  // non-negative even when v is negative, e.g. v = -2.3 gives -2.3 - (-3) = 0.7.
  const double v = std::sin(static_cast<double>(i) * 12.9898 + seed) * 43758.5453;
  return v - std::floor(v);
}

// A configuration with the English language and the given further members.
inline kalvorcore::Value english_config(std::initializer_list<kalvorcore::Dict::value_type> members = {}) {
  kalvorcore::Dict cfg;
  cfg.set("language", kalvorcore::Value(std::make_shared<kalvorcore::language::Language>(kalvorcore::Value("en"))));
  for (const auto& [key, value] : members) cfg.set(key, value);
  return kalvorcore::Value(std::move(cfg));
}

inline kalvorcore::data::ClassificationData classification_record(
    std::vector<std::int64_t> classes, std::vector<std::int64_t> target, std::vector<std::int64_t> labels,
    kalvorcore::NdArray<double> confidence, kalvorcore::data::SensitiveFeatures features = {},
    kalvorcore::data::SensitiveFeaturesToLabels mapping = {}) {
  // n is read before target is moved into the record, since a moved-from vector's size is no
  // longer meaningful.
  const auto n = static_cast<std::int64_t>(target.size());
  return kalvorcore::data::ClassificationData{.distinct_classes = kalvorcore::data::Labels(std::move(classes)),
                                              .target = kalvorcore::data::Labels(std::move(target)),
                                              .labels = kalvorcore::data::Labels(std::move(labels)),
                                              .confidence = std::move(confidence),
                                              .n_groundtruth = n,
                                              .n_predictions = n,
                                              .sensitive_features = std::move(features),
                                              .sensitive_features_to_labels_mapping = std::move(mapping)};
}

inline kalvorcore::data::RegressionData regression_record(
    std::vector<double> target, std::vector<double> predicted,
    std::optional<kalvorcore::NdArray<double>> stddev = std::nullopt,
    kalvorcore::data::SensitiveFeatures features = {}) {
  // Read before the move for the same reason; both counts use it.
  const auto n = static_cast<std::int64_t>(target.size());
  return kalvorcore::data::RegressionData{.target = kalvorcore::NdArray<double>(std::move(target)),
                                          .predicted = kalvorcore::NdArray<double>(std::move(predicted)),
                                          .pred_stddev = std::move(stddev),
                                          .n_groundtruth = n,
                                          .n_predictions = n,
                                          .sensitive_features = std::move(features)};
}

}  // namespace bench_inputs
