/*
 * Gives the data records their derived views and fingerprints. For fingerprints, a record's arrays
 * are gathered into one SideBySide, digested together, and their prints arranged into item lists.
 * These are combined with hashed_combination or raw_combination; fingerprints() gets all three
 * results from one pass over the arrays. Class codes come from ClassCoder, which maps labels to
 * class positions through a dense table or an ordered map. ClassificationData keeps those codes in
 * a shared cache, one slot per label array. Each slot is filled once under a mutex and read
 * afterwards without locking.
 */
#include "kalvorcore/data/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "kalvorcore/data/fingerprint.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data {
namespace {

using Items = std::vector<FingerprintItem>;

// Digests the array's contiguous doubles, in storage order.
std::string fp(const NdArray<double>& a) { return fingerprint(std::span<const double>(a.data(), a.size())); }

// A negative count raises before the cast. Without the check, -1 would become 2^64 - 1; instead it
// raises "a record count cannot be negative: -1".
FingerprintItem count(std::int64_t n) {
  if (n < 0) throw ValueError(fmt::format("a record count cannot be negative: {}", n));
  return static_cast<std::uint64_t>(n);
}

// Only the keys are digested, in the mapping's own order, so two mappings with the same keys and
// different values give the same print.
template <class V>
std::string key_list_fingerprint(const OrderedMap<std::string, V>& mapping) {
  return fingerprint(std::span<const std::string>(mapping.keys()));
}

// The keys of a MatchedFlags are its IoU thresholds, digested as doubles in the order keys()
// returns them.
std::string key_list_fingerprint(const MatchedFlags& matched) {
  const std::vector<double> keys = matched.keys();
  return fingerprint(std::span<const double>(keys));
}

// Each entry's labels are digested on their own, then the list of those prints is digested.
// Swapping two entries therefore changes the result.
std::string value_fingerprint(const SensitiveFeaturesToLabels& mapping) {
  std::vector<std::string> prints;
  for (const auto& [name, labels] : mapping) prints.push_back(fingerprint(labels));
  return fingerprint(std::span<const std::string>(prints));
}

// The arrays and sensitive columns of one record, fingerprinted together: add() gives the
// position of a column's print, and prints() digests the columns of one length side by side.
class SideBySide {
 public:
  // Columns are only appended, so a returned position stays valid and indexes the vector that
  // prints() returns.
  std::size_t add(HashedColumn column) {
    columns_.push_back(std::move(column));
    return columns_.size() - 1;
  }
  std::size_t add(const NdArray<double>& a) { return add(hashed_column(a.values())); }
  std::size_t add(const Labels& labels) { return add(hashed_column(labels)); }
  // The positions of the mapping's columns, in the mapping's order.
  std::vector<std::size_t> add_values(const SensitiveFeatures& mapping) {
    std::vector<std::size_t> at;
    for (const auto& [name, values] : mapping) at.push_back(add(hashed_column(values)));
    return at;
  }
  // One print per added column, in the order of the add calls.
  std::vector<std::string> prints() const { return fingerprints(columns_); }

 private:
  std::vector<HashedColumn> columns_;
};

// The value fingerprint of a mapping from the prints of its columns at `at`.
std::string value_fingerprint(const std::vector<std::string>& prints, const std::vector<std::size_t>& at) {
  // Picks the prints of one mapping's columns out of the shared list, in the mapping's order.
  std::vector<std::string> values;
  for (const std::size_t a : at) values.push_back(prints[a]);
  return fingerprint(std::span<const std::string>(values));
}

// The fingerprint of the list of the mapping's column fingerprints, its columns digested
// side by side.
std::string value_fingerprint(const SensitiveFeatures& mapping) {
  SideBySide columns;
  const std::vector<std::size_t> at = columns.add_values(mapping);
  return value_fingerprint(columns.prints(), at);
}

// The parts of a record's recipes that come from its arrays, those of one side or both.
enum class Sides { predictions, annotations, both };

// Sides::both passes both tests, so one call collects the arrays of both sides.
bool has_predictions(Sides sides) { return sides != Sides::annotations; }
bool has_annotations(Sides sides) { return sides != Sides::predictions; }

struct RegressionParts {
  FingerprintItem target, predicted, spread, keys, values;
};

// Annotation arrays are added first, then prediction arrays. With Sides::both, pred_stddev and two
// sensitive features, the positions are target 0, features 1 and 2, predicted 3, spread 4.
RegressionParts regression_parts(const RegressionData& r, Sides sides) {
  SideBySide columns;
  std::size_t target = 0, predicted = 0, spread = 0;
  std::vector<std::size_t> values;
  if (has_annotations(sides)) {
    target = columns.add(r.target);
    values = columns.add_values(r.sensitive_features);
  }
  if (has_predictions(sides)) {
    predicted = columns.add(r.predicted);
    if (r.pred_stddev) spread = columns.add(*r.pred_stddev);
  }
  const std::vector<std::string> prints = columns.prints();
  // Items of a side that is not asked for stay the integer 0. spread also stays 0 whenever
  // pred_stddev is absent, even for the predictions side.
  RegressionParts out{std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}};
  if (has_annotations(sides)) {
    out.target = prints[target];
    out.keys = key_list_fingerprint(r.sensitive_features);
    out.values = value_fingerprint(prints, values);
  }
  if (has_predictions(sides)) {
    out.predicted = prints[predicted];
    if (r.pred_stddev) out.spread = prints[spread];
  }
  return out;
}

