#include "kalvorcore/platform/schema/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::schema {
namespace {

const Node& first_value(const Node& document) { return document.entries.at(0).second; }

TEST(LoadYaml, PlainScalarsAreTypedAndKeepTheirText) {
  struct Case {
    std::string scalar;
    std::string expected_repr;
  };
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
  EXPECT_EQ(first_value(load_yaml("revision: 1.10")).text, "1.10");
  EXPECT_EQ(first_value(load_yaml("name: 0123")).text, "0123");
  EXPECT_TRUE(std::isnan(first_value(load_yaml("k: .nan")).value.as_float()));
}

TEST(LoadYaml, ShapesAndEmptyDocument) {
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
      EXPECT_EQ(first_value(doc).value, Value(1)) << c.text;
    } catch (const YamlError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

// The reader's recursion guard used to surface as "line 1, column 1: bad file".
TEST(LoadYaml, NestingDepthIsBoundedWithAClearMessage) {
  auto flow = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto block = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += std::string(2 * i, ' ') + "a:\n";
    return text;
  };
  EXPECT_EQ(load_yaml(flow(100)).kind, Node::Kind::Sequence);
  const std::string limit = "the document nests deeper than the reader allows (at most 499 levels of nodes)";
  try {
    load_yaml(flow(600));
    ADD_FAILURE() << "600 nested flow sequences accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.message(), limit);
  }
  try {
    load_yaml(block(600));
    ADD_FAILURE() << "600 nested mappings accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.message(), "line 499, column 999: " + limit);
  }
}

TEST(LoadYaml, AliasExpansionIsBounded) {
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
  const Node small = load_yaml("base: &b {x: 1}\nother: *b\n");
  EXPECT_EQ(small.entries[1].second.entries[0].second.value, Value(1));
}

}  // namespace
}  // namespace kalvorcore::schema
