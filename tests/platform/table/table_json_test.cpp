/*
 * Checks the JSON form of a table in both directions: an object from column name to an object from
 * row label to cell. Writing is checked for its exact text, which covers number spellings,
 * escapes, nulls for missing values, and refusals of repeated labels and infinities. Reading is
 * checked for the column kinds it infers, for how it handles repeated keys and NaN or Infinity
 * tokens, and for the exact ValueError messages on malformed or too deeply nested input. The
 * nesting test runs the reader through on_small_stack.
 */
#include "kalvorcore/platform/table/table_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/small_stack.hpp"

namespace kalvorcore {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A table's text nested past the reader's bound is refused, within a worker thread's stack.
TEST(TableJson, DeepNestingIsRefusedOnASmallStack) {
  // The three texts are ten thousand unclosed brackets, 101 balanced ones, and 100 inside a column
  // object, which with that object also reaches 101 levels. Each must fail with the nesting error
  // rather than overflow the stack.
  for (const std::string& text : {std::string(10001, '['), std::string(101, '[') + std::string(101, ']'),
                                  "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}"}) {
    // On a small stack, reading without a depth bound would crash here instead of passing quietly.
    kalvorcore::testing::on_small_stack([&] {
      try {
        table_from_json(text);
        ADD_FAILURE() << text.size() << " bytes accepted";
      } catch (const ValueError& e) {
        // Only the start of the message is fixed; the column it reports differs from text to text.
        EXPECT_NE(e.message().find("Nesting too deep: line 1 column "), std::string::npos) << e.message();
      }
    });
  }
}

// Default row labels 0..n-1 become the keys "0", "1", ...; a NaN or an absent optional is written
// as null. A table with no columns is {}, while a column with no rows is an empty object.
TEST(TableJson, WritesTheColumnOrientedLayout) {
  Table t = Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0}},
                                 {"confidence", std::vector<double>{0.1, nan}},
                                 {"flag", std::vector<bool>{true, false}},
                                 {"name", std::vector<std::optional<std::string>>{"K\xc3\xb6ln", std::nullopt}},
                                 {"any", std::vector<Cell>{std::int64_t{3}, std::string("x")}}});
  EXPECT_EQ(table_to_json(t), R"({"labels":{"0":1,"1":0},"confidence":{"0":0.1,"1":null},"flag":{"0":true,"1":false},)"
                              R"("name":{"0":"K\u00f6ln","1":null},"any":{"0":3,"1":"x"}})");
  EXPECT_EQ(table_to_json(Table()), "{}");
  EXPECT_EQ(table_to_json(Table::from_columns({{"a", std::vector<double>{}}})), R"({"a":{}})");
}

// Each double in the shortest form that reads back (Python's float repr), texts escaped as
// JSON's own writer escapes them, and row labels other than 0..n-1 kept as written.
TEST(TableJson, WritesNumberFormsEscapesAndLabelsAsJsonDoes) {
  struct Case {
    const char* what;
    Table table;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"float forms",
       Table::from_columns({{"v", std::vector<double>{1e-05, 1e16, 1e22, 123456.0, -0.0, 5e-324, 0.0001,
                                                      1234567890123456.0, 12345678901234567.0, -1.5e-300, 0.1}}}),
       R"({"v":{"0":1e-05,"1":1e+16,"2":1e+22,"3":123456.0,"4":-0.0,"5":5e-324,"6":0.0001,)"
       R"("7":1234567890123456.0,"8":1.2345678901234568e+16,"9":-1.5e-300,"10":0.1}})"},
      {"escapes in cells and names",
       Table::from_columns({{"a\"b", std::vector<std::string>{"q\"b\\s\n\x7f\x01\tz", ""}}}),
       R"({"a\"b":{"0":"q\"b\\s\n\u007f\u0001\tz","1":""}})"},
      {"integer labels out of order",
       Table::from_columns({{"v", std::vector<std::int64_t>{-1, 2, 3}}, {"f", std::vector<bool>{false, true, true}}},
                           Index(std::vector<std::int64_t>{5, -3, 0})),
       R"({"v":{"5":-1,"-3":2,"0":3},"f":{"5":false,"-3":true,"0":true}})"},
      {"text labels beyond ASCII",
       Table::from_columns({{"v", std::vector<std::optional<std::int64_t>>{std::nullopt, 7}}},
                           Index(std::vector<std::string>{"K\xc3\xb6ln", "a\\b"})),
       R"({"v":{"K\u00f6ln":null,"a\\b":7}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_to_json(c.table), c.json) << c.what;
}

// Reading back the written text must give identical doubles, including 5e-324 and a value with
// more digits than a double holds.
TEST(TableJson, DoublesReadBackExactly) {
  const std::vector<double> values = {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -2.5e16, 5e-324, 1.0};
  Table back = table_from_json(table_to_json(Table::from_columns({{"v", values}})));
  EXPECT_EQ(back.column("v"), Column(values));
}