struct ClassificationParts {
  FingerprintItem labels, confidence, target, values;
};

// Here the prediction arrays come first: with Sides::both, labels are at 0, confidence at 1,
// target at 2 and the sensitive columns from 3 on.
ClassificationParts classification_parts(const ClassificationData& r, Sides sides) {
  SideBySide columns;
  std::size_t labels = 0, confidence = 0, target = 0;
  std::vector<std::size_t> values;
  if (has_predictions(sides)) {
    labels = columns.add(r.labels);
    confidence = columns.add(r.confidence);
  }
  if (has_annotations(sides)) {
    target = columns.add(r.target);
    values = columns.add_values(r.sensitive_features);
  }
  const std::vector<std::string> prints = columns.prints();
  ClassificationParts out{std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}};
  if (has_predictions(sides)) {
    out.labels = prints[labels];
    out.confidence = prints[confidence];
  }
  if (has_annotations(sides)) {
    out.target = prints[target];
    out.values = value_fingerprint(prints, values);
  }
  return out;
}

// Row-major n×k matrix of zeros with one 1.0 per row. Indices [2, 0] with k = 3 give
// [[0,0,1],[1,0,0]]. An index outside [0, k) raises IndexError, and nothing is returned.
NdArray<double> onehot(const NdArray<std::int64_t>& indices, std::size_t k) {
  const std::size_t n = indices.size();
  NdArray<double> out(Shape{n, k}, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t c = indices.data()[i];
    if (c < 0 || static_cast<std::size_t>(c) >= k) {
      throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", c, k));
    }
    out.data()[i * k + static_cast<std::size_t>(c)] = 1.0;
  }
  return out;
}

// Builds a new mapping on every call; nothing is kept between calls.
NdArray<std::int64_t> class_indices(const Labels& distinct_classes, const Labels& labels) {
  return _basic_exception_wrapper([&] { return get_class_mapping_to_int(distinct_classes)(labels); });
}

}  // namespace

namespace {

// The position of each label among the classes: a table over the classes' span when they are
// integers a small span apart, else a sorted search. One coder serves the mapping function and
// the codes a record keeps.
class ClassCoder {
 public:
  // Uses the table only for integer classes whose span is below 65536. Classes {3, 7, 5} give base
  // 3, span 5 and the six-entry table [0, -1, 2, -1, 1, -1]. Empty integer classes skip the table
  // because of the empty() test, so minmax_element's end is never dereferenced.
  explicit ClassCoder(const Labels& distinct_classes) {
    if (distinct_classes.is_int()) {
      const std::vector<std::int64_t>& classes = distinct_classes.ints();
      const auto [lo, hi] = std::minmax_element(classes.begin(), classes.end());
      constexpr std::uint64_t small_span = std::uint64_t{1} << 16;
      // Distances are unsigned: classes at both ends of the integer range are 2^64 - 1 apart.
      if (!classes.empty() && distance(*lo, *hi) < small_span) {
        base_ = *lo;
        span_ = distance(*lo, *hi) + 1;
        // One entry past the span, -1, takes every label outside it.
        table_.assign(span_ + 1, -1);
        for (std::size_t i = 0; i < classes.size(); ++i)
          table_[static_cast<std::size_t>(distance(base_, classes[i]))] = static_cast<std::int32_t>(i);
        tabled_ = true;
        return;
      }
    }
    // Text classes, and integer classes spread too wide for a table, go through an ordered map
    // from label to position.
    for (std::size_t i = 0; i < distinct_classes.size(); ++i) {
      position_[distinct_classes.at(i)] = static_cast<std::int64_t>(i);
    }
  }

