/*
 * Tests `load_yaml`, which turns YAML text into `Node` trees. Each scalar is typed while keeping
 * its source spelling. Malformed input is rejected with a `YamlError` whose message gives the line
 * and column. The tests also cover the limits the loader enforces: one document per stream, at
 * most 100 levels of nesting, no alias inside the node it names, and at most 100000 nodes after
 * alias expansion. The nesting and cycle tests run inside `on_small_stack`, so the depth limit
 * must also hold on a small stack.
 */
#include "kalvorcore/platform/schema/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kalvorcore/platform/value/repr.hpp"
#include "tests/support/small_stack.hpp"

namespace kalvorcore::schema {
namespace {

// Returns the value of the document's first mapping entry; `.at` throws if the document has no
// entries.
const Node& first_value(const Node& document) { return document.entries.at(0).second; }

TEST(LoadYaml, PlainScalarsAreTypedAndKeepTheirText) {
  struct Case {
    std::string scalar;
    std::string expected_repr;
  };
  // For example, 0x1F is read as hex 31, 017 as octal 15, and 1_000 as 1000. 1.5e+3 becomes a
  // float, while 1e5 has no dot and stays the text '1e5'.
  const std::vector<Case> cases = {
      {"1", "1"},          {"-17", "-17"},      {"0x1F", "31"},      {"017", "15"},
      {"1_000", "1000"},   {"1.10", "1.1"},     {"1.5e+3", "1500.0"}, {"1e5", "'1e5'"},
      {".inf", "inf"},     {"-.inf", "-inf"},   {"yes", "True"},     {"Off", "False"},
      {"TRUE", "True"},    {"~", "None"},       {"null", "None"},    {"0123abc", "'0123abc'"},
      {"'1'", "'1'"},      {"\"true\"", "'true'"}, {"!!str 12", "'12'"}, {"!!float 2", "2.0"},
  };
  for (const auto& c : cases) {
    const Node doc = load_yaml("k: " + c.scalar + "\n");
    const Node& v = first_value(doc);
    EXPECT_EQ(repr(v.value), c.expected_repr) << c.scalar;
  }
  // The `text` field keeps the source spelling: "1.10" reprs as 1.1 yet keeps its text "1.10".
  EXPECT_EQ(first_value(load_yaml("revision: 1.10")).text, "1.10");
  EXPECT_EQ(first_value(load_yaml("name: 0123")).text, "0123");
  // NaN is checked with `isnan` because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(first_value(load_yaml("k: .nan")).value.as_float()));
}

TEST(LoadYaml, ShapesAndEmptyDocument) {
  // An empty stream yields a Null node, not an empty mapping.
  EXPECT_EQ(load_yaml("").kind, Node::Kind::Null);
  EXPECT_EQ(load_yaml("- 1\n- 2\n").items.size(), 2u);
  const Node flow = load_yaml("{a: [1, 'x'], b: {c: ~}}");
  ASSERT_EQ(flow.kind, Node::Kind::Mapping);
  EXPECT_EQ(flow.entries[0].second.items[1].value, Value("x"));
  EXPECT_EQ(flow.entries[1].second.entries[0].second.kind, Node::Kind::Null);
}

TEST(LoadYaml, Rejections) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"a: [1, 2", "line "},
      {"a: !python/object 1", "could not determine a constructor for the tag '!python/object'"},
      {"a: 1\na: 2\n", "found duplicate key 'a'"},
      {"a: !!int abc", "is not a valid int"},
      {std::string("a: \xff\xfe\n"), "not valid UTF-8"},
  };
  // Only a part of each message is compared, so the wording around it may vary.
  for (const auto& c : cases) {
    try {
      load_yaml(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const YamlError& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
    }
  }
}

