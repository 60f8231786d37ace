/*
 * Tests get_config, which reads a configuration either from a YAML file path or from an already
 * built mapping. The cases cover filled defaults, typed fields, schema and cross-field rules,
 * reading failures, self-referencing aliases, the nesting bound and the separate _warn_unevaluated
 * step. ConfigFiles gives each test its own temporary directory, and write places files in it.
 * error_of turns a thrown Error into "kind: message" text, or "accepted" when nothing is thrown.
 * with builds the mappings for the cross-field tables, where each case expects the first broken
 * rule's message.
 */
#include "kalvorcore/data/get_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kalvorcore/platform/value/repr.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_stack.hpp"

namespace kalvorcore::data {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test a private scratch directory, created before the test and removed with
// everything in it afterwards.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id and the current test's name keeps concurrently running test
    // processes, and the tests of one process, from sharing files.
    dir_ = fs::temp_directory_path() / ("kalvor_config_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode writes the bytes unchanged, including the lone non-UTF-8 byte used by
    // ReadingFailures. The unnamed stream is destroyed, and so flushed and closed, at the end of
    // this statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

// Each scalar here looks like a number or a boolean (1.10, 0123, yes). The expected results keep
// their source texts, so 1.10 stays '1.10' rather than becoming 1.1.
const char* minimal_yaml =
    "meta:\n  model: {name: net, revision: 1.10}\n  dataset: {name: 0123, revision: yes}\n"
    "task: regression\nlanguage: en\n";

// Holds the same content as minimal_yaml, already as texts, so the file route and the mapping
// route can be compared for equality.
Value minimal_mapping() {
  return Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1.10"}})},
                                            {"dataset", Value::dict({{"name", "0123"}, {"revision", "yes"}})}})},
                      {"task", "regression"},
                      {"language", "en"}});
}

std::string error_of(const ConfigSource& source) {
  try {
    get_config(source);
  } catch (const Error& e) {
    EXPECT_TRUE(e.expected()) << e.message();
    return std::string(e.kind()) + ": " + e.message();
  }
  return "accepted";
}

TEST_F(ConfigFiles, MinimalFileGetsEveryDefaultAndKeepsSourceTexts) {
  const Value config = get_config(write("c.yaml", minimal_yaml));
  // Every optional section is filled in with its defaults, and the sections follow the given keys
  // in a fixed order.
  EXPECT_EQ(repr(config),
            "{'meta': {'model': {'name': 'net', 'revision': '1.10'}, 'dataset': {'name': '0123', 'revision': 'yes'}}, "
            "'task': 'regression', 'language': 'en', "
            "'task_settings': {'detection_bbox_format': '', 'detection_bbox_ious': [], 'detection_bbox_matching': "
            "'exclusive', 'detection_bbox_probabilistic': False, 'detection_confidence_thr': 0.0, "
            "'distinct_classes': [], 'detection_bbox_clipping': ''}, "
            "'declaration_of_approvement': {'include': False, 'sign': False}, 'data_evaluation': {'examine': False}, "
            "'robustness': {'examine': False, 'image_perturbations': {'raindrops': False, 'sensor_noise': False, "
            "'brightness': False}}, 'performance': {'examine': False}, "
            "'uncertainty': {'examine': False, 'ece_bins': 20, 'ece_sample_threshold': 10, 'dece_bins': 5}, "
            "'fairness': {'examine': False}}");
  // A mapping and a file with the same content produce equal configurations.
  EXPECT_EQ(get_config(minimal_mapping()), config);
}

// get_config leaves the caller's mapping unaltered, and each result owns its own lists. Pushing
// into the first result's list changes neither the given mapping nor a later result.
TEST_F(ConfigFiles, CallerMappingIsNeverChangedAndResultsAreIndependent) {
  const Value given = minimal_mapping();
  // A deep copy makes the snapshot independent of whether copying a Value shares its nested
  // values.
  const Value before = given.deep_copy();
  Value first = get_config(given);
  first["task_settings"]["detection_bbox_ious"].as_list().push_back(Value(0.5));
  const Value second = get_config(given);
  EXPECT_EQ(given, before);
  EXPECT_TRUE(second["task_settings"]["detection_bbox_ious"].as_list().empty());
}

