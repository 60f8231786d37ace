/*
 * Tests the data intake, which turns a validated configuration and the caller's tables into a
 * record per task: get_input dispatches on the task to the classification, regression and
 * detection readers. Classification and regression take one table per side, indexed by sample
 * identifier; the sides are aligned by sorting the identifiers and read through that order.
 * Detection takes per-image table mappings plus a "__meta__" table of image sizes. It normalises
 * the boxes to centre and size, matches predictions to ground truth at each IoU threshold, and
 * writes the completed threshold list back into the configuration it was given. Helpers build
 * configurations through get_config, capture log lines and turn thrown Errors into "kind: message"
 * text.
 */
#include "kalvorcore/data/get_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input_classification.hpp"
#include "kalvorcore/data/get_input_detection.hpp"
#include "kalvorcore/data/get_input_regression.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data {
namespace {

using kalvorcore::testing::LogCapture;
using ::testing::ElementsAre;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<double>;
using Texts = std::vector<std::string>;

// Used to feed non-finite values into columns that must be finite.
const double inf = std::numeric_limits<double>::infinity();

// A validated configuration, as the evaluation entry hands it over.
Value config_mapping(const std::string& task, Value settings = Value(Dict{}), Value extra = Value(Dict{})) {
  // Builds the mapping without validation. Extra entries are added at the top level, replacing any
  // section of the same name.
  Value config = Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1"}})},
                                                    {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
                              {"task", task},
                              {"language", "en"},
                              {"task_settings", settings}});
  for (const auto& [k, v] : extra.as_dict()) config[k] = v;
  return config;
}

Value config_for(const std::string& task, Value settings = Value(Dict{}), Value extra = Value(Dict{})) {
  // Passing the mapping through get_config fills every default, as the intake expects.
  return get_config(config_mapping(task, std::move(settings), std::move(extra)));
}

// Runs f and returns the thrown Error as "kind: message", failing the test if it is not flagged as
// expected, or returns "accepted".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_TRUE(e.expected()) << e.message();
    return std::string(e.kind()) + ": " + e.message();
  }
  return "accepted";
}

// Copies an array's elements in iteration order, so their values can be compared with ElementsAre
// or a vector.
std::vector<double> values(const NdArray<double>& a) { return {a.begin(), a.end()}; }
std::vector<std::int64_t> values(const NdArray<std::int64_t>& a) { return {a.begin(), a.end()}; }

// The four info lines an intake logs last, built from the record's own counts and hash methods, so
// the tests check wording and order without fixing the hash values.
template <class Record>
std::vector<std::string> expected_lines(const Record& r) {
  return {"Obtained " + std::to_string(r.n_groundtruth) + " ground-truth instances and " +
              std::to_string(r.n_predictions) + " predictions",
          "Hash of joint data set: " + r.hash(), "Hash of prediction data set: " + r.hash_predictions(),
          "Hash of annotation data set: " + r.hash_annotations()};
}

// ------------------------------------------------------------------ classification

Value three_classes() {
  // The classes are given unsorted; the record reports them sorted as 0, 1, 2.
  return config_for("classification", Value::dict({{"distinct_classes", Value::list({2, 0, 1})}}));
}

// Samples a, b, c with the classes 0, 1, 2; the predictions arrive in the order c, a, b and
// predict b wrongly as 2.
Table class_annotations() {
  // Samples a, b and c have the targets 0, 1 and 2.
  return Table::from_columns({{"target", Column(Ints{0, 1, 2})}}, Index(Texts{"a", "b", "c"}));
}
// Rows c, a, b predict 2, 0 and 2, so after alignment a gets 0, b gets 2 and c gets 2.
Table class_predictions() {
  return Table::from_columns({{"labels", Column(Ints{2, 0, 2})},
                              {"confidence_0", Column(Floats{0.1, 0.7, 0.2})},
                              {"confidence_1", Column(Floats{0.1, 0.2, 0.3})},
                              {"confidence_2", Column(Floats{0.8, 0.1, 0.5})}},
                             Index(Texts{"c", "a", "b"}));
}