  // Writes labels.size() positions to `out`; KeyError with the label's repr for a label
  // that is no class (the first one in order).
  template <class T>
  void code(const Labels& labels, T* out) const {
    // A table means integer classes, so no text label can match. The first text label is reported,
    // and an empty text array writes nothing.
    if (tabled_) {
      if (labels.is_text()) {
        if (labels.empty()) return;
        throw KeyError(repr(label_value(labels.at(0))));
      }
      const std::vector<std::int64_t>& values = labels.ints();
      const std::int64_t* v = values.data();
      const std::int32_t* table = table_.data();
      const std::uint64_t span = span_;
      const std::int64_t base = base_;
      // No test per label: the OR of the positions turns negative once a label missed, and
      // only then are the labels searched for the first such one.
      std::int32_t any_missing = 0;
      // Every position is written before any check. When a label misses, out already holds partial
      // codes when KeyError is raised, and callers must discard it.
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Unsigned distance: labels below the base wrap past the table's end.
        const std::uint64_t at = std::min(distance(base, v[i]), span);
        const std::int32_t c = table[at];
        // A position is negative only when it is -1, which sets the sign bit, so the OR is
        // negative exactly when some label missed.
        any_missing |= c;
        out[i] = static_cast<T>(c);
      }
      if (any_missing < 0) {
        for (std::size_t i = 0; i < values.size(); ++i) {
          // Second pass only after a miss, so the KeyError names the first missing label in array
          // order.
          if (table[std::min(distance(base, v[i]), span)] < 0) throw KeyError(repr(Value(v[i])));
        }
      }
      return;
    }
    // Stops at the first label with no class; the codes before it are already written.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Label label = labels.at(i);
      auto it = position_.find(label);
      if (it == position_.end()) throw KeyError(repr(label_value(label)));
      out[i] = static_cast<T>(it->second);
    }
  }

 private:
  // v - from modulo 2^64: exact for v >= from; for v < from beyond any class's distance from `from`.
  static std::uint64_t distance(std::int64_t from, std::int64_t v) {
    return static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(from);
  }

  // Picks the path in code(). table_ and base_ / span_ are used only when it is true, and
  // position_ only when it is false.
  bool tabled_ = false;
  std::int64_t base_ = 0;
  std::uint64_t span_ = 0;
  // span_ + 1 entries: one per integer in [base_, base_ + span_ - 1], plus the trailing -1.
  std::vector<std::int32_t> table_;
  std::map<Label, std::int64_t> position_;
};

}  // namespace

// The coder is built once per mapping and shared by every copy of the returned function. Each call
// allocates a new int64 array of labels.size() and raises KeyError for a label that is no class.
ClassMapping get_class_mapping_to_int(const Labels& distinct_classes) {
  return _basic_exception_wrapper([&] {
    return ClassMapping([coder = std::make_shared<const ClassCoder>(distinct_classes)](const Labels& labels) {
      NdArray<std::int64_t> out(Shape{labels.size()}, uninitialized);
      coder->code(labels, out.data());
      return out;
    });
  });
}

// Each overload digests the contiguous elements of its type; the Labels overload hands the array
// to fingerprint whole.
std::string _hash_array(const NdArray<double>& array) { return fp(array); }
std::string _hash_array(const NdArray<std::int64_t>& array) {
  return fingerprint(std::span<const std::int64_t>(array.data(), array.size()));
}
std::string _hash_array(const NdArray<std::uint8_t>& array) {
  return fingerprint(std::span<const std::uint8_t>(array.data(), array.size()));
}
std::string _hash_array(const Labels& array) { return fingerprint(array); }

// ---------------------------------------------------------------- ClassificationData

bool ClassificationData::is_binary() const { return distinct_classes.size() == 2; }

