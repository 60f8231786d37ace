#include "kalvorcore/platform/table/table_json_escaped.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kalvorcore/platform/table/table_json.hpp"
#include "tests/platform/table/escaped_literal.hpp"

namespace kalvorcore {
namespace {

using testing::literal_of;

std::optional<Table> read_escaped(const std::string& text) {
  const std::string literal = literal_of(text);
  return table_from_escaped_json(literal.data() + 1, literal.data() + literal.size());
}

TEST(TableFromEscapedJson, GivesWhatTheGeneralReaderGivesForTheCommonLayout) {
  const char* const texts[] = {
      R"({})",
      R"({"labels":{}})",
      R"({"labels":{"0":1,"1":0,"2":-7},"confidence":{"0":0.9,"1":0.25,"2":1e-3}})",
      // Integers and fractions make a float64 column; nulls are missing wherever they stand.
      R"({"x":{"0":1,"1":2.5,"2":null},"y":{"0":null,"1":3,"2":4},"z":{"0":null,"1":null,"2":null}})",
      R"({"flag":{"0":true,"1":null,"2":false},"name":{"0":"cat","1":"","2":null}})",
      R"({"n":{"0":-0,"1":9223372036854775807,"2":-9223372036854775808}})",
      R"( { "a" : { "0" : 1 , "1" : 2 } , "b" : { "0" : 0.5 , "1" : 1.0 } } )",
      R"({"t":{"0":null,"1":"x"},"b":{"0":null,"1":true}})",
      // Texts holding the layout's own punctuation in the first column, whose cells are
      // counted ahead of reading it.
      R"({"name":{"0":"a,b","1":"}","2":"{,:","3":",,"},"x":{"0":1,"1":2,"2":3,"3":4}})",
  };
  for (const char* text : texts) {
    const std::optional<Table> fast = read_escaped(text);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, table_from_json(text)) << text;
  }
}

TEST(TableFromEscapedJson, LeavesEverythingElseToTheGeneralReader) {
  const char* const texts[] = {
      R"({"a":{"1":1,"0":2}})",               // labels out of order
      R"({"a":{"0":1,"1":2},"b":{"0":1}})",   // a row absent from one column
      R"({"a":{"0":1},"a":{"0":2}})",         // a repeated column
      R"({"a":{"0":1,"0":2}})",               // a repeated row label
      R"({"a":{"00":1}})",                    // a label with a leading zero
      R"({"a":{"x":1}})",                     // a text label
      R"({"a":{"0":1,"1":"x"}})",             // mixed cells
      R"({"a":{"0":true,"1":1}})",            // mixed cells
      R"({"a":{"0":"say \"hi\""}})",          // an escape inside a text
      R"({"a":{"0":99999999999999999999}})",  // beyond int64
      R"({"a":{"0":1e999}})",                 // beyond double
      R"({"a":{"0":01}})",                    // not a JSON number
      R"({"a":{"0":.5}})",                    // not a JSON number
      R"({"a":{"0":[1]}})",                   // a nested cell
      R"({"a":{"0":NaN}})",                   // a token JSON does not have
      R"({"a":{"0":1}} x)",                   // trailing text
      R"({"a":{"0":1})",                      // unterminated
      R"([1, 2])",                            // not an object
      "{\"a\":{\"0\":\"tab\there\"}}",        // a raw control character in a text
      R"({"a":{"0":1,"1":2,"2":3,"3":4,"4":5,"5":6,"6":7,"7":8,"8":9,"9":10,"1":11}})",  // "1" after "9"
      R"({"a":{"0":1,"1":2,"2":3,"3":4,"4":5,"5":6,"6":7,"7":8,"8":9,"9":10,"100":11}})",
  };
  for (const char* text : texts) EXPECT_FALSE(read_escaped(text).has_value()) << text;
}

// Row labels past each new digit (9 -> 10, 99 -> 100, ...) and integers near the edge of the
// hand-read range (18 digits) and beyond it.
TEST(TableFromEscapedJson, LongColumnsAndWideIntegers) {
  std::string text = R"({"n":{)";
  for (int i = 0; i < 1001; ++i) {
    if (i > 0) text += ',';
    text += "\"" + std::to_string(i) + "\":";
    text += i == 0   ? "999999999999999999"
            : i == 1 ? "-999999999999999999"
            : i == 2 ? "1000000000000000000"
            : i == 3 ? "-1234567890123456789"
                     : std::to_string(i * 7 - 3000);
  }
  text += "}}";
  const std::optional<Table> fast = read_escaped(text);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, table_from_json(text));
  EXPECT_EQ(fast->column("n").int64_values()[2], 1000000000000000000);
}

TEST(TableFromEscapedJson, ReportsProgressAndWhereTheLiteralEnds) {
  std::string text = R"({"a":{)";
  for (int i = 0; i < 200; ++i) text += (i > 0 ? "," : "") + ("\"" + std::to_string(i) + "\":0.5");
  text += "}}";
  const std::string literal = literal_of(text) + ", more";
  const char* end = literal.data() + literal.size();
  std::vector<const char*> reached;
  EscapedReadOptions options;
  options.progress = [&](const char* p) {
    reached.push_back(p);
    return true;
  };
  options.progress_every = 512;
  const char* literal_end = nullptr;
  const std::optional<Table> table = table_from_escaped_json(literal.data() + 1, end, literal_end, options);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, table_from_json(text));
  EXPECT_EQ(std::string(literal_end, end), ", more");
  ASSERT_FALSE(reached.empty());
  for (std::size_t i = 1; i < reached.size(); ++i) EXPECT_GE(reached[i] - reached[i - 1], 512);
  EXPECT_LT(reached.back(), literal_end);

  // A watcher that refuses stops the read.
  options.progress = [](const char*) { return false; };
  EXPECT_FALSE(table_from_escaped_json(literal.data() + 1, end, literal_end, options).has_value());
}

}  // namespace
}  // namespace kalvorcore