// The quoted texts '0' and '1' in distinct_classes and binary_positive_label come back as the
// integers 0 and 1. The integer threshold 1 comes back as 1.0. Attribute values keep their
// integer, text, list or None form.
TEST_F(ConfigFiles, TypedFieldsAndLabels) {
  const Value config = get_config(write(
      "c.yaml", std::string(minimal_yaml).replace(std::string(minimal_yaml).find("task: regression"), 16,
                                                  "task: classification") +
                    "task_settings:\n  distinct_classes: ['0', '1']\n  binary_positive_label: '1'\n"
                    "  detection_confidence_thr: 1\n"
                    "fairness:\n  examine: true\n  sensitive_attributes: {gender: 1, age: [1, young], all: all, "
                    "any: ~}\n"));
  // repr prints texts in quotes, so "[0, 1]" shows that the classes became integers.
  EXPECT_EQ(repr(config["task_settings"]["distinct_classes"]), "[0, 1]");
  EXPECT_EQ(config["task_settings"]["binary_positive_label"], Value(1));
  EXPECT_EQ(repr(config["task_settings"]["detection_confidence_thr"]), "1.0");
  EXPECT_EQ(repr(config["fairness"]["sensitive_attributes"]), "{'gender': 1, 'age': [1, 'young'], 'all': 'all', 'any': None}");
}

TEST_F(ConfigFiles, SchemaViolations) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // Each extra text is appended to minimal_yaml, and each message names the dotted path of the
  // offending key or value. An empty attribute mapping is refused by the schema even when examine
  // is false.
  const std::vector<Case> cases = {
      {"uncertainty: {examine: true, ece_bins: 20.0}\n",
       "SyntaxError: Failed parsing user configuration: expected an integer at uncertainty.ece_bins, got 20.0."},
      {"performance: {}\n",
       "SyntaxError: Failed parsing user configuration: required key 'examine' is missing at performance."},
      {"declaration_of_approvement: {include: true}\n",
       "SyntaxError: Failed parsing user configuration: required key 'sign' is missing at declaration_of_approvement."},
      {"task_settings: {colour: red}\n",
       "SyntaxError: Failed parsing user configuration: unknown key 'colour' at task_settings."},
      {"fairness: {examine: false, sensitive_attributes: {}}\n",
       "SyntaxError: Failed parsing user configuration: expected a mapping with at least 1 entry (each a list of one "
       "or more items (each an integer or a text) or an integer or a text or None) at fairness.sensitive_attributes, "
       "got a mapping."},
      {"task_settings: {binary_positive_label: ~}\n",
       "SyntaxError: Failed parsing user configuration: expected an integer or a text at "
       "task_settings.binary_positive_label, got None."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(write("c.yaml", minimal_yaml + c.extra)), c.message) << c.extra;
  // A top-level list, or an empty file that reads as None, is refused at the top level before any
  // field is looked at.
  EXPECT_EQ(error_of(write("list.yaml", "- 1\n")),
            "SyntaxError: Failed parsing user configuration: expected a mapping at the top level, got a list.");
  EXPECT_EQ(error_of(write("empty.yaml", "")),
            "SyntaxError: Failed parsing user configuration: expected a mapping at the top level, got None.");
  // The mapping route is held to the same schema: a null model name is refused.
  Value null_name = minimal_mapping();
  null_name["meta"]["model"]["name"] = Value();
  EXPECT_EQ(error_of(null_name),
            "SyntaxError: Failed parsing user configuration: expected a text at meta.model.name, got None.");
}

TEST_F(ConfigFiles, ReadingFailures) {
  // A path that does not exist and a string of YAML text are both taken as file names and reported
  // as missing files. A directory is reported as a file that could not be parsed.
  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EQ(error_of(missing), "FileNotFoundError: [Errno 2] No such file or directory: " + repr_text(missing));
  EXPECT_EQ(error_of("task: regression"), "FileNotFoundError: [Errno 2] No such file or directory: 'task: regression'");
  EXPECT_EQ(error_of(dir_.string()),
            "RuntimeError: Failed to parse config file with given file name. On Windows, a common cause is that you "
            "might not have escaped backslashes within the file path properly (e.g., 'C:\\\\Users' instead of "
            "'C:\\Users').");
  // Any given value that is neither a text nor a mapping is refused with a TypeError naming its
  // Python-side type, here 'list'.
  EXPECT_EQ(error_of(Value::list({1})),
            "TypeError: Config must be given either as str pointing to a config YAML file, or as python dict with "
            "already loaded YAML content. However, received config of type 'list'.");
  // rfind(prefix, 0) == 0 checks only the start of the message, since line and column details
  // follow it.
  EXPECT_EQ(error_of(write("bad.yaml", "meta: [unclosed\n")).rfind("SyntaxError: Failed parsing user configuration: line ", 0), 0u);
  EXPECT_EQ(error_of(write("latin1.yaml", std::string("task: caf\xe9\n"))).rfind(
                "SyntaxError: Failed parsing user configuration: line 1: the text is not valid UTF-8", 0),
            0u);
}

