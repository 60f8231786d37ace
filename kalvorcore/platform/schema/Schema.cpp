/*
 * Checks a parsed tree of `Node`s against composable schemas and converts it into `Value`s,
 * throwing `SchemaViolation` on the first mismatch. Each schema class implements `validate`, which
 * recurses into children with an extended path, and `describe`, which feeds the error messages.
 * Scalars given as strings are converted where their text parses as an integer, a decimal or a
 * boolean word. `Node::from_value` turns a `Value` back into a `Node`, so that mapping defaults go
 * through the same validation as given values.
 */
#include "kalvorcore/platform/schema/Schema.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::schema {
namespace {

std::string where(const std::string& path) { return path.empty() ? "the top level" : path; }

// Containers are named only by their kind, so a message never prints a whole list or mapping;
// scalars appear in their repr form.
std::string shown(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "None";
    case Node::Kind::Scalar: return repr(node.value);
    case Node::Kind::Sequence: return "a list";
    case Node::Kind::Mapping: return "a mapping";
  }
  return "?";
}

// The path is also stored in the violation, because `AnyOfSchema` compares how deep its
// alternatives failed.
[[noreturn]] void fail(const Schema& schema, const Node& node, const std::string& path) {
  throw SchemaViolation("expected " + schema.describe() + " at " + where(path) + ", got " + shown(node), path);
}

// Keys are joined with dots and a top-level key has no leading dot: `child("", "a")` is "a" and
// `child("a", "b")` is "a.b".
std::string child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [-+]?[0-9]+
bool is_decimal_integer(const std::string& s) {
  // A sign alone or an empty text leaves `i` equal to the size and is rejected on the next line.
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

std::optional<std::int64_t> parse_integer(const std::string& s) {
  if (!is_decimal_integer(s)) return std::nullopt;
  // `strtoll` sets `errno` on overflow but never clears it, so it is reset first.
  // "9223372036854775808" sets ERANGE and gives nullopt instead of a clamped value.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A decimal number with optional sign, fraction and exponent, or inf/infinity/nan, with
// blanks around it allowed (what a float conversion of a text accepts).
std::optional<double> parse_decimal(const std::string& s) {
  // All-blank or empty text is rejected here, which keeps `t[0]` below in range.
  const std::size_t first = s.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = s.find_last_not_of(" \t\n\r");
  const std::string t = s.substr(first, last - first + 1);
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  std::string word;
  // The rest after the sign is lowercased, so "Inf", "-NaN" and "+Infinity" match and are passed
  // to `strtod`.
  for (std::size_t k = i; k < t.size(); ++k) word += static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
  if (word == "inf" || word == "infinity" || word == "nan") return std::strtod(t.c_str(), nullptr);
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits before and after the point are counted together: ".5" and "5." are accepted, "." is
  // not.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
    // An exponent mark needs at least one digit, so "1e" and "1e+" are rejected.
    if (exponent_digits == 0) return std::nullopt;
  }
  // The grammar check comes before `strtod` because `strtod` accepts more. For "0x10" the scan
  // stops at 'x' after one digit, so the text is rejected instead of being read as hexadecimal.
  if (i != t.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

class TextSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    // Any scalar except None is accepted. The node's text is returned, so a numeric or boolean
    // scalar yields its text form.
    if (node.kind != Node::Kind::Scalar || node.value.is_none()) fail(*this, node, path);
    return Value(node.text);
  }
  std::string describe() const override { return "a text"; }
};

class IntegerSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    if (node.kind == Node::Kind::Scalar) {
      if (node.value.is_int()) return node.value;
      if (node.value.is_str()) {
        // Only the strict decimal form is accepted: " 5" and "5.0" fail.
        if (auto v = parse_integer(node.value.as_str())) return Value(*v);
      }
    }
    fail(*this, node, path);
  }
  std::string describe() const override { return "an integer"; }
};

class FloatSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    if (node.kind == Node::Kind::Scalar) {
      if (node.value.is_float()) return node.value;
      // An integer is widened to double.
      if (node.value.is_int()) return Value(static_cast<double>(node.value.as_int()));
      if (node.value.is_str()) {
        if (auto v = parse_decimal(node.value.as_str())) return Value(*v);
      }
    }
    fail(*this, node, path);
  }
  std::string describe() const override { return "a floating-point number"; }
};

class BooleanSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    if (node.kind == Node::Kind::Scalar) {
      if (node.value.is_bool()) return node.value;
      if (node.value.is_str()) {
        std::string lower;
        // The comparison ignores case, so "TRUE" and "False" pass; other words such as "yes" fail.
        for (char c : node.value.as_str()) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "true") return Value(true);
        if (lower == "false") return Value(false);
      }
    }
    fail(*this, node, path);
  }
  std::string describe() const override { return "a boolean"; }
};

class NoneSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    // A scalar that holds None is not a Null node and is rejected here.
    if (node.kind != Node::Kind::Null) fail(*this, node, path);
    return Value();
  }
  std::string describe() const override { return "None"; }
};

class SequenceSchema final : public Schema {
 public:
  SequenceSchema(SchemaPtr item, std::size_t min_items) : item_(std::move(item)), min_items_(min_items) {}
  Value validate(const Node& node, const std::string& path) const override {
    // The minimum count is checked before any item. Items are named `path[i]`, for example
    // "fonts[2]", or "[0]" at the top level.
    if (node.kind != Node::Kind::Sequence || node.items.size() < min_items_) fail(*this, node, path);
    List out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i)
      out.push_back(item_->validate(node.items[i], path + "[" + std::to_string(i) + "]"));
    return Value(std::move(out));
  }
  std::string describe() const override {
    std::string item = item_->describe();
    // For example, with `min_items` 1 and text items the result is "a list of one or more items
    // (each a text)".
    return "a list of " + (min_items_ > 0 ? std::string("one or more ") : std::string()) + "items (each " + item +
           ")";
  }

 private:
  SchemaPtr item_;
  std::size_t min_items_;
};

class EmptyListSchema final : public Schema {
 public:
  Value validate(const Node& node, const std::string& path) const override {
    if (node.kind != Node::Kind::Sequence || !node.items.empty()) fail(*this, node, path);
    return Value(List{});
  }
  std::string describe() const override { return "an empty list"; }
};

class AnyOfSchema final : public Schema {
 public:
  explicit AnyOfSchema(std::vector<SchemaPtr> alternatives) : alternatives_(std::move(alternatives)) {}
  Value validate(const Node& node, const std::string& path) const override {
    // When every alternative fails, one that failed deeper inside the value (it accepted
    // the value's shape) explains the problem best.
    std::optional<SchemaViolation> deepest;
    // The first alternative that accepts the node wins, so the order of alternatives decides which
    // conversion applies.
    for (const auto& alternative : alternatives_) {
      try {
        return alternative->validate(node, path);
      } catch (const SchemaViolation& violation) {
        // Only failures whose path is longer than this node's path are kept, and among equally
        // deep ones the first is kept. For a mapping-or-text alternative at "x" whose mapping has
        // a bad entry "x.a", the mapping's violation is rethrown and the text failure at "x" is
        // ignored.
        if (violation.path().size() > path.size() && (!deepest || violation.path().size() > deepest->path().size()))
          deepest = violation;
      }
    }
    if (deepest) throw *deepest;
    // No alternative got inside the value, so the message lists every alternative joined by "or".
    fail(*this, node, path);
  }
  std::string describe() const override {
    std::string out;
    for (std::size_t i = 0; i < alternatives_.size(); ++i) {
      if (i > 0) out += " or ";
      out += alternatives_[i]->describe();
    }
    return out;
  }

 private:
  std::vector<SchemaPtr> alternatives_;
};

class FreeMappingSchema final : public Schema {
 public:
  FreeMappingSchema(SchemaPtr value, std::size_t min_size) : value_(std::move(value)), min_size_(min_size) {}
  Value validate(const Node& node, const std::string& path) const override {
    // Keys are not checked. Only the entry count and each value under its own child path are
    // validated.
    if (node.kind != Node::Kind::Mapping || node.entries.size() < min_size_) fail(*this, node, path);
    Dict out;
    for (const auto& [key, item] : node.entries) out.set(key, value_->validate(item, child(path, key)));
    return Value(std::move(out));
  }
  std::string describe() const override {
    return "a mapping with at least " + std::to_string(min_size_) + " entry (each " + value_->describe() + ")";
  }

 private:
  SchemaPtr value_;
  std::size_t min_size_;
};

