/*
 * Turns a caller's configuration, either a YAML file path or an already loaded mapping, into a
 * validated mapping with every default filled in, and refuses broken ones with expected errors.
 * get_config loads or converts the input into a Node, validates it against a schema that
 * configuration_schema builds afresh on each call, and then runs _check_config. _check_config
 * applies the task rules first, then check_class_kinds, check_fairness_fields and check_ranges in
 * that order, and the first broken rule raises. These checks read keys without testing that they
 * exist, so they rely on the schema having already supplied every defaulted section.
 * _warn_unevaluated is separate from this path and only logs.
 */
#include "kalvorcore/data/get_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/schema/Schema.hpp"
#include "kalvorcore/platform/schema/yaml.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::data {
namespace {

using namespace kalvorcore::schema;

// A class label may be an integer or a text; this one schema serves the class lists, the positive
// label and the sensitive-attribute classes.
SchemaPtr label() { return any_of({integer(), text()}); }

// Built afresh on every call, so no default value outlives a call.
SchemaPtr configuration_schema() {
  // The same name/revision mapping is used for both the model and the dataset entries of meta.
  const SchemaPtr name_and_revision = mapping({required("name", text()), required("revision", text())});
  // An absent section takes its default, but a section that is present must still give its
  // required keys, such as examine.
  return mapping({
      required("meta", mapping({required("model", name_and_revision), required("dataset", name_and_revision)})),
      required("task", text()),
      required("language", text()),
      with_default("task_settings",
                   mapping({
                       with_default("detection_bbox_format", text(), Value("")),
                       with_default("detection_bbox_ious", any_of({sequence(floating()), empty_list()}), Value(List{})),
                       with_default("detection_bbox_matching", text(), Value("exclusive")),
                       with_default("detection_bbox_probabilistic", boolean(), Value(false)),
                       with_default("detection_confidence_thr", floating(), Value(0.0)),
                       with_default("distinct_classes", any_of({sequence(label()), empty_list()}), Value(List{})),
                       optional("binary_positive_label", label()),
                       with_default("detection_bbox_clipping", text(), Value("")),
                   }),
                   Value(Dict{})),
      with_default("declaration_of_approvement", mapping({required("include", boolean()), required("sign", boolean())}),
                   Value::dict({{"include", false}, {"sign", false}})),
      with_default("data_evaluation", mapping({required("examine", boolean())}), Value::dict({{"examine", false}})),
      with_default("robustness",
                   mapping({required("examine", boolean()),
                            with_default("image_perturbations",
                                         mapping({with_default("raindrops", boolean(), Value(false)),
                                                  with_default("sensor_noise", boolean(), Value(false)),
                                                  with_default("brightness", boolean(), Value(false))}),
                                         Value(Dict{}))}),
                   Value::dict({{"examine", false}})),
      with_default("performance", mapping({required("examine", boolean())}), Value::dict({{"examine", false}})),
      with_default("uncertainty",
                   mapping({required("examine", boolean()), with_default("ece_bins", integer(), Value(20)),
                            with_default("ece_sample_threshold", integer(), Value(10)),
                            with_default("dece_bins", integer(), Value(5))}),
                   Value::dict({{"examine", false}})),
      with_default(
          "fairness",
          mapping({required("examine", boolean()),
                   // A single label is typed like the items of a list, so that an
                   // integer class matches; none stands for all classes.
                   optional("sensitive_attributes", free_mapping(any_of({sequence(label()), label(), none()}), 1))}),
          Value::dict({{"examine", false}})),
  });
}

// Drops one trailing period so the message ends with exactly one: "bad key." becomes "Failed
// parsing user configuration: bad key.".
[[noreturn]] void parsing_failed(const std::string& description) {
  std::string text = description;
  if (!text.empty() && text.back() == '.') text.pop_back();
  throw _expected_error(SyntaxError("Failed parsing user configuration: " + text + "."));
}

// Reads the whole file into memory and maps open failures to Python-style errors; callers see
// these errors as they are, not as SyntaxError.
std::string read_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  // The quoted form of the path, used only inside error messages.
  const std::string shown = repr_text(name);
  const auto unreadable = [] {
    return _expected_error(RuntimeError(
        "Failed to parse config file with given file name. On Windows, a common cause is that you might not have "
        "escaped backslashes within the file path properly (e.g., 'C:\\\\Users' instead of 'C:\\Users')."));
  };
  // The C path string would stop at an embedded NUL and open a different file, so such a name is
  // refused before open.
  if (name.find('\0') != std::string::npos) throw unreadable();
  // O_CLOEXEC keeps the descriptor from being inherited across exec by child processes.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied before any later call can overwrite it.
    const int err = errno;
    // Only a missing file becomes FileNotFoundError, with errno 2 written into the text.
    if (err == ENOENT) throw _expected_error(FileNotFoundError("[Errno 2] No such file or directory: " + shown));
    // Both EACCES and EPERM become PermissionError, each with its own errno number in the message.
    if (err == EACCES || err == EPERM)
      throw _expected_error(PermissionError("[Errno " + std::to_string(err) + "] Permission denied: " + shown));
    throw unreadable();
  }
  std::string content;
  // A 64 KiB buffer on the stack; content grows by appending each chunk.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A path that opens but cannot be read, such as a directory, ends up here; the descriptor is
    // closed before throwing.
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      ::close(fd);
      throw unreadable();
    }
    // A read of zero bytes marks end of file, so an empty file yields an empty string.
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Every cross-field rule is reported as an AttributeError.
[[noreturn]] void rule_broken(const std::string& message) { throw _expected_error(AttributeError(message)); }