// Everything after the first document used to be dropped without a word.
TEST(LoadYaml, OnlyOneDocument) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Content after either "---" or "..." is refused, and the position given is where the second
  // document starts. A leading "---" or a trailing "..." alone is accepted.
  const std::vector<Case> cases = {
      {"a: 1\n---\nb: 2\n", "line 2, column 1: expected a single document in the stream, but found another document"},
      {"a: 1\n\n--- \n", "line 3, column 1: expected a single document in the stream, but found another document"},
      {"a: 1\n...\nb: 2\n", "line 3, column 1: expected a single document in the stream, but found another document"},
      {"---\na: 1\n", ""},
      {"# comment\n---\na: 1\n...\n", ""},
  };
  for (const auto& c : cases) {
    try {
      const Node doc = load_yaml(c.text);
      EXPECT_EQ(c.message, "") << "accepted: " << c.text;
      // Accepted cases must still parse to a: 1.
      EXPECT_EQ(first_value(doc).value, Value(1)) << c.text;
    } catch (const YamlError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

// The reader's recursion guard used to surface as "line 1, column 1: bad file", and the
// conversion had no bound of its own where aliases nest deeper than the text. Run on a
// worker-sized stack: loading at the limit must fit there.
TEST(LoadYaml, NestingDepthIsBoundedWithAClearMessage) {
  // `flow(100)` gives 100 nested lists, exactly the allowed depth.
  auto flow = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Each further mapping is indented two more spaces. With the innermost null, `block(99)` holds
  // 100 nodes.
  auto block = [](int depth) {  // `depth` mappings and the null innermost value
    std::string text;
    for (int i = 0; i < depth; ++i) text += std::string(2 * i, ' ') + "a:\n";
    return text;
  };
  // 40 levels in the text, each alias adding its own.
  auto aliased = [&](int aliases) {
    // Depth counts from the root mapping as level 1. `aliased(1)` reaches 1 + 39 + 40 = 80 levels.
    // In `aliased(2)`, "l0: &l0 " takes 8 columns, so the 22nd "[" sits at column 30.
    std::string text = "l0: &l0 " + flow(40) + "\n";
    for (int i = 1; i <= aliases; ++i) {
      text += fmt::format("l{}: &l{} {}*l{}{}\n", i, i, std::string(39, '['), i - 1, std::string(39, ']'));
    }
    return text;
  };
  const std::string limit = "the document nests deeper than the reader allows (at most 100 levels of nodes)";
  struct Case {
    std::string name, text;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"flow at the limit", flow(100), ""},
      {"flow one past", flow(101), "line 1, column 101: " + limit},
      {"block at the limit", block(99), ""},
      {"block one past", block(100), "line 101, column 1: " + limit},  // the last key's null value
      {"beyond the reader's own guard", flow(600), limit},
      {"through aliases, within", aliased(1), ""},
      // Level 101 is the 22nd "[" of l0, reached through l2 (39 levels below the root) and l1 (39).
      {"through aliases, past", aliased(2), "line 1, column 30: " + limit},
  };
  for (const Case& c : cases) {
    kalvorcore::testing::on_small_stack([&] {
      // The try sits inside the lambda, so the error is caught and checked within the small-stack
      // call.
      try {
        load_yaml(c.text);
        EXPECT_EQ(c.message, "") << c.name;
      } catch (const YamlError& e) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
    });
  }
}

// A node holding an alias of itself used to recurse until the stack ran out.
TEST(LoadYaml, AnAliasOfANodeInsideItselfIsRefused) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // When a `source` is passed, the message names it in parentheses. The call after the loop passes
  // none and expects the message without it.
  const std::string cycle = "the node anchored here holds an alias of itself, so it would never end (in 'c.yaml')";
  const std::vector<Case> cases = {
      {"&m [*m]\n", "line 1, column 1: " + cycle},
      {"a: &m {x: *m}\n", "line 1, column 4: " + cycle},
      {"a: &m {x: [1, {y: [*m]}]}\n", "line 1, column 4: " + cycle},
      {"a: &m [1]\nb: [*m, *m, {c: *m}]\n", ""},
      {"a: &m {x: 1}\nb: &n {y: *m}\nc: [*n, *m]\n", ""},
  };
  for (const Case& c : cases) {
    kalvorcore::testing::on_small_stack([&] {
      try {
        load_yaml(c.text, {.source = "c.yaml"});
        EXPECT_EQ(c.message, "") << c.text;
      } catch (const YamlError& e) {
        EXPECT_EQ(e.message(), c.message) << c.text;
      }
    });
  }
  try {
    load_yaml("&m [*m]\n");
    ADD_FAILURE() << "accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.message(), "line 1, column 1: the node anchored here holds an alias of itself, so it would never end");
  }
}

TEST(LoadYaml, AliasExpansionIsBounded) {
  // The line for `a` holds 10 scalars, and each later name holds 10 aliases of the previous one.
  // By `e` that is 10^5 scalars, so `j` would far exceed the 100000-node limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char name = 'b'; name <= 'j'; ++name) {
    std::string line = std::string(1, name) + ": &" + std::string(1, name) + " [";
    for (int i = 0; i < 10; ++i) line += (i ? ", *" : "*") + prev;
    bomb += line + "]\n";
    prev = std::string(1, name);
  }
  try {
    load_yaml(bomb);
    FAIL() << "an exponentially large document was accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.message(), "the document holds more than 100000 nodes once its aliases are expanded");
  }
  // Ordinary aliases still expand: `other` receives a copy of x: 1.
  const Node small = load_yaml("base: &b {x: 1}\nother: *b\n");
  EXPECT_EQ(small.entries[1].second.entries[0].second.value, Value(1));
}

}  // namespace
}  // namespace kalvorcore::schema
