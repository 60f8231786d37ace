#pragma once

// The input records of one evaluation, built once by the intake and read by the aspects.
//
// Records are aggregates with const fields: build them with designated initialisers,
//   ClassificationData data{.distinct_classes = ..., .target = ..., ...};
// and read the fields by name; nothing can change a field afterwards. Views and
// fingerprints are member functions computed afresh on every call; the one exception are
// the class codes of a classification record, mapped once and kept (see target_codes and
// target_class_codes).
//
// Fingerprints (hash, hash_predictions, hash_annotations) are 32 lower-case hexadecimal
// MD5 digests built from the recipes below out of array fingerprints and counts, with the
// hashed or the raw combination of fingerprint.hpp; an absent part contributes the count
// 0, an empty mapping the fingerprints of an empty array. They are the same in every run
// and process. Key-list fingerprint of a mapping: the fingerprint of the array of its keys
// (texts, or the thresholds as doubles); value fingerprint: the fingerprint of the text
// array of its values' fingerprints, both in the mapping's order.
// `fingerprints()` gives all three at once, hashing each array a single time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/OrderedMap.hpp"
#include "kalvorcore/data/filter_labels.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::data {

// Intersection-over-union threshold -> one 0.0/1.0 flag per object.
using MatchedFlags = OrderedMap<double, NdArray<double>>;
// Intersection-over-union threshold -> per prediction, the position in the ground-truth
// record of the object it is matched to, −1 when it is not matched.
using MatchedIndex = OrderedMap<double, NdArray<std::int64_t>>;

// The position of each label in `distinct_classes` (a label listed twice maps to its later
// position). The returned function raises KeyError with the label's repr as message
// ("5", "'c'") for a label that is not a class; it runs outside the error policy.
using ClassMapping = std::function<NdArray<std::int64_t>(const Labels& labels)>;
KALVOR_API ClassMapping get_class_mapping_to_int(const Labels& distinct_classes);

// The array fingerprint of one array (element hash of platform/table/hash.hpp, MD5 over the
// 8-byte little-endian values in row-major order).
KALVOR_API std::string _hash_array(const NdArray<double>& array);
KALVOR_API std::string _hash_array(const NdArray<std::int64_t>& array);
KALVOR_API std::string _hash_array(const NdArray<std::uint8_t>& array);
KALVOR_API std::string _hash_array(const Labels& array);

// The three fingerprints of a record: hash(), hash_predictions(), hash_annotations().
struct RecordFingerprints {
  std::string joint, predictions, annotations;
};

// The class codes of one record's samples (positions in distinct_classes): one byte a sample
// while there are at most 256 classes (`narrow`), else four (`wide`); the other span is empty.
struct ClassCodes {
  std::span<const std::uint8_t> narrow;
  std::span<const std::int32_t> wide;

  std::size_t size() const { return narrow.size() + wide.size(); }
  // f(narrow) or f(wide): the one that holds the codes (narrow for no sample).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return wide.empty() ? f(narrow) : f(wide);
  }
};

namespace detail {
// The class codes of one classification record, filled on first use (types.cpp).
struct ClassCodeCache;
KALVOR_API std::shared_ptr<ClassCodeCache> new_class_code_cache();
}  // namespace detail

struct KALVOR_API ClassificationData {
  const Labels distinct_classes;     // K classes; column order of `confidence`
  const Labels target;               // n ground-truth classes
  const Labels labels;               // n predicted classes, aligned with `target`
  const NdArray<double> confidence;  // n x K
  const std::int64_t n_groundtruth;
  const std::int64_t n_predictions;
  const SensitiveFeatures sensitive_features;
  const SensitiveFeaturesToLabels sensitive_features_to_labels_mapping;
  // Filled by target_codes()/label_codes(); copies of a record share it, as they share every
  // field's value. Leave it out when building a record.
  const std::shared_ptr<detail::ClassCodeCache> class_code_cache = detail::new_class_code_cache();

  // K == 2.
  bool is_binary() const;
  // Class indices; under the error policy, so a label that is no class raises the
  // rewritten KeyError "Dear Lord, please fix the following error: <label repr>".
  NdArray<std::int64_t> target_int() const;
  NdArray<std::int64_t> labels_int() const;
  // The same class indices, mapped once on the first call and kept with the record, so that
  // the aspects share one coding (safe to call from several threads). The same errors as
  // target_int(); a call that raises keeps nothing, so the next call raises again.
  std::span<const std::int32_t> target_codes() const;
  std::span<const std::int32_t> label_codes() const;
  // The same codes kept in one byte a sample for at most 256 classes (mapped once, kept, the
  // same errors): what a pass over the samples reads when it has no use for four bytes.
  ClassCodes target_class_codes() const;
  ClassCodes label_class_codes() const;
  // n x K, 1.0 in the column of each sample's class index.
  NdArray<double> target_onehot() const;
  NdArray<double> labels_onehot() const;
  // 1 where target equals labels, else 0 (from the kept codes once both are mapped: equal
  // labels have equal positions, and a position holds one class).
  NdArray<std::uint8_t> matched() const;

