/*
 * Tests the confidence readers. get_confidence_multiclass reads one 'confidence_<class>' column
 * per class into a row-major rows by classes matrix. get_confidence_binary reads the single
 * 'confidence' column. get_confidence_multiclass_or_binary uses the per-class columns when it can,
 * and otherwise logs the fallback message and switches to the single column. Stored values are
 * clipped to [1e-06, 0.999999]. The tests check shapes, clipped values, class order, log lines,
 * and the kind, message and expected flag of each error.
 */
#include "kalvorcore/data/utils/get_confidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using Ints = std::vector<std::int64_t>;
using Floats = std::vector<double>;

// Logged at info level when get_confidence_multiclass_or_binary finds no per-class columns and
// falls back to the single 'confidence' column.
const std::string fallback_message =
    "Did not find separate confidence estimates for each class. Thus, assuming binary classification with a single "
    "field 'confidence' within the network prediction data.";

// Unlike the class-label config, this one has no distinct_classes; the classes are passed to each
// reader directly.
Value config(const std::string& task, Value positive = Value()) {
  Dict settings;
  if (!positive.is_none()) settings.set("binary_positive_label", positive);
  return Value(Dict{{"task", task}, {"task_settings", Value(std::move(settings))}});
}

Table table(std::vector<Table::NamedColumn> columns) { return Table::from_columns(std::move(columns)); }

