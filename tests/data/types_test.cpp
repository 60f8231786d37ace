/*
 * Tests the label and record types: sorting and deduplicating labels, turning labels into class
 * positions, one-hot rows and kept integer codes, refusing labels that are no class,
 * sensitive-feature lookup and filtering, and the MD5 fingerprints of classification, regression
 * and detection records. The helpers classification() and detection() build small records, and
 * each test reads them only through the record's public views. The fingerprint tests compare
 * against fixed hex digests. They also rebuild each digest from per-array fingerprints with
 * hashed_combination, raw_combination and item_array_bytes, so a change either to the recipe or to
 * the byte layout is caught. The last test runs the same binary again as a child process and
 * requires the child to print the same digests.
 */
#include "kalvorcore/data/types.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "kalvorcore/data/fingerprint.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Floats = std::vector<double>;

// Builds a record whose confidence is an n by k array filled with 1/k, where n is the target
// length and k the class count. For 3 samples and 3 classes, every cell is 1/3. Both counts are
// set to the target length, so callers pass labels of the same length as target.
ClassificationData classification(Labels classes, Labels target, Labels labels, SensitiveFeatures features = {},
                                  SensitiveFeaturesToLabels mapping = {}) {
  const std::size_t n = target.size();
  const std::size_t k = classes.size();
  // The uniform confidence carries no information, so the fingerprint tests that need particular
  // confidence values build their records directly instead of using this helper.
  return ClassificationData{.distinct_classes = std::move(classes),
                            .target = std::move(target),
                            .labels = std::move(labels),
                            .confidence = NdArray<double>(Shape{n, k}, 1.0 / static_cast<double>(k)),
                            .n_groundtruth = static_cast<std::int64_t>(n),
                            .n_predictions = static_cast<std::int64_t>(n),
                            .sensitive_features = std::move(features),
                            .sensitive_features_to_labels_mapping = std::move(mapping)};
}

// Flattens an array into a plain vector, so EXPECT_EQ compares element by element and prints both
// sides when a check fails.
std::vector<double> values(const NdArray<double>& a) { return a.to_vector(); }
std::vector<std::int64_t> values(const NdArray<std::int64_t>& a) { return a.to_vector(); }

// unique() returns the distinct values in ascending order. Integers sort numerically and texts
// sort byte by byte.
TEST(Labels, UniqueIsSortedAndDistinct) {
  // Integers {3, -1, 3, 7, -1} become {-1, 3, 7}.
  EXPECT_EQ(data::Labels(std::vector<std::int64_t>{3, -1, 3, 7, -1}).unique(),
            data::Labels(std::vector<std::int64_t>{-1, 3, 7}));
  // As texts, "" sorts first and "10" sorts before "9", because the comparison is of characters,
  // not of numbers.
  EXPECT_EQ(data::Labels(std::vector<std::string>{"b", "10", "b", "9", ""}).unique(),
            data::Labels(std::vector<std::string>{"", "10", "9", "b"}));
  // Empty input gives empty output, not an error.
  EXPECT_EQ(data::Labels(std::vector<std::int64_t>{}).unique(), data::Labels(std::vector<std::int64_t>{}));
  // Past the point where every label is sorted instead: each value twice, descending.
  std::vector<std::int64_t> many, expected;
  // Builds 200000, 200000, 199999, 199999 and so on down to 1, 1, so the input is descending and
  // every duplicate sits next to its twin. The expected result is 1 to 200000 in ascending order.
  for (std::int64_t v = 200000; v > 0; --v) many.insert(many.end(), {v, v});
  for (std::int64_t v = 1; v <= 200000; ++v) expected.push_back(v);
  EXPECT_EQ(data::Labels(many).unique(), data::Labels(expected));
}

// Each view codes a label by its position in distinct_classes.
TEST(ClassificationData, IndexAndOneHotViews) {
  // The classes are {3, 5, 8}, so the labels {8, 3, 3} code to {2, 0, 0}.
  ClassificationData three = classification(Labels(Ints{3, 5, 8}), Labels(Ints{3, 5, 8}), Labels(Ints{8, 3, 3}));
  // Three classes make the record not binary.
  EXPECT_FALSE(three.is_binary());
  EXPECT_EQ(values(three.labels_int()), (Ints{2, 0, 0}));
  EXPECT_EQ(values(three.target_int()), (Ints{0, 1, 2}));
  // One-hot row i has a single 1, in column labels_int()[i]. Here that is column 2 for row 0 and
  // column 0 for rows 1 and 2, shown flattened in row-major order.
  const NdArray<double> onehot = three.labels_onehot();
  EXPECT_EQ(onehot.shape(), (Shape{3, 3}));
  EXPECT_EQ(values(onehot), (Floats{0, 0, 1, 1, 0, 0, 1, 0, 0}));

  // Negative class first: the position in distinct_classes decides, not the sort order.
  ClassificationData binary = classification(Labels(Ints{7, 3}), Labels(Ints{7, 7}), Labels(Ints{3, 7}));
  // Exactly two classes make the record binary.
  EXPECT_TRUE(binary.is_binary());
  // With classes {7, 3}, class 7 has position 0 and class 3 has position 1, so the labels {3, 7}
  // code to {1, 0}.
  EXPECT_EQ(values(binary.labels_int()), (Ints{1, 0}));
  // Class 3 never occurs in target: an all-zero column.
  EXPECT_EQ(values(binary.target_onehot()), (Floats{1, 0, 1, 0}));

  // Text classes code the same way: "c" is the third class, so it codes to 2.
  ClassificationData text = classification(Labels(Texts{"a", "b", "c"}), Labels(Texts{"c"}), Labels(Texts{"a"}));
  EXPECT_EQ(values(text.target_int()), (Ints{2}));
}

// matched() compares target and labels sample by sample and returns one uint8 flag each. Target
// {1, 2, 2} against labels {1, 1, 2} gives {1, 0, 1}.
TEST(ClassificationData, Matched) {
  ClassificationData data = classification(Labels(Ints{1, 2}), Labels(Ints{1, 2, 2}), Labels(Ints{1, 1, 2}));
  EXPECT_EQ(data.matched().to_vector(), (std::vector<std::uint8_t>{1, 0, 1}));
}

