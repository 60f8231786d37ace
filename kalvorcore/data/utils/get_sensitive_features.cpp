#include "kalvorcore/data/utils/get_sensitive_features.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/isnan.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data::utils {
namespace {

bool means_all(const Value& configured) {
  if (configured.is_none() || configured == Value("all")) return true;
  return configured.is_list() && configured.size() == 1 && configured.at(0) == Value("all");
}

std::vector<Label> configured_labels(const Value& configured) {
  std::vector<Label> out;
  if (configured.is_none()) return out;
  if (!configured.is_list()) return {label_from_value(configured)};
  for (const Value& v : configured.as_list()) out.push_back(label_from_value(v));
  return out;
}

}  // namespace

SensitiveFeatureResult get_sensitive_features(const Value& config, const Table& dataset,
                                              const std::optional<Labels>& distinct_classes,
                                              const std::optional<Labels>& target, RowSelection rows) {
  return _basic_exception_wrapper([&] {
    SensitiveFeatureResult out;
    if (!config["fairness"]["examine"].truthy()) return out;

    const Dict& attributes = config["fairness"]["sensitive_attributes"].as_dict();
    std::vector<std::string> names = attributes.keys();
    std::sort(names.begin(), names.end());
    const Value& task = config["task"];
    const bool by_class = task == Value("classification") || task == Value("detection");
    if (by_class && (!distinct_classes || !target)) {
      throw RuntimeError(
          "Internal error: sensitive features of a classification or detection need classes and targets.");
    }

    for (const std::string& name : names) {
      const Value& configured = attributes.at(name);
      if (!by_class) {
        out.sensitive_feature_to_labels_mapping.set(name, configured_labels(configured));
        continue;
      }
      if (means_all(configured)) {
        out.sensitive_feature_to_labels_mapping.set(name, distinct_classes->to_list());
        continue;
      }
      std::vector<Label> labels = configured_labels(configured);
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

    for (const std::string& name : names) {
      // Only the rows of the attribute's classes count, also for the kind of its values;
      // they are read where they stand.
      std::vector<std::size_t> kept;
      RowSelection selected = rows;
      if (by_class) {
        const std::vector<bool> keep = filter_mask(out.sensitive_feature_to_labels_mapping, name, *target);
        if (keep.size() != rows.size(dataset.num_rows()))
          throw ValueError(fmt::format("mask of length {} does not match a table of {} rows", keep.size(),
                                       rows.size(dataset.num_rows())));
        if (std::find(keep.begin(), keep.end(), false) != keep.end()) {
          for (std::size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) kept.push_back(rows[i]);
          selected = RowSelection(kept);
        }
      }
      // Read once into codes: each distinct value is held once, whatever the row count.
      CodedLabels values =
          get_coded_label_column(dataset, name, "ground-truth", /*tolerate_missing_vals=*/true, selected);
      if (isnan(values.dictionary)) {
        throw _expected_error(ValueError(fmt::format("Found missing or invalid value for feature '{}'.", name)));
      }
      const std::size_t distinct = values.dictionary.size();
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

}  // namespace kalvorcore::data::utils