// The key text a threshold is known by: 0.75 becomes "0.7500".
std::string four_decimals(double x) { return fmt::format("{:.4f}", x); }

// Checks of ranges and enumerations: values that would otherwise fail late or silently
// give wrong results.
void check_ranges(const Value& config) {
  // Validation has already filled in the uncertainty defaults (20 and 5 bins), so these keys are
  // always present.
  const Value& uncertainty = config["uncertainty"];
  if (uncertainty["ece_bins"].as_int() < 1)
    rule_broken("Uncertainty: field 'ece_bins' must be an integer greater or equal than 1.");
  if (uncertainty["dece_bins"].as_int() < 1)
    rule_broken("Uncertainty: field 'dece_bins' must be an integer greater or equal than 1.");
  // ece_sample_threshold has no lower bound: 0 or less masks no bin.

  if (config["task"].as_str() != "detection") return;
  // From here on only detection is checked, so the empty default format passes for other tasks.
  const Value& settings = config["task_settings"];
  const std::string& format = settings["detection_bbox_format"].as_str();
  if (format != "xyxy" && format != "xywh" && format != "cxcywh")
    rule_broken("Object detection: field 'detection_bbox_format' is " + repr_text(format) +
                ", but must be one of 'xyxy', 'xywh', or 'cxcywh'.");
  const std::string& matching = settings["detection_bbox_matching"].as_str();
  if (matching != "exclusive" && matching != "max")
    rule_broken("Object detection: field 'detection_bbox_matching' is " + repr_text(matching) +
                ", but must be one of 'exclusive' or 'max'.");
  // Written as a negated range test, so NaN fails as well.
  const double confidence = settings["detection_confidence_thr"].as_float();
  if (!(confidence >= 0.0 && confidence <= 1.0))
    rule_broken("Object detection: field 'detection_confidence_thr' is " + repr_float(confidence) +
                ", but must lie in the range [0, 1].");

  // Thresholds are told apart by their four-decimal text (result keys, flag columns);
  // 0.5 is always evaluated, so it takes part even when not listed.
  std::map<std::string, double> by_text;
  // First scan: is 0.5 itself in the list? If not, it is appended so that it joins the collision
  // check.
  bool lists_half = false;
  for (const Value& item : settings["detection_bbox_ious"].as_list()) lists_half = lists_half || item.as_float() == 0.5;
  std::vector<double> thresholds;
  for (const Value& item : settings["detection_bbox_ious"].as_list()) thresholds.push_back(item.as_float());
  if (!lists_half) thresholds.push_back(0.5);
  for (const double iou : thresholds) {
    // The negated form also rejects NaN.
    if (!(iou > 0.0 && iou <= 1.0))
      rule_broken(
          "Object detection: every threshold in 'detection_bbox_ious' must be greater than 0 and at most 1, "
          "but " +
          repr_float(iou) + " is not.");
    // Example: listing 0.50004 without 0.5 adds 0.5, and both become "0.5000" with different
    // values, so the rule breaks; [0.75, 0.75] gives the same text and the same value and passes.
    const auto [it, inserted] = by_text.emplace(four_decimals(iou), iou);
    if (!inserted && it->second != iou)  // a threshold listed twice is one threshold
      rule_broken("Object detection: the thresholds " + repr_float(it->second) + " and " + repr_float(iou) +
                  " in 'detection_bbox_ious' are both written as " + it->first +
                  " and cannot be told apart (0.5 is always evaluated).");
  }
}

