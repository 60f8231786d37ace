#pragma once

// The evaluation configuration: loading, schema, defaults and cross-field checks.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::schema {
class Schema;
}

namespace kalvorcore::data {

// What a caller may give as configuration: the path of a YAML file, or a mapping that
// holds the already loaded content. A text `Value` is a path too.
class KALVOR_API ConfigSource {
 public:
  ConfigSource(const char* path) : source_(std::filesystem::path(path)) {}
  ConfigSource(const std::string& path) : source_(std::filesystem::path(path)) {}
  ConfigSource(std::filesystem::path path) : source_(std::move(path)) {}
  ConfigSource(Value content) : source_(std::move(content)) {}

  const std::filesystem::path* path() const { return std::get_if<std::filesystem::path>(&source_); }
  const Value* content() const { return std::get_if<Value>(&source_); }

 private:
  std::variant<std::filesystem::path, Value> source_;
};

// Validates the configuration against the schema, fills in the defaults and runs the
// cross-field checks. Returns a new mapping owned by the caller; the caller's mapping or
// file is never changed. Logs nothing: a host may read a configuration as often as it likes
// (the evaluation warns about unevaluated settings once, see _warn_unevaluated).
//
// Raises (all expected errors):
//   TypeError          the content is neither a path nor a mapping;
//   FileNotFoundError  "[Errno 2] No such file or directory: '<path>'";
//   PermissionError    "[Errno 13] Permission denied: '<path>'";
//   RuntimeError       any other failure to read the file (a directory, for instance);
//   SyntaxError        "Failed parsing user configuration: <description>." for content
//                      that is not valid UTF-8, not valid YAML, or violates the schema;
//   AttributeError     a broken cross-field rule (see _check_config).
KALVOR_API Value get_config(const ConfigSource& config);

// The cross-field rules of a validated configuration; returns `config` itself, unchanged,
// or raises the expected AttributeError of the first broken rule. A task other than
// "classification", "detection" and "regression" meets only two rules, in this order: an
// examined fairness aspect names sensitive attributes, and `binary_positive_label` is absent;
// passing them it is left to the intake's "Unknown or unsupported task: <task>.". Besides
// the task rules:
// with two classes `binary_positive_label` must be one of `distinct_classes` (same kind and
// value); a `distinct_classes` that mixes integers and texts (read as texts) must not meet
// an integer class of a sensitive attribute; with fairness examined every sensitive-attribute
// name must be 1 to 64 letters, digits, blanks, '_', '.' or '-', not start with '.' and not
// end in "_fig"; the uncertainty bin counts are at least 1; for detection the box format,
// matching, confidence threshold and IoU thresholds are known values.
// `detection_bbox_clipping` is not checked here: the box matching reads it (_get_clip_bounds).
KALVOR_API const Value& _check_config(const Value& config);

// Logs one warning for each setting of a validated configuration that is switched on but
// never evaluated (robustness.examine, declaration_of_approvement.include/sign,
// task_settings.detection_bbox_probabilistic): "Configuration setting '<name>' is switched
// on, but it is not evaluated." `kalvor` calls it once per evaluation.
KALVOR_API void _warn_unevaluated(const Value& config);

// The schema `get_config` validates against, built afresh (for tools and tests that list
// its keys, such as the check that the README documents every one).
std::shared_ptr<const schema::Schema> _configuration_schema();

}  // namespace kalvorcore::data