TEST(ClassificationIntake, AlignsSamplesByIdentifierAndLogsCountsAndFingerprints) {
  Value config = three_classes();
  const Table annotations = class_annotations(), predictions = class_predictions();
  LogCapture log(LogLevel::info);
  const InputRecord result = get_input(config, annotations, predictions);
  const auto& data = std::get<ClassificationData>(result);

  EXPECT_EQ(data.distinct_classes, Labels(Ints{0, 1, 2}));
  EXPECT_EQ(data.target, Labels(Ints{0, 1, 2}));
  EXPECT_EQ(data.labels, Labels(Ints{0, 2, 2}));
  EXPECT_EQ(data.confidence.shape(), (Shape{3, 3}));
  // Rows follow the sorted samples a, b, c and columns follow the classes 0 to 2, e.g. row a reads
  // 0.7, 0.2, 0.1 from the second predictions row.
  EXPECT_THAT(values(data.confidence), ElementsAre(0.7, 0.2, 0.1, 0.2, 0.3, 0.5, 0.1, 0.1, 0.8));
  EXPECT_EQ(data.n_groundtruth, 3);
  EXPECT_EQ(data.n_predictions, 3);
  EXPECT_TRUE(data.sensitive_features.empty());
  EXPECT_TRUE(data.sensitive_features_to_labels_mapping.empty());

  const auto lines = log.messages(LogLevel::info);
  const auto expected = expected_lines(data);
  // The intake may log other lines first, so only the last four are compared.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);
  EXPECT_EQ(expected[0], "Obtained 3 ground-truth instances and 3 predictions");
  // The hash is 32 lowercase hexadecimal characters.
  EXPECT_THAT(data.hash(), ::testing::MatchesRegex("[0-9a-f]{32}"));

  // The caller's tables stay as they were, and a second run fingerprints alike.
  EXPECT_EQ(annotations, class_annotations());
  EXPECT_EQ(predictions, class_predictions());
  Value again = three_classes();
  // Fresh, equal tables yield the same hash, so the fingerprint depends only on content.
  EXPECT_EQ(std::get<ClassificationData>(get_input(again, class_annotations(), class_predictions())).hash(),
            data.hash());
}

TEST(ClassificationIntake, SensitiveFeaturesFollowTheSortedSamples) {
  const Value config = config_for(
      "classification", Value::dict({{"distinct_classes", Value::list({0, 1, 2})}}),
      Value::dict({{"fairness",
                    Value::dict({{"examine", true}, {"sensitive_attributes", Value::dict({{"gender", "all"}})}})}}));
  // Annotations arrive as c, a, b; after sorting to a, b, c, gender reads f, m, m.
  const Table annotations = Table::from_columns(
      {{"target", Column(Ints{2, 0, 1})}, {"gender", Column(Texts{"m", "f", "m"})}}, Index(Texts{"c", "a", "b"}));
  const ClassificationData data = get_input_classification(config, annotations, class_predictions());
  EXPECT_EQ(data.target, Labels(Ints{0, 1, 2}));
  ASSERT_TRUE(data.sensitive_features.contains("gender"));
  EXPECT_EQ(data.sensitive_features.at("gender"), Labels(Texts{"f", "m", "m"}));
  // With "all", the mapping lists every distinct class as an integer label.
  const std::vector<Label> every_class{Label(std::int64_t{0}), Label(std::int64_t{1}), Label(std::int64_t{2})};
  EXPECT_EQ(data.sensitive_features_to_labels_mapping.at("gender"), every_class);
}

// The rows an attribute keeps are found in sample order and read where they stand in the
// caller's table; only they decide the attribute's kind.
TEST(ClassificationIntake, AttributeOfSomeClassesReadsItsRowsInSampleOrder) {
  // Sorted, the samples a, b, c, d have the targets 0, 0, 2, 1. Class 2's sample c is dropped,
  // leaving a, b, d: age reads old, mid, young and size 1, 3, 2. Because c's text "big" is left
  // out, size is read as integers.
  const Value config = config_for(
      "classification", Value::dict({{"distinct_classes", Value::list({0, 1, 2})}}),
      Value::dict(
          {{"fairness", Value::dict({{"examine", true},
                                     {"sensitive_attributes",
                                      Value::dict({{"age", Value::list({0, 1})}, {"size", Value::list({0, 1})}})}})}}));
  // Samples c, a, d, b of the classes 2, 0, 1, 0; sample c alone is left out.
  const Table annotations = Table::from_columns(
      {{"target", Column(Ints{2, 0, 1, 0})},
       {"age", Column(Texts{"x", "old", "young", "mid"})},
       {"size", Column(std::vector<Cell>{std::string("big"), std::int64_t{1}, std::int64_t{2}, std::int64_t{3}})}},
      Index(Texts{"c", "a", "d", "b"}));
  const Table predictions = Table::from_columns({{"labels", Column(Ints{0, 0, 1, 2})},
                                                 {"confidence_0", Column(Floats{0.7, 0.6, 0.2, 0.1})},
                                                 {"confidence_1", Column(Floats{0.2, 0.3, 0.7, 0.1})},
                                                 {"confidence_2", Column(Floats{0.1, 0.1, 0.1, 0.8})}},
                                                Index(Texts{"b", "a", "d", "c"}));
  const ClassificationData data = get_input_classification(config, annotations, predictions);
  EXPECT_EQ(data.target, Labels(Ints{0, 0, 2, 1}));
  EXPECT_EQ(data.labels, Labels(Ints{0, 0, 2, 1}));
  // Rows follow a, b, c, d, taken from the prediction rows a, b, c, d wherever they stand, e.g.
  // row a is 0.6, 0.3, 0.1.
  EXPECT_THAT(values(data.confidence), ElementsAre(0.6, 0.3, 0.1, 0.7, 0.2, 0.1, 0.1, 0.1, 0.8, 0.2, 0.7, 0.1));
  EXPECT_EQ(data.sensitive_features.at("age"), Labels(Texts{"old", "mid", "young"}));
  EXPECT_EQ(data.sensitive_features.at("size"), Labels(Ints{1, 3, 2}));
}