// ---- fairness fields: the positive class and the names of the sensitive attributes.

// A letter of any script (the C.UTF-8 locale classifies all of Unicode); ASCII letters
// alone when that locale is missing.
bool is_letter(char32_t cp) {
  // The locale is opened once on the first call; it is null when C.UTF-8 is unavailable, and then
  // only ASCII letters pass.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // ASCII is decided here without the locale, so digits and punctuation never count as letters.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return utf8 != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Attribute names become result keys, chart-data keys, file names and report text: 1 to 64
// letters, digits, blanks, '_', '.' and '-', no leading dot (hidden or relative file
// names), and no trailing "_fig", which would make a chart-data key ("..._<name>") equal
// the chart key of another attribute.
bool valid_attribute_name(const std::string& name) {
  // Counts code points, not bytes: "ä" takes two bytes but counts once toward the limit of 64.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const utf8::Decoded d = utf8::decode(name, pos);
    // Text that is not valid UTF-8 is refused.
    if (!d.valid) return false;
    const char32_t cp = d.code_point;
    const bool allowed = is_letter(cp) || (cp >= '0' && cp <= '9') || cp == ' ' || cp == '_' || cp == '.' || cp == '-';
    if (!allowed) return false;
    pos += d.length;
    ++count;
  }
  // count < 1 is tested first, so front() is never reached on an empty name.
  if (count < 1 || count > 64 || name.front() == '.') return false;
  // A byte comparison of the last four bytes, for example "age_fig" is refused while "fig" is
  // accepted.
  return !(name.size() >= 4 && name.compare(name.size() - 4, 4, "_fig") == 0);
}

// A class list that mixes integers and texts is read as texts (each integer in decimal
// digits: [1, 'cat'] are the classes '1' and 'cat'), as the texts of a data set with such
// labels need, since a quoted '1' reads as the integer 1. An integer in a sensitive
// attribute's class list then names no class, and no integer can be written as a text there
// either: refused here, saying what is mixed, rather than later as a class not found.
void check_class_kinds(const Value& config) {
  // Runs after validation, so distinct_classes is a list, possibly empty.
  const Value& listed = config["task_settings"]["distinct_classes"];
  const List& classes = listed.as_list();
  const bool integers = std::any_of(classes.begin(), classes.end(), [](const Value& c) { return c.is_int(); });
  const bool texts = std::any_of(classes.begin(), classes.end(), [](const Value& c) { return c.is_str(); });
  const Value& fairness = config["fairness"];
  // Returns early unless both kinds are mixed and fairness is examined with attributes named.
  if (!(integers && texts) || !fairness["examine"].as_bool() || !fairness.contains("sensitive_attributes")) return;
  for (const auto& [name, of_attribute] : fairness["sensitive_attributes"].as_dict()) {
    // A single integer label, or a list that holds any integer, counts as naming an integer; none
    // or texts pass.
    const bool names_integer =
        of_attribute.is_int() ||
        (of_attribute.is_list() && std::any_of(of_attribute.as_list().begin(), of_attribute.as_list().end(),
                                               [](const Value& c) { return c.is_int(); }));
    if (names_integer)
      rule_broken("Fairness: field 'distinct_classes' is " + repr(listed) +
                  ", which mixes integers and texts, so every class is read as a text, but the classes of the "
                  "sensitive attribute " +
                  repr_text(name) + " (" + repr(of_attribute) +
                  ") hold an integer. Give the classes all as integers or all as texts.");
  }
}

