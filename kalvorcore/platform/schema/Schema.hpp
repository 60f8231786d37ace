#pragma once

// A small strict schema validator over configuration trees.
//
// The input is a `Node` tree, built either from a YAML document (yaml.hpp) or from an
// already loaded `Value`. Scalars keep both their typed value and their source text, so
// a text field receives the text as written (`revision: 1.10` gives "1.10") while typed
// fields receive resolved numbers and booleans.
//
// `validate` returns plain data (`Value`: dicts, lists, texts, integers, floats,
// booleans) with defaults filled in, or throws `SchemaViolation` whose message is a short
// description naming the path of the offending value ("expected an integer at
// uncertainty.ece_bins, got 20.0").

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::schema {

// A value that the schema rejects; `path` names where ("" for the top level).
class SchemaViolation : public ValueError {
 public:
  SchemaViolation(std::string message, std::string path) : ValueError(std::move(message)), path_(std::move(path)) {}
  const char* kind() const noexcept override { return "SchemaViolation"; }
  std::unique_ptr<Error> rebuild(std::string message) const override {
    return std::make_unique<SchemaViolation>(std::move(message), path_);
  }
  [[noreturn]] void raise() const override { throw *this; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // Scalars: the typed value (none, bool, int, float or text).
  Value value;
  // Scalars: the text as written in the source; for loaded values, its plain text form
  // (integers as digits, floats in their shortest form, booleans as "True"/"False").
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;

  // Converts an already loaded value. Objects are rejected with SchemaViolation.
  static Node from_value(const Value& value);
};

class Schema;
using SchemaPtr = std::shared_ptr<const Schema>;
struct Field;

class Schema {
 public:
  virtual ~Schema() = default;
  // Validates `node` found at `path` ("" for the root).
  virtual Value validate(const Node& node, const std::string& path) const = 0;
  // "an integer", "a list of texts", ... (used in messages).
  virtual std::string describe() const = 0;
  // The fixed keys of a mapping, in order; nullptr for every other kind. Lets a caller list
  // the keys a schema accepts (to check a configuration's documentation, for instance).
  virtual const std::vector<Field>* fields() const { return nullptr; }
};

// Scalars.
SchemaPtr text();     // any non-null scalar, delivered as its text
SchemaPtr integer();  // integers, or texts of decimal digits; floats and booleans rejected
SchemaPtr floating();  // floats, integers (as floats), or texts holding a decimal number
SchemaPtr boolean();  // booleans, or the texts true/false in any letter case
// None (a YAML null, or a none value).
SchemaPtr none();
// A list of at least `min_items` items of `item`.
SchemaPtr sequence(SchemaPtr item, std::size_t min_items = 1);
// The empty list only.
SchemaPtr empty_list();
// Alternatives tried from left to right; the first that accepts decides.
SchemaPtr any_of(std::vector<SchemaPtr> alternatives);
// A mapping with text keys of at least `min_size` entries, each value of `value`.
SchemaPtr free_mapping(SchemaPtr value, std::size_t min_size = 1);

// A mapping with fixed keys; unknown keys are violations.
struct Field {
  enum class Presence { Required, Default, Optional };
  std::string key;
  SchemaPtr schema;
  Presence presence = Presence::Required;
  // For Presence::Default: the value used when the key is absent, validated like a
  // given value (so a default section gets its own defaults filled in).
  Value default_value;
};
Field required(std::string key, SchemaPtr schema);
Field with_default(std::string key, SchemaPtr schema, Value default_value);
Field optional(std::string key, SchemaPtr schema);
SchemaPtr mapping(std::vector<Field> fields);

// Validates a whole document.
Value validate(const Schema& schema, const Node& document);

}  // namespace kalvorcore::schema