// A single confidence column is read as the positive class's probability. Positive 1 orders the
// classes as 0, 1 and positive 0 as 1, 0, and in both cases column 1 holds 0.8 and column 0 holds
// 1 - 0.8. The tolerance covers the rounding of 1 - 0.8, which is not exactly 0.2.
TEST(ClassificationIntake, SingleConfidenceColumnOrdersClassesNegativeFirst) {
  const Table annotations = Table::from_columns({{"target", Column(Ints{0, 1})}});
  const Table predictions =
      Table::from_columns({{"labels", Column(Ints{1, 1})}, {"confidence", Column(Floats{0.8, 0.6})}});
  for (const auto& [positive, classes] : std::vector<std::pair<int, Ints>>{{1, {0, 1}}, {0, {1, 0}}}) {
    const Value config =
        config_for("classification",
                   Value::dict({{"distinct_classes", Value::list({0, 1})}, {"binary_positive_label", positive}}));
    const ClassificationData data = get_input_classification(config, annotations, predictions);
    EXPECT_EQ(data.distinct_classes, Labels(classes)) << positive;
    EXPECT_NEAR(data.confidence(0, 0), 0.2, 1e-15);
    EXPECT_EQ(data.confidence(0, 1), 0.8);
  }
}

TEST(ClassificationIntake, EmptyPredictionTablesCannotPassTheSampleChecks) {
  const Value config = three_classes();
  // Zero prediction rows against three annotation rows fail on the length check.
  const Table empty_predictions = Table::from_columns({{"labels", Column(Ints{})}});
  EXPECT_EQ(error_of([&] { get_input_classification(config, class_annotations(), empty_predictions); }),
            "ValueError: The lengths of annotations and predictions dataframes do not match. For classification "
            "task, both dataframes are expected to be of equal lengths.");
}

TEST(ClassificationIntake, MissingColumnsAreNamed) {
  const Value config = three_classes();
  Table no_target = Table::from_columns({{"truth", Column(Ints{0, 1, 2})}}, Index(Texts{"a", "b", "c"}));
  Table no_labels = class_predictions();
  no_labels = Table::from_columns({{"confidence_0", Column(Floats{1, 1, 1})}}, Index(Texts{"a", "b", "c"}));
  // A missing labels column names the network data set, and a missing target column names the
  // ground-truth data set.
  EXPECT_EQ(error_of([&] { get_input_classification(config, class_annotations(), no_labels); }),
            "AttributeError: Could not find column 'labels' in network data set.");
  EXPECT_EQ(error_of([&] { get_input_classification(config, no_target, class_predictions()); }),
            "AttributeError: Could not find column 'target' in ground-truth data set.");
  // A class configured beyond the table's per-class columns: that column is named (there is
  // no single 'confidence' column whose class count could be at fault).
  const Value four_classes =
      config_for("classification", Value::dict({{"distinct_classes", Value::list({0, 1, 2, 3})}}));
  // With four classes, the expected per-class columns run from confidence_0 to confidence_3, and
  // the first one absent is named.
  EXPECT_EQ(error_of([&] { get_input_classification(four_classes, class_annotations(), class_predictions()); }),
            "AttributeError: Could not find column 'confidence_3' in prediction data set.");
}

// ------------------------------------------------------------------ checks shared by the per-sample tasks