// A label that is no class makes the record's views throw a KeyError that has been rewritten. The
// message gains a fixed prefix, integer labels appear bare and text labels appear in single
// quotes.
TEST(ClassificationData, UnknownLabelIsARewrittenKeyError) {
  struct Case {
    Labels classes;
    Labels labels;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Labels(Ints{0, 1}), Labels(Ints{0, 5}), "Dear Lord, please fix the following error: 5"},
      {Labels(Texts{"a", "b"}), Labels(Texts{"c"}), "Dear Lord, please fix the following error: 'c'"},
  };
  for (const auto& c : cases) {
    // The same Labels serve as both target and labels, so labels_int and target_int each meet the
    // unknown label.
    ClassificationData data = classification(c.classes, c.labels, c.labels);
    // Iterates over pointers to member functions, so one try block checks both views.
    for (auto view : {&ClassificationData::labels_int, &ClassificationData::target_int}) {
      try {
        (data.*view)();
        // ADD_FAILURE is used instead of FAIL so the loop goes on to the other view and the other
        // case.
        ADD_FAILURE() << "no error";
      } catch (const KeyError& e) {
        EXPECT_EQ(e.message(), c.message);
        // The rewritten error carries the processed mark. The bare error from ClassMapping in a
        // later test does not.
        EXPECT_TRUE(_has_been_processed(e));
      }
    }
    // The one-hot view also raises on the unknown label.
    EXPECT_THROW(data.labels_onehot(), KeyError);
  }
}