namespace detail {

// One mutex guards both slots. Filling one slot briefly blocks a reader of the other that has not
// yet seen its ready flag.
struct ClassCodeCache {
  // The codes of one label array: one byte a sample for at most 256 classes, and four when
  // asked for (target_codes, label_codes) or for more classes.
  struct Slot {
    // A ready flag is stored with release only after its array has been swapped in. Acquire loads
    // of the flag therefore see a complete array without taking the lock.
    std::atomic<bool> narrow_ready{false}, wide_ready{false};
    memory::TemporaryArray<std::uint8_t> narrow;
    memory::TemporaryArray<std::int32_t> wide;
  };
  std::mutex mutex;
  Slot target, labels;
};

std::shared_ptr<ClassCodeCache> new_class_code_cache() { return std::make_shared<ClassCodeCache>(); }

}  // namespace detail

namespace {

using Slot = detail::ClassCodeCache::Slot;

// Positions 0 to 255 fit in one byte, so the narrow codes serve up to 256 classes.
constexpr std::size_t narrow_classes = 256;

// Fills `slot`'s narrow codes (the lock held); raises as the mapping does, keeping nothing.
void fill_narrow(Slot& slot, const Labels& distinct_classes, const Labels& labels) {
  // A relaxed load is enough here because the caller holds the mutex, and every store of the flag
  // happens under it.
  if (slot.narrow_ready.load(std::memory_order_relaxed)) return;
  memory::TemporaryArray<std::uint8_t> codes(labels.size());
  // The codes go into a temporary first. If the coder raises, the swap is skipped and the slot
  // stays empty, so a later call retries the mapping.
  _basic_exception_wrapper([&] { ClassCoder(distinct_classes).code(labels, codes.data()); });
  slot.narrow.swap(codes);
  slot.narrow_ready.store(true, std::memory_order_release);
}

// The narrow codes of `labels` kept in `slot`, mapped by the first caller; the others wait.
std::span<const std::uint8_t> kept_narrow(detail::ClassCodeCache* cache, Slot& slot, const Labels& distinct_classes,
                                          const Labels& labels) {
  // The first check avoids the lock once the codes exist. fill_narrow checks again under the lock,
  // so only one thread maps.
  if (!slot.narrow_ready.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(cache->mutex);
    fill_narrow(slot, distinct_classes, labels);
  }
  return {slot.narrow.data(), slot.narrow.size()};
}

// The four-byte codes kept in `slot`: widened from the narrow ones where there are few
// classes (mapping those first), else mapped directly.
std::span<const std::int32_t> kept_wide(detail::ClassCodeCache* cache, Slot& slot, const Labels& distinct_classes,
                                        const Labels& labels) {
  if (!slot.wide_ready.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(cache->mutex);
    if (!slot.wide_ready.load(std::memory_order_relaxed)) {
      memory::TemporaryArray<std::int32_t> codes(labels.size());
      // For few classes, the narrow codes are filled as well and widened by copying. A later
      // narrow request then finds them ready without mapping again.
      if (distinct_classes.size() <= narrow_classes) {
        fill_narrow(slot, distinct_classes, labels);
        std::copy(slot.narrow.data(), slot.narrow.data() + slot.narrow.size(), codes.data());
      } else {
        _basic_exception_wrapper([&] { ClassCoder(distinct_classes).code(labels, codes.data()); });
      }
      slot.wide.swap(codes);
      slot.wide_ready.store(true, std::memory_order_release);
    }
  }
  return {slot.wide.data(), slot.wide.size()};
}

ClassCodes kept_codes(detail::ClassCodeCache* cache, Slot& slot, const Labels& distinct_classes, const Labels& labels) {
  // Exactly one span is set: narrow for at most 256 classes, wide otherwise. Callers test which
  // one is non-empty.
  if (distinct_classes.size() <= narrow_classes) return {kept_narrow(cache, slot, distinct_classes, labels), {}};
  return {{}, kept_wide(cache, slot, distinct_classes, labels)};
}

// Copies the 32-bit codes into a new 64-bit array; the cached codes are left as they are.
NdArray<std::int64_t> widened(std::span<const std::int32_t> codes) {
  NdArray<std::int64_t> out(Shape{codes.size()}, uninitialized);
  std::copy(codes.begin(), codes.end(), out.data());
  return out;
}

}  // namespace

// Always the four-byte codes, whatever the class count; the first call maps or widens them, and
// later calls return the cached span.
std::span<const std::int32_t> ClassificationData::target_codes() const {
  return kept_wide(class_code_cache.get(), class_code_cache->target, distinct_classes, target);
}
std::span<const std::int32_t> ClassificationData::label_codes() const {
  return kept_wide(class_code_cache.get(), class_code_cache->labels, distinct_classes, labels);
}
// The narrow codes when there are at most 256 classes, so large targets cost one byte a sample.
ClassCodes ClassificationData::target_class_codes() const {
  return kept_codes(class_code_cache.get(), class_code_cache->target, distinct_classes, target);
}
ClassCodes ClassificationData::label_class_codes() const {
  return kept_codes(class_code_cache.get(), class_code_cache->labels, distinct_classes, labels);
}

