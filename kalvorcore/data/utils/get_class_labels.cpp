#include "kalvorcore/data/utils/get_class_labels.hpp"

#include <fmt/format.h>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data::utils {
namespace {

// The elements of `of` that are not in `in`, ascending, as a Python set text.
std::string missing_set(const Labels& of, const std::vector<Label>& in) {
  List out;
  for (const Label& l : of.unique().to_list()) {
    if (std::find(in.begin(), in.end(), l) == in.end()) out.push_back(label_value(l));
  }
  return out.empty() ? std::string() : repr_set(out);
}

// An empty column reads as integers; give it the other side's kind.
void align_empty_kind(Labels& empty, const Labels& other) {
  if (empty.empty() && empty.is_text() != other.is_text()) {
    empty = other.is_text() ? Labels(std::vector<std::string>{}) : Labels(std::vector<std::int64_t>{});
  }
}

}  // namespace

ClassLabels get_class_labels(const Value& config, const Table& annotations, const Table& predictions,
                             RowSelection annotation_rows, RowSelection prediction_rows) {
  return _basic_exception_wrapper([&] {
    ClassLabels out;
    out.distinct_classes = labels_from_list(config["task_settings"]["distinct_classes"].as_list()).sorted();
    if (out.distinct_classes.unique().size() != out.distinct_classes.size()) {
      throw _expected_error(
          ValueError("Specified 'distinct_classes' parameter in application config contains duplicates."));
    }
    // Text classes make every label a text, so that the class "1" matches the label "1".
    const auto read = out.distinct_classes.is_text() ? get_text_label_column : get_label_column;
    out.labels = read(predictions, "labels", "network", false, prediction_rows);
    out.target = read(annotations, "target", "ground-truth", false, annotation_rows);
    align_empty_kind(out.labels, out.target);
    align_empty_kind(out.target, out.labels);
    if (out.labels.is_text() != out.target.is_text()) {
      throw _expected_error(
          RuntimeError(fmt::format("Dtypes of predicted 'labels' ({}) and ground-truth 'targets' ({}) do not match.",
                                   out.labels.dtype_name(), out.target.dtype_name())));
    }

    std::vector<Label> found = out.target.unique().to_list();
    for (const Label& l : out.labels.unique().to_list()) found.push_back(l);
    const std::string missing = missing_set(out.distinct_classes, found);
    if (!missing.empty()) {
      log::warning(fmt::format(
          "Specified {} classes but could not find ground-truth/predictions for the following classes: '{}'.",
          out.distinct_classes.size(), missing));
    }
    // Both columns have one kind here, so the found labels keep it.
    const std::string unknown = missing_set(Labels::from_list(found), out.distinct_classes.to_list());
    if (!unknown.empty()) {
      throw _expected_error(ValueError(
          fmt::format("The following classes have been found in the ground-truth/predictions data which have not been "
                      "specified by 'distinct_classes' parameter: '{}'.",
                      unknown)));
    }

    if (config["task"] == Value("classification")) {
      if (out.distinct_classes.size() < 2) throw AssertionError();
      if (out.distinct_classes.size() == 2) {
        const Value& positive = config["task_settings"]["binary_positive_label"];
        const bool known =
            (positive.is_int() || positive.is_str()) && out.distinct_classes.contains(label_from_value(positive));
        if (!known) {
          throw _expected_error(ValueError(fmt::format(
              "Assuming binary classification but could not find binary positive label '{}'.", str(positive))));
        }
      }
    }
    return out;
  });
}

}  // namespace kalvorcore::data::utils