// target_codes and label_codes return int32 spans that equal the mapping's output. The test also
// requires that a repeated call, and a copy of the record, return the same storage, so copies
// share the kept codes.
TEST(ClassificationData, KeptCodesEqualTheMappingAndAreMappedOnce) {
  // A generic lambda, so it can turn int32, uint8 or any other span into Ints, including inside
  // visit.
  const auto as_ints = [](auto codes) { return Ints(codes.begin(), codes.end()); };
  // 300 classes: more than one byte holds, so the record keeps four bytes a sample.
  Ints many(300), many_target;
  // The classes run 1000, 997, 994 and so on down to 103, so class v has position (1000 - v) / 3.
  // For example, 502 has position 166.
  for (std::size_t c = 0; c < many.size(); ++c) many[c] = 1000 - 3 * static_cast<std::int64_t>(c);
  // This target codes to {0, 299, 166, 299, 1}.
  for (const std::int64_t c : {1000, 103, 502, 103, 997}) many_target.push_back(c);
  // 256 classes: the last code is 255.
  Ints full(256);
  // The classes 0 to 255 code to their own values, and 256 classes is the largest set that still
  // fits the byte-wide codes.
  for (std::size_t c = 0; c < full.size(); ++c) full[c] = static_cast<std::int64_t>(c);
  const struct {
    const char* name;
    ClassificationData data;
  } cases[] = {
      {"300 classes", classification(Labels(many), Labels(many_target), Labels(Ints{103, 1000, 1000, 502, 103}))},
      {"256 classes", classification(Labels(full), Labels(Ints{255, 0, 128}), Labels(Ints{0, 255, 255}))},
      // Class 9 never predicted; a table over the classes' span.
      {"integers", classification(Labels(Ints{9, 4, 6}), Labels(Ints{4, 9, 6, 6}), Labels(Ints{6, 4, 4, 6}))},
      // Classes too far apart for a table.
      {"wide span", classification(Labels(Ints{0, std::int64_t{1} << 40}), Labels(Ints{std::int64_t{1} << 40, 0}),
                                   Labels(Ints{0, 0}))},
      {"texts", classification(Labels(Texts{"b", "a", "c"}), Labels(Texts{"a", "c"}), Labels(Texts{"c", "c"}))},
      {"no samples", classification(Labels(Ints{0, 1}), Labels(Ints{}), Labels(Ints{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping is the reference that every kept view must agree with.
    const ClassMapping map = get_class_mapping_to_int(c.data.distinct_classes);
    // The span is held across the later calls so that its data pointer can be compared with
    // theirs.
    const std::span<const std::int32_t> target = c.data.target_codes();
    EXPECT_EQ(as_ints(target), values(map(c.data.target)));
    EXPECT_EQ(as_ints(c.data.label_codes()), values(map(c.data.labels)));
    // Kept: the second call and a copy of the record read the same codes.
    EXPECT_EQ(c.data.target_codes().data(), target.data());
    const ClassificationData copy = c.data;
    EXPECT_EQ(copy.target_codes().data(), target.data());
    EXPECT_EQ(values(c.data.target_int()), values(map(c.data.target)));
    EXPECT_EQ(values(c.data.labels_int()), values(map(c.data.labels)));
    // The byte-wide codes where the classes fit, else the four-byte ones; kept alike.
    const ClassCodes target_class = c.data.target_class_codes();
    const ClassCodes label_class = c.data.label_class_codes();
    // At most 256 classes means every position from 0 to 255 fits in one byte.
    const bool narrow = c.data.distinct_classes.size() <= 256;
    // The narrow array is empty while the wide one is filled only when there are more than 256
    // classes and there are samples. With no samples both arrays are empty, so the left side is
    // false, and so is the right.
    EXPECT_EQ(target_class.narrow.empty() && !target_class.wide.empty(), !narrow && !c.data.target.empty());
    // visit hands whichever array is in use to as_ints, so the check holds for both widths.
    EXPECT_EQ(target_class.visit(as_ints), values(map(c.data.target)));
    EXPECT_EQ(label_class.visit(as_ints), values(map(c.data.labels)));
    // Both the narrow and the wide pointers match in the copy, so the class codes are shared in
    // the same way as the int32 codes.
    EXPECT_EQ(copy.target_class_codes().narrow.data(), target_class.narrow.data());
    EXPECT_EQ(copy.target_class_codes().wide.data(), target_class.wide.data());
  }
  // The flags from the kept codes are those of the labels compared.
  const ClassificationData data =
      classification(Labels(Texts{"x", "y"}), Labels(Texts{"x", "y", "y"}), Labels(Texts{"y", "y", "x"}));
  // The flags are taken before any codes are kept, then taken again after. Target {x, y, y}
  // against labels {y, y, x} gives {0, 1, 0} both times.
  const std::vector<std::uint8_t> compared = data.matched().to_vector();
  // These calls run only to fill the kept codes. Their results are discarded.
  data.target_codes();
  data.label_codes();
  EXPECT_EQ(data.matched().to_vector(), compared);
  EXPECT_EQ(compared, (std::vector<std::uint8_t>{0, 1, 0}));
  // Also from the byte-wide codes alone.
  const ClassificationData narrow_only =
      classification(Labels(Texts{"x", "y"}), Labels(Texts{"x", "y", "y"}), Labels(Texts{"y", "y", "x"}));
  // This time only the byte-wide class codes are kept and the int32 ones are not, so matched()
  // must work from those alone.
  narrow_only.target_class_codes();
  narrow_only.label_class_codes();
  EXPECT_EQ(narrow_only.matched().to_vector(), compared);
}

// Target {0, 1} codes normally, but label 5 is no class. The failure must not be stored as if it
// were a result.
TEST(ClassificationData, KeptCodesRaiseOnEveryCallForALabelThatIsNoClass) {
  const ClassificationData data = classification(Labels(Ints{0, 1}), Labels(Ints{0, 1}), Labels(Ints{1, 5}));
  EXPECT_EQ(data.target_codes().size(), 2u);
  EXPECT_EQ(data.target_class_codes().size(), 2u);
  // Each view raises on each call, in either order of first use.
  for (const auto view : {+[](const ClassificationData& d) { (void)d.label_codes(); },
                          +[](const ClassificationData& d) { (void)d.label_class_codes(); }}) {
    // Two calls per view: the second call must raise again, not return codes left behind by the
    // first.
    for (int call = 0; call < 2; ++call) {
      try {
        view(data);
        ADD_FAILURE() << "no error on call " << call;
      } catch (const KeyError& e) {
        EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: 5");
        EXPECT_TRUE(_has_been_processed(e));
      }
    }
  }
  // The uncached integer view raises as well.
  EXPECT_THROW(data.labels_int(), KeyError);
  // Without the labels' codes the flags still compare the labels.
  EXPECT_EQ(data.matched().to_vector(), (std::vector<std::uint8_t>{0, 0}));
}

// When a class appears twice, the later position wins. Class 4 sits at positions 0 and 2, so it
// codes to 2, and class 9 codes to 1.
TEST(ClassMapping, RepeatedClassMapsToItsLaterPosition) {
  ClassMapping map = get_class_mapping_to_int(Labels(Ints{4, 9, 4}));
  EXPECT_EQ(values(map(Labels(Ints{4, 9}))), (Ints{2, 1}));
  try {
    // The mapping itself throws the bare label "1" without the processed mark.
    map(Labels(Ints{1}));
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "1");  // no policy around the returned function
    EXPECT_FALSE(_has_been_processed(e));
  }
}

// Each case either expects codes, when error is empty, or expects a KeyError whose message is the
// first unknown label.
TEST(ClassMapping, LabelsOutsideTheClassesAreKeyErrors) {
  const struct {
    const char* name;
    Labels classes;
    Labels labels;
    std::string error;  // empty: the codes below
    Ints codes;
  } cases[] = {
      {"inside", Labels(Ints{-2, 3, 7}), Labels(Ints{7, -2, 3}), "", Ints{2, 0, 1}},
      {"below the smallest", Labels(Ints{-2, 3, 7}), Labels(Ints{3, -3}), "-3", {}},
      {"above the largest", Labels(Ints{-2, 3, 7}), Labels(Ints{8}), "8", {}},
      {"between two classes", Labels(Ints{-2, 3, 7}), Labels(Ints{3, 5}), "5", {}},
      // The first unknown label in order is named, whatever comes after it.
      {"the first of several", Labels(Ints{-2, 3, 7}), Labels(Ints{3, 8, -3, 5}), "8", {}},
      {"far below",
       Labels(Ints{0, 1}),
       Labels(Ints{std::numeric_limits<std::int64_t>::min()}),
       "-9223372036854775808",
       {}},
      {"wide span", Labels(Ints{0, std::int64_t{1} << 40}), Labels(Ints{std::int64_t{1} << 40, 0}), "", Ints{1, 0}},
      {"wide span, unknown", Labels(Ints{0, std::int64_t{1} << 40}), Labels(Ints{1}), "1", {}},
      {"texts against integers", Labels(Ints{0, 1}), Labels(Texts{"0"}), "'0'", {}},
      {"no labels", Labels(Ints{0, 1}), Labels(Texts{}), "", {}},
      {"texts", Labels(Texts{"a", "b"}), Labels(Texts{"b", "a"}), "", Ints{1, 0}},
      {"integers against texts", Labels(Texts{"a", "b"}), Labels(Ints{1}), "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClassMapping map = get_class_mapping_to_int(c.classes);
    // The "no labels" case takes this branch and expects an empty result, compared against the
    // default empty codes.
    if (c.error.empty()) {
      EXPECT_EQ(values(map(c.labels)), c.codes);
      continue;
    }
    try {
      map(c.labels);
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      // Integer labels print in plain decimal, including the smallest int64. Text labels print in
      // quotes. A text "0" is not matched against the integer class 0, and the integer 1 is not
      // matched against text classes.
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// Class sets at and near the ends of the integer range, and spans on either side of the
// largest one coded through a table (2^16 - 1 apart): every label codes to its position, and
// a label that is no class is refused by name, through the mapping and through a record.
TEST(ClassMapping, ClassesAtTheEndsOfTheIntegerRange) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // k is 65536.
  constexpr std::int64_t k = std::int64_t{1} << 16;
  const struct {
    const char* name;
    Ints classes;
  } cases[] = {
      {"both ends", {min, max}},
      {"both ends, descending", {max, min}},
      {"the smallest and 0", {min, 0}},
      {"-1 and the largest", {-1, max}},
      {"the smallest, 0 and the largest", {min, 0, max}},
      {"the two smallest", {min + 1, min}},
      {"the two largest", {max - 1, max}},
      {"-2^62 and 2^62", {-(std::int64_t{1} << 62), std::int64_t{1} << 62}},
      {"-5e18 and 5e18", {-5'000'000'000'000'000'000, 5'000'000'000'000'000'000}},
      {"span 2^16 - 1 from the smallest", {min, min + k - 1, min + 7}},
      {"span 2^16 from the smallest", {min, min + k, min + 7}},
      {"span 2^16 + 1 from the smallest", {min, min + k + 1, min + 7}},
      {"span 2^16 - 1 to the largest", {max, max - (k - 1), max - 7}},
      {"span 2^16 to the largest", {max, max - k, max - 7}},
      {"span 2^16 + 1 to the largest", {max, max - (k + 1), max - 7}},
      {"span 2^16 - 1 across 0", {-1, k - 2}},
      {"span 2^16 across 0", {-1, k - 1}},
      {"span 2^16 + 1 across 0", {-1, k}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every class, each twice and in reverse order.
    Ints labels, codes;
    // The condition i-- > 0 counts from size - 1 down to 0 without wrapping the unsigned index.
    // For {min, max} the labels are {max, max, min, min} and the codes {1, 1, 0, 0}.
    for (std::size_t i = c.classes.size(); i-- > 0;) {
      labels.insert(labels.end(), {c.classes[i], c.classes[i]});
      codes.insert(codes.end(), {static_cast<std::int64_t>(i), static_cast<std::int64_t>(i)});
    }
    const ClassMapping map = get_class_mapping_to_int(Labels(c.classes));
    // The mapping, the int32 target codes and the class codes of the labels must all give the same
    // positions.
    EXPECT_EQ(values(map(Labels(labels))), codes);
    const ClassificationData data = classification(Labels(c.classes), Labels(labels), Labels(labels));
    EXPECT_EQ(Ints(data.target_codes().begin(), data.target_codes().end()), codes);
    EXPECT_EQ(data.label_class_codes().visit([](auto v) { return Ints(v.begin(), v.end()); }), codes);

    // Neighbours of each class and the ends of the range, wherever they are no class.
    const auto [lo, hi] = std::minmax_element(c.classes.begin(), c.classes.end());
    // The candidates are both range ends, 0 and the midpoint. The midpoint halves each end before
    // adding, so lo + hi never overflows. For {min, max} it is -2^62 + (2^62 - 1) = -1.
    Ints unknown{min, max, 0, *lo / 2 + *hi / 2};
    for (const std::int64_t v : c.classes) {
      // Each neighbour is only taken when it stays in range, so min - 1 and max + 1 are never
      // formed.
      if (v > min) unknown.push_back(v - 1);
      if (v < max) unknown.push_back(v + 1);
    }
    for (const std::int64_t u : unknown) {
      // Candidates that are classes, such as 0 in "the smallest and 0", are skipped.
      if (std::find(c.classes.begin(), c.classes.end(), u) != c.classes.end()) continue;
      SCOPED_TRACE(u);
      const std::string label = std::to_string(u);
      try {
        // The unknown label sits between two known ones, and the error must still name it.
        map(Labels(Ints{c.classes[0], u, c.classes[0]}));
        ADD_FAILURE() << "no error";
      } catch (const KeyError& e) {
        // The bare mapping names the label exactly as std::to_string writes it.
        EXPECT_EQ(e.message(), label);
      }
      // The target is valid, and the only label is the unknown one, so only the label views fail.
      const ClassificationData wrong = classification(Labels(c.classes), Labels(labels), Labels(Ints{u}));
      for (const auto view : {+[](const ClassificationData& d) { (void)d.label_codes(); },
                              +[](const ClassificationData& d) { (void)d.label_class_codes(); }}) {
        try {
          view(wrong);
          ADD_FAILURE() << "no error";
        } catch (const KeyError& e) {
          // The record's views add the same prefix as in the earlier tests.
          EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: " + label);
        }
      }
    }
  }
}

// sensitive_feature_as_int codes each value by its position among the feature's sorted distinct
// values. Gender {d, f, m} gives m = 2, f = 1, d = 0, and age {5, 10} gives 5 = 0, 10 = 1.
TEST(RegressionData, UncertaintyAndIntegerCodes) {
  RegressionData data{
      .target = Floats{1, 2, 3, 4},
      .predicted = Floats{1, 2, 3, 4},
      .pred_stddev = std::nullopt,
      .n_groundtruth = 4,
      .n_predictions = 4,
      .sensitive_features = {{"gender", Labels(Texts{"m", "f", "m", "d"})}, {"age", Labels(Ints{10, 5, 10, 5})}}};
  // With no pred_stddev the record has no uncertainty.
  EXPECT_FALSE(data.has_uncertainty());
  EXPECT_EQ(values(data.sensitive_feature_as_int("gender")), (Ints{2, 1, 2, 0}));
  EXPECT_EQ(values(data.sensitive_feature_as_int("age")), (Ints{1, 0, 1, 0}));
  try {
    // An unknown feature name raises a prefixed KeyError with the name in quotes. Its expected()
    // is false.
    data.sensitive_feature_as_int("height");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: 'height'");
    EXPECT_FALSE(e.expected());
  }
  RegressionData spread{.target = Floats{1},
                        .predicted = Floats{1},
                        .pred_stddev = NdArray<double>(Floats{0.5}),
                        .n_groundtruth = 1,
                        .n_predictions = 1,
                        .sensitive_features = {}};
  // Any pred_stddev present counts as uncertainty.
  EXPECT_TRUE(spread.has_uncertainty());
}

// The filter keeps the positions whose target is in the feature's mapped classes and returns the
// given array at those positions. The target is 1 at positions 1 and 3, so labels {0, 2, 2, 1}
// become {2, 1}.
TEST(Records, FilterBySensitiveFeature) {
  ClassificationData data = classification(Labels(Ints{0, 1, 2}), Labels(Ints{0, 1, 2, 1}), Labels(Ints{0, 2, 2, 1}),
                                           {{"f", Labels(Texts{"x", "y"})}}, {{"f", {std::int64_t{1}}}});
  EXPECT_EQ(data.filter_labels_by_sensitive_feature("f", data.labels), Labels(Ints{2, 1}));
  EXPECT_EQ(data.filter_labels_by_sensitive_feature("f", data.target), Labels(Ints{1, 1}));
  // A feature with no mapping raises RuntimeError, not KeyError.
  EXPECT_THROW(data.filter_labels_by_sensitive_feature("g", data.labels), RuntimeError);
}

// fingerprints() gives the three golden values at once.
template <class Record>
void expect_prints(const Record& record, const char* joint, const char* predictions, const char* annotations) {
  // fingerprints() must give the same three strings that hash(), hash_predictions() and
  // hash_annotations() give one by one.
  const RecordFingerprints prints = record.fingerprints();
  EXPECT_EQ(prints.joint, joint);
  EXPECT_EQ(prints.predictions, predictions);
  EXPECT_EQ(prints.annotations, annotations);
}

// ------------------------------------------------------------------- fingerprints
//
// The expected digests were computed by an independent implementation (outside this code
// base, in another language and process) of the element hash in platform/table/hash.hpp and
// the recipes in types.hpp; matching them in every run is the stability check.

ClassificationData fingerprint_classification(bool with_features) {
  // Without features both containers stay empty, which gives the record that follows the second
  // set of digests.
  SensitiveFeatures features;
  SensitiveFeaturesToLabels mapping;
  if (with_features) {
    features = {{"gender", Labels(Texts{"m", "f", "m"})}, {"age", Labels(Ints{1, 2, 1})}};
    mapping = {{"gender", {std::int64_t{3}, std::int64_t{5}, std::int64_t{8}}}, {"age", {std::int64_t{3}}}};
  }
  return ClassificationData{
      .distinct_classes = Labels(Ints{3, 5, 8}),
      .target = Labels(Ints{8, 3, 5}),
      .labels = Labels(Ints{8, 3, 3}),
      .confidence = NdArray<double>(Floats{0.1, 0.2, 0.7, 0.6, 0.3, 0.1, 0.5, 0.25, 0.25}, Shape{3, 3}),
      .n_groundtruth = 3,
      .n_predictions = 3,
      .sensitive_features = std::move(features),
      .sensitive_features_to_labels_mapping = std::move(mapping)};
}

// The predictions digest covers only labels and confidence, so it matches between the records with
// and without features. The annotations and joint digests differ.
TEST(Fingerprints, Classification) {
  const ClassificationData data = fingerprint_classification(true);
  EXPECT_EQ(data.hash_predictions(), "7ca11589c6c5da41a683c4506da16eff");
  EXPECT_EQ(data.hash_annotations(), "6aa2d1b2fd1a8329ecf1fbfdfae98539");
  EXPECT_EQ(data.hash(), "fb8155dd820ddc1b6f65f31f7212aa87");
  expect_prints(data, "fb8155dd820ddc1b6f65f31f7212aa87", "7ca11589c6c5da41a683c4506da16eff",
                "6aa2d1b2fd1a8329ecf1fbfdfae98539");

  // Empty mappings give the fingerprints of empty arrays, not the substitute 0.
  const ClassificationData plain = fingerprint_classification(false);
  EXPECT_EQ(plain.hash_predictions(), "7ca11589c6c5da41a683c4506da16eff");
  EXPECT_EQ(plain.hash_annotations(), "ab0ec1eb162540b48bc9001d40379648");
  EXPECT_EQ(plain.hash(), "e851c93222c1bf693e4f9e9e4e4bbfbd");
}

// The feature set keeps its insertion order, and that order enters the annotations digest, so
// swapping two features changes it.
TEST(Fingerprints, ReorderedSensitiveFeaturesChangeTheFingerprint) {
  const ClassificationData base = fingerprint_classification(true);
  const ClassificationData reordered{
      .distinct_classes = base.distinct_classes,
      .target = base.target,
      .labels = base.labels,
      .confidence = base.confidence,
      .n_groundtruth = 3,
      .n_predictions = 3,
      .sensitive_features = {{"age", Labels(Ints{1, 2, 1})}, {"gender", Labels(Texts{"m", "f", "m"})}},
      .sensitive_features_to_labels_mapping = base.sensitive_features_to_labels_mapping};
  EXPECT_EQ(reordered.hash_annotations(), "8ff2c04252d38ce9ab6397e3eabb8c90");
}

// The spread belongs to the predictions, so adding it changes the predictions and joint digests
// while the annotations digest stays the same.
TEST(Fingerprints, Regression) {
  auto record = [](std::optional<NdArray<double>> stddev) {
    return RegressionData{.target = Floats{1.0, 2.5, -0.5},
                          .predicted = Floats{1.5, 2.0, 0.0},
                          .pred_stddev = std::move(stddev),
                          .n_groundtruth = 3,
                          .n_predictions = 3,
                          .sensitive_features = {}};
  };
  const RegressionData with_spread = record(NdArray<double>(Floats{0.5, 0.5, 1.0}));
  const RegressionData without = record(std::nullopt);
  EXPECT_EQ(with_spread.hash_predictions(), "131174c668225b84138d5b4ff6a9bda2");
  EXPECT_EQ(without.hash_predictions(), "2c281291cab7ee8f28249434609e9dd2");
  EXPECT_EQ(with_spread.hash_annotations(), "b86dd2c6e1c3726e6faf60b689092e7f");
  EXPECT_EQ(without.hash_annotations(), "b86dd2c6e1c3726e6faf60b689092e7f");
  EXPECT_EQ(with_spread.hash(), "cfd0c462299b36178799d24361db1a3c");
  EXPECT_EQ(without.hash(), "7b0bec37b8f95874ce63f74aa52deae8");
  expect_prints(with_spread, "cfd0c462299b36178799d24361db1a3c", "131174c668225b84138d5b4ff6a9bda2",
                "b86dd2c6e1c3726e6faf60b689092e7f");
  expect_prints(without, "7b0bec37b8f95874ce63f74aa52deae8", "2c281291cab7ee8f28249434609e9dd2",
                "b86dd2c6e1c3726e6faf60b689092e7f");

  // The raw form digests 3 items of 128 bytes; the absent spread is the text "0".
  const std::vector<FingerprintItem> items = {_hash_array(without.predicted), std::uint64_t{0}, std::uint64_t{3}};
  // Three items of 128 bytes each make 384.
  EXPECT_EQ(item_array_bytes(items).size(), 384u);
  // The MD5 of these bytes is the predictions digest itself, without a second round of hashing.
  EXPECT_EQ(md5_hex(item_array_bytes(items)), without.hash_predictions());
}

// Long records with sensitive columns of texts and of integers, 5003 samples so that the
// columns run over several of the blocks they are digested in, side by side: each
// fingerprint is the recipe's over arrays fingerprinted one at a time (the sensitive
// columns decoded first), and the digest they always had.
std::string one_at_a_time_values(const SensitiveFeatures& features) {
  // Fingerprints each feature's decoded column in the set's order, then fingerprints the list of
  // those hex strings.
  std::vector<std::string> prints;
  for (const auto& [name, column] : features) prints.push_back(fingerprint(column.decoded()));
  return fingerprint(std::span<const std::string>(prints));
}

std::string one_at_a_time_keys(const SensitiveFeatures& features) {
  // The feature names, in order, as one array of texts.
  return fingerprint(std::span<const std::string>(features.keys()));
}

// A double array, fingerprinted through a span of its values.
std::string one_at_a_time(const NdArray<double>& a) { return fingerprint(std::span<const double>(a.values())); }

// Builds repeatable columns. attributes chooses how many to add: region, then age, then band, in
// that insertion order. The age values run from -5 to 55, and band is "low" for every third
// sample.
SensitiveFeatures long_features(std::size_t n, std::size_t attributes) {
  const Texts regions = {"north", "south", "east", "west", "centre"};
  SensitiveFeatures out;
  Texts region, band;
  Ints age;
  for (std::size_t i = 0; i < n; ++i) {
    region.push_back(regions[(i * 7 + i / 100) % regions.size()]);
    band.push_back(i % 3 == 0 ? "low" : "high");
    age.push_back(static_cast<std::int64_t>((i * 13) % 61) - 5);
  }
  if (attributes > 0) out.set("region", Labels(region));
  if (attributes > 1) out.set("age", Labels(age));
  if (attributes > 2) out.set("band", Labels(band));
  return out;
}

// The predictions digest is the same for every case with a spread, whatever the features, because
// features are not part of it.
TEST(Fingerprints, LongRegressionRecordsEqualTheRecipeOneArrayAtATime) {
  struct Case {
    bool spread;
    std::size_t attributes;
    const char* joint;
    const char* predictions;
    const char* annotations;
  };
  const Case cases[] = {
      {true, 0, "6ae17c4916f3acc840c90ab86386a586", "1f679f62de1d9c7239e8b25b72e8a736",
       "1d4e2fc9a49b6220be1f03f42531006d"},
      {true, 2, "4bdac10fda7850d85aea0f8434259428", "1f679f62de1d9c7239e8b25b72e8a736",
       "f6f333a7bd6f0119ae556b36c1ad09c2"},
      {false, 3, "f756563563262fc80687730c60ff132f", "ae6ac3a91b5d05658867541d9f4f682a",
       "f7d922e47b0924805176ea6e6235fcc8"},
      {true, 3, "f8cb23ea49c0dd5611c9b2f4cf6ce1cc", "1f679f62de1d9c7239e8b25b72e8a736",
       "f7d922e47b0924805176ea6e6235fcc8"},
  };
  const std::size_t n = 5003;
  Floats target(n), predicted(n), spread(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every value is a multiple of 1/32, so each one is exact as a double.
    target[i] = static_cast<double>(i % 97) / 8.0;
    predicted[i] = target[i] + static_cast<double>(i % 5) / 16.0 - 0.125;
    spread[i] = 0.25 + static_cast<double>(i % 11) / 32.0;
  }
  for (const Case& c : cases) {
    const RegressionData record{.target = target,
                                .predicted = predicted,
                                .pred_stddev = c.spread ? std::optional<NdArray<double>>(spread) : std::nullopt,
                                .n_groundtruth = static_cast<std::int64_t>(n),
                                .n_predictions = static_cast<std::int64_t>(n),
                                .sensitive_features = long_features(n, c.attributes)};
    const FingerprintItem t = one_at_a_time(record.target), p = one_at_a_time(record.predicted);
    // An absent spread enters the recipe as the integer item 0, not as an empty array.
    const FingerprintItem s = c.spread ? FingerprintItem(one_at_a_time(*record.pred_stddev)) : std::uint64_t{0};
    const FingerprintItem keys = one_at_a_time_keys(record.sensitive_features);
    const FingerprintItem values = one_at_a_time_values(record.sensitive_features);
    const FingerprintItem count = static_cast<std::uint64_t>(n);
    // The joint recipe lists target, predicted, spread, both counts, feature names and feature
    // values in this order.
    const std::vector<FingerprintItem> joint = {t, p, s, count, count, keys, values};
    const std::vector<FingerprintItem> predictions = {p, s, count};
    const std::vector<FingerprintItem> annotations = {t, count, keys, values};
    const std::string what = std::to_string(c.attributes) + " attributes" + (c.spread ? ", spread" : "");
    // Joint and annotations go through hashed_combination, while regression predictions go through
    // raw_combination.
    EXPECT_EQ(record.hash(), hashed_combination(joint)) << what;
    EXPECT_EQ(record.hash_predictions(), raw_combination(predictions)) << what;
    EXPECT_EQ(record.hash_annotations(), hashed_combination(annotations)) << what;
    const RecordFingerprints prints = record.fingerprints();
    EXPECT_EQ(prints.joint, hashed_combination(joint)) << what;
    EXPECT_EQ(prints.predictions, raw_combination(predictions)) << what;
    EXPECT_EQ(prints.annotations, hashed_combination(annotations)) << what;
    // The fixed digests must also hold, so a change to a shared recipe helper cannot pass
    // unnoticed.
    EXPECT_EQ(prints.joint, c.joint) << what;
    EXPECT_EQ(prints.predictions, c.predictions) << what;
    EXPECT_EQ(prints.annotations, c.annotations) << what;
  }
}

TEST(Fingerprints, LongClassificationRecordsEqualTheRecipeOneArrayAtATime) {
  struct Case {
    std::size_t attributes;
    const char* joint;
    const char* predictions;
    const char* annotations;
  };
  const Case cases[] = {
      {0, "00f3e4a78149f7fb91a244e94a00522f", "ea01d139078b7671059e4b5808f70c02", "30c9f5ba03e0fd6240cbb88330d5ba9b"},
      {3, "ad871da73181bdf0994b04893ad5060b", "ea01d139078b7671059e4b5808f70c02", "2da99774d630576f4921787e71c532a1"},
  };
  const std::size_t n = 5003;
  const Texts classes = {"ant", "bee", "cat", "dog"};
  Texts target, labels;
  for (std::size_t i = 0; i < n; ++i) {
    // Because 5i mod 4 equals i mod 4, the target cycles ant, bee, cat, dog. The labels shift by i
    // / 7, so they start to differ from the target at i = 7.
    target.push_back(classes[(i * 5) % 4]);
    labels.push_back(classes[(i * 5 + i / 7) % 4]);
  }
  for (const Case& c : cases) {
    SensitiveFeaturesToLabels mapping;
    if (c.attributes > 0)
      mapping = {{"region", {std::string("ant"), std::string("cat")}}, {"age", {std::string("dog")}}};
    const ClassificationData record =
        classification(Labels(classes), Labels(target), Labels(labels), long_features(n, c.attributes), mapping);
    std::vector<std::string> mapping_prints;
    for (const auto& [name, list] : record.sensitive_features_to_labels_mapping)
      mapping_prints.push_back(fingerprint(list));
    const FingerprintItem count = static_cast<std::uint64_t>(n);
    // Classification predictions hold labels, the uniform confidence and a single count.
    const std::vector<FingerprintItem> predictions = {fingerprint(record.labels), one_at_a_time(record.confidence),
                                                      count};
    const std::vector<FingerprintItem> annotations = {
        fingerprint(record.distinct_classes),
        fingerprint(record.target),
        count,
        one_at_a_time_keys(record.sensitive_features),
        one_at_a_time_values(record.sensitive_features),
        fingerprint(std::span<const std::string>(record.sensitive_features_to_labels_mapping.keys())),
        fingerprint(std::span<const std::string>(mapping_prints))};
    // The classification joint digest combines the two part digests, unlike regression, which
    // lists the arrays themselves.
    const std::vector<FingerprintItem> joint = {hashed_combination(predictions), hashed_combination(annotations)};
    const std::string what = std::to_string(c.attributes) + " attributes";
    EXPECT_EQ(record.hash(), hashed_combination(joint)) << what;
    // Here the predictions digest uses hashed_combination, unlike regression.
    EXPECT_EQ(record.hash_predictions(), hashed_combination(predictions)) << what;
    EXPECT_EQ(record.hash_annotations(), hashed_combination(annotations)) << what;
    const RecordFingerprints prints = record.fingerprints();
    EXPECT_EQ(prints.joint, hashed_combination(joint)) << what;
    EXPECT_EQ(prints.predictions, hashed_combination(predictions)) << what;
    EXPECT_EQ(prints.annotations, hashed_combination(annotations)) << what;
    EXPECT_EQ(prints.joint, c.joint) << what;
    EXPECT_EQ(prints.predictions, c.predictions) << what;
    EXPECT_EQ(prints.annotations, c.annotations) << what;
  }
}

// Two predictions with confidence and no sensitive features, and three ground-truth objects
// without confidence but with a "size" feature. The caller chooses the matched flags and the IoU
// thresholds.
DetectionData detection(MatchedFlags predicted_flags, MatchedFlags groundtruth_flags, Floats ious) {
  DetectionObjects predictions{.distinct_classes = Labels(Ints{0, 1}),
                               .labels = Labels(Ints{1, 0}),
                               .confidence = NdArray<double>(Floats{0.9, 0.4}),
                               .centerx = Floats{0.5, 0.25},
                               .centery = Floats{0.5, 0.75},
                               .width = Floats{0.1, 0.2},
                               .height = Floats{0.3, 0.4},
                               .matched = std::move(predicted_flags),
                               .sensitive_features = std::nullopt,
                               .sensitive_features_to_labels_mapping = std::nullopt};
  DetectionObjects groundtruth{
      .distinct_classes = Labels(Ints{0, 1}),
      .labels = Labels(Ints{1, 1, 0}),
      .confidence = std::nullopt,
      .centerx = Floats{0.5, 0.1, 0.9},
      .centery = Floats{0.5, 0.2, 0.8},
      .width = Floats{0.1, 0.1, 0.2},
      .height = Floats{0.3, 0.1, 0.2},
      .matched = std::move(groundtruth_flags),
      .sensitive_features = SensitiveFeatures{{"size", Labels(Texts{"s", "l", "s"})}},
      .sensitive_features_to_labels_mapping = SensitiveFeaturesToLabels{{"size", {std::int64_t{0}, std::int64_t{1}}}}};
  // Three ground-truth objects and two predictions.
  return DetectionData{.iou_scores = std::move(ious),
                       .predictions = std::move(predictions),
                       .groundtruth = std::move(groundtruth),
                       .n_groundtruth = 3,
                       .n_predictions = 2};
}

// Flags keyed by IoU threshold, one per object: two entries for the predictions and three for the
// ground truth.
const MatchedFlags predicted_flags{{0.25, Floats{1, 1}}, {0.5, Floats{1, 0}}, {0.75, Floats{0, 0}}};
const MatchedFlags groundtruth_flags{{0.25, Floats{1, 0, 1}}, {0.5, Floats{1, 0, 0}}, {0.75, Floats{0, 0, 0}}};

// hash(false) leaves out the matched flags. hash_with_and_without_matched returns both digests
// from one call.
TEST(Fingerprints, Detection) {
  const DetectionData data = detection(predicted_flags, groundtruth_flags, {0.25, 0.5, 0.75});
  EXPECT_EQ(data.predictions.hash(), "48b1b121fc7d3ccdda87ad638cd2dc82");
  EXPECT_EQ(data.predictions.hash(false), "4d1d99bf54c4a74de03929f5201252a9");
  EXPECT_EQ(data.groundtruth.hash(), "bb03ab43bdc95bc00b4ffc35ca301d9a");
  EXPECT_EQ(data.groundtruth.hash(false), "99f51fea94acf0880d0315f5ead63709");
  EXPECT_EQ(data.hash_predictions(), "9d0b27e59a1b8f397ea079488dd0e0af");
  EXPECT_EQ(data.hash_annotations(), "782e1428d40be0dda9f52b8a5bf44617");
  EXPECT_EQ(data.hash(), "11c37d932b5931c7e59207b2c129863f");
  expect_prints(data, "11c37d932b5931c7e59207b2c129863f", "9d0b27e59a1b8f397ea079488dd0e0af",
                "782e1428d40be0dda9f52b8a5bf44617");
  const auto [with_matched, without_matched] = data.groundtruth.hash_with_and_without_matched();
  EXPECT_EQ(with_matched, "bb03ab43bdc95bc00b4ffc35ca301d9a");
  EXPECT_EQ(without_matched, "99f51fea94acf0880d0315f5ead63709");

  // 256 bytes: the 32 characters of the objects' fingerprint, then the digits of the count.
  const std::vector<FingerprintItem> items = {data.predictions.hash(false), std::uint64_t{2}};
  const std::string bytes = item_array_bytes(items);
  ASSERT_EQ(bytes.size(), 256u);
  // The count is written as its decimal digits, here "2", padded with zero bytes up to 128.
  EXPECT_EQ(bytes.substr(128, 4), std::string("2\0\0\0", 4));
  // The record's predictions digest is built from the predictions' digest without matched flags
  // and the prediction count.
  EXPECT_EQ(md5_hex(bytes), data.hash_predictions());
  // The joint digest takes the IoU array, both object digests with flags, and the counts 3 then 2.
  // Five items make 640 bytes.
  const std::vector<FingerprintItem> joint = {_hash_array(data.iou_scores), data.predictions.hash(),
                                              data.groundtruth.hash(), std::uint64_t{3}, std::uint64_t{2}};
  EXPECT_EQ(item_array_bytes(joint).size(), 640u);
  EXPECT_EQ(md5_hex(item_array_bytes(joint)), data.hash());
}

// Changing one prediction flag, or one IoU threshold, must leave the predictions and annotations
// digests as they are and change only the joint digest.
TEST(Fingerprints, MatchFlagsOnlyChangeTheJointFingerprint) {
  const DetectionData base = detection(predicted_flags, groundtruth_flags, {0.25, 0.5, 0.75});
  const MatchedFlags other_flags{{0.25, Floats{0, 1}}, {0.5, Floats{1, 0}}, {0.75, Floats{0, 0}}};
  const DetectionData flipped = detection(other_flags, groundtruth_flags, {0.25, 0.5, 0.75});
  const DetectionData other_thresholds = detection(predicted_flags, groundtruth_flags, {0.25, 0.5, 0.8});
  for (const DetectionData* changed : {&flipped, &other_thresholds}) {
    EXPECT_EQ(changed->hash_predictions(), base.hash_predictions());
    EXPECT_EQ(changed->hash_annotations(), base.hash_annotations());
    EXPECT_NE(changed->hash(), base.hash());
  }
}

}  // namespace
}  // namespace kalvorcore::data

namespace kalvorcore::data {
namespace {

// Joins four digests into one line, so the parent and the child compare a single string.
std::string all_fingerprints() {
  const ClassificationData c = fingerprint_classification(true);
  const DetectionData d = detection(predicted_flags, groundtruth_flags, {0.25, 0.5, 0.75});
  return c.hash() + " " + d.hash() + " " + d.hash_predictions() + " " + d.hash_annotations();
}

// Runs itself a second time as a child process and compares what the child computed.
TEST(Fingerprints, SameInAnotherProcess) {
  // In the child the variable is set, so it prints its line and returns, which lets the child's
  // test pass.
  if (std::getenv("KALVOR_PRINT_FINGERPRINTS") != nullptr) {
    std::printf("fingerprints=%s\n", all_fingerprints().c_str());
    return;
  }
  // Re-runs this very executable through /proc/<pid>/exe, filtered to this test, with stderr
  // discarded.
  const std::string command = "KALVOR_PRINT_FINGERPRINTS=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=Fingerprints.SameInAnotherProcess 2>/dev/null";
  std::FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) output += buffer;
  // pclose gives the child's exit status, and 0 means the child's run passed. The output is shown
  // if it did not.
  ASSERT_EQ(::pclose(child), 0) << output;
  // The line is searched for rather than compared whole, because gtest's own output surrounds it.
  EXPECT_NE(output.find("fingerprints=" + all_fingerprints() + "\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace kalvorcore::data