void check_fairness_fields(const Value& config) {
  const Value& settings = config["task_settings"];
  // An optional key that is absent yields a null pointer here.
  const Value* positive = settings.as_dict().find("binary_positive_label");
  const List& classes = settings["distinct_classes"].as_list();
  // Only binary classification with a positive label is checked; _check_config has already refused
  // two classes without one.
  if (config["task"].as_str() == "classification" && classes.size() == 2 && positive != nullptr) {
    // Labels match by kind and value: the text "1" is not the class 1.
    const bool listed = std::any_of(classes.begin(), classes.end(),
                                    [&](const Value& c) { return c.kind() == positive->kind() && c == *positive; });
    // For example, classes ['0', '1'] with the positive label 1 fail, because an integer never
    // matches a text.
    if (!listed)
      rule_broken("Classification: field 'binary_positive_label' is " + repr(*positive) +
                  ", but must be one of the classes in 'distinct_classes': " + repr(settings["distinct_classes"]) +
                  ".");
  }
  const Value& fairness = config["fairness"];
  if (!fairness["examine"].as_bool() || !fairness.contains("sensitive_attributes")) return;
  // Only the names are checked here; their class lists were handled in check_class_kinds.
  for (const auto& [name, classes_of_attribute] : fairness["sensitive_attributes"].as_dict()) {
    if (!valid_attribute_name(name))
      rule_broken("Fairness: the sensitive attribute name " + repr_text(name) +
                  " is not allowed. A name must be 1 to 64 characters long, consist of letters, digits, blanks, '_', "
                  "'.' and '-', must not start with '.' and must not end in '_fig'.");
  }
}

}  // namespace

// Exposes a freshly built schema, so callers never share default values with get_config.
std::shared_ptr<const schema::Schema> _configuration_schema() { return configuration_schema(); }

void _warn_unevaluated(const Value& config) {
  // A vector rather than a map keeps the warnings in this fixed order.
  const std::vector<std::pair<std::string, bool>> settings = {
      {"robustness.examine", config["robustness"]["examine"].as_bool()},
      {"declaration_of_approvement.include", config["declaration_of_approvement"]["include"].as_bool()},
      {"declaration_of_approvement.sign", config["declaration_of_approvement"]["sign"].as_bool()},
      {"task_settings.detection_bbox_probabilistic", config["task_settings"]["detection_bbox_probabilistic"].as_bool()},
  };
  for (const auto& [name, enabled] : settings)
    if (enabled) log::warning("Configuration setting '" + name + "' is switched on, but it is not evaluated.");
}

