/*
 * Drives the kalvor entry point end to end on a six-sample binary classification and checks what
 * the caller sees: the result's aspect entries and their order, the entry's own log lines, an
 * unchanged configuration, and how failures arrive. failure_of turns a thrown Error into its kind
 * and message, and entry_lines keeps only the entry's own lines, so each failure case can state
 * both its error and how far the log got before it. Together the cases fix the order of the steps:
 * configuration checks before the start line, task and language checks after the task setup line,
 * the aspects one by one, and the output directory after the last aspect.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/service.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

using testing::LogCapture;

// The order in which the result is expected to hold its entries.
const char* const aspect_keys[] = {"data_evaluation", "fairness", "performance", "uncertainty"};

// A binary classification configuration with every aspect switched off.
Value classification_config() {
  // No aspect member is present, so every aspect is off, as the all-off test shows.
  return Value::dict(
      {{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1"}})},
                             {"dataset", Value::dict({{"name", "set"}, {"revision", "2"}})}})},
       {"task", "classification"},
       {"language", "en"},
       {"task_settings", Value::dict({{"distinct_classes", Value::list({0, 1})}, {"binary_positive_label", 1}})}});
}

// Six samples, indices deliberately out of order on the prediction side.
Table classification_predictions() {
  // The explicit index holds the values 0 to 5 but not in ascending order; the annotations are
  // built without an explicit index.
  return Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0, 1, 1, 0, 0}},
                              {"confidence", std::vector<double>{0.9, 0.2, 0.7, 0.6, 0.4, 0.1}}},
                             Index(std::vector<std::int64_t>{5, 0, 1, 2, 3, 4}));
}
Table classification_annotations() {
  return Table::from_columns({{"target", std::vector<std::int64_t>{0, 1, 1, 0, 0, 1}}});
}

// Returns "kind: message" of the Error the evaluation throws, or "succeeded"; any other exception
// is not caught here and reaches the test.
std::string failure_of(const KalvorArgs& args) {
  try {
    kalvor(args);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.message();
  }
  return "succeeded";
}

// The entry's own lines, without those of the intake and the aspects.
std::vector<std::string> entry_lines(const LogCapture& log) {
  // The prefixes leave out the intake's lines, such as the count of instances, and the break keeps
  // a message from being added twice.
  std::vector<std::string> lines;
  for (const auto& message : log.messages(LogLevel::info)) {
    for (const char* prefix : {"Starting Kalvor", "Prediction task setup: ", "Evaluation aspect '",
                               "Starting examinations for evaluation aspect '", "Finished Kalvor"}) {
      if (message.rfind(prefix, 0) == 0) {
        lines.push_back(message);
        break;
      }
    }
  }
  return lines;
}

// Index of the first line starting with prefix, or -1 when none does.
std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

TEST(Kalvor, AllAspectsOffGivesFourInactiveEntriesInOrder) {
  const Value config = classification_config();
  const Value before = config.deep_copy();
  // The plotting option is set to 20 here, while after the run the test expects 0.0, the value the
  // evaluation leaves in the shared plotting settings.
  plot::rc().set("figure.max_open_warning", 20);
  LogCapture log(LogLevel::info);

  const EvaluationResult result = kalvor(
      {.config = config, .predictions = classification_predictions(), .annotations = classification_annotations()});

  // Each aspect entry holds just its two titles and active False, in the order of aspect_keys.
  EXPECT_EQ(repr(Value(result)),
            "{'data_evaluation': {'full_title': 'Data Set Evaluation', 'short_title': 'data_evaluation', "
            "'active': False}, "
            "'fairness': {'full_title': 'Fairness Evaluation', 'short_title': 'fairness', 'active': False}, "
            "'performance': {'full_title': 'AI Performance', 'short_title': 'performance', 'active': False}, "
            "'uncertainty': {'full_title': 'Uncertainty Quality', 'short_title': 'uncertainty', 'active': False}}");
  EXPECT_EQ(entry_lines(log),
            (std::vector<std::string>{"Starting Kalvor", "Prediction task setup: classification",
                                      "Evaluation aspect 'data_evaluation' is not selected for the actual examinations",
                                      "Evaluation aspect 'fairness' is not selected for the actual examinations",
                                      "Evaluation aspect 'performance' is not selected for the actual examinations",
                                      "Evaluation aspect 'uncertainty' is not selected for the actual examinations",
                                      "Finished Kalvor successfully"}));
  // The intake's lines sit between the start lines and the aspects.
  const auto all = log.messages(LogLevel::info);
  // A missing intake line gives -1, which fails the first comparison because the setup line has an
  // index of at least 0.
  const auto obtained = position(all, "Obtained 6 ground-truth instances and 6 predictions");
  EXPECT_GT(obtained, position(all, "Prediction task setup: "));
  EXPECT_LT(obtained, position(all, "Evaluation aspect 'data_evaluation'"));
  // The caller's mapping keeps its language code and gains no defaults.
  EXPECT_EQ(config, before);
  // Reading the key on the const mapping after the comparison also shows the language stays "en"
  // and is not replaced by a default.
  EXPECT_EQ(config["language"], Value("en"));
  EXPECT_EQ(plot::rc().get_double("figure.max_open_warning"), 0.0);
}

TEST(Kalvor, ConfigurationFromYamlFile) {
  // The file is written into the build directory with language de, a code the entry accepts,
  // unlike fr in the failure cases.
  const std::string path = std::string(KALVOR_BINARY_DIR) + "/kalvor_test_config.yaml";
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(
        "meta:\n  model: {name: net, revision: '1'}\n  dataset: {name: set, revision: '2'}\n"
        "task: classification\nlanguage: de\n"
        "task_settings: {distinct_classes: [0, 1], binary_positive_label: 1}\n",
        file);
    std::fclose(file);
  }
  const EvaluationResult result = kalvor(
      {.config = path, .predictions = classification_predictions(), .annotations = classification_annotations()});
  // A configuration given as a file path yields the same four entries in the same order as a
  // mapping does.
  EXPECT_EQ(result.keys(), (std::vector<std::string>(std::begin(aspect_keys), std::end(aspect_keys))));
}

struct FailureCase {
  const char* name;
  // change edits a fresh copy of classification_config before the run; lines is what entry_lines
  // must give, and it is empty when the failure comes before the start line.
  std::function<void(Value& config)> change;
  const char* error;
  std::vector<std::string> lines;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KalvorFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KalvorFailures, ReachTheCallerAfterTheirLogLines) {
  const FailureCase& c = GetParam();
  Value config = classification_config();
  c.change(config);
  LogCapture log(LogLevel::info);
  EXPECT_EQ(
      failure_of(
          {.config = config, .predictions = classification_predictions(), .annotations = classification_annotations()}),
      c.error);
  EXPECT_EQ(entry_lines(log), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KalvorFailures,
    ::testing::Values(FailureCase{"UnknownTask",
                                  [](Value& config) {
                                    // Dropping task_settings keeps the binary_positive_label check
                                    // from failing first, as the next case shows, so the task is
                                    // rejected only after its setup line is logged.
                                    config["task"] = "ranking";
                                    config.as_dict().erase("task_settings");
                                  },
                                  "NotImplementedError: Unknown or unsupported task: ranking.",
                                  {"Starting Kalvor", "Prediction task setup: ranking"}},
                      // Only a classification names a positive class, whatever the other task is.
                      FailureCase{"MisspeltTaskOfABinaryConfiguration",
                                  [](Value& config) { config["task"] = "clasification"; },
                                  "AttributeError: The field 'binary_positive_label' is specified in the "
                                  "configuration. This field specifies the positive class in a binary "
                                  "classification task and may only be specified in that case.",
                                  {}},
                      FailureCase{"MisspeltTaskPassingItsChecks",
                                  [](Value& config) {
                                    // Removing binary_positive_label alone lets the misspelt task
                                    // through the configuration checks, so it fails later with the
                                    // unknown-task error.
                                    config["task"] = "clasification";
                                    config["task_settings"].as_dict().erase("binary_positive_label");
                                  },
                                  "NotImplementedError: Unknown or unsupported task: clasification.",
                                  {"Starting Kalvor", "Prediction task setup: clasification"}},
                      FailureCase{"TaskIsCaseSensitive",
                                  [](Value& config) {
                                    // Without task_settings only the capital letter differs from a
                                    // valid task, and it is enough for the task to be rejected.
                                    config["task"] = "Classification";
                                    config.as_dict().erase("task_settings");
                                  },
                                  "NotImplementedError: Unknown or unsupported task: Classification.",
                                  {"Starting Kalvor", "Prediction task setup: Classification"}},
                      FailureCase{"UnsupportedLanguage",
                                  [](Value& config) { config["language"] = "fr"; },
                                  "RuntimeError: Unknown or unsupported language: 'fr'.",
                                  {"Starting Kalvor", "Prediction task setup: classification"}},
                      FailureCase{
                          "SchemaViolation",
                          [](Value& config) { config["colour"] = "red"; },
                          "SyntaxError: Failed parsing user configuration: unknown key 'colour' at the top level.",
                          {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An aspect's own failure reaches the caller unchanged and ends the evaluation right after
// that aspect's opening line: no box above the confidence threshold fails the uncertainty aspect.
TEST(Kalvor, AnAspectFailureEndsTheEvaluation) {
  // Detection on one image "a": one annotated box and one predicted box with confidence 0.5, below
  // detection_confidence_thr 0.9, so the uncertainty aspect, the only one on, finds no predicted
  // box to use.
  Value config = classification_config();
  config["task"] = "detection";
  config["task_settings"] = Value::dict({{"distinct_classes", Value::list({0, 1})},
                                         {"detection_bbox_format", "xyxy"},
                                         {"detection_confidence_thr", 0.9}});
  config["uncertainty"] = Value::dict({{"examine", true}});
  // A negative confidence builds the annotation side, with a target column and no confidence; any
  // other value builds the prediction side with labels and that confidence. Each table holds one
  // box from (10, 10) to (40, 40), matching the xyxy format.
  const auto box = [](double confidence) {
    std::vector<Table::NamedColumn> cols{{"xmin", Column(std::vector<double>{10})},
                                         {"ymin", Column(std::vector<double>{10})},
                                         {"xmax", Column(std::vector<double>{40})},
                                         {"ymax", Column(std::vector<double>{40})},
                                         {confidence >= 0 ? "labels" : "target", Column(std::vector<std::int64_t>{1})}};
    if (confidence >= 0) cols.push_back({"confidence", Column(std::vector<double>{confidence})});
    return Table::from_columns(std::move(cols));
  };
  // The __meta__ table gives image "a" a width and height of 100, indexed by the image name, so
  // the box lies inside the image.
  const data::ImageTables annotations{{"__meta__", Table::from_columns({{"width", Column(std::vector<double>{100})},
                                                                        {"height", Column(std::vector<double>{100})}},
                                                                       Index(std::vector<std::string>{"a"}))},
                                      {"a", box(-1)}};
  const data::ImageTables predictions{{"a", box(0.5)}};
  LogCapture log(LogLevel::info);
  const std::string failure = failure_of({.config = config, .predictions = predictions, .annotations = annotations});
  // rfind at position 0 checks only that the failure starts with this text; the rest of the
  // message is left open.
  EXPECT_EQ(failure.rfind("ValueError: The uncertainty evaluation needs at least one predicted box", 0), 0u) << failure;
  const auto lines = entry_lines(log);
  ASSERT_FALSE(lines.empty());
  // The uncertainty start line is the last one, so no Finished line follows the failure.
  EXPECT_EQ(lines.back(), "Starting examinations for evaluation aspect 'uncertainty'");
}

TEST(Kalvor, AnOutputPathThatIsAFileFailsWithTheSystemsMessageAfterTheAspects) {
  // A regular file is created where the evaluation expects an output directory.
  const std::string file = std::string(KALVOR_BINARY_DIR) + "/kalvor_test_output_file";
  { std::ofstream(file) << "x"; }
  LogCapture log(LogLevel::info);
  // The expected text carries the system's message and the path exactly as passed.
  EXPECT_EQ(failure_of({.config = classification_config(),
                        .predictions = classification_predictions(),
                        .annotations = classification_annotations(),
                        .output_dir = file}),
            "NotADirectoryError: [Errno 20] Not a directory: '" + file + "'");
  const auto lines = entry_lines(log);
  ASSERT_FALSE(lines.empty());
  // The last entry line belongs to the final aspect, so the output directory is used only after
  // every aspect has run, and no Finished line is logged.
  EXPECT_EQ(lines.back(), "Evaluation aspect 'uncertainty' is not selected for the actual examinations");
}

}  // namespace
}  // namespace kalvorcore
