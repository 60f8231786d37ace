/*
 * Builds, from config["fairness"], the class list of each sensitive attribute and the coded values
 * of its column. With examination off the result is empty. For classification and detection,
 * configured labels are checked against the distinct classes, and each attribute column is read
 * only over the rows whose target is one of that attribute's classes; for other tasks the
 * configured labels are recorded as written and every selected row is read. A column with a
 * missing value or fewer than two distinct values is rejected. The two public overloads differ
 * only in whether classes and targets may be absent.
 */
#include "kalvorcore/data/utils/get_sensitive_features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/isnan.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data::utils {
namespace {

// True for None, the text "all", or a one-element list holding "all"; ["all", 1] does not count.
bool means_all(const Value& configured) {
  if (configured.is_none() || configured == Value("all")) return true;
  return configured.is_list() && configured.size() == 1 && configured.at(0) == Value("all");
}

// None gives no labels, a single value one label, a list one label per element in list order.
std::vector<Label> configured_labels(const Value& configured) {
  std::vector<Label> out;
  if (configured.is_none()) return out;
  if (!configured.is_list()) return {label_from_value(configured)};
  for (const Value& v : configured.as_list()) out.push_back(label_from_value(v));
  return out;
}

// The distinct values of `labels`, in no particular order. Few classes are found by
// comparison with each, more through a hash map.
std::vector<Label> distinct_values(const Labels& labels) {
  const auto collect = [](const auto& values) {
    using T = typename std::decay_t<decltype(values)>::value_type;
    using Key = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;
    constexpr std::size_t few = 16;
    std::vector<Key> keys;
    std::unordered_set<Key> seen;
    for (const T& v : values) {
      const Key key(v);
      // Keys are searched linearly while at most 16 are known; the 17th distinct key moves all 17
      // into `seen`, and from then on the hash set alone decides.
      if (keys.size() <= few) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        if (keys.size() > few) seen.insert(keys.begin(), keys.end());
      } else if (seen.insert(key).second) {
        keys.push_back(key);
      }
    }
    std::vector<Label> out;
    out.reserve(keys.size());
    for (const Key& k : keys) out.emplace_back(T(k));
    return out;
  };
  if (labels.is_text()) return collect(labels.texts());
  const std::vector<std::int64_t>& ints = labels.ints();
  if (!ints.empty()) {
    const auto [lo, hi] = std::minmax_element(ints.begin(), ints.end());
    // The difference taken in unsigned arithmetic cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    // Below 65536 a byte per possible value is used: values {-3, 5, 0} fill a table of 9 entries
    // and come out in ascending order -3, 0, 5. A wider range falls through to collect.
    if (span < (std::uint64_t{1} << 16)) {
      // Classes are mostly a few consecutive numbers: a table of them, no comparisons.
      std::vector<unsigned char> seen(static_cast<std::size_t>(span) + 1, 0);
      const std::int64_t base = *lo;
      for (const std::int64_t v : ints) seen[static_cast<std::size_t>(v - base)] = 1;
      std::vector<Label> out;
      for (std::size_t v = 0; v < seen.size(); ++v)
        if (seen[v] != 0) out.emplace_back(base + static_cast<std::int64_t>(v));
      return out;
    }
  }
  return collect(ints);
}

// The table rows (through `rows`) whose target is one of `classes`, compared by kind and value.
std::vector<std::size_t> kept_rows(const std::vector<Label>& classes, const Labels& target, RowSelection rows) {
  const auto keep = [&](const auto& values) {
    using T = typename std::decay_t<decltype(values)>::value_type;
    // Only classes of the target's kind are kept, so a text class never matches an integer target.
    std::vector<T> wanted;
    for (const Label& c : classes)
      if (const auto* v = std::get_if<T>(&c)) wanted.push_back(*v);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::find(wanted.begin(), wanted.end(), values[i]) != wanted.end()) out.push_back(rows[i]);
    return out;
  };
  return target.is_text() ? keep(target.texts()) : keep(target.ints());
}

}  // namespace