TEST(SampleTables, TypeEmptinessAndAlignmentChecksForBothTasks) {
  // abd differs from abc in one identifier, aab repeats 'a', numbered has no identifier index of
  // its own, and none has no rows.
  const Table abc = Table::from_columns({{"v", Column(Ints{1, 2, 3})}}, Index(Texts{"a", "b", "c"}));
  const Table abd = Table::from_columns({{"v", Column(Ints{1, 2, 3})}}, Index(Texts{"a", "b", "d"}));
  const Table aab = Table::from_columns({{"v", Column(Ints{1, 2, 3})}}, Index(Texts{"b", "a", "a"}));
  const Table numbered = Table::from_columns({{"v", Column(Ints{1, 2, 3})}});
  const Table none = Table::from_columns({{"v", Column(Ints{})}});
  const ImageTables mapping{{"img", abc}};
  struct Case {
    TableInput annotations, predictions;
    std::string expected;  // "<task>" stands for the task
  };
  // Reading the table top-down gives the checking order: the type of predictions before
  // annotations, empty annotations, duplicates in annotations before predictions, the length, and
  // then the identifiers.
  const std::vector<Case> cases = {
      {mapping, mapping,
       "TypeError: On <task> mode, the 'predictions' must be given as a pd.DataFrame with sample identifiers as row "
       "indices and label/uncertainty information for the predictions in the columns."},
      {mapping, abc,
       "TypeError: On <task> mode, the 'annotations' must be given as a pd.DataFrame with sample identifiers as row "
       "indices and label/fairness information for the ground-truth in the columns."},
      {none, none, "ValueError: Detected no entries in the annotations dataframe."},
      {aab, abc,
       "ValueError: Found duplicate sample identifier 'a' in the row index of the annotations dataframe. Sample "
       "identifiers must be unique."},
      {abc, aab,
       "ValueError: Found duplicate sample identifier 'a' in the row index of the predictions dataframe. Sample "
       "identifiers must be unique."},
      {abc, none,
       "ValueError: The lengths of annotations and predictions dataframes do not match. For <task> task, both "
       "dataframes are expected to be of equal lengths."},
      {abc, abd, "RuntimeError: The pd.DataFrame indices for ground-truth data and network predictions do not match."},
      {abc, numbered,
       "RuntimeError: The pd.DataFrame indices for ground-truth data and network predictions do not match."},
  };
  for (const std::string task : {"classification", "regression"}) {
    for (const auto& c : cases) {
      std::string expected = c.expected;
      // Replaces each "<task>" (six characters) with the task under test.
      for (auto at = expected.find("<task>"); at != std::string::npos; at = expected.find("<task>"))
        expected.replace(at, 6, task);
      EXPECT_EQ(error_of([&] { _sorted_sample_tables(task, c.annotations, c.predictions); }), expected);
    }
  }
  // Rows already in order are read as they stand; others through their sort order, which
  // two tables of one index share.
  const Table cab = Table::from_columns({{"v", Column(Ints{3, 1, 2})}}, Index(Texts{"c", "a", "b"}));
  const Table bca = Table::from_columns({{"v", Column(Ints{2, 3, 1})}}, Index(Texts{"b", "c", "a"}));
  struct Order {
    const Table *annotations, *predictions;
    std::vector<std::size_t> annotations_order, predictions_order;
  };
  // An empty order means the rows are already sorted and are read as they stand. cab sorted to a,
  // b, c reads positions 1, 2, 0, and bca reads 2, 0, 1. When both tables carry the same index,
  // only the annotations' order is kept and same_order is set.
  const std::vector<Order> orders = {{&abc, &abc, {}, {}},
                                     {&cab, &abc, {1, 2, 0}, {}},
                                     {&cab, &cab, {1, 2, 0}, {}},
                                     {&abc, &bca, {}, {2, 0, 1}}};
  for (const auto& o : orders) {
    const TableInput annotations = *o.annotations, predictions = *o.predictions;
    const SortedSamples sorted = _sorted_samples("classification", annotations, predictions);
    // The sorted view refers to the caller's own table object, as the equal addresses show.
    EXPECT_EQ(&sorted.annotations, &std::get<Table>(annotations));
    EXPECT_EQ(sorted.annotations_order, o.annotations_order);
    EXPECT_EQ(sorted.predictions_order, o.predictions_order);
    // predictions_positions falls back to the annotations' order whenever the two indices are
    // equal.
    const std::vector<std::size_t> read = sorted.same_order ? o.annotations_order : o.predictions_order;
    EXPECT_EQ(sorted.predictions_positions(), read);
    EXPECT_EQ(sorted.same_order, o.annotations == o.predictions);
  }
  // Sorted annotations are returned with their index a, b, d, and the predictions come back equal
  // to the input.
  const auto [gt, pred] = _sorted_sample_tables("regression", abd.sort_by_index(), abd);
  EXPECT_EQ(gt.index(), Index(Texts{"a", "b", "d"}));
  EXPECT_EQ(pred, abd);
}

TEST(InputDispatch, UnknownTaskAndFailingReaderLogNothing) {
  // Task names must match exactly, so "Classification" and "object detection" are unknown; the
  // refusal logs nothing.
  for (const std::string task : {"Classification", "object detection"}) {
    Value config = three_classes();
    config["task"] = task;
    LogCapture log(LogLevel::info);
    EXPECT_EQ(error_of([&] { get_input(config, class_annotations(), class_predictions()); }),
              "NotImplementedError: Unknown or unsupported task: " + task + ".");
    EXPECT_TRUE(log.messages().empty());
  }
  Value config = three_classes();
  LogCapture log(LogLevel::info);
  const Table no_target = Table::from_columns({{"x", Column(Ints{0, 1, 2})}}, Index(Texts{"a", "b", "c"}));
  EXPECT_EQ(error_of([&] { get_input(config, no_target, class_predictions()); }),
            "AttributeError: Could not find column 'target' in ground-truth data set.");
  // A reader that fails on a missing column never reaches the closing "Obtained" line.
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("Obtained"), std::string::npos) << line;
}