  // hashed(fp(labels), fp(confidence), n_predictions)
  std::string hash_predictions() const;
  // hashed(fp(distinct_classes), fp(target), n_groundtruth, keys(sensitive_features),
  //        values(sensitive_features), keys(mapping), values(mapping))
  std::string hash_annotations() const;
  // hashed(hash_predictions, hash_annotations)
  std::string hash() const;
  // hash() from the two parts already at hand, so that no array is hashed twice.
  static std::string hash_of_parts(const std::string& predictions, const std::string& annotations);
  RecordFingerprints fingerprints() const;

  // The entries of `labels` (one per sample) whose `target` is in the class list of
  // `feature_name`; errors of filter_labels.
  Labels filter_labels_by_sensitive_feature(const std::string& feature_name, const Labels& labels) const;
};

struct KALVOR_API RegressionData {
  const NdArray<double> target;                      // n
  const NdArray<double> predicted;                   // n, aligned with `target`
  const std::optional<NdArray<double>> pred_stddev;  // n, all > 0, or absent
  const std::int64_t n_groundtruth;
  const std::int64_t n_predictions;
  const SensitiveFeatures sensitive_features;

  bool has_uncertainty() const;
  // The values of `feature_name` coded as their position among the distinct values in
  // ascending order. Under the error policy: an unknown name raises the rewritten
  // KeyError "Dear Lord, please fix the following error: '<feature_name>'".
  NdArray<std::int64_t> sensitive_feature_as_int(const std::string& feature_name) const;

  // raw(fp(predicted), fp(pred_stddev) or 0, n_predictions)
  std::string hash_predictions() const;
  // hashed(fp(target), n_groundtruth, keys(sensitive_features), values(sensitive_features))
  std::string hash_annotations() const;
  // hashed(fp(target), fp(predicted), fp(pred_stddev) or 0, n_groundtruth, n_predictions,
  //        keys(sensitive_features), values(sensitive_features))
  std::string hash() const;
  RecordFingerprints fingerprints() const;
};

struct KALVOR_API DetectionObjects {
  const Labels distinct_classes;                              // K classes
  const Labels labels;                                        // m
  const std::optional<NdArray<double>> confidence;            // m (predictions), absent (ground truth)
  const NdArray<double> centerx;                              // m, box centre x / image width
  const NdArray<double> centery;                              // m, box centre y / image height
  const NdArray<double> width;                                // m, box width / image width
  const NdArray<double> height;                               // m, box height / image height
  const MatchedFlags matched;                                 // the keys are DetectionData::iou_scores
  const std::optional<SensitiveFeatures> sensitive_features;  // ground truth only
  const std::optional<SensitiveFeaturesToLabels> sensitive_features_to_labels_mapping;  // ground truth only
  // Predictions only (empty for ground truth): the object each matched prediction took, so
  // that an object matched by several predictions (matching "max") counts once. Not part
  // of the fingerprints, which the flags already determine for one configuration.
  const MatchedIndex matched_index = {};

  NdArray<std::int64_t> labels_int() const;
  NdArray<double> labels_onehot() const;
  // The entries of `values` (one per object) whose label is in the class list of
  // `feature_name`. RuntimeError (rewritten) without a class-list mapping.
  NdArray<double> filter_labels_by_sensitive_feature(const std::string& feature_name,
                                                     const NdArray<double>& values) const;
  // hashed(fp(distinct_classes), fp(labels), fp(confidence) or 0, fp(centerx),
  //        fp(centery), fp(width), fp(height), keys(matched) or 0, values(matched) or 0,
  //        keys/values of sensitive_features or 0, 0, keys/values of the mapping or 0, 0);
  // the match items are 0 when `with_matched` is false.
  std::string hash(bool with_matched = true) const;
  // hash(true) and hash(false), each array hashed once.
  std::pair<std::string, std::string> hash_with_and_without_matched() const;
};

struct KALVOR_API DetectionData {
  const NdArray<double> iou_scores;  // ascending thresholds
  const DetectionObjects predictions;
  const DetectionObjects groundtruth;
  const std::int64_t n_groundtruth;
  const std::int64_t n_predictions;

  // raw(predictions.hash(false), n_predictions): 256 bytes digested.
  std::string hash_predictions() const;
  // raw(groundtruth.hash(false), n_groundtruth)
  std::string hash_annotations() const;
  // raw(fp(iou_scores), predictions.hash(), groundtruth.hash(), n_groundtruth,
  //     n_predictions): 640 bytes digested.
  std::string hash() const;
  RecordFingerprints fingerprints() const;
};

}  // namespace kalvorcore::data
