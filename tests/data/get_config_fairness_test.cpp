/*
 * Checks two rules of get_config: a binary positive label must be one of the distinct classes, and
 * only some sensitive-attribute names are accepted. configuration builds a complete mapping from a
 * task, a class list, an optional positive label and optional attributes. error_of runs get_config
 * and turns any thrown Error into "kind: message" text, or "accepted" when nothing is thrown.
 * bad_name spells out the refusal expected for a name as the message quotes it. Each table case is
 * compared with its expected text, and the configuration is printed on a mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::Error;
using kalvorcore::List;
using kalvorcore::Value;
using kalvorcore::data::get_config;

// A none positive or attributes value leaves that key out altogether, so such cases exercise the
// absent field rather than an explicit null.
Value configuration(const std::string& task, List classes, Value positive, Value attributes, bool examine = true) {
  Value settings = Value::dict({{"distinct_classes", Value(std::move(classes))}});
  if (!positive.is_none()) settings["binary_positive_label"] = positive;
  Value fairness = Value::dict({{"examine", examine}});
  if (!attributes.is_none()) fairness["sensitive_attributes"] = attributes;
  return Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "net"}, {"revision", "1"}})},
                                            {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
                      {"task", task},
                      {"language", "en"},
                      {"task_settings", settings},
                      {"fairness", fairness}});
}

// Returns the text of the first Error thrown, and the test still fails if that Error is not
// flagged as expected; exceptions of other types propagate out of the test.
std::string error_of(const Value& config) {
  try {
    get_config(config);
  } catch (const Error& e) {
    EXPECT_TRUE(e.expected()) << e.message();
    return std::string(e.kind()) + ": " + e.message();
  }
  return "accepted";
}

// shown is the name exactly as the message renders it, quotes and escapes included: the tab case
// passes "'tab\\there'", a backslash and a t, not a tab.
std::string bad_name(const std::string& shown) {
  return "AttributeError: Fairness: the sensitive attribute name " + shown +
         " is not allowed. A name must be 1 to 64 characters long, consist of letters, digits, blanks, '_', '.' and "
         "'-', must not start with '.' and must not end in '_fig'.";
}

// Maps the attribute to "all" so that only its name decides the outcome.
Value named(const std::string& name) { return Value::dict({{name, "all"}}); }

TEST(FairnessConfigChecks, PositiveClassAndAttributeNames) {
  const std::string not_a_class =
      "AttributeError: Classification: field 'binary_positive_label' is 'yes', but must be one of the classes in "
      "'distinct_classes': ['no', 'maybe'].";
  struct Case {
    Value config;
    std::string expected;
  };
  // The 64/65 pair brackets the length bound, and "sex_figure" beside "sex_fig" shows that only
  // the exact ending "_fig" is refused.
  const std::vector<Case> cases{
      // A positive class outside the classes would make every rate 0 and the model look fair.
      {configuration("classification", {"no", "maybe"}, Value("yes"), Value(), false), not_a_class},
      {configuration("classification", {"no", "yes"}, Value("yes"), Value(), false), "accepted"},
      {configuration("classification", {0, 1}, Value(1), Value(), false), "accepted"},
      {configuration("regression", {}, Value(), named("age group"), true), "accepted"},
      {configuration("regression", {}, Value(), named("Größe-2.v_1"), true), "accepted"},
      {configuration("regression", {}, Value(), named(std::string(64, 'a')), true), "accepted"},
      {configuration("regression", {}, Value(), named(std::string(65, 'a')), true),
       bad_name("'" + std::string(65, 'a') + "'")},
      {configuration("regression", {}, Value(), named(""), true), bad_name("''")},
      {configuration("regression", {}, Value(), named(".hidden"), true), bad_name("'.hidden'")},
      {configuration("regression", {}, Value(), named("../up"), true), bad_name("'../up'")},
      {configuration("regression", {}, Value(), named("a/b"), true), bad_name("'a/b'")},
      {configuration("regression", {}, Value(), named("x%s"), true), bad_name("'x%s'")},
      {configuration("regression", {}, Value(), named("tab\there"), true), bad_name("'tab\\there'")},
      // "sex_fig" would give the chart-data key "selection_rate_diagram_sex_fig", the chart
      // key of an attribute "sex".
      {configuration("regression", {}, Value(), named("sex_fig"), true), bad_name("'sex_fig'")},
      {configuration("regression", {}, Value(), named("sex_figure"), true), "accepted"},
      // Names are only used when the fairness aspect runs.
      {configuration("regression", {}, Value(), named("a/b"), false), "accepted"},
  };
  // repr of the configuration is streamed only when the comparison fails, so the failing case can
  // be identified.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.config), c.expected) << kalvorcore::repr(c.config);
}

}  // namespace