// A node holding an alias of itself used to end the process with SIGSEGV.
TEST_F(ConfigFiles, AnAliasOfANodeInsideItselfIsRefusedNamingTheFile) {
  // The anchor sits on the outer sequence at column 1 in the first text, and on the inner mapping
  // after "a: ", at column 4, in the second. Each message also names the file through repr_text.
  for (const auto& [text, at] :
       {std::pair{"&m [*m]\n", "line 1, column 1"}, std::pair{"a: &m {x: *m}\n", "line 1, column 4"}}) {
    const std::string file = write("c.yaml", text);
    EXPECT_EQ(error_of(file), std::string("SyntaxError: Failed parsing user configuration: ") + at +
                                  ": the node anchored here holds an alias of itself, so it would never end (in " +
                                  repr_text(file) + ").")
        << text;
  }
}

// Nesting up to the reader's bound goes through the whole reading on a worker thread's
// stack, to the schema's own diagnosis; one level more is refused by the reader.
TEST_F(ConfigFiles, DeepNestingIsReadOrRefusedOnASmallStack) {
  // nested(3) gives "[[[]]]", that is, three levels of empty lists.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The root mapping and the unevaluated setting's mapping take two levels.
  auto file = [&](const std::string& name, int levels) {
    return write(name, std::string(minimal_yaml) + "robustness: {examine: true, x: " + nested(levels) + "}\n");
  };
  // With the root mapping and the robustness mapping, 98 list levels make 100 levels in all, the
  // reader's limit, while 99 make 101.
  const std::string at_limit = file("deep.yaml", 98), past = file("deeper.yaml", 99);
  // Both files are written before on_small_stack is entered, so only the reading runs inside it.
  kalvorcore::testing::on_small_stack([&] {
    testing::LogCapture log;
    // The document at the limit is read in full, so the refusal comes from the schema: 'x' is not
    // a key of robustness.
    EXPECT_EQ(error_of(at_limit), "SyntaxError: Failed parsing user configuration: unknown key 'x' at robustness.");
    EXPECT_THAT(error_of(past), ::testing::HasSubstr("the document nests deeper than the reader allows (at most 100 "
                                                     "levels of nodes)"));
  });
}

// Reading logs nothing (hosts read a configuration more than once); the evaluation warns
// through _warn_unevaluated, once for each setting switched on.
TEST_F(ConfigFiles, UnevaluatedSettingsAreWarnedAboutOnlyWhenAsked) {
  // The capture starts before get_config, so any warning logged while reading would show up in the
  // first check.
  testing::LogCapture log;
  const Value config = get_config(write("c.yaml", std::string(minimal_yaml) +
                                                      "robustness: {examine: true}\n"
                                                      "declaration_of_approvement: {include: false, sign: true}\n"));
  EXPECT_EQ(log.messages(LogLevel::warning), std::vector<std::string>{});
  _warn_unevaluated(config);
  // declaration_of_approvement.include is false and so is not named; only settings set to true are
  // warned about.
  EXPECT_EQ(log.messages(LogLevel::warning),
            (std::vector<std::string>{
                "Configuration setting 'robustness.examine' is switched on, but it is not evaluated.",
                "Configuration setting 'declaration_of_approvement.sign' is switched on, but it is not evaluated."}));
}

// Replaces the whole task_settings section with distinct_classes, an optional positive label and
// any extra entries. An extra entry overrides a key of the same name, and the default empty extra
// adds nothing.
Value with(const std::string& task, List classes, Value positive = Value(), Value extra = Value(Dict{})) {
  Value config = minimal_mapping();
  config["task"] = task;
  Value settings = Value::dict({{"distinct_classes", Value(std::move(classes))}});
  if (!positive.is_none()) settings["binary_positive_label"] = positive;
  for (const auto& [k, v] : extra.as_dict()) settings[k] = v;
  config["task_settings"] = settings;
  return config;
}