namespace {

SensitiveFeatureResult sensitive_features(const Value& config, const Table& dataset, const Labels* distinct_classes,
                                          const Labels* target, RowSelection rows) {
  return _basic_exception_wrapper([&] {
    SensitiveFeatureResult out;
    if (!config["fairness"]["examine"].truthy()) return out;

    const Dict& attributes = config["fairness"]["sensitive_attributes"].as_dict();
    std::vector<std::string> names = attributes.keys();
    // Sorted, so attributes are processed, and their errors raised, in name order whatever the
    // dictionary order.
    std::sort(names.begin(), names.end());
    const Value& task = config["task"];
    const bool by_class = task == Value("classification") || task == Value("detection");
    // Not wrapped in _expected_error; a null pointer here comes from an absent optional in the
    // first public overload.
    if (by_class && (!distinct_classes || !target)) {
      throw RuntimeError(
          "Internal error: sensitive features of a classification or detection need classes and targets.");
    }

    for (const std::string& name : names) {
      const Value& configured = attributes.at(name);
      if (!by_class) {
        // No check against the classes for other tasks; a configured "all" is recorded as the
        // label "all".
        out.sensitive_feature_to_labels_mapping.set(name, configured_labels(configured));
        continue;
      }
      if (means_all(configured)) {
        out.sensitive_feature_to_labels_mapping.set(name, distinct_classes->to_list());
        continue;
      }
      std::vector<Label> labels = configured_labels(configured);
      // All unknown labels are gathered first, so the message lists every one.
      List unknown;
      for (const Label& l : labels) {
        if (!distinct_classes->contains(l)) unknown.push_back(label_value(l));
      }
      if (!unknown.empty()) {
        throw _expected_error(AttributeError(
            "The following labels are specified for a sensitive feature but not found in the data set annotations: " +
            repr(Value(unknown))));
      }
      out.sensitive_feature_to_labels_mapping.set(name, std::move(labels));
    }

    // The distinct classes of the target, found once: an attribute whose class list holds
    // them all keeps every row, and no row is tested.
    std::vector<Label> target_classes;
    if (by_class && !names.empty()) {
      // The target must hold one entry per selected row, since kept_rows maps its entry i to
      // rows[i].
      if (target->size() != rows.size(dataset.num_rows()))
        throw ValueError(fmt::format("mask of length {} does not match a table of {} rows", target->size(),
                                     rows.size(dataset.num_rows())));
      target_classes = distinct_values(*target);
    }
    for (const std::string& name : names) {
      // Only the rows of the attribute's classes count, also for the kind of its values;
      // they are read where they stand.
      std::vector<std::size_t> kept;
      RowSelection selected = rows;
      if (by_class) {
        const std::vector<Label>& classes = *out.sensitive_feature_to_labels_mapping.find(name);
        // E.g. target classes {0, 1} and attribute classes [0, 1, 2]: every target row qualifies,
        // so no filtering is done. An empty target also counts as every row.
        const bool every_row = std::all_of(target_classes.begin(), target_classes.end(), [&](const Label& c) {
          return std::find(classes.begin(), classes.end(), c) != classes.end();
        });
        if (!every_row) {
          kept = kept_rows(classes, *target, rows);
          // The selection views `kept`, which is declared outside this block so it outlives the
          // column read below.
          selected = RowSelection(kept);
        }
      }
      // Read once into codes: each distinct value is held once, whatever the row count.
      CodedLabels values =
          get_coded_label_column(dataset, name, "ground-truth", /*tolerate_missing_vals=*/true, selected);
      // Texts keep the marker "nan", which a text cell may also spell; integers are tested
      // on the table's validity mask, since -2^63 is a value they can hold.
      const bool missing = values.dictionary.is_text() ? isnan(values.dictionary)
                                                       : has_missing_rows(dataset, name, "ground-truth", selected);
      if (missing) {
        throw _expected_error(ValueError(fmt::format("Found missing or invalid value for feature '{}'.", name)));
      }
      const std::size_t distinct = values.dictionary.size();
      // Counts distinct entries of the dictionary: a column whose kept rows are all "a" gives 1
      // and is rejected.
      if (distinct < 2) {
        throw _expected_error(ValueError(fmt::format(
            "Only found {} distinct labels for sensitive feature '{}'. For a meaningful fairness evaluation, at least "
            "2 distinct labels are required.",
            distinct, name)));
      }
      out.sensitive_features.set(name, std::move(values));
    }
    return out;
  });
}

}  // namespace

SensitiveFeatureResult get_sensitive_features(const Value& config, const Table& dataset,
                                              const std::optional<Labels>& distinct_classes,
                                              const std::optional<Labels>& target, RowSelection rows) {
  // An absent optional becomes a null pointer, which classification and detection reject.
  return sensitive_features(config, dataset, distinct_classes ? &*distinct_classes : nullptr,
                            target ? &*target : nullptr, rows);
}

SensitiveFeatureResult get_sensitive_features(const Value& config, const Table& dataset,
                                              const Labels& distinct_classes, const Labels& target,
                                              RowSelection rows) {
  // References are never null, so the by-class check cannot fail here.
  return sensitive_features(config, dataset, &distinct_classes, &target, rows);
}

}  // namespace kalvorcore::data::utils