const Value& _check_config(const Value& config) {
  // The rules run inside _basic_exception_wrapper, and the lambda returns the caller's own config
  // by reference.
  return _basic_exception_wrapper([&]() -> const Value& {
    const std::string& task = config["task"].as_str();
    const Value& settings = config["task_settings"];
    const std::size_t classes = settings["distinct_classes"].as_list().size();
    const Value* positive = settings.as_dict().find("binary_positive_label");
    const bool classification = task == "classification";
    // Tested before the classification rules, so an empty list gets this message rather than the
    // "at least 2" one.
    if ((classification || task == "detection") && classes == 0)
      rule_broken(
          "Classification/Object detection: missing or empty field 'distinct_classes' that specifies the "
          "class/category labels within the data set. Must be a list of strings or integers. This field is required "
          "for the classification and object detection task.");
    if (classification) {
      if (classes < 2)
        rule_broken(
            "Classification: the amount of classes/categories provided by 'distinct_classes' must be greater or "
            "equal than 2.");
      // rule_broken never returns, so from here on, with two classes, positive is known to be
      // non-null.
      if (classes == 2 && positive == nullptr)
        rule_broken(
            "Classification: assuming binary classification (number of classes/categories in 'distinct_classes' is "
            "2) but required field 'binary_positive_label' is missing.This field specifies the positive class in the "
            "binary classification setting.");
      // An empty text counts as a missing positive label.
      if (classes == 2 && positive->is_str() && positive->as_str().empty())
        rule_broken(
            "Classification: assuming binary classification (number of classes/categories in 'distinct_classes' is "
            "2) but required field 'binary_positive_label' is missing from task settings. This field specifies the "
            "positive class in the binary classification setting.");
      // For example, three classes together with any positive label are refused.
      if (classes > 2 && positive != nullptr)
        rule_broken(
            "Classification: assuming multiclass classification (number of classes/categories in 'distinct_classes' "
            "is > 2) but field 'binary_positive_label' is specified in task settings.This field specifies the "
            "positive class in a binary classification task.");
    }
    // The schema's default is the empty text, so empty means the key was not given.
    if (task == "detection" && settings["detection_bbox_format"].as_str().empty())
      rule_broken(
          "Object detection: missing field 'detection_bbox_format' that specifies the format of the provided bounding "
          "boxes. Must be one of 'xyxy', 'xywh', or 'cxcywh'.");
    // Checked for every task, before any return for an unknown task.
    if (config["fairness"]["examine"].as_bool() && !config["fairness"].contains("sensitive_attributes"))
      rule_broken(
          "Fairness evaluation is active but no sensitive attribute has been specified. Configure a sensitive "
          "attribute by its name (key) and all valid classes (value, either as list of valid class labels or with "
          "string 'all' if all classes are valid) under 'fairness' property in application configuration.");
    // A positive label under any task other than classification is refused, whatever its value.
    if (!classification && positive != nullptr)
      rule_broken(
          "The field 'binary_positive_label' is specified in the configuration. This field specifies the positive "
          "class in a binary classification task and may only be specified in that case.");
    // The remaining fields mean nothing without a known task: a misspelt one is left to the
    // intake, which names it, rather than reported through a rule of a task it is not.
    if (!classification && task != "detection" && task != "regression") return config;
    // Reached only for the three known tasks; a regression config must leave the class list empty.
    if (task == "regression" && classes > 0)
      rule_broken(
          "The field 'distinct_classes' is specified in the configuration. This field is not applicable to "
          "regression tasks.");
    // The order fixes which error is reported when several rules break: mixed class kinds first,
    // then positive label and names, then ranges.
    check_class_kinds(config);
    check_fairness_fields(config);
    check_ranges(config);
    return config;
  });
}

// Returns a new validated Value; the caller's mapping or file stays unchanged.
Value get_config(const ConfigSource& config) {
  return _basic_exception_wrapper([&]() -> Value {
    Node document;
    // A mapping is converted directly, while a text Value falls through to the file branch as a
    // path.
    if (const Value* content = config.content(); content != nullptr && !content->is_str()) {
      // Any other kind of Value, such as a list or number, is refused by type name.
      if (!content->is_dict())
        throw _expected_error(TypeError(
            "Config must be given either as str pointing to a config YAML file, or as python dict with already "
            "loaded YAML content. However, received config of type '" +
            content->type_name() + "'."));
      try {
        // A mapping the Node conversion rejects is reported as a parsing failure, like bad YAML.
        document = Node::from_value(*content);
      } catch (const SchemaViolation& violation) {
        parsing_failed(violation.message());
      }
    } else {
      // The variant always holds one alternative, so when content is null the path is present.
      const std::filesystem::path path = content != nullptr ? std::filesystem::path(content->as_str()) : *config.path();
      const std::string text = read_file(path);
      try {
        // The path is passed as the source so that YAML error messages can name the file.
        document = load_yaml(text, {.source = path.string()});
      } catch (const YamlError& error) {
        parsing_failed(error.message());
      }
    }
    Value validated;
    try {
      // Validation also fills in the defaults that the later checks index without testing.
      validated = validate(*configuration_schema(), document);
    } catch (const SchemaViolation& violation) {
      parsing_failed(violation.message());
    }
    // The result is ignored; the call exists only to raise on the first broken rule.
    _check_config(validated);
    return validated;
  });
}

}  // namespace kalvorcore::data
