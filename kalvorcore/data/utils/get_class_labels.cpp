/*
 * Builds the class vocabulary of an evaluation and checks both label columns against it.
 * get_class_labels sorts the configured distinct_classes and picks the text or the integer reader
 * by their kind. It reads the predictions' "labels" and the annotations' "target" through their
 * row selections, and gives an empty column the other column's kind before requiring both kinds to
 * match. distinct_labels then gathers each column's distinct values, and missing_set turns set
 * differences into text: configured classes never seen only log a warning, while seen labels that
 * are not configured throw. Classification tasks also get checks on the class count and the binary
 * positive label.
 */
#include "kalvorcore/data/utils/get_class_labels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data::utils {
namespace {

// The elements of `of` that are not in `in`, ascending, as a Python set text.
std::string missing_set(const Labels& of, const std::vector<Label>& in) {
  // unique() first drops duplicates in `of`, so each missing value is listed once; when nothing is
  // missing the result is empty, which callers test for.
  List out;
  for (const Label& l : of.unique().to_list()) {
    if (std::find(in.begin(), in.end(), l) == in.end()) out.push_back(label_value(l));
  }
  return out.empty() ? std::string() : repr_set(out);
}

// An empty column reads as integers; give it the other side's kind.
void align_empty_kind(Labels& empty, const Labels& other) {
  // Only an empty column is replaced, and only when the kinds differ: an empty integer target
  // beside text labels becomes an empty text column, so the caller's kind check passes.
  if (empty.empty() && empty.is_text() != other.is_text()) {
    empty = other.is_text() ? Labels(std::vector<std::string>{}) : Labels(std::vector<std::int64_t>{});
  }
}

// The distinct values of `read`, the labels read from `column` of `table` through `rows`,
// ascending. Texts read from a coded column are its dictionary's texts that the rows use:
// each is compared once, instead of every row.
std::vector<Label> distinct_labels(const Table& table, std::string_view column, RowSelection rows, const Labels& read) {
  if (read.is_text() && table.has_column(column)) {
    const Column& stored = table.column(column);
    // The dictionary shortcut is taken only when the read column holds one label per selected row
    // of the stored column; otherwise the labels already read are deduplicated.
    if (stored.text_coded() && rows.size(stored.size()) == read.size()) {
      const std::span<const std::uint32_t> codes = stored.text_codes();
      const std::vector<std::string>& dictionary = stored.text_dictionary();
      std::vector<std::uint8_t> used(dictionary.size(), 0);
      // Marks each dictionary entry that a selected row uses, so the sort below covers at most the
      // dictionary's size rather than the row count.
      for (std::size_t i = 0; i < read.size(); ++i) used[codes[rows[i]]] = 1;
      std::vector<std::string_view> texts;
      for (std::size_t e = 0; e < used.size(); ++e)
        if (used[e] != 0) texts.emplace_back(dictionary[e]);
      std::sort(texts.begin(), texts.end());
      // A dictionary may list one text under several entries, so equal texts are collapsed after
      // sorting.
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      std::vector<Label> out;
      out.reserve(texts.size());
      for (const std::string_view t : texts) out.emplace_back(std::string(t));
      return out;
    }
  }
  return read.unique().to_list();
}

}  // namespace

ClassLabels get_class_labels(const Value& config, const Table& annotations, const Table& predictions,
                             RowSelection annotation_rows, RowSelection prediction_rows) {
  return _basic_exception_wrapper([&] {
    ClassLabels out;
    // Duplicates are found by comparing sizes: classes [2, 1, 2] have 2 unique values against 3
    // entries, which throws.
    out.distinct_classes = labels_from_list(config["task_settings"]["distinct_classes"].as_list()).sorted();
    if (out.distinct_classes.unique().size() != out.distinct_classes.size()) {
      throw _expected_error(
          ValueError("Specified 'distinct_classes' parameter in application config contains duplicates."));
    }
    // Text classes make every label a text, so that the class "1" matches the label "1".
    const auto read = out.distinct_classes.is_text() ? get_text_label_column : get_label_column;
    out.labels = read(predictions, "labels", "network", false, prediction_rows);
    out.target = read(annotations, "target", "ground-truth", false, annotation_rows);
    // Both calls are needed, since either column may be the empty one; after the first call the
    // kinds match, so the second changes nothing.
    align_empty_kind(out.labels, out.target);
    align_empty_kind(out.target, out.labels);
    if (out.labels.is_text() != out.target.is_text()) {
      throw _expected_error(
          RuntimeError(fmt::format("Dtypes of predicted 'labels' ({}) and ground-truth 'targets' ({}) do not match.",
                                   out.labels.dtype_name(), out.target.dtype_name())));
    }

    // found may repeat a label seen in both columns; the second missing_set call removes repeats
    // through unique().
    std::vector<Label> found = distinct_labels(annotations, "target", annotation_rows, out.target);
    for (const Label& l : distinct_labels(predictions, "labels", prediction_rows, out.labels)) found.push_back(l);
    // Configured classes absent from both columns only warn, and the reading continues.
    const std::string missing = missing_set(out.distinct_classes, found);
    if (!missing.empty()) {
      log::warning(fmt::format(
          "Specified {} classes but could not find ground-truth/predictions for the following classes: '{}'.",
          out.distinct_classes.size(), missing));
    }
    // Both columns have one kind here, so the found labels keep it.
    const std::string unknown = missing_set(Labels::from_list(found), out.distinct_classes.to_list());
    // Example: classes [0, 1] with found labels [0, 1, 2] give unknown holding 2, which throws.
    if (!unknown.empty()) {
      throw _expected_error(ValueError(
          fmt::format("The following classes have been found in the ground-truth/predictions data which have not been "
                      "specified by 'distinct_classes' parameter: '{}'.",
                      unknown)));
    }

    if (config["task"] == Value("classification")) {
      // A classification needs at least two classes; fewer throws an AssertionError with no
      // message.
      if (out.distinct_classes.size() < 2) throw AssertionError();
      if (out.distinct_classes.size() == 2) {
        const Value& positive = config["task_settings"]["binary_positive_label"];
        // The positive label must be an int or str value and one of the two classes; a value of
        // any other kind fails as unknown.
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