NdArray<std::int64_t> ClassificationData::target_int() const { return widened(target_codes()); }
NdArray<std::int64_t> ClassificationData::labels_int() const { return widened(label_codes()); }
// The width is the class count, so a record with 3 classes and 10 targets gives a 10×3 matrix.
NdArray<double> ClassificationData::target_onehot() const { return onehot(target_int(), distinct_classes.size()); }
NdArray<double> ClassificationData::labels_onehot() const { return onehot(labels_int(), distinct_classes.size()); }

// Reads the cache but never fills it, so before any code request it compares the raw labels. A
// length mismatch raises ValueError. Integer labels never equal text labels, so mixed kinds give
// all zeros.
NdArray<std::uint8_t> ClassificationData::matched() const {
  if (target.size() != labels.size()) {
    throw ValueError(fmt::format("cannot compare {} targets with {} labels", target.size(), labels.size()));
  }
  if (target.is_text() != labels.is_text()) return NdArray<std::uint8_t>::zeros(Shape{target.size()});
  NdArray<std::uint8_t> out(Shape{target.size()}, uninitialized);
  const auto compare_codes = [&out](const auto* t, const auto* l) {
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = t[i] == l[i] ? 1 : 0;
  };
  const Slot& t = class_code_cache->target;
  const Slot& l = class_code_cache->labels;
  // Both narrow arrays are needed. When one side has only narrow codes and the other only wide,
  // the code falls through to the next test.
  if (t.narrow_ready.load(std::memory_order_acquire) && l.narrow_ready.load(std::memory_order_acquire)) {
    compare_codes(t.narrow.data(), l.narrow.data());
    return out;
  }
  if (t.wide_ready.load(std::memory_order_acquire) && l.wide_ready.load(std::memory_order_acquire)) {
    compare_codes(t.wide.data(), l.wide.data());
    return out;
  }
  const auto compare = [&out](const auto& a, const auto& b) {
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) o[i] = a[i] == b[i] ? 1 : 0;
  };
  if (target.is_text()) {
    // Compares the label values themselves, element by element, with the same 0/1 result shape as
    // the code paths.
    compare(target.texts(), labels.texts());
  } else {
    compare(target.ints(), labels.ints());
  }
  return out;
}

namespace {

// Items of the predictions side: labels print, confidence print, prediction count.
Items classification_predictions(const ClassificationData& r, const ClassificationParts& parts) {
  return {parts.labels, parts.confidence, count(r.n_predictions)};
}

// Seven items, in this order: class list, target print, ground-truth count, sensitive feature
// names, their values, then the names and values of the feature-to-label mapping.
Items classification_annotations(const ClassificationData& r, const ClassificationParts& parts) {
  return {fingerprint(r.distinct_classes),
          parts.target,
          count(r.n_groundtruth),
          key_list_fingerprint(r.sensitive_features),
          parts.values,
          key_list_fingerprint(r.sensitive_features_to_labels_mapping),
          value_fingerprint(r.sensitive_features_to_labels_mapping)};
}

}  // namespace

std::string ClassificationData::hash_predictions() const {
  // Only the prediction arrays are digested; the annotations are not touched.
  return hashed_combination(classification_predictions(*this, classification_parts(*this, Sides::predictions)));
}

std::string ClassificationData::hash_annotations() const {
  return hashed_combination(classification_annotations(*this, classification_parts(*this, Sides::annotations)));
}

// Combines the two side hashes, so a change on either side changes the joint hash.
std::string ClassificationData::hash() const { return hash_of_parts(hash_predictions(), hash_annotations()); }

std::string ClassificationData::hash_of_parts(const std::string& predictions, const std::string& annotations) {
  const Items items = {predictions, annotations};
  return hashed_combination(items);
}

RecordFingerprints ClassificationData::fingerprints() const {
  // One SideBySide pass over the arrays of both sides supplies all three fingerprints.
  const ClassificationParts parts = classification_parts(*this, Sides::both);
  RecordFingerprints out;
  out.predictions = hashed_combination(classification_predictions(*this, parts));
  out.annotations = hashed_combination(classification_annotations(*this, parts));
  out.joint = hash_of_parts(out.predictions, out.annotations);
  return out;
}

