/*
 * Tests get_sensitive_features and filter_labels. get_sensitive_features reads the fairness
 * section of a configuration. For each sensitive attribute it keeps the table rows whose target
 * class is in that attribute's class list, and returns the attribute's values as coded labels
 * together with the class list it settled on. Every test builds its settings with config and reads
 * the fixed four-row dataset against the classes and target labels. The tests pin down row
 * selection, value kinds, ordering and the exact error kinds and messages.
 */
#include "kalvorcore/data/utils/get_sensitive_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data::utils {
namespace {

using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// Builds the settings value. examine defaults to true, so only the test of the disabled path
// passes it. attributes maps a column name to its class list, which may be "all", one label, a
// list of labels or none.
Value config(const std::string& task, Dict attributes, bool examine = true) {
  return Value(Dict{{"task", task},
                    {"fairness", Value(Dict{{"examine", examine}, {"sensitive_attributes", Value(attributes)}})}});
}

// Four rows with classes 0, 1, 2, 1.
Table dataset() {
  // gender holds texts, and age holds integers with 10 repeated. holey holds doubles with its NaN
  // in row 1, the only row of class 1 besides row 3.
  return Table::from_columns({{"gender", Column(Texts{"m", "f", "m", "d"})},
                              {"age", Column(Ints{10, 5, 10, 7})},
                              {"holey", Column(std::vector<double>{1.0, std::nan(""), 2.0, 1.0})}});
}
// classes are the distinct classes a configured label must be found among. target gives one class
// per dataset row, so class 1 selects rows 1 and 3.
const Labels classes(Ints{0, 1, 2});
const Labels target(Ints{0, 1, 2, 1});

// The table is empty and the column is absent, yet the call returns two empty maps. So with
// examine false neither the table nor the class list is looked at.
TEST(GetSensitiveFeatures, NotExaminedReadsNothing) {
  auto out =
      get_sensitive_features(config("classification", {{"absent_column", "all"}}, false), Table(), classes, target);
  EXPECT_TRUE(out.sensitive_features.empty());
  EXPECT_TRUE(out.sensitive_feature_to_labels_mapping.empty());
}

// Each case pairs a configured value with the class list recorded in the mapping and the gender
// values of the retained rows. For example, class 1 retains rows 1 and 3, giving "f" and "d". With
// repeats, the list 1, 2, 1 is recorded as given, while rows 1, 2 and 3 each appear once, in row
// order.
TEST(GetSensitiveFeatures, ClassListsAndRetainedRows) {
  struct Case {
    const char* name;
    Value configured;
    std::vector<Label> class_list;
    Labels values;
  };
  const std::vector<Case> cases = {
      {"all", "all", {0, 1, 2}, Labels(Texts{"m", "f", "m", "d"})},
      {"list of all", Value::list({"all"}), {0, 1, 2}, Labels(Texts{"m", "f", "m", "d"})},
      {"none means all", Value(), {0, 1, 2}, Labels(Texts{"m", "f", "m", "d"})},
      {"a single integer class", 1, {1}, Labels(Texts{"f", "d"})},
      {"repeats kept", Value::list({1, 2, 1}), {1, 2, 1}, Labels(Texts{"f", "m", "d"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check compares the coded result directly against plain Labels.
    auto out = get_sensitive_features(config("classification", {{"gender", c.configured}}), dataset(), classes, target);
    EXPECT_EQ(out.sensitive_feature_to_labels_mapping.at("gender"), c.class_list);
    EXPECT_EQ(out.sensitive_features.at("gender"), c.values);
  }
}

// Class 1 keeps rows 1 and 3 of gender, whose values are "f" and "d".
TEST(GetSensitiveFeatures, ValuesAreHeldAsCodesIntoOneDictionary) {
  // Class 1 keeps rows 1 and 3 only; "age" holds repeats.
  auto out =
      get_sensitive_features(config("classification", {{"gender", 1}, {"age", "all"}}), dataset(), classes, target);
  const CodedLabels& gender = out.sensitive_features.at("gender");
  // The dictionary is sorted, so "d" comes before "f". The values "f", "d" then encode as codes 1,
  // 0.
  EXPECT_EQ(gender.dictionary, Labels(Texts{"d", "f"}));
  EXPECT_EQ(gender.codes, (std::vector<std::int32_t>{1, 0}));
  const CodedLabels& age = out.sensitive_features.at("age");
  // age keeps all four rows. The sorted dictionary 5, 7, 10 turns the rows 10, 5, 10, 7 into codes
  // 2, 0, 2, 1. counts holds one entry per dictionary value: 10 occurs twice, so its count is 2.
  EXPECT_EQ(age.dictionary, Labels(Ints{5, 7, 10}));
  EXPECT_EQ(age.codes, (std::vector<std::int32_t>{2, 0, 2, 1}));
  EXPECT_EQ(age.counts, (std::vector<std::int64_t>{1, 1, 2}));
}

TEST(GetSensitiveFeatures, OnlyTheRetainedRowsSettleTheKindOfTheValues) {
  // Class 1 keeps rows 1 and 3; the fraction stands in row 0 (class 0), which is dropped.
  const Table t = Table::from_columns({{"size", Column(std::vector<double>{2.5, 1.0, 3.0, 2.0})}});
  auto out = get_sensitive_features(config("classification", {{"size", 1}}), t, classes, target);
  // The retained cells 1.0 and 2.0 are integral, so they come back as the integers 1 and 2.
  EXPECT_EQ(out.sensitive_features.at("size"), Labels(Ints{1, 2}));
  try {
    // With "all", row 0's 2.5 is retained, so the column cannot be read as integers and the call
    // raises.
    get_sensitive_features(config("classification", {{"size", "all"}}), t, classes, target);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Found non-integer values in column 'size' in ground-truth data set, which cannot be read as integers.");
  }
}

// With "all", a row is dropped when its target class is missing from distinct_classes. Target 0,
// 3, 2, 1 drops row 1 (class 3), leaving "m", "m", "d". In the case of integers far apart, rows 1
// and 2 hold class 0, which is not listed, so only rows 0 and 3 ("m", "d") remain.
TEST(GetSensitiveFeatures, RowsOfATargetClassOutsideTheListAreDropped) {
  // Every configured class listed, but the target also holds others: their rows go.
  struct Case {
    const char* name;
    Labels distinct_classes;
    Labels target;
    Labels values;
  };
  const std::vector<Case> cases = {
      {"an integer class beyond the list", classes, Labels(Ints{0, 3, 2, 1}), Labels(Texts{"m", "m", "d"})},
      {"a text class beyond the list", Labels(Texts{"a", "b"}), Labels(Texts{"a", "b", "zz", "a"}),
       Labels(Texts{"m", "f", "d"})},
      {"integers far apart", Labels(Ints{-INT64_MAX, INT64_MAX}), Labels(Ints{INT64_MAX, 0, 0, -INT64_MAX}),
       Labels(Texts{"m", "d"})},
      {"every row kept", Labels(Ints{-INT64_MAX, INT64_MAX}),
       Labels(Ints{INT64_MAX, -INT64_MAX, -INT64_MAX, INT64_MAX}), Labels(Texts{"m", "f", "m", "d"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out =
        get_sensitive_features(config("classification", {{"gender", "all"}}), dataset(), c.distinct_classes, c.target);
    EXPECT_EQ(out.sensitive_features.at("gender"), c.values);
  }
}

// gender is configured first, yet both maps list "age" first, so the keys come out in ascending
// name order. The detection task filters by class like classification does.
TEST(GetSensitiveFeatures, AttributesInAscendingNameOrder) {
  auto out =
      get_sensitive_features(config("detection", {{"gender", "all"}, {"age", "all"}}), dataset(), classes, target);
  EXPECT_EQ(out.sensitive_features.keys(), (Texts{"age", "gender"}));
  EXPECT_EQ(out.sensitive_feature_to_labels_mapping.keys(), (Texts{"age", "gender"}));
  EXPECT_EQ(out.sensitive_features.at("age"), Labels(Ints{10, 5, 10, 7}));
}

TEST(GetSensitiveFeatures, MissingValuesOnlyMatterInRetainedRows) {
  // "holey" is NaN in the row of class 1 only.
  auto out =
      get_sensitive_features(config("classification", {{"holey", Value::list({0, 2})}}), dataset(), classes, target);
  // The class list 0, 2 keeps rows 0 and 2, which hold 1.0 and 2.0. The NaN in row 1 is never
  // read, and the kept values become the integers 1 and 2.
  EXPECT_EQ(out.sensitive_features.at("holey"), Labels(Ints{1, 2}));
}

// Without distinct classes or a target, the configured list ("x", 99) is recorded unchecked, even
// with mixed kinds, and every row is kept.
TEST(GetSensitiveFeatures, RegressionKeepsEveryRowAndTestsNoClasses) {
  auto out = get_sensitive_features(config("regression", {{"age", Value::list({"x", 99})}}), dataset(), std::nullopt,
                                    std::nullopt);
  EXPECT_EQ(out.sensitive_features.at("age"), Labels(Ints{10, 5, 10, 7}));
  EXPECT_EQ(out.sensitive_feature_to_labels_mapping.at("age"), (std::vector<Label>{std::string("x"), 99}));
}

// Every case expects an Error that is marked expected, with its kind and full message. Unknown
// labels are listed in configured order, repeats included. Text labels are quoted. The text "1"
// does not match class 1. "all" beside another label is taken as a literal label.
TEST(GetSensitiveFeatures, Errors) {
  const Labels text_classes(Texts{"adult", "dog"});
  const Labels text_target(Texts{"adult", "dog"});
  struct Case {
    const char* name;
    Value config;
    Labels distinct_classes;
    Labels target;
    std::string kind;
    std::string message;
  };
  // In the case where class lists settle first, a_missing_column sorts before b, yet the error is
  // b's unknown label 9. So every class list is validated before any column is looked up. In the
  // one-distinct case, classes 0 and 2 retain rows 0 and 2, both "m".
  const std::vector<Case> cases = {
      {"unknown classes in configured order", config("classification", {{"gender", Value::list({1, 5, 7, 5})}}),
       classes, target, "AttributeError",
       "The following labels are specified for a sensitive feature but not found in the data set annotations: "
       "[5, 7, 5]"},
      {"text labels quoted", config("detection", {{"gender", Value::list({"child"})}}), text_classes, text_target,
       "AttributeError",
       "The following labels are specified for a sensitive feature but not found in the data set annotations: "
       "['child']"},
      {"a text of digits is no integer class", config("classification", {{"gender", "1"}}), classes, target,
       "AttributeError",
       "The following labels are specified for a sensitive feature but not found in the data set annotations: "
       "['1']"},
      {"all with another label is a plain list", config("classification", {{"gender", Value::list({"all", 1})}}),
       classes, target, "AttributeError",
       "The following labels are specified for a sensitive feature but not found in the data set annotations: "
       "['all']"},
      {"class lists settle before columns are read",
       config("classification", {{"a_missing_column", "all"}, {"b", Value::list({9})}}), classes, target,
       "AttributeError",
       "The following labels are specified for a sensitive feature but not found in the data set annotations: [9]"},
      {"missing column", config("classification", {{"weight", "all"}}), classes, target, "AttributeError",
       "Could not find column 'weight' in ground-truth data set."},
      {"missing value in a retained row", config("classification", {{"holey", "all"}}), classes, target, "ValueError",
       "Found missing or invalid value for feature 'holey'."},
      {"one distinct value", config("classification", {{"gender", Value::list({0, 2})}}), classes, target, "ValueError",
       "Only found 1 distinct labels for sensitive feature 'gender'. For a meaningful fairness evaluation, at least "
       "2 distinct labels are required."},
      {"no retained row", config("classification", {{"gender", 2}}), classes, Labels(Ints{0, 1, 0, 1}), "ValueError",
       "Only found 0 distinct labels for sensitive feature 'gender'. For a meaningful fairness evaluation, at least "
       "2 distinct labels are required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      get_sensitive_features(c.config, dataset(), c.distinct_classes, c.target);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.expected());
    }
  }
}

// -2^63, the marker a missing integer becomes, is a group like any other wherever a column
// holds it; only a cell that is absent or NaN in a retained row is missing.
TEST(GetSensitiveFeatures, TheSmallestIntegerIsAValueAndOnlyAMissingCellIsMissing) {
  // min is -2^63. min_double is the same number as a double, which it represents exactly.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const double min_double = -9223372036854775808.0;
  const std::optional<std::int64_t> none;
  const struct {
    const char* name;
    Column column;
    Value classes;         // the attribute's class list (classes 0, 1, 2, 1 by row)
    Labels values;         // empty: missing
  } cases[] = {
      {"integers", Column(Ints{min, 3, min, 3}), "all", Labels(Ints{min, 3, min, 3})},
      {"integers with the largest", Column(Ints{min, INT64_MAX, 0, min}), "all", Labels(Ints{min, INT64_MAX, 0, min})},
      {"integral floats", Column(std::vector<double>{min_double, 1.0, min_double, 2.0}), "all",
       Labels(Ints{min, 1, min, 2})},
      {"texts of integers", Column(Texts{"-9223372036854775808", "4", "4", "-9223372036854775808"}), "all",
       Labels(Ints{min, 4, 4, min})},
      {"a missing integer in a dropped row", Column(std::vector<std::optional<std::int64_t>>{min, none, 5, 5}),
       Value::list({0, 2}), Labels(Ints{min, 5})},
      {"a missing integer beside the smallest", Column(std::vector<std::optional<std::int64_t>>{min, none, 5, 5}),
       "all", Labels(Ints{})},
      {"a missing integer alone", Column(std::vector<std::optional<std::int64_t>>{1, 2, none, 1}), "all",
       Labels(Ints{})},
      {"a NaN beside the smallest", Column(std::vector<double>{min_double, 1.0, std::nan(""), 1.0}), "all",
       Labels(Ints{})},
  };
  // Each column is tested under classification with the classes and target from above. It is also
  // tested under regression, but only when its class list is "all".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Table t = Table::from_columns({{"g", c.column}});
    for (const char* task : {"classification", "regression"}) {
      // A class list other than "all" selects rows by class, which a regression call without
      // classes or target cannot do, so such cases skip regression.
      if (std::string(task) == "regression" && c.classes != Value("all")) continue;
      SCOPED_TRACE(task);
      const Value settings = config(task, {{"g", c.classes}});
      // An empty expected Labels marks a case that must raise the missing-value error. Any other
      // case must succeed.
      if (!c.values.empty()) {
        auto out = std::string(task) == "regression" ? get_sensitive_features(settings, t, std::nullopt, std::nullopt)
                                                     : get_sensitive_features(settings, t, classes, target);
        // decoded turns the codes back into plain values, so the comparison does not depend on
        // dictionary order.
        EXPECT_EQ(out.sensitive_features.at("g").decoded(), c.values);
        continue;
      }
      try {
        if (std::string(task) == "regression") {
          get_sensitive_features(settings, t, std::nullopt, std::nullopt);
        } else {
          get_sensitive_features(settings, t, classes, target);
        }
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Found missing or invalid value for feature 'g'.");
        EXPECT_TRUE(e.expected());
      }
    }
  }
}

// filter_labels keeps each entry of the last argument whose class in base, at the same position,
// is in the named feature's class list. For feature f, class 1 is at rows 1 and 3, giving 11 and
// 13. Feature none lists class 3, which base never holds, so the result is empty. A plain vector
// of doubles is filtered the same way.
TEST(FilterLabels, KeepsEntriesOfListedClasses) {
  SensitiveFeaturesToLabels mapping{{"f", {std::int64_t{1}}}, {"none", {std::int64_t{3}}}};
  const Labels base(Ints{0, 1, 2, 1});
  EXPECT_EQ(filter_labels(mapping, "f", base, Labels(Ints{10, 11, 12, 13})), Labels(Ints{11, 13}));
  EXPECT_EQ(filter_labels(mapping, "none", base, Labels(Ints{10, 11, 12, 13})), Labels(Ints{}));
  EXPECT_EQ(filter_labels(mapping, "f", base, std::vector<double>{0.0, 1.0, 1.0, 0.0}),
            (std::vector<double>{1.0, 0.0}));
  try {
    // An unknown feature name raises a RuntimeError that is not marked expected, unlike the input
    // errors of get_sensitive_features.
    filter_labels(mapping, "g", base, base);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: Internal error: unknown feature: g.");
    EXPECT_FALSE(e.expected());
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