// ------------------------------------------------------------------ regression

Table reg_annotations() {
  // Samples are identified by the integers 1 to 3, with targets 1.0 to 3.0.
  return Table::from_columns({{"target", Column(Floats{1.0, 2.0, 3.0})}}, Index(Ints{1, 2, 3}));
}

TEST(RegressionIntake, AlignsSamplesAndReadsTheSpread) {
  Value config =
      config_for("regression", Value(Dict{}), Value::dict({{"uncertainty", Value::dict({{"examine", true}})}}));
  // Rows arrive as 3, 1, 2. Sorted, the predictions read 10, 20, 30, and the variances 4, 1, 0.25
  // become the standard deviations 2, 1 and 0.5.
  const Table predictions =
      Table::from_columns({{"predictions", Column(Floats{30.0, 10.0, 20.0})},
                           {"variance", Column(Floats{0.25, 4.0, 1.0})},
                           {"stddev", Column(Floats{0.0, 0.0, 0.0})}},  // ignored beside a variance
                          Index(Ints{3, 1, 2}));
  LogCapture log(LogLevel::info);
  const auto data = std::get<RegressionData>(get_input(config, reg_annotations(), predictions));
  EXPECT_THAT(values(data.target), ElementsAre(1.0, 2.0, 3.0));
  EXPECT_THAT(values(data.predicted), ElementsAre(10.0, 20.0, 30.0));
  ASSERT_TRUE(data.pred_stddev.has_value());
  EXPECT_THAT(values(*data.pred_stddev), ElementsAre(2.0, 1.0, 0.5));
  EXPECT_EQ(log.messages(LogLevel::info), expected_lines(data));

  const Table only_stddev = Table::from_columns(
      {{"predictions", Column(Floats{1, 2, 3})}, {"stddev", Column(Floats{0.5, 1.5, 2.5})}}, Index(Ints{1, 2, 3}));
  // A stddev column alone is taken as it stands.
  EXPECT_THAT(values(*get_input_regression(config, reg_annotations(), only_stddev).pred_stddev),
              ElementsAre(0.5, 1.5, 2.5));
  const Table no_spread = Table::from_columns({{"predictions", Column(Floats{1, 2, 3})}}, Index(Ints{1, 2, 3}));
  // Without a spread column and with uncertainty off, pred_stddev stays empty.
  EXPECT_FALSE(get_input_regression(config_for("regression"), reg_annotations(), no_spread).pred_stddev.has_value());
}

TEST(RegressionIntake, RejectsBadColumnsNamingThem) {
  const Value plain = config_for("regression");
  const Value uncertain =
      config_for("regression", Value(Dict{}), Value::dict({{"uncertainty", Value::dict({{"examine", true}})}}));
  const Index ids(Ints{1, 2, 3});
  // Wraps the given columns in a table indexed by the shared ids 1 to 3.
  auto preds = [&](std::vector<Table::NamedColumn> cols) { return Table::from_columns(std::move(cols), ids); };
  struct Case {
    const Value* config;
    Table annotations, predictions;
    std::string expected;
  };
  const Table no_target = Table::from_columns({{"y", Column(Floats{1, 2, 3})}}, ids);
  // Each case names the column and the data set at fault. Zero or negative spreads, missing
  // values, non-finite values and unconvertible texts are each refused with their own message.
  const std::vector<Case> cases = {
      {&plain, reg_annotations(), preds({{"pred", Column(Floats{1, 2, 3})}}),
       "AttributeError: Could not find column 'predictions' in network data set."},
      {&plain, reg_annotations(), preds({{"predictions", Column(Texts{"1", "two", "3"})}}),
       "ValueError: Failed to convert column 'predictions' in network data set to one of the following types: "
       "[float]."},
      {&plain, reg_annotations(), preds({{"predictions", Column(Floats{1, inf, 3})}}),
       "ValueError: Found non-finite values in column 'predictions' in network data set."},
      {&plain, reg_annotations(),
       preds({{"predictions", Column(Floats{1, 2, 3})}, {"variance", Column(Floats{1, 0, 1})}}),
       "ValueError: Detected predicted variance scores <=0 which are invalid."},
      {&plain, reg_annotations(),
       preds({{"predictions", Column(Floats{1, 2, 3})},
              {"variance", Column(std::vector<std::optional<double>>{1.0, std::nullopt, 1.0})}}),
       "ValueError: Found missing or NaN values in columm 'variance' in network data set."},
      {&plain, reg_annotations(),
       preds({{"predictions", Column(Floats{1, 2, 3})}, {"variance", Column(Floats{1, inf, 1})}}),
       "ValueError: Found non-finite values in column 'variance' in network data set."},
      {&plain, reg_annotations(),
       preds({{"predictions", Column(Floats{1, 2, 3})}, {"stddev", Column(Floats{1, -1, 1})}}),
       "ValueError: Detected predicted stddev scores <=0 which are invalid."},
      {&plain, reg_annotations(),
       preds({{"predictions", Column(Floats{1, 2, 3})}, {"stddev", Column(Floats{1, inf, 1})}}),
       "ValueError: Found non-finite values in column 'stddev' in network data set."},
      // The spread is examined before the target is read.
      {&uncertain, no_target, preds({{"predictions", Column(Floats{1, 2, 3})}}),
       "RuntimeError: For uncertainty evaluation, it is necessary to pass uncertainty information about each "
       "prediction as application input. One of the following fields is required as additional input to the "
       "network predictions: 'variance' or 'stddev'."},
      {&plain, no_target, preds({{"predictions", Column(Floats{1, 2, 3})}}),
       "AttributeError: Could not find column 'target' in ground-truth data set."},
      {&plain, Table::from_columns({{"target", Column(Floats{1, -inf, 3})}}, ids),
       preds({{"predictions", Column(Floats{1, 2, 3})}}),
       "ValueError: Found non-finite values in column 'target' in ground-truth data set."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { get_input_regression(*c.config, c.annotations, c.predictions); }), c.expected);
}