Labels ClassificationData::filter_labels_by_sensitive_feature(const std::string& feature_name,
                                                              const Labels& values) const {
  // Filters the targets, not the predicted labels, through the feature's class lists.
  return _basic_exception_wrapper(
      [&] { return filter_labels(sensitive_features_to_labels_mapping, feature_name, target, values); });
}

// ---------------------------------------------------------------- RegressionData

bool RegressionData::has_uncertainty() const { return pred_stddev.has_value(); }

NdArray<std::int64_t> RegressionData::sensitive_feature_as_int(const std::string& feature_name) const {
  return _basic_exception_wrapper([&] {
    // The codes are the positions among the ascending distinct values already.
    const std::vector<std::int32_t>& codes = sensitive_features.at(feature_name).codes;
    return NdArray<std::int64_t>(std::vector<std::int64_t>(codes.begin(), codes.end()));
  });
}

namespace {

// Unlike classification, the joint hash combines the parts themselves rather than the two side
// hashes.
Items regression_joint(const RegressionData& r, const RegressionParts& parts) {
  return {parts.target,           parts.predicted, parts.spread, count(r.n_groundtruth),
          count(r.n_predictions), parts.keys,      parts.values};
}

Items regression_predictions(const RegressionData& r, const RegressionParts& parts) {
  return {parts.predicted, parts.spread, count(r.n_predictions)};
}

Items regression_annotations(const RegressionData& r, const RegressionParts& parts) {
  return {parts.target, count(r.n_groundtruth), parts.keys, parts.values};
}

}  // namespace

std::string RegressionData::hash_predictions() const {
  // The predictions side uses raw_combination, while the annotations side and the joint use
  // hashed_combination. fingerprints() keeps the same combination for each result.
  return raw_combination(regression_predictions(*this, regression_parts(*this, Sides::predictions)));
}

std::string RegressionData::hash_annotations() const {
  return hashed_combination(regression_annotations(*this, regression_parts(*this, Sides::annotations)));
}

std::string RegressionData::hash() const {
  return hashed_combination(regression_joint(*this, regression_parts(*this, Sides::both)));
}

RecordFingerprints RegressionData::fingerprints() const {
  const RegressionParts parts = regression_parts(*this, Sides::both);
  // One pass over all arrays yields the joint, predictions and annotations fingerprints.
  return {hashed_combination(regression_joint(*this, parts)), raw_combination(regression_predictions(*this, parts)),
          hashed_combination(regression_annotations(*this, parts))};
}

// ---------------------------------------------------------------- DetectionObjects

NdArray<std::int64_t> DetectionObjects::labels_int() const { return class_indices(distinct_classes, labels); }
// Each call maps the labels anew through class_indices; detection objects keep no cached codes.
NdArray<double> DetectionObjects::labels_onehot() const { return onehot(labels_int(), distinct_classes.size()); }

NdArray<double> DetectionObjects::filter_labels_by_sensitive_feature(const std::string& feature_name,
                                                                     const NdArray<double>& values) const {
  return _basic_exception_wrapper([&] {
    // Only objects built with class lists can be filtered; get_input_detection builds the
    // prediction objects without them, so there this raises.
    if (!sensitive_features_to_labels_mapping) {
      throw RuntimeError("Internal error: these objects carry no sensitive-feature class lists.");
    }
    return NdArray<double>(filter_labels(*sensitive_features_to_labels_mapping, feature_name, labels,
                                         std::span<const double>(values.data(), values.size())));
  });
}