class MappingSchema final : public Schema {
 public:
  explicit MappingSchema(std::vector<Field> fields) : fields_(std::move(fields)) {}
  Value validate(const Node& node, const std::string& path) const override {
    if (node.kind != Node::Kind::Mapping) fail(*this, node, path);
    // Unknown keys are checked over all entries before any field is validated. An unknown key is
    // therefore reported even when a required key is also missing.
    for (const auto& [key, item] : node.entries) {
      bool known = false;
      for (const auto& field : fields_) known = known || field.key == key;
      if (!known) throw SchemaViolation("unknown key " + repr_text(key) + " at " + where(path), child(path, key));
    }
    Dict out;
    for (const auto& field : fields_) {
      const Node* given = nullptr;
      // The loop does not stop at a match, so when a key occurs twice the last entry is used.
      for (const auto& [key, item] : node.entries)
        if (key == field.key) given = &item;
      if (given != nullptr) {
        out.set(field.key, field.schema->validate(*given, child(path, field.key)));
      } else if (field.presence == Field::Presence::Required) {
        // A missing key is reported at the mapping's own path, so inside `AnyOfSchema` it does not
        // count as a deeper failure.
        throw SchemaViolation("required key " + repr_text(field.key) + " is missing at " + where(path), path);
      } else if (field.presence == Field::Presence::Default) {
        // A default is converted to a `Node` and validated by the field's schema, so it is checked
        // and converted like a given value. An absent optional key is left out of the result, and
        // the result follows the order of `fields_`, not the input order.
        out.set(field.key, field.schema->validate(Node::from_value(field.default_value), child(path, field.key)));
      }
    }
    return Value(std::move(out));
  }
  std::string describe() const override { return "a mapping"; }
  const std::vector<Field>* fields() const override { return &fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace

// Scalars keep their value and get their text from `str`. An Object value throws with an empty
// path.
Node Node::from_value(const Value& value) {
  Node node;
  switch (value.kind()) {
    case Value::Kind::None: node.kind = Kind::Null; break;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Str:
      node.kind = Kind::Scalar;
      node.value = value;
      node.text = str(value);
      break;
    case Value::Kind::List:
      node.kind = Kind::Sequence;
      for (const auto& item : value.as_list()) node.items.push_back(from_value(item));
      break;
    case Value::Kind::Dict:
      node.kind = Kind::Mapping;
      for (const auto& [key, item] : value.as_dict()) node.entries.emplace_back(key, from_value(item));
      break;
    case Value::Kind::Object:
      throw SchemaViolation("unsupported value of type " + repr_text(value.type_name()), "");
  }
  return node;
}

// Factories return shared pointers, so one schema can be used by several parents.
SchemaPtr text() { return std::make_shared<TextSchema>(); }
SchemaPtr integer() { return std::make_shared<IntegerSchema>(); }
SchemaPtr floating() { return std::make_shared<FloatSchema>(); }
SchemaPtr boolean() { return std::make_shared<BooleanSchema>(); }
SchemaPtr none() { return std::make_shared<NoneSchema>(); }
SchemaPtr sequence(SchemaPtr item, std::size_t min_items) {
  return std::make_shared<SequenceSchema>(std::move(item), min_items);
}
SchemaPtr empty_list() { return std::make_shared<EmptyListSchema>(); }
SchemaPtr any_of(std::vector<SchemaPtr> alternatives) {
  return std::make_shared<AnyOfSchema>(std::move(alternatives));
}
SchemaPtr free_mapping(SchemaPtr value, std::size_t min_size) {
  return std::make_shared<FreeMappingSchema>(std::move(value), min_size);
}
Field required(std::string key, SchemaPtr schema) {
  return Field{std::move(key), std::move(schema), Field::Presence::Required, Value()};
}
Field with_default(std::string key, SchemaPtr schema, Value default_value) {
  return Field{std::move(key), std::move(schema), Field::Presence::Default, std::move(default_value)};
}
Field optional(std::string key, SchemaPtr schema) {
  return Field{std::move(key), std::move(schema), Field::Presence::Optional, Value()};
}
SchemaPtr mapping(std::vector<Field> fields) { return std::make_shared<MappingSchema>(std::move(fields)); }

// Validation starts at the empty path, so top-level messages say "the top level" and child paths
// carry no leading dot.
Value validate(const Schema& schema, const Node& document) { return schema.validate(document, ""); }

}  // namespace kalvorcore::schema