// ------------------------------------------------------------------ detection

Table boxes(std::vector<Table::NamedColumn> head, const Floats& x1, const Floats& y1, const Floats& x2,
            const Floats& y2) {
  // The four corner columns are appended after the label and confidence columns given in head.
  head.push_back({"xmin", Column(x1)});
  head.push_back({"ymin", Column(y1)});
  head.push_back({"xmax", Column(x2)});
  head.push_back({"ymax", Column(y2)});
  return Table::from_columns(std::move(head));
}

// One 100 x 50 image: prediction 0 covers object 0 exactly (IoU 1), prediction 1 covers half
// of object 1 (IoU 0.5), prediction 2 falls below the confidence threshold 0.3.
ImageTables det_annotations() {
  // Object 1 spans (0, 0) to (10, 10) and object 2 spans (50, 20) to (70, 40). Prediction 1 spans
  // (50, 20) to (70, 30): an overlap of 200 against a union of 400 gives IoU 0.5.
  return {{"__meta__",
           Table::from_columns({{"width", Column(Floats{100})}, {"height", Column(Floats{50})}}, Index(Texts{"img1"}))},
          {"img1", boxes({{"target", Column(Ints{1, 2})}}, {0, 50}, {0, 20}, {10, 70}, {10, 40})}};
}
ImageTables det_predictions() {
  return {{"img1", boxes({{"labels", Column(Ints{1, 2, 1})}, {"confidence", Column(Floats{0.9, 0.8, 0.2})}}, {0, 50, 0},
                         {0, 20, 0}, {10, 70, 5}, {10, 30, 5})}};
}
// With an empty list given, the completed configuration holds only 0.5.
Value det_settings(Value ious) {
  return Value::dict({{"distinct_classes", Value::list({1, 2})},
                      {"detection_bbox_format", "xyxy"},
                      {"detection_confidence_thr", 0.3},
                      {"detection_bbox_ious", std::move(ious)}});
}