namespace {

// The fingerprints of the object arrays of doubles, digested side by side: the confidence
// (when there is one), the geometry, and with `with_matched` the flags in threshold order.
std::vector<std::string> float_array_prints(const DetectionObjects& o, bool with_matched) {
  // Order: the confidence when present, then cx, cy, width, height, then one flag array per
  // threshold in the mapping's order.
  std::vector<std::span<const double>> arrays;
  if (o.confidence) arrays.push_back(o.confidence->values());
  for (const NdArray<double>* a : {&o.centerx, &o.centery, &o.width, &o.height}) arrays.push_back(a->values());
  if (with_matched)
    for (const auto& [threshold, flags] : o.matched) arrays.push_back(flags.values());
  return fingerprints(arrays);
}

// The items of DetectionObjects::hash, the two match items (at 7 and 8) left 0, from the
// prints of float_array_prints.
Items object_items(const DetectionObjects& o, const std::vector<std::string>& prints) {
  // Thirteen items. With a confidence, its print is at 0 and the geometry prints at 1 to 4;
  // without one, the geometry prints are at 0 to 3.
  const FingerprintItem zero = std::uint64_t{0};
  const std::size_t g = o.confidence ? 1 : 0;  // the first geometry print
  Items items = {fingerprint(o.distinct_classes),
                 fingerprint(o.labels),
                 o.confidence ? FingerprintItem(prints[0]) : zero,
                 prints[g],
                 prints[g + 1],
                 prints[g + 2],
                 prints[g + 3],
                 zero,
                 zero};
  // An absent optional contributes the integer 0, so its slot still exists and later items keep
  // their positions.
  items.push_back(o.sensitive_features ? FingerprintItem(key_list_fingerprint(*o.sensitive_features)) : zero);
  items.push_back(o.sensitive_features ? FingerprintItem(value_fingerprint(*o.sensitive_features)) : zero);
  items.push_back(o.sensitive_features_to_labels_mapping
                      ? FingerprintItem(key_list_fingerprint(*o.sensitive_features_to_labels_mapping))
                      : zero);
  items.push_back(o.sensitive_features_to_labels_mapping
                      ? FingerprintItem(value_fingerprint(*o.sensitive_features_to_labels_mapping))
                      : zero);
  return items;
}

// With a confidence and two thresholds, prints holds 7 entries: the flag prints are at 5 and 6 and
// are digested together into item 8.
void set_match_items(const DetectionObjects& o, const std::vector<std::string>& prints, Items& items) {
  items[7] = key_list_fingerprint(o.matched);
  // The flags' prints follow the confidence and the four geometry prints.
  const auto flags_first = static_cast<std::ptrdiff_t>(o.confidence ? 5 : 4);
  const std::vector<std::string> flag_prints(prints.begin() + flags_first, prints.end());
  items[8] = fingerprint(std::span<const std::string>(flag_prints));
}

}  // namespace

// Without matched, the prints stop at the geometry and items 7 and 8 stay 0.
std::string DetectionObjects::hash(bool with_matched) const {
  const std::vector<std::string> prints = float_array_prints(*this, with_matched);
  Items items = object_items(*this, prints);
  if (with_matched) set_match_items(*this, prints, items);
  return hashed_combination(items);
}

std::pair<std::string, std::string> DetectionObjects::hash_with_and_without_matched() const {
  // The prints include the flags, and the hash without matched is taken before items 7 and 8 are
  // set. The pair is (with, without).
  const std::vector<std::string> prints = float_array_prints(*this, true);
  Items items = object_items(*this, prints);
  std::string without = hashed_combination(items);
  set_match_items(*this, prints, items);
  return {hashed_combination(items), std::move(without)};
}

// ---------------------------------------------------------------- DetectionData

std::string DetectionData::hash_predictions() const {
  // The predictions side leaves out the match flags, which depend on the ground truth too.
  const Items items = {predictions.hash(false), count(n_predictions)};
  return raw_combination(items);
}

std::string DetectionData::hash_annotations() const {
  const Items items = {groundtruth.hash(false), count(n_groundtruth)};
  return raw_combination(items);
}

std::string DetectionData::hash() const {
  // The joint hash alone covers the thresholds and both sides' match flags.
  const Items items = {fp(iou_scores), predictions.hash(true), groundtruth.hash(true), count(n_groundtruth),
                       count(n_predictions)};
  return raw_combination(items);
}

RecordFingerprints DetectionData::fingerprints() const {
  // Each side's arrays are digested once for both its hashes, and the three results are combined
  // as in hash, hash_predictions and hash_annotations.
  const auto [pred_with, pred_without] = predictions.hash_with_and_without_matched();
  const auto [gt_with, gt_without] = groundtruth.hash_with_and_without_matched();
  const Items joint = {fp(iou_scores), pred_with, gt_with, count(n_groundtruth), count(n_predictions)};
  const Items predicted = {pred_without, count(n_predictions)};
  const Items annotated = {gt_without, count(n_groundtruth)};
  return {raw_combination(joint), raw_combination(predicted), raw_combination(annotated)};
}

}  // namespace kalvorcore::data
