/*
 * Tests get_class_labels, which takes an application config (a task plus task_settings holding
 * distinct_classes and an optional binary_positive_label) with an annotations table and a
 * predictions table, and returns ClassLabels holding the sorted classes plus the ground-truth
 * 'target' and predicted 'labels' columns. The helpers build the config and one-column tables.
 * Each test runs them through get_class_labels and checks one of three things: the sorted classes
 * and columns (compared with get_label_column), the warnings caught by LogCapture, or the kind,
 * message and expected flag of each Error thrown.
 */
#include "kalvorcore/data/utils/get_class_labels.hpp"

#include <gtest/gtest.h>

#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// A none Value for positive leaves binary_positive_label out of task_settings entirely, and the
// two-class KeyError case below relies on that.
Value config(const std::string& task, List classes, Value positive = Value()) {
  Dict settings{{"distinct_classes", Value(std::move(classes))}};
  if (!positive.is_none()) settings.set("binary_positive_label", positive);
  return Value(Dict{{"task", task}, {"task_settings", Value(std::move(settings))}});
}

Table column_table(const std::string& name, Column column) { return Table::from_columns({{name, std::move(column)}}); }

// Annotations carry the 'target' column and predictions carry the 'labels' column, the two names
// get_class_labels looks up.
struct Inputs {
  Table annotations;
  Table predictions;
};

Inputs ints(Ints target, Ints labels) {
  return {column_table("target", Column(std::move(target))), column_table("labels", Column(std::move(labels)))};
}
Inputs texts(Texts target, Texts labels) {
  return {column_table("target", Column(std::move(target))), column_table("labels", Column(std::move(labels)))};
}

