// A text column held as codes into a dictionary behaves as the plain column of the same
// cells; the table readers choose codes for texts that repeat.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/Column.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/table/hash.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/table/table_json_escaped.hpp"
#include "tests/platform/table/escaped_literal.hpp"

namespace kalvorcore {
namespace {

using testing::literal_of;

// The same cells held both ways. The dictionary lists a text twice and one no row uses,
// and missing rows point anywhere: none of it may show.
struct Pair {
  // Built with Column::text_from_codes from codes, a dictionary and optionally a validity mask.
  Column coded;
  // Built from the resolved cells, with nullopt where a row is masked.
  Column plain;
};

Pair texts_with_missing() {
  // Rows: "b", missing, "ä€", "a\"q\\", "b", "", "nan", missing, "a\"q\\", "b"
  const std::vector<std::string> dictionary = {"b", "unused", "ä€", "a\"q\\", "", "nan", "b"};
  // Code 6 points at the second "b", so equal texts come through different codes; code 1
  // ("unused") and the second code 3 sit on masked rows.
  std::vector<std::uint32_t> codes = {0, 1, 2, 3, 6, 4, 5, 3, 3, 0};
  // Zero marks a missing row; its code is never read when the expected cells are built.
  std::vector<std::uint8_t> valid = {1, 0, 1, 1, 1, 1, 1, 0, 1, 1};
  std::vector<std::optional<std::string>> cells;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (valid[i] != 0) {
      cells.emplace_back(dictionary[codes[i]]);
    } else {
      cells.emplace_back(std::nullopt);
    }
  }
  // Both columns are built from the same cells, so any difference the tests find comes from the
  // coded form.
  return {Column::text_from_codes(codes, dictionary, valid), Column(cells)};
}

// Texts that look like signed integers, to compare the conversions of the coded and plain forms;
// no row is missing.
Pair numbers_as_texts() {
  const std::vector<std::string> dictionary = {"12", "-3", "+7"};
  const std::vector<std::uint32_t> codes = {0, 1, 0, 2, 2};
  return {Column::text_from_codes(codes, dictionary), Column(std::vector<std::string>{"12", "-3", "12", "+7", "+7"})};
}

// Yields the message of a std::exception the call throws, or "<no error>" when it returns, so two
// calls compare equal when both succeed or both fail with the same message.
std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(CodedTextColumn, EveryOperationGivesWhatThePlainColumnGives) {
  for (const Pair& p : {texts_with_missing(), numbers_as_texts()}) {
    const Column& c = p.coded;
    const Column& q = p.plain;
    ASSERT_TRUE(c.text_coded());
    ASSERT_FALSE(q.text_coded());
    EXPECT_EQ(c.kind(), ColumnKind::text);
    ASSERT_EQ(c.size(), q.size());
    EXPECT_EQ(c.has_missing(), q.has_missing());
    EXPECT_EQ(c.missing_mask(), q.missing_mask());
    for (std::size_t i = 0; i < c.size(); ++i) {
      EXPECT_EQ(c.cell(i), q.cell(i)) << i;
      EXPECT_EQ(c.is_missing(i), q.is_missing(i)) << i;
    }
    // Reading one row past the end must behave the same on both columns, message included.
    EXPECT_EQ(what_of([&] { (void)c.cell(c.size()); }), what_of([&] { (void)q.cell(q.size()); }));
    EXPECT_EQ(c.text_values(), q.text_values());
    EXPECT_EQ(c.to_text(), q.to_text());
    // Conversions, failures and their messages included.
    EXPECT_EQ(what_of([&] { (void)c.to_int64(); }), what_of([&] { (void)q.to_int64(); }));
    EXPECT_EQ(what_of([&] { (void)c.to_float64(); }), what_of([&] { (void)q.to_float64(); }));
    // Values are compared only when the plain column converts without error.
    if (what_of([&] { (void)q.to_int64(); }) == "<no error>") {
      EXPECT_EQ(c.to_int64(), q.to_int64());
    }
    EXPECT_EQ(c, q);
    EXPECT_EQ(q, c);
    EXPECT_EQ(hash_array(c), hash_array(q));

    // Keeps the even rows: 0, 2, 4, 6, 8 of the ten rows of the first pair.
    std::vector<bool> keep(c.size(), false);
    for (std::size_t i = 0; i < keep.size(); i += 2) keep[i] = true;
    // Last row, row 1 twice, then row 0: repeated and out of order; in the first pair row 1 is
    // missing.
    const std::vector<std::size_t> positions = {c.size() - 1, 1, 1, 0};
    EXPECT_EQ(c.filter(keep), q.filter(keep));
    // A filtered coded column keeps its codes.
    EXPECT_TRUE(c.filter(keep).text_coded());
    EXPECT_EQ(c.take(positions), q.take(positions));
    EXPECT_EQ(c.take(positions).text_values(), q.take(positions).text_values());
    EXPECT_EQ(hash_array(c.take(positions)), hash_array(q.take(positions)));
    // A mask of length 1 against a longer column must give the same outcome and message on both.
    EXPECT_EQ(what_of([&] { (void)c.filter({true}); }), what_of([&] { (void)q.filter({true}); }));

    // Copies and moves keep the cells.
    Column copy = c;
    // The copy is moved from, so the moved-to column must carry the cells without relying on the
    // copy.
    Column moved = std::move(copy);
    EXPECT_EQ(moved, q);
    EXPECT_TRUE(moved.text_coded());

    // Written and stacked as tables.
    const Table tc = Table::from_columns({{"t", c}, {"n", Column(std::vector<std::int64_t>(c.size(), 1))}});
    const Table tq = Table::from_columns({{"t", q}, {"n", Column(std::vector<std::int64_t>(q.size(), 1))}});
    EXPECT_EQ(table_to_json(tc), table_to_json(tq));
    std::string nested_c, nested_q;
    // Both tables go through append_table_json with the same flag, and the appended texts must
    // match.
    append_table_json(nested_c, tc, true);
    append_table_json(nested_q, tq, true);
    EXPECT_EQ(nested_c, nested_q);
    EXPECT_EQ(tc, tq);
    // The parts mix coded and plain text columns, take a subset of rows and include a table
    // without "t", so concatenation must join both forms.
    const Table parts_c[] = {tc, tq.take(positions),
                             Table::from_columns({{"n", Column(std::vector<std::int64_t>{2})}})};
    const Table parts_q[] = {tq, tq.take(positions),
                             Table::from_columns({{"n", Column(std::vector<std::int64_t>{2})}})};
    EXPECT_EQ(Table::concat(parts_c, true), Table::concat(parts_q, true));
    EXPECT_EQ(tc.sort_by_index(), tq.sort_by_index());
  }
}

// text_codes and text_dictionary answer only on coded columns; plain text and numeric columns
// throw TypeError.
TEST(CodedTextColumn, ExposesCodesAndDictionaryOnlyWhenCoded) {
  const Pair p = texts_with_missing();
  EXPECT_EQ(p.coded.text_codes().size(), p.coded.size());
  EXPECT_EQ(p.coded.text_dictionary()[p.coded.text_codes()[2]], "ä€");
  EXPECT_THROW((void)p.plain.text_codes(), TypeError);
  EXPECT_THROW((void)p.plain.text_dictionary(), TypeError);
  EXPECT_THROW((void)Column(std::vector<double>{1.0}).text_codes(), TypeError);
  // Code 2 on a valid row points past a two-entry dictionary.
  EXPECT_THROW((void)Column::text_from_codes({0, 2}, {"a", "b"}), ValueError);
  // A validity mask of length 1 for two codes.
  EXPECT_THROW((void)Column::text_from_codes({0, 1}, {"a", "b"}, {1}), ValueError);
  // A masked row may hold any code.
  EXPECT_EQ(Column::text_from_codes({0, 9}, {"a"}, {1, 0}), Column(std::vector<std::optional<std::string>>{"a", {}}));
}

// Four threads read text_values at once, two on the column and two on its copy; all must see the
// same vector, so the texts are built once and shared by the copy.
TEST(CodedTextColumn, MakesItsTextsOnceForReadersOnSeveralThreads) {
  std::vector<std::uint32_t> codes(20000);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint32_t>(i % 3);
  const Column c = Column::text_from_codes(codes, {"x", "y", "z"});
  const Column copy = c;
  std::vector<const std::vector<std::string>*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = &(t % 2 == 0 ? c : copy).text_values(); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_EQ(seen[0]->size(), codes.size());
  // Row 4 has code 4 % 3 = 1, which is "y".
  EXPECT_EQ((*seen[0])[4], "y");
}

// ---------------------------------------------------------------- reading

// The table text of one column "t" of `cells` (nullopt: null) and a number column.
std::string table_text(const std::vector<std::optional<std::string>>& cells) {
  // The object is keyed by column name, and each column by its row index written as a string.
  std::string t = R"({"t":{)";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) t += ',';
    t += '"' + std::to_string(i) + "\":";
    if (cells[i]) {
      t += '"';
      for (char ch : *cells[i]) {
        // Only quotes and backslashes are escaped; every other byte, UTF-8 included, goes in as it
        // is.
        if (ch == '"' || ch == '\\') t += '\\';
        t += ch;
      }
      t += '"';
    } else {
      t += "null";
    }
  }
  // The second column "n" holds the number i at row i.
  t += R"(},"n":{)";
  for (std::size_t i = 0; i < cells.size(); ++i)
    t += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  return t + "}}";
}