// The table lists confidence_1 before confidence_0, but the matrix columns follow the class order
// 0, 1. Row 0 (1.0, 0.0) is clipped to 0.999999 and 1e-06, giving {0.999999, 1e-06, 0.3, 0.7}.
TEST(GetConfidence, PerClassColumnsKeepTheClassOrder) {
  testing::LogCapture log(LogLevel::info);
  Table predictions = table({{"confidence_1", Floats{0.0, 0.7}}, {"confidence_0", Floats{1.0, 0.3}}});
  ConfidenceResult out =
      get_confidence_multiclass_or_binary(config("classification", 1), Labels(Ints{0, 1}), predictions);
  EXPECT_EQ(out.distinct_classes, Labels(Ints{0, 1}));
  EXPECT_EQ(out.confidence.shape(), (Shape{2, 2}));
  EXPECT_EQ(out.confidence.to_vector(), (Floats{0.999999, 1e-06, 0.3, 0.7}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Assuming multi-class classification with 2 distinct classes."}));

  // Column names use each label's text, so the mixed classes "cat" and -1 look up confidence_cat
  // and confidence_-1.
  Table texts = table({{"confidence_cat", Floats{0.5}}, {"confidence_-1", Floats{0.5}}});
  EXPECT_EQ(get_confidence_multiclass(Labels::from_list({std::string("cat"), std::int64_t{-1}}), texts).to_vector(),
            (Floats{0.5, 0.5}));
}

// With positive label 0, the negative class 1 comes first and each row is [1 - p, p]. 0.8 gives
// 0.2 and 0.8. 1.0000005 is accepted and clipped to 0.999999, leaving 1e-06 for the negative
// class. -5e-07 is clipped up to 1e-06.
TEST(GetConfidence, SingleColumnPutsTheNegativeClassFirst) {
  testing::LogCapture log(LogLevel::info);
  Table predictions = table({{"confidence", Floats{0.8, 1.0000005, -5e-07}}});
  ConfidenceResult out =
      get_confidence_multiclass_or_binary(config("classification", 0), Labels(Ints{0, 1}), predictions);
  EXPECT_EQ(out.distinct_classes, Labels(Ints{1, 0}));
  EXPECT_EQ(out.confidence.shape(), (Shape{3, 2}));
  ASSERT_EQ(out.confidence.size(), 6u);
  // 1 - 0.8 is not exactly 0.2 in doubles, hence the near-equality check.
  EXPECT_DOUBLE_EQ(out.confidence.values()[0], 0.2);
  EXPECT_EQ(out.confidence.values()[1], 0.8);
  EXPECT_EQ((Floats(out.confidence.values().begin() + 2, out.confidence.values().end())),
            (Floats{1e-06, 0.999999, 0.999999, 1e-06}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{fallback_message}));
}

// Detection gives a flat array with one entry per row and leaves the class list as given. 0.0 is
// clipped to 1e-06.
TEST(GetConfidence, DetectionIsFlatAndKeepsClasses) {
  Table predictions = table({{"confidence", Floats{0.5, 0.0}}});
  ConfidenceResult out = get_confidence_binary(config("detection"), Labels(Ints{3, 1, 2}), predictions);
  EXPECT_EQ(out.distinct_classes, Labels(Ints{3, 1, 2}));
  EXPECT_EQ(out.confidence.shape(), (Shape{2}));
  EXPECT_EQ(out.confidence.to_vector(), (Floats{0.5, 1e-06}));
}

// With no rows, classification still gives two columns (shape {0, 2}), while detection gives an
// empty flat array.
TEST(GetConfidence, EmptyTables) {
  Table no_rows = table({{"confidence_0", Floats{}}, {"confidence_1", Floats{}}, {"confidence", Floats{}}});
  EXPECT_EQ(get_confidence_multiclass(Labels(Ints{0, 1}), no_rows).shape(), (Shape{0, 2}));
  EXPECT_EQ(get_confidence_binary(config("classification", 1), Labels(Ints{0, 1}), no_rows).confidence.shape(),
            (Shape{0, 2}));
  EXPECT_EQ(get_confidence_binary(config("detection"), Labels(Ints{0}), no_rows).confidence.size(), 0u);
}

TEST(GetConfidence, Errors) {
  const Labels binary(Ints{0, 1});
  const Labels three(Ints{0, 1, 2});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string kind;
    std::string message;
    bool expected;
  };
  // Each factory returns a closure that holds copies of its arguments, so every case runs its call
  // only inside the loop's try block.
  auto multi = [](Labels classes, Table t) { return [=] { get_confidence_multiclass(classes, t); }; };
  auto either = [](Value c, Labels classes, Table t) {
    return [=] { get_confidence_multiclass_or_binary(c, classes, t); };
  };
  auto single = [](Value c, Labels classes, Table t) { return [=] { get_confidence_binary(c, classes, t); }; };
  // In the per-class checks, 1.0000005 is rejected, though the single-column path accepts it. The
  // masses 1.0000011 and 0.9 fail the sum checks on either side of 1. A NaN in confidence_0 is
  // reported as it is, with no switch to the 'confidence' column. B1 falls back because
  // confidence_1 and confidence_2 are missing, then refuses three classes. B2 prints the classes
  // in the numpy style [0 1]. B6 reads the column before checking the task, while D1 checks the
  // task before reading any column.
  const std::vector<Case> cases = {
      {"M1", multi(binary, table({{"confidence_0", Floats{-0.1}}, {"confidence_1", Floats{1.1}}})), "ValueError",
       "Found samples in network predictions with confidence/probability value(s) <0.", true},
      {"M2", multi(binary, table({{"confidence_0", Floats{1.0000005}}, {"confidence_1", Floats{0.0}}})), "ValueError",
       "Found samples in network predictions with confidence/probability value(s) >1.", true},
      {"M3", multi(binary, table({{"confidence_0", Floats{0.5}}, {"confidence_1", Floats{0.5000011}}})), "ValueError",
       "Found samples in network predictions with confidence/probability mass >1.", true},
      {"M4", multi(binary, table({{"confidence_0", Floats{0.5}}, {"confidence_1", Floats{0.4}}})), "ValueError",
       "Found samples in network predictions with confidence/probability mass <1.", true},
      {"missing value: no fallback",
       either(
           config("classification", 1), binary,
           table({{"confidence_0", Floats{std::nan("")}}, {"confidence_1", Floats{0.5}}, {"confidence", Floats{0.5}}})),
       "ValueError", "Found missing or NaN values in columm 'confidence_0' in prediction data set.", true},
      {"B1 whether or not the column exists",
       either(config("classification"), three, table({{"confidence_0", Floats{1}}})), "RuntimeError",
       "If a single field 'confidence' is given as the network output, it is expected to be a binary classification "
       "problem. However, detected more than 2 class labels.",
       true},
      {"B2", single(config("classification", 2), binary, table({{"confidence", Floats{0.5}}})), "RuntimeError",
       "Could not find positive label '2' in the data set with available classes: [0 1].", true},
      {"B2 texts",
       single(config("classification", "dog"), Labels(std::vector<std::string>{"cat", "cow"}),
              table({{"confidence", Floats{0.5}}})),
       "RuntimeError", "Could not find positive label 'dog' in the data set with available classes: ['cat' 'cow'].",
       true},
      {"B3", single(config("classification", 1), Labels(Ints{1}), table({{"confidence", Floats{0.5}}})),
       "AttributeError",
       "Could not determine the according negative label using positive label 1 with the list of available classes: "
       "[1]",
       true},
      {"B4", single(config("detection"), binary, table({{"confidence", Floats{1.0000011}}})), "ValueError",
       "Found samples in network predictions with confidence >1.", true},
      {"B5", single(config("detection"), binary, table({{"confidence", Floats{-2e-06}}})), "ValueError",
       "Found samples in network predictions with confidence <0.", true},
      {"B6 after the column is read", single(config("regression"), binary, table({{"confidence", Floats{0.5}}})),
       "NotImplementedError",
       "Dear Lord, please fix the following error: Internal error: requested binary confidence information for tasks "
       "other than 'classification' or 'detection'.",
       false},
      {"B6 reports a missing column first", single(config("regression"), binary, Table()), "AttributeError",
       "Could not find column 'confidence' in prediction data set.", true},
      {"D1 before any column", either(config("regression"), binary, Table()), "NotImplementedError",
       "Dear Lord, please fix the following error: Internal error: requested confidence information for tasks other "
       "than 'classification' or 'detection'.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.expected(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