TEST(DetectionIntake, MatchesFlattensAndAppendsHalfToTheEvaluationConfiguration) {
  // The caller's mapping is kept apart to show that the 0.5 is appended only to get_config's
  // result.
  const Value caller = config_mapping("detection", det_settings(Value::list({0.7, 0.3})));
  Value config = get_config(caller);
  const ImageTables annotations = det_annotations(), predictions = det_predictions();
  LogCapture log(LogLevel::info);
  const auto data = std::get<DetectionData>(get_input(config, annotations, predictions));

  EXPECT_EQ(config["task_settings"]["detection_bbox_ious"], Value::list({0.7, 0.3, 0.5}));
  EXPECT_EQ(caller["task_settings"]["detection_bbox_ious"], Value::list({0.7, 0.3}));
  EXPECT_EQ(annotations, det_annotations());
  EXPECT_EQ(predictions, det_predictions());

  // The evaluated scores are sorted, while the stored list keeps the configured order with 0.5
  // appended.
  EXPECT_THAT(values(data.iou_scores), ElementsAre(0.3, 0.5, 0.7));
  EXPECT_EQ(data.n_predictions, 2);  // after the confidence threshold
  EXPECT_EQ(data.n_groundtruth, 2);
  const DetectionObjects& p = data.predictions;
  const DetectionObjects& g = data.groundtruth;
  EXPECT_EQ(p.distinct_classes, Labels(Ints{1, 2}));
  EXPECT_EQ(p.labels, Labels(Ints{1, 2}));
  EXPECT_EQ(g.labels, Labels(Ints{1, 2}));
  ASSERT_TRUE(p.confidence.has_value());
  EXPECT_THAT(values(*p.confidence), ElementsAre(0.9, 0.8));
  EXPECT_FALSE(g.confidence.has_value());
  // Values are normalised by the 100 x 50 image: prediction 0 has its centre at (5, 5), giving
  // 0.05 and 0.1, and prediction 1 at (60, 25), giving 0.6 and 0.5. Object 2 is 20 high, giving
  // 0.4.
  EXPECT_THAT(values(p.centerx), ElementsAre(0.05, 0.6));
  EXPECT_THAT(values(p.centery), ElementsAre(0.1, 0.5));
  EXPECT_THAT(values(p.width), ElementsAre(0.1, 0.2));
  EXPECT_THAT(values(p.height), ElementsAre(0.2, 0.2));
  EXPECT_THAT(values(g.height), ElementsAre(0.2, 0.4));
  for (const DetectionObjects* side : {&p, &g}) {
    EXPECT_THAT(side->matched.keys(), ElementsAre(0.3, 0.5, 0.7));
    // At 0.7, the IoU of 0.5 leaves prediction 1 and object 2 unmatched on both sides.
    EXPECT_THAT(values(side->matched.at(0.3)), ElementsAre(1.0, 1.0));
    EXPECT_THAT(values(side->matched.at(0.5)), ElementsAre(1.0, 1.0));
    EXPECT_THAT(values(side->matched.at(0.7)), ElementsAre(1.0, 0.0));
  }
  // Exclusive matching gives each object one prediction at most: the flags say it all.
  EXPECT_TRUE(p.matched_index.empty());
  EXPECT_TRUE(g.matched_index.empty());
  EXPECT_FALSE(p.sensitive_features.has_value());
  EXPECT_FALSE(p.sensitive_features_to_labels_mapping.has_value());
  // The ground-truth side carries empty sensitive-feature maps, while the predicted side has none
  // at all.
  ASSERT_TRUE(g.sensitive_features.has_value());
  EXPECT_TRUE(g.sensitive_features->empty());
  EXPECT_TRUE(g.sensitive_features_to_labels_mapping->empty());

  const auto lines = log.messages(LogLevel::info);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected_lines(data));
  EXPECT_EQ(lines[lines.size() - 4], "Obtained 2 ground-truth instances and 2 predictions");
  {
    // Under "max" each matched prediction names the ground-truth object it took.
    Value max_settings = det_settings(Value::list({0.7, 0.3}));
    max_settings["detection_bbox_matching"] = Value("max");
    Value max_config = get_config(config_mapping("detection", max_settings));
    const auto max_data = std::get<DetectionData>(get_input(max_config, annotations, predictions));
    const DetectionObjects& mp = max_data.predictions;
    EXPECT_THAT(mp.matched_index.keys(), ElementsAre(0.3, 0.5, 0.7));
    // At 0.5 the predictions take the objects 0 and 1. At 0.7 prediction 1 takes nothing, shown as
    // -1, and ground truth gets no index.
    EXPECT_THAT(values(mp.matched_index.at(0.5)), ElementsAre(0, 1));
    EXPECT_THAT(values(mp.matched_index.at(0.7)), ElementsAre(0, -1));
    EXPECT_TRUE(max_data.groundtruth.matched_index.empty());
  }
}

TEST(DetectionIntake, ThresholdListCompletion) {
  struct Case {
    Value configured, stored;
    Floats scores;
  };
  // Any list lacking 0.5 gets it appended, and the stored list keeps duplicates, while scores are
  // sorted and de-duplicated.
  const std::vector<Case> cases = {
      {Value::list({}), Value::list({0.5}), {0.5}},
      {Value::list({0.5}), Value::list({0.5}), {0.5}},
      {Value::list({0.75, 0.5, 0.25}), Value::list({0.75, 0.5, 0.25}), {0.25, 0.5, 0.75}},
      // A threshold listed twice is evaluated once.
      {Value::list({0.7, 0.7}), Value::list({0.7, 0.7, 0.5}), {0.5, 0.7}},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, since the intake writes the completed list into it.
    Value config = config_for("detection", det_settings(c.configured));
    const DetectionData data = get_input_detection(config, det_annotations(), det_predictions());
    EXPECT_EQ(config["task_settings"]["detection_bbox_ious"], c.stored) << repr(c.configured);
    EXPECT_EQ(values(data.iou_scores), c.scores);
    EXPECT_EQ(data.predictions.matched.keys(), c.scores);
  }
}