// Checks that cases breaking several rules report only the first rule in the checking order. A
// missing binary_positive_label gives m3 and an empty text gives m4. For an unknown task, an
// active fairness aspect (m7) is reported before a stray positive label (m8).
TEST(CrossFieldChecks, FirstBrokenRuleWins) {
  const std::string m1 =
      "Classification/Object detection: missing or empty field 'distinct_classes' that specifies the class/category "
      "labels within the data set. Must be a list of strings or integers. This field is required for the "
      "classification and object detection task.";
  const std::string m2 =
      "Classification: the amount of classes/categories provided by 'distinct_classes' must be greater or equal than 2.";
  const std::string m3 =
      "Classification: assuming binary classification (number of classes/categories in 'distinct_classes' is 2) but "
      "required field 'binary_positive_label' is missing.This field specifies the positive class in the binary "
      "classification setting.";
  const std::string m4 =
      "Classification: assuming binary classification (number of classes/categories in 'distinct_classes' is 2) but "
      "required field 'binary_positive_label' is missing from task settings. This field specifies the positive class "
      "in the binary classification setting.";
  const std::string m5 =
      "Classification: assuming multiclass classification (number of classes/categories in 'distinct_classes' is > 2) "
      "but field 'binary_positive_label' is specified in task settings.This field specifies the positive class in a "
      "binary classification task.";
  const std::string m6 =
      "Object detection: missing field 'detection_bbox_format' that specifies the format of the provided bounding "
      "boxes. Must be one of 'xyxy', 'xywh', or 'cxcywh'.";
  const std::string m7 =
      "Fairness evaluation is active but no sensitive attribute has been specified. Configure a sensitive attribute "
      "by its name (key) and all valid classes (value, either as list of valid class labels or with string 'all' if "
      "all classes are valid) under 'fairness' property in application configuration.";
  const std::string m8 =
      "The field 'binary_positive_label' is specified in the configuration. This field specifies the positive class in "
      "a binary classification task and may only be specified in that case.";
  const std::string m9 =
      "The field 'distinct_classes' is specified in the configuration. This field is not applicable to regression "
      "tasks.";
  const Value xyxy = Value::dict({{"detection_bbox_format", "xyxy"}});
  // Replaces the whole fairness section with examine on and no attributes, which is exactly the
  // condition for m7.
  const auto examined = [](Value config) {
    config["fairness"] = Value::dict({{"examine", true}});
    return config;
  };
  struct Case {
    Value config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {with("classification", {}), m1},
      {with("classification", {1}), m2},
      {with("classification", {0, 1}), m3},
      {with("classification", {0, 1}, Value("")), m4},
      {with("classification", {0, 1}, Value(0)), "accepted"},
      {with("classification", {0, 1}, Value(7)),
       "Classification: field 'binary_positive_label' is 7, but must be one of the classes in 'distinct_classes': "
       "[0, 1]."},
      {with("classification", {0, 1, 2}, Value(1)), m5},
      {with("classification", {0, 1, 2}), "accepted"},
      {with("detection", {}), m1},
      {with("detection", {"car"}), m6},
      {with("detection", {"car"}, Value("car"), xyxy), m8},
      {with("detection", {"car"}, Value(), xyxy), "accepted"},
      {with("regression", {1}, Value(1)), m8},
      {with("regression", {1}), m9},
      {with("regression", {}), "accepted"},
      // A task that is none of the three meets checks 7 and 8 only; passing them, it is
      // named by the intake.
      {with("ranking", {1, 2}), "accepted"},
      {with("clasification", {0, 1}, Value(1)), m8},
      {examined(with("clasification", {0, 1})), m7},
      {examined(with("clasification", {0, 1}, Value(1))), m7},
      {with("clasification", {0, 1}), "accepted"},
      {with("detektion", {}), "accepted"},
      {examined(with("detection", {"car"}, Value("car"), xyxy)), m7},
      {examined(with("regression", {1}, Value(1))), m7},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.config);
    // The expected messages are stored without their kind; "AttributeError: " is added here to
    // every case except accepted ones.
    EXPECT_EQ(got, c.expected == "accepted" ? c.expected : "AttributeError: " + c.expected) << repr(c.config);
  }
  // A mixed class list reads as texts: a sensitive attribute's integer classes name none of them.
  const auto mixed = [&](List classes, Value of_attribute) {
    // Builds a classification configuration whose fairness aspect examines one attribute, "sex",
    // with the given classes.
    Value config = with("classification", std::move(classes));
    config["fairness"] = Value::dict({{"examine", true}, {"sensitive_attributes", Value::dict({{"sex", of_attribute}})}});
    return error_of(config);
  };
  const std::string mixed_refused =
      "AttributeError: Fairness: field 'distinct_classes' is [0, 1, 'x'], which mixes integers and texts, so every "
      "class is read as a text, but the classes of the sensitive attribute 'sex' (";
  const std::string mixed_advice =
      ") hold an integer. Give the classes all as integers or all as texts.";
  // With the classes [0, 1, 'x'], every class is a text, so an attribute naming the integer 1,
  // alone or in a list, matches nothing. "all" and ['x'] pass, and with all-integer classes [0, 1,
  // 2] the attribute [1] passes too.
  EXPECT_EQ(mixed({0, 1, "x"}, Value::list({1})), mixed_refused + "[1]" + mixed_advice);
  EXPECT_EQ(mixed({0, 1, "x"}, Value::list({"x", 0})), mixed_refused + "['x', 0]" + mixed_advice);
  EXPECT_EQ(mixed({0, 1, "x"}, Value(1)), mixed_refused + "1" + mixed_advice);
  EXPECT_EQ(mixed({0, 1, "x"}, Value("all")), "accepted");
  EXPECT_EQ(mixed({0, 1, "x"}, Value::list({"x"})), "accepted");
  EXPECT_EQ(mixed({0, 1, 2}, Value::list({1})), "accepted");
  // Even a regression task with no classes gets m7 when fairness is examined without attributes.
  EXPECT_EQ(error_of(examined(with("regression", {}))), "AttributeError: " + m7);
}