// The configured classes come back sorted by their own kind: {10, 2, 1} sorts numerically to {1,
// 2, 10} rather than as texts, and "B" (code point 0x42) sorts before "a".
TEST(GetClassLabels, SortsTheConfiguredClassesAndKeepsRows) {
  struct Case {
    const char* name;
    List classes;
    Inputs inputs;
    Labels expected_classes;
  };
  const std::vector<Case> cases = {
      {"integers numerically", {10, 2, 1}, ints({1, 2, 10}, {10, 10, 1}), Labels(Ints{1, 2, 10})},
      {"texts by code point", {"b", "a", "B"}, texts({"a", "B"}, {"b", "b"}), Labels(Texts{"B", "a", "b"})},
      {"a list with a text becomes texts", {2, "a"}, texts({"2", "a"}, {"a", "a"}), Labels(Texts{"2", "a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClassLabels out = get_class_labels(config("detection", c.classes), c.inputs.annotations, c.inputs.predictions);
    EXPECT_EQ(out.distinct_classes, c.expected_classes);
    // The columns must equal a plain get_label_column read of the same tables, so rows keep their
    // order and repeats are not merged.
    EXPECT_EQ(out.target, get_label_column(c.inputs.annotations, "target", "ground-truth"));
    EXPECT_EQ(out.labels, get_label_column(c.inputs.predictions, "labels", "network"));
  }
}

TEST(GetClassLabels, TextClassesReadLabelsAsTexts) {
  // Digit-only texts would read as integers and fail the kind test against text classes.
  const Inputs digits = texts({"1", "2"}, {"2", "1"});
  ClassLabels out = get_class_labels(config("detection", {"1", "2"}), digits.annotations, digits.predictions);
  EXPECT_EQ(out.target, Labels(Texts{"1", "2"}));
  EXPECT_EQ(out.labels, Labels(Texts{"2", "1"}));
  // Integer columns against text classes: labels in digits.
  const Inputs numbers = ints({1, 2}, {2, 2});
  // Two-class classification needs a positive label, so "2" is passed here; without it the call
  // throws the KeyError shown in the Errors test.
  out = get_class_labels(config("classification", {"1", "2"}, "2"), numbers.annotations, numbers.predictions);
  EXPECT_EQ(out.target, Labels(Texts{"1", "2"}));
}

// Class 2 occurs in neither column, so it is named in one warning that also reports the configured
// count of 3, yet it stays in distinct_classes.
TEST(GetClassLabels, WarnsAboutClassesFoundNowhere) {
  testing::LogCapture log;
  Inputs in = ints({0, 1}, {0, 0});
  ClassLabels out = get_class_labels(config("classification", {0, 1, 2}), in.annotations, in.predictions);
  EXPECT_EQ(out.distinct_classes, Labels(Ints{0, 1, 2}));
  EXPECT_EQ(log.messages(LogLevel::warning),
            (std::vector<std::string>{
                "Specified 3 classes but could not find ground-truth/predictions for the following classes: '{2}'."}));

  // A class found only among the predictions counts as found.
  log.clear();
  Inputs only_predicted = ints({0, 0}, {1, 0});
  // Class 1 appears only in the labels column, and that alone is enough to count as found, so no
  // warning is logged.
  get_class_labels(config("classification", {0, 1}, 1), only_predicted.annotations, only_predicted.predictions);
  EXPECT_TRUE(log.messages(LogLevel::warning).empty());
}

// The labels column is an empty float column; with no rows to decide its kind, it takes the text
// kind of the target column and so avoids the dtype mismatch error.
TEST(GetClassLabels, EmptyColumnTakesTheOtherKind) {
  Inputs in{column_table("target", Column(Texts{"a"})), column_table("labels", Column(std::vector<double>{}))};
  ClassLabels out = get_class_labels(config("detection", {"a"}), in.annotations, in.predictions);
  EXPECT_EQ(out.labels, Labels(Texts{}));
  EXPECT_TRUE(out.labels.is_text());
}

// The expected flag is true for errors caused by the input and false for the AssertionError and
// KeyError cases, whose messages carry the internal-error prefix.
TEST(GetClassLabels, Errors) {
  struct Case {
    const char* name;
    Value config;
    Inputs inputs;
    std::string kind;
    std::string message;
    bool expected;
  };
  // Duplicates are reported even with empty tables, so the class list is checked before any column
  // is read; 1 and "1" also count as duplicates. In the kinds case, "<U3" takes its width from
  // "bbb". Integer rows checked against text classes are listed as the texts '1' and '2'. A text
  // positive label "1" is not matched to the integer class 1.
  const std::vector<Case> cases = {
      {"duplicates before any column", config("classification", {1, 1}), Inputs{Table(), Table()}, "ValueError",
       "Specified 'distinct_classes' parameter in application config contains duplicates.", true},
      {"1 and '1' are duplicates", config("classification", {1, "1"}), ints({1}, {1}), "ValueError",
       "Specified 'distinct_classes' parameter in application config contains duplicates.", true},
      {"missing labels column", config("classification", {0, 1}, 1), Inputs{Table(), Table()}, "AttributeError",
       "Could not find column 'labels' in network data set.", true},
      {"kinds differ", config("classification", {0, 1}, 1),
       Inputs{column_table("target", Column(Texts{"a", "bbb"})), column_table("labels", Column(Ints{0, 1}))},
       "RuntimeError", "Dtypes of predicted 'labels' (int64) and ground-truth 'targets' (<U3) do not match.", true},
      {"unlisted classes", config("detection", {"a", "b"}), ints({1, 2}, {2, 1}), "ValueError",
       "The following classes have been found in the ground-truth/predictions data which have not been specified "
       "by 'distinct_classes' parameter: '{'1', '2'}'.",
       true},
      {"positive label not a class", config("classification", {0, 1}, 2), ints({0, 1}, {1, 0}), "ValueError",
       "Assuming binary classification but could not find binary positive label '2'.", true},
      {"text positive label against integer classes", config("classification", {0, 1}, "1"), ints({0, 1}, {1, 0}),
       "ValueError", "Assuming binary classification but could not find binary positive label '1'.", true},
      {"one class", config("classification", {0}), ints({0}, {0}), "AssertionError",
       "Dear Lord, please fix the following error: ", false},
      {"two classes without a positive label", config("classification", {0, 1}), ints({0, 1}, {1, 0}), "KeyError",
       "Dear Lord, please fix the following error: 'binary_positive_label'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      get_class_labels(c.config, c.inputs.annotations, c.inputs.predictions);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.expected(), c.expected);
    }
  }
}

// The detection case has a single class, which classification would reject with the AssertionError
// case above.
TEST(GetClassLabels, BinaryAndDetectionAccepted) {
  Inputs in = ints({0, 1}, {1, 1});
  EXPECT_NO_THROW(get_class_labels(config("classification", {0, 1}, 1), in.annotations, in.predictions));
  // Three classes read no positive label.
  Inputs three = ints({0, 1, 2}, {2, 1, 0});
  EXPECT_NO_THROW(get_class_labels(config("classification", {0, 1, 2}), three.annotations, three.predictions));
  // Detection: no class-count or positive-label checks.
  Inputs one = ints({5}, {5});
  EXPECT_NO_THROW(get_class_labels(config("detection", {5}), one.annotations, one.predictions));
}

}  // namespace
}  // namespace kalvorcore::data::utils