TEST(DetectionIntake, InputShapeChecks) {
  const ImageTables meta_only{{"__meta__", det_annotations().at("__meta__")}};
  const Table table = det_annotations().at("img1");
  struct Case {
    TableInput annotations, predictions;
    std::string expected;
  };
  // When both sides are tables, predictions are reported first. "__meta__" does not count as an
  // image, and images whose tables have no rows count as empty.
  const std::vector<Case> cases = {
      {det_annotations(), table,
       "TypeError: On detection mode, the 'predictions' must be given as a dictionary with image identifiers as keys "
       "and pd.DataFrame instances with predicted objects."},
      {table, det_predictions(),
       "TypeError: On detection mode, the 'annotations' must be given as a dictionary with image identifiers as keys "
       "and pd.DataFrame instances with ground-truth objects."},
      {table, table,
       "TypeError: On detection mode, the 'predictions' must be given as a dictionary with image identifiers as keys "
       "and pd.DataFrame instances with predicted objects."},
      {ImageTables{}, ImageTables{},
       "ValueError: Detected no entries in the annotations and predictions dictionaries."},
      {meta_only, ImageTables{}, "ValueError: All annotations and predictions dataframes for images are empty."},
      {ImageTables{{"__meta__", det_annotations().at("__meta__")}, {"img1", table.filter({false, false})}},
       ImageTables{{"img1", det_predictions().at("img1").filter({false, false, false})}},
       "ValueError: All annotations and predictions dataframes for images are empty."},
  };
  for (const auto& c : cases) {
    Value config = config_for("detection", det_settings(Value::list({})));
    EXPECT_EQ(error_of([&] { get_input_detection(config, c.annotations, c.predictions); }), c.expected);
  }
}

// Every prediction below the confidence threshold leaves an empty predicted side, which must
// not count as a label kind of its own beside text classes.
TEST(DetectionIntake, TextClassesWithEveryPredictionBelowTheThreshold) {
  // 0.95 lies above every confidence (0.9, 0.8 and 0.2), so no prediction remains.
  Value settings = det_settings(Value::list({}));
  settings["distinct_classes"] = Value::list({"car", "dog"});
  settings["detection_confidence_thr"] = 0.95;
  Value config = config_for("detection", settings);
  ImageTables annotations = det_annotations();
  annotations["img1"].set_column("target", Column(Texts{"car", "dog"}));
  ImageTables predictions = det_predictions();
  predictions["img1"].set_column("labels", Column(Texts{"car", "dog", "car"}));
  const DetectionData data = get_input_detection(config, annotations, predictions);
  EXPECT_EQ(data.n_predictions, 0);
  EXPECT_EQ(data.n_groundtruth, 2);
  EXPECT_EQ(data.groundtruth.labels, Labels(Texts{"car", "dog"}));
  // With nothing predicted, both ground-truth objects stay unmatched at 0.5.
  EXPECT_THAT(values(data.groundtruth.matched.at(0.5)), ElementsAre(0.0, 0.0));
}

// With text classes every label is a text: an image whose objects are all labelled with
// digits ("1") is no integer image beside predictions labelled "cat", and "1" stays the
// class "1".
TEST(DetectionIntake, TextClassesReadDigitLabelsAsTexts) {
  Value settings = det_settings(Value::list({}));
  settings["distinct_classes"] = Value::list({"1", "cat"});
  Value config = config_for("detection", settings);
  ImageTables annotations = det_annotations();
  annotations["img1"].set_column("target", Column(Texts{"1", "1"}));
  ImageTables predictions = det_predictions();
  predictions["img1"].set_column("labels", Column(Texts{"1", "cat", "1"}));
  // After the 0.3 threshold, the predictions "1" and "cat" remain. "cat" overlaps the object
  // labelled "1" at IoU 0.5 yet is not matched, because the labels differ.
  const DetectionData data = get_input_detection(config, annotations, predictions);
  EXPECT_EQ(data.groundtruth.labels, Labels(Texts{"1", "1"}));
  EXPECT_EQ(data.predictions.labels, Labels(Texts{"1", "cat"}));
  EXPECT_THAT(values(data.predictions.matched.at(0.5)), ElementsAre(1.0, 0.0));
}

TEST(DetectionIntake, MissingColumnOfTheMatchingPassesThrough) {
  Value config = config_for("detection", det_settings(Value::list({})));
  // The prediction table has a label and a confidence but no box coordinates for the format xyxy.
  ImageTables predictions{
      {"img1", Table::from_columns({{"confidence", Column(Floats{0.9})}, {"labels", Column(Ints{1})}})}};
  // The expected message ends in a blank after "predictions.".
  EXPECT_EQ(error_of([&] { get_input_detection(config, det_annotations(), predictions); }),
            "AttributeError: Specified bbox format 'xyxy' but column 'xmin' could not be found for frame: 'img1' in "
            "predictions. ");
  // The completed list stays with the evaluation although the intake failed.
  EXPECT_EQ(config["task_settings"]["detection_bbox_ious"], Value::list({0.5}));
}

}  // namespace
}  // namespace kalvorcore::data