TEST(CrossFieldChecks, RangesAndThresholds) {
  auto detection = [](Value extra) {
    Value settings = Value::dict({{"detection_bbox_format", "xyxy"}});
    for (const auto& [k, v] : extra.as_dict()) settings[k] = v;
    return with("detection", {"car"}, Value(), settings);
  };
  Value bins = with("regression", {});
  // An ece_bins of 0 lies below the minimum of 1 and is refused only by the cross-field check.
  bins["uncertainty"] = Value::dict({{"examine", true}, {"ece_bins", 0}});
  struct Case {
    Value config;
    std::string expected;
  };
  // The IoU thresholds are compared as written with four decimals, so 0.5 and 0.50004 collide. A
  // lone 0.50004 collides with the 0.5 that is always evaluated, which is why 0.5 is named second
  // in that case. Exact repeats such as 0.7, 0.7 are accepted.
  const std::vector<Case> cases = {
      {bins, "AttributeError: Uncertainty: field 'ece_bins' must be an integer greater or equal than 1."},
      {detection(Value::dict({{"detection_bbox_format", "xy"}})),
       "AttributeError: Object detection: field 'detection_bbox_format' is 'xy', but must be one of 'xyxy', 'xywh', or "
       "'cxcywh'."},
      {detection(Value::dict({{"detection_bbox_matching", "greedy"}})),
       "AttributeError: Object detection: field 'detection_bbox_matching' is 'greedy', but must be one of 'exclusive' "
       "or 'max'."},
      {detection(Value::dict({{"detection_confidence_thr", 1.5}})),
       "AttributeError: Object detection: field 'detection_confidence_thr' is 1.5, but must lie in the range [0, 1]."},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.0})}})),
       "AttributeError: Object detection: every threshold in 'detection_bbox_ious' must be greater than 0 and at most "
       "1, but 0.0 is not."},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.5, 0.50004})}})),
       "AttributeError: Object detection: the thresholds 0.5 and 0.50004 in 'detection_bbox_ious' are both written as "
       "0.5000 and cannot be told apart (0.5 is always evaluated)."},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.50004})}})),
       "AttributeError: Object detection: the thresholds 0.50004 and 0.5 in 'detection_bbox_ious' are both written as "
       "0.5000 and cannot be told apart (0.5 is always evaluated)."},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.7, 0.70004})}})),
       "AttributeError: Object detection: the thresholds 0.7 and 0.70004 in 'detection_bbox_ious' are both written as "
       "0.7000 and cannot be told apart (0.5 is always evaluated)."},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.75, 0.5})}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.7, 0.7})}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_ious", Value::list({0.5, 0.5})}})), "accepted"},
      // Clipping is read, and a bad setting reported, where boxes are matched.
      {detection(Value::dict({{"detection_bbox_clipping", ""}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_clipping", " 7.5 %"}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_clipping", "150%"}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_clipping", "10px wide"}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_clipping", "1e308%"}})), "accepted"},
      {detection(Value::dict({{"detection_bbox_clipping", "5 mm"}})), "accepted"},
      // Clipping is a detection setting; other tasks never read it.
      {[] {
         // A regression configuration carrying a clipping text that no detection reader would
         // accept.
         Value config = with("regression", {});
         config["task_settings"]["detection_bbox_clipping"] = "5 mm";
         return config;
       }(),
       "accepted"},
  };
  // Every clipping text in this table passes get_config, whether or not it reads as a percentage.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.config), c.expected) << repr(c.config);
}

}  // namespace
}  // namespace kalvorcore::data