// Repeated row labels would become repeated JSON keys, so writing refuses them and names the label
// that repeats: for {0, 1, 2, 9, 1} that is '1'.
TEST(TableJson, RefusesWhatItCannotWriteFaithfully) {
  Table duplicated = Table::from_columns({{"v", std::vector<double>{1, 2}}}, Index(std::vector<std::int64_t>{4, 4}));
  try {
    table_to_json(duplicated);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Cannot write a table as JSON whose row label '4' is not unique.");
  }
  // A repeated label after the usual 0..n-1 start, and a repeated text label.
  for (const auto& [index, label] :
       std::vector<std::pair<Index, std::string>>{{Index(std::vector<std::int64_t>{0, 1, 2, 9, 1}), "1"},
                                                  {Index(std::vector<std::int64_t>{3, 9, 3}), "3"},
                                                  {Index(std::vector<std::string>{"a", "b", "b"}), "b"}}) {
    try {
      table_to_json(Table::from_columns({{"v", std::vector<double>(index.size(), 1.0)}}, index));
      FAIL() << label;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Cannot write a table as JSON whose row label '" + label + "' is not unique.");
    }
  }
  // Repeated labels do not matter without columns.
  EXPECT_EQ(table_to_json(Table::from_columns({}, Index(std::vector<std::int64_t>{1, 1}))), "{}");
  // JSON has no infinity token, so writing refuses the value and names its column.
  Table infinite = Table::from_columns({{"v", std::vector<double>{-std::numeric_limits<double>::infinity()}}});
  try {
    table_to_json(infinite);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Cannot write the infinite value in column 'v' as JSON.");
  }
}

// Integers give int64, and integers mixed with fractions give float64. Texts stay texts even when
// they look like numbers or dates. Bools with null give optional bool, mixed kinds give a Cell
// column, and all nulls give a float64 column with every row missing. Row labels come in
// first-seen order, b then a, so short's absent row b is missing.
TEST(TableJson, ReadInfersColumnKinds) {
  Table t = table_from_json(
      R"({"i":{"b":1,"a":-2},"f":{"b":1,"a":0.5},"t":{"b":"1","a":"2020-01-01"},"flag":{"b":true,"a":null},)"
      R"("m":{"b":1,"a":"x"},"n":{"b":null,"a":null},"short":{"a":7}})");
  EXPECT_EQ(t.index(), Index(std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.column("i"), Column(std::vector<std::int64_t>{1, -2}));
  EXPECT_EQ(t.column("f"), Column(std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(t.column("t"), Column(std::vector<std::string>{"1", "2020-01-01"}));
  EXPECT_EQ(t.column("flag"), Column(std::vector<std::optional<bool>>{true, std::nullopt}));
  EXPECT_EQ(t.column("m"), Column(std::vector<Cell>{std::int64_t{1}, std::string("x")}));
  EXPECT_EQ(t.column("n").kind(), ColumnKind::float64);
  EXPECT_EQ(t.column("n").missing_mask(), (std::vector<bool>{true, true}));
  EXPECT_EQ(t.column("short"), Column(std::vector<std::optional<std::int64_t>>{std::nullopt, 7}));
  EXPECT_EQ(table_from_json("{}").num_columns(), 0u);
}

TEST(TableJson, RepeatedKeysAndNonFiniteTokens) {
  // A repeated column keeps its first position and the last content; NaN and Infinity
  // tokens are read as the JSON codec reads them.
  Table t = table_from_json(R"({"a":{"x":1},"b":{"y":true},"a":{"x":3,"z":NaN},"c":{"x":Infinity}})");
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"a", "b", "c"}));
  // The index x, z, y puts the labels of the kept "a" ahead of b's y; NaN in "a" reads as a
  // missing value.
  EXPECT_EQ(t.index(), Index(std::vector<std::string>{"x", "z", "y"}));
  EXPECT_EQ(t.column("a"), Column(std::vector<std::optional<double>>{3.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(t.column("c").cell(0), Cell(std::numeric_limits<double>::infinity()));
  // A leading UTF-8 byte order mark is refused.
  EXPECT_THROW(table_from_json("\xEF\xBB\xBF{}"), ValueError);
}

TEST(TableJson, ARepeatedRowLabelInAColumnIsRefused) {
  // Keeping one of the two cells would silently lose the other. Both readers: plain JSON,
  // and texts with NaN tokens or a repeated column.
  const std::string message = "Found row label 'x' more than once in column 'a' of a JSON table text.";
  for (const char* text : {R"({"a":{"x":1,"x":2},"b":{"y":true}})", R"({"b":{"x":1},"a":{"y":2,"x":1,"x":2}})",
                           R"({"a":{"x":NaN,"x":2}})", R"({"a":{"y":1},"a":{"x":1,"x":2}})"}) {
    SCOPED_TRACE(text);
    try {
      table_from_json(text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), "ValueError");
      EXPECT_EQ(e.message(), message);
      EXPECT_TRUE(e.expected());
    }
  }
  // The same label in different columns is one row.
  EXPECT_EQ(table_from_json(R"({"a":{"x":1},"b":{"x":2}})").num_rows(), 1u);
}

TEST(TableJson, ReadErrors) {
  // Column 13 and char 12 both point at the number's first byte, because columns count from 1 and
  // chars count from 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2]", "A JSON table text must be an object of columns, each an object from row label to value."},
      {R"({"a": [1, 2]})", "Column 'a' of a JSON table text must be an object from row label to value, not list."},
      {R"({"a": {"0": [1]}})", "Column 'a' of a JSON table text holds a nested list as a cell value."},
      {R"({"a": {"0": 9223372036854775808}})", "Integer out of range: line 1 column 13 (char 12)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      table_from_json(text);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // Other malformed text must also raise ValueError; its message is not checked here.
  EXPECT_THROW(table_from_json("not json"), ValueError);
}

}  // namespace
}  // namespace kalvorcore