// One reading case: cell gives the text of row i or nullopt for null, rows is the length, and
// coded is whether the column read back must be coded.
struct ReadCase {
  const char* name;
  std::function<std::optional<std::string>(std::size_t)> cell;
  std::size_t rows;
  bool coded;
};

// Each case goes through both the fast escaped reader and the general one, which must agree on
// coding and cells.
TEST(CodedTextColumn, ReadersCodeRepeatedTextsAndKeepMostlyUniqueOnesPlain) {
  const ReadCase cases[] = {
      {"few groups", [](std::size_t i) { return std::string(i % 3 == 0   ? "north"
                                                            : i % 3 == 1 ? "south"
                                                                         : "east"); },
       6000, true},
      {"groups with nulls first and between",
       [](std::size_t i) -> std::optional<std::string> {
         if (i < 2 || i % 7 == 0) return std::nullopt;
         return std::string(i % 2 == 0 ? "a" : "");
       },
       5000, true},
      // Past the short texts held in words, and texts of every length up to them.
      {"long group names",
       [](std::size_t i) {
         return std::string(i % 2 == 0 ? "a group name past sixteen bytes 1" : "a group name past sixteen bytes 2");
       },
       5000, true},
      {"hundreds of groups", [](std::size_t i) { return std::string(i % 400 % 17, 'x') + std::to_string(i % 400); },
       6000, true},
      {"file names", [](std::size_t i) { return "img_" + std::to_string(i) + ".png"; }, 6000, false},
      // Repeats long enough to start coded, then unique texts: plain by the end.
      {"switches in the middle",
       [](std::size_t i) { return i < 5000 ? std::string(i % 2 == 0 ? "x" : "y") : "id" + std::to_string(i); }, 12000,
       false},
      // Unique texts judged only from a few thousand rows on: a short column stays coded.
      {"short and unique", [](std::size_t i) { return "id" + std::to_string(i); }, 1000, true},
      {"too short to code", [](std::size_t i) { return std::string(i % 2 == 0 ? "x" : "y"); }, 10, false},
      {"all missing", [](std::size_t) -> std::optional<std::string> { return std::nullopt; }, 100, false},
  };
  for (const ReadCase& rc : cases) {
    std::vector<std::optional<std::string>> cells;
    for (std::size_t i = 0; i < rc.rows; ++i) cells.push_back(rc.cell(i));
    // A column of nulls only reads as float64 missing cells, as any reader gives it.
    const bool any_text = std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.has_value(); });
    const std::string text = table_text(cells);
    // The fast reader takes the literal from its second character to its end.
    const std::string literal = literal_of(text);
    const std::optional<Table> fast = table_from_escaped_json(literal.data() + 1, literal.data() + literal.size());
    ASSERT_TRUE(fast.has_value()) << rc.name;
    const Table general = table_from_json(text);
    // Both readers must make the same coding choice and the same cells.
    for (const Table* t : {&*fast, &general}) {
      const Column& c = t->column("t");
      EXPECT_EQ(c.text_coded(), rc.coded) << rc.name;
      if (any_text) {
        EXPECT_EQ(c, Column(cells)) << rc.name;
      }
      // The written text must equal that of a table with the plain column; for an all-null column
      // the column read back stands in, as Column(cells) is not its kind.
      EXPECT_EQ(table_to_json(*t),
                table_to_json(Table::from_columns({{"t", any_text ? Column(cells) : c}, {"n", t->column("n")}})))
          << rc.name;
    }
  }
}

TEST(CodedTextColumn, ReadsEscapedAndNonAsciiTextsIntoTheSameCells) {
  // Escapes leave the fast reader; the general one codes as well.
  std::vector<std::optional<std::string>> cells;
  const std::string texts[] = {"say \"hi\"", "back\\slash", "Zürich", "日本", "émoji 😀"};
  // Rows with i % 11 == 3 are null; the others cycle through the five texts, escapes and multibyte
  // characters included.
  for (std::size_t i = 0; i < 500; ++i) cells.emplace_back(i % 11 == 3 ? std::optional<std::string>() : texts[i % 5]);
  // Read only through the general reader, since escaped texts leave the fast one.
  const Table t = table_from_json(table_text(cells));
  const Column& c = t.column("t");
  EXPECT_TRUE(c.text_coded());
  EXPECT_EQ(c, Column(cells));
  EXPECT_EQ(table_to_json(t), table_to_json(Table::from_columns({{"t", Column(cells)}, {"n", t.column("n")}})));
  // And back: the written text reads to the same table.
  EXPECT_EQ(table_from_json(table_to_json(t)), t);
}

}  // namespace
}  // namespace kalvorcore
