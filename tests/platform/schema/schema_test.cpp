/*
 * Tests the schema validator against one sample schema of required, defaulted and optional keys.
 * Nodes come either from `load_yaml` or from `Node::from_value`, and `validate` returns a
 * filled-in `Value`. The first test checks that missing keys receive their defaults and that
 * scalars are coerced to the declared type. The second checks that each rejection names the key
 * path where it happened. `violation` turns the thrown `SchemaViolation` into its message, so
 * cases can compare plain strings.
 */
#include "kalvorcore/platform/schema/Schema.hpp"

#include <gtest/gtest.h>

#include "kalvorcore/platform/schema/yaml.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::schema {
namespace {

// Defaults apply at every level: when `flags` is missing, its default `Dict{}` is validated in
// turn and gains `'on': False`, as the repr in `DefaultsAndCoercions` shows.
SchemaPtr sample() {
  return mapping({
      required("name", text()),
      with_default("bins", integer(), Value(20)),
      with_default("threshold", floating(), Value(0.0)),
      with_default("flags", mapping({with_default("on", boolean(), Value(false))}), Value(Dict{})),
      optional("labels", any_of({sequence(any_of({integer(), text()})), empty_list()})),
      optional("groups", free_mapping(any_of({sequence(text()), text()}))),
  });
}

// Returns the word "accepted" when `validate` throws nothing, so a wrongly accepted case fails
// with a readable value.
std::string violation(const std::string& yaml) {
  try {
    validate(*sample(), load_yaml(yaml));
  } catch (const SchemaViolation& e) {
    return e.message();
  }
  return "accepted";
}

TEST(Schema, DefaultsAndCoercions) {
  // In this trace, "name: 1.10" stays the text '1.10' rather than the float 1.1, threshold 1
  // becomes 1.0, and the quoted '0' in labels becomes the integer 0 under `any_of({integer(),
  // text()})`.
  const Value v = validate(*sample(), load_yaml("name: 1.10\nthreshold: 1\nlabels: ['0', cat, 2]\n"));
  EXPECT_EQ(repr(v), "{'name': '1.10', 'bins': 20, 'threshold': 1.0, 'flags': {'on': False}, 'labels': [0, 'cat', 2]}");
  // Coercion also works on values not read from YAML: the integer 2 becomes the text "2", and the
  // text "7" becomes the integer 7.
  const Value from_value = validate(*sample(), Node::from_value(Value::dict({{"name", 2}, {"bins", "7"}})));
  EXPECT_EQ(from_value["name"], Value("2"));
  EXPECT_EQ(from_value["bins"], Value(7));
  EXPECT_TRUE(validate(*sample(), load_yaml("name: x\nflags: {on: 'TRUE'}"))["flags"]["on"].as_bool());
}

TEST(Schema, ViolationsNameTheirPath) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Paths join keys with dots and list indexes in brackets, as in "labels[1]". An `any_of` failure
  // lists every alternative in the message.
  const std::vector<Case> cases = {
      {"bins: 3", "required key 'name' is missing at the top level"},
      {"name: x\ncolour: red", "unknown key 'colour' at the top level"},
      {"name: x\nbins: 20.0", "expected an integer at bins, got 20.0"},
      {"name: x\nbins: true", "expected an integer at bins, got True"},
      {"name: ~", "expected a text at name, got None"},
      {"name: x\nflags: {on: 1}", "expected a boolean at flags.on, got 1"},
      {"name: x\nflags: {off: 1}", "unknown key 'off' at flags"},
      {"name: x\nlabels: [1, [2]]", "expected an integer or a text at labels[1], got a list"},
      {"name: x\ngroups: {}", "expected a mapping with at least 1 entry (each a list of one or more items (each a text) "
                              "or a text) at groups, got a mapping"},
      {"- 1", "expected a mapping at the top level, got a list"},
      {"", "expected a mapping at the top level, got None"},
  };
  for (const auto& c : cases) EXPECT_EQ(violation(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kalvorcore::schema
