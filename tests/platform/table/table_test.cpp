/*
 * Exercises the tabular core: Column holds cells of one kind (float64, int64, bool, text or mixed)
 * with a missing mask, Index holds row labels of int64 or text, and Table binds named columns of
 * equal length to one Index. The tests build columns from typed vectors, then check conversions,
 * missing detection, kind-checked access, label lookup, sorting, filtering and concatenation, and
 * finally the per-cell hashes of hash_element and hash_array. Errors are checked by kind and,
 * through message_of, by their exact text.
 */
#include "kalvorcore/platform/table/Table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/hash.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore {
namespace {

// NaN and infinity used as inputs below; in a float64 column NaN reads as missing, and the mixed
// case shows it does so among other kinds too.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using testing::message_of;

// Each case pairs a column with the mask it must report. The text "nan" is a real value, not
// missing, while a NaN double inside a mixed column is missing just like std::monostate.
TEST(Column, MissingCellsAreMaskedOrNaN) {
  struct Case {
    const char* name;
    Column column;
    std::vector<bool> missing;
  };
  const std::vector<Case> cases = {
      {"float NaN", Column(std::vector<double>{1.0, nan, 2.0}), {false, true, false}},
      {"float nullopt", Column(std::vector<std::optional<double>>{std::nullopt, 0.0}), {true, false}},
      {"int", Column(std::vector<std::optional<std::int64_t>>{3, std::nullopt}), {false, true}},
      {"bool", Column(std::vector<bool>{true, false}), {false, false}},
      {"text", Column(std::vector<std::optional<std::string>>{"a", std::nullopt, "nan"}), {false, true, false}},
      {"mixed",
       Column(std::vector<Cell>{std::int64_t{1}, std::monostate{}, nan, std::string("x")}),
       {false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.column.missing_mask(), c.missing);
    // The expected has_missing is derived from the mask itself, so the two accessors are held to
    // agree.
    const bool any = std::find(c.missing.begin(), c.missing.end(), true) != c.missing.end();
    EXPECT_EQ(c.column.has_missing(), any);
  }
}

// Each case gives the int64 result, or none when to_int64 must throw ValueError, together with the
// texts that to_text must give.
TEST(Column, Conversions) {
  using Ints = std::vector<std::int64_t>;
  using Texts = std::vector<std::string>;
  // In the expected results, missing cells and NaN convert to this lowest int64 value instead of
  // raising.
  const std::int64_t marker = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Column column;
    std::optional<Ints> ints;  // nullopt: to_int64 raises ValueError
    Texts texts;
  };
  // Rules shown by the cases: a float converts only when it is integral, finite and within int64,
  // so 2.7, inf and 2^63 throw while -2^63 converts and equals the marker. Floats print with a
  // trailing .0 and large ones in exponent form, bools print as True/False and missing cells as
  // nan. Texts convert only when they spell an integer, so "+4" gives 4 but "3.0" throws.
  const std::vector<Case> cases = {
      {"ints keep row order", Column(Ints{3, 1, 2}), Ints{3, 1, 2}, {"3", "1", "2"}},
      {"integral floats", Column(std::vector<double>{1.0, 0.0, -2.0}), Ints{1, 0, -2}, {"1.0", "0.0", "-2.0"}},
      {"float NaN gives the marker",
       Column(std::vector<double>{1.0, nan, 2.0}),
       Ints{1, marker, 2},
       {"1.0", "nan", "2.0"}},
      {"fractional float is refused", Column(std::vector<double>{2.7}), std::nullopt, {"2.7"}},
      {"infinite float is refused", Column(std::vector<double>{inf}), std::nullopt, {"inf"}},
      {"float beyond int64 is refused",
       Column(std::vector<double>{9223372036854775808.0}),
       std::nullopt,
       {"9.223372036854776e+18"}},
      {"lowest int64 as float converts",
       Column(std::vector<double>{-9223372036854775808.0}),
       Ints{marker},
       {"-9.223372036854776e+18"}},
      {"masked int gives the marker",
       Column(std::vector<std::optional<std::int64_t>>{std::nullopt, 5}),
       Ints{marker, 5},
       {"nan", "5"}},
      {"bools", Column(std::vector<bool>{true, false}), Ints{1, 0}, {"True", "False"}},
      {"texts spelling integers", Column(Texts{"10", "-3", "+4"}), Ints{10, -3, 4}, {"10", "-3", "+4"}},
      {"a text that is no integer", Column(Texts{"1", "a"}), std::nullopt, {"1", "a"}},
      {"a text with a fraction", Column(Texts{"3.0"}), std::nullopt, {"3.0"}},
      {"mixed int and text", Column(std::vector<Cell>{std::int64_t{1}, std::string("a")}), std::nullopt, {"1", "a"}},
      {"mixed with NaN", Column(std::vector<Cell>{std::string("m"), nan}), std::nullopt, {"m", "nan"}},
      {"mixed numbers",
       Column(std::vector<Cell>{std::int64_t{1}, 2.0, std::string("3")}),
       Ints{1, 2, 3},
       {"1", "2.0", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A present expectation means the conversion must succeed and an absent one means it must
    // raise; to_text is expected to succeed in every case, including those that refuse to_int64.
    if (c.ints) {
      EXPECT_EQ(c.column.to_int64(), *c.ints);
    } else {
      EXPECT_THROW(c.column.to_int64(), ValueError);
    }
    EXPECT_EQ(c.column.to_text(), c.texts);
  }
}

// to_float64 parses text with signs and exponents and widens ints, and its error names the first
// bad text. A missing text becomes NaN rather than an error.
TEST(Column, FloatConversion) {
  EXPECT_EQ(Column(std::vector<std::string>{"0.5", "2", "-1e-3"}).to_float64(),
            (std::vector<double>{0.5, 2.0, -0.001}));
  EXPECT_EQ(Column(std::vector<std::int64_t>{3, -1}).to_float64(), (std::vector<double>{3.0, -1.0}));
  EXPECT_EQ(message_of<ValueError>([] {
              Column(std::vector<std::string>{"0.5", "x"}).to_float64();
            }),
            "could not convert string to float: 'x'");
  const auto with_missing = Column(std::vector<std::optional<std::string>>{std::nullopt, "1.5"}).to_float64();
  EXPECT_TRUE(std::isnan(with_missing[0]));
  EXPECT_EQ(with_missing[1], 1.5);
}

// Handing the values over gives what to_float64 gives, and takes the storage itself only
// where it already holds exactly those values.
TEST(Column, ReleaseFloat64GivesTheConversionAndEmptiesTheColumn) {
  struct Case {
    const char* what;
    Column column;
    std::vector<double> expected;  // NaN where missing
    bool storage_taken;
  };
  // storage_taken says whether release_float64 should hand back the column's own buffer. Only the
  // plain float64 column without a mask does; masked floats, ints and texts get a freshly
  // converted vector.
  const std::vector<Case> cases = {
      {"float64", Column(std::vector<double>{0.5, nan, 2.0}), {0.5, nan, 2.0}, true},
      {"float64 with a masked cell", Column(std::vector<std::optional<double>>{1.0, std::nullopt}), {1.0, nan}, false},
      {"int64", Column(std::vector<std::int64_t>{3, -1}), {3.0, -1.0}, false},
      {"texts", Column(std::vector<std::string>{"0.5", "2"}), {0.5, 2.0}, false},
  };
  // Case is taken by value because release_float64 empties the column it runs on.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer address is recorded before the release, and only for a float64 column, so it can
    // be compared with the returned data pointer.
    const double* stored = c.column.kind() == ColumnKind::float64 ? c.column.float64_values().data() : nullptr;
    const std::vector<double> values = c.column.release_float64();
    ASSERT_EQ(values.size(), c.expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // NaN never equals itself, so missing slots are checked with isnan.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << i;
      } else {
        EXPECT_EQ(values[i], c.expected[i]) << i;
      }
    }
    EXPECT_EQ(values.data() == stored, c.storage_taken);
    // After release, the column is empty yet reports float64, whatever kind it held before.
    EXPECT_EQ(c.column.size(), 0u);
    EXPECT_EQ(c.column.kind(), ColumnKind::float64);
  }
  // A failing conversion leaves the column untouched: both rows are still there afterwards.
  Column bad(std::vector<std::string>{"0.5", "x"});
  EXPECT_EQ(message_of<ValueError>([&] { bad.release_float64(); }), "could not convert string to float: 'x'");
  EXPECT_EQ(bad.size(), 2u);
}

// Typed accessors check the kind and throw TypeError on a mismatch. cell() past the end throws
// IndexError; with one row, row 1 is already out of range.
TEST(Column, TypedAccessOfTheWrongKindIsATypeError) {
  Column ints(std::vector<std::int64_t>{1});
  EXPECT_EQ(ints.kind(), ColumnKind::int64);
  EXPECT_EQ(ints.int64_values()[0], 1);
  EXPECT_EQ(message_of<TypeError>([&] { ints.float64_values(); }), "column of kind int64 holds no float64 values");
  EXPECT_THROW(ints.text_values(), TypeError);
  EXPECT_THROW(ints.cell(1), IndexError);
}

// position() returns the row of a unique label. A repeated label gives ValueError with its row
// count, and an absent one gives KeyError, whose text quotes strings but not integers.
TEST(Index, PositionDetectsMissingAndDuplicatedLabels) {
  Index ints(std::vector<std::int64_t>{4, 7, 4});
  EXPECT_EQ(ints.position(std::int64_t{7}), 1u);
  EXPECT_EQ(message_of<ValueError>([&] { ints.position(std::int64_t{4}); }), "row label 4 is not unique (2 rows)");
  EXPECT_EQ(message_of<KeyError>([&] { ints.position(std::int64_t{5}); }), "5");
  // A text label never matches an integer label.
  EXPECT_EQ(message_of<KeyError>([&] { ints.position(std::string("7")); }), "'7'");
  EXPECT_TRUE(ints.has_duplicates());
  EXPECT_FALSE(Index::range(3).has_duplicates());
}

// Index equality compares label kind, values and order. Two empty indexes are equal whatever their
// kind, as the default and the empty text index show.
TEST(Index, Equality) {
  EXPECT_EQ(Index::range(2), Index(std::vector<std::int64_t>{0, 1}));
  EXPECT_NE(Index::range(2), Index(std::vector<std::int64_t>{1, 0}));
  EXPECT_NE(Index::range(2), Index(std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Index(), Index(std::vector<std::string>{}));
}

// Three rows labelled b, c, a, so label order differs from both row order and sorted order;
// several tests build on this fixture.
Table small_table() {
  return Table::from_columns(
      {{"labels", std::vector<std::int64_t>{1, 0, 2}}, {"confidence", std::vector<double>{0.9, 0.2, 0.5}}},
      Index(std::vector<std::string>{"b", "c", "a"}));
}

// from_columns keeps the given column order. It checks that all columns share one length, that
// names are unique, and that a given index matches that length.
TEST(Table, FromColumnsChecksShapes) {
  Table t = small_table();
  EXPECT_EQ(t.num_rows(), 3u);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"labels", "confidence"}));
  EXPECT_TRUE(t.has_column("labels"));
  EXPECT_FALSE(t.has_column("target"));
  EXPECT_EQ(message_of<KeyError>([&] { t.column("target"); }), "'target'");

  EXPECT_EQ(message_of<ValueError>([] {
              Table::from_columns({{"a", std::vector<double>{1}}, {"b", std::vector<double>{1, 2}}});
            }),
            "column 'b' has 2 rows, column 'a' has 1");
  EXPECT_EQ(message_of<ValueError>([] {
              Table::from_columns({{"a", std::vector<double>{1}}, {"a", std::vector<double>{2}}});
            }),
            "column 'a' is given more than once");
  EXPECT_EQ(message_of<ValueError>([] {
              Table::from_columns({{"a", std::vector<double>{1}}}, Index::range(2));
            }),
            "index of 2 labels does not match 1 rows");

  // empty() is true both for a table with no rows and for one with rows but no columns; the latter
  // still reports its index's row count.
  EXPECT_TRUE(Table().empty());
  EXPECT_TRUE(Table::from_columns({{"a", std::vector<double>{}}}).empty());
  EXPECT_TRUE(Table::from_columns({}, Index::range(3)).empty());
  EXPECT_EQ(Table::from_columns({}, Index::range(3)).num_rows(), 3u);
}

// set_column replaces an existing column in place, keeping its position but taking the new kind,
// and appends a new name at the end. In both cases the length must match the table's rows.
TEST(Table, SetColumnReplacesInPlaceOrAppends) {
  Table t = small_table();
  t.set_column("labels", std::vector<std::string>{"x", "y", "z"});
  t.set_column("extra", std::vector<bool>{true, false, true});
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"labels", "confidence", "extra"}));
  EXPECT_EQ(t.column("labels").kind(), ColumnKind::text);
  EXPECT_EQ(message_of<ValueError>([&] { t.set_column("bad", std::vector<double>{1.0}); }),
            "column 'bad' has 1 rows, the table has 3");
}

// release_column returns the column and removes its name. The row count stays with the index, so a
// table with no columns still has 3 rows.
TEST(Table, ReleaseColumnRemovesItAndKeepsTheRows) {
  Table t = small_table();
  const Column confidence = t.column("confidence");
  EXPECT_EQ(t.release_column("confidence"), confidence);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"labels"}));
  EXPECT_EQ(message_of<KeyError>([&] { t.release_column("confidence"); }), "'confidence'");
  t.release_column("labels");
  EXPECT_EQ(t.num_columns(), 0u);
  EXPECT_EQ(t.num_rows(), 3u);
}

// Changing the copy must leave the original equal to a fresh fixture, so the two share no column
// storage.
TEST(Table, CopiesAreIndependent) {
  Table original = small_table();
  Table copy = original;
  copy.set_column("labels", std::vector<std::int64_t>{9, 9, 9});
  EXPECT_EQ(original.column("labels").int64_values()[0], 1);
  EXPECT_NE(original, copy);
  EXPECT_EQ(original, small_table());
}

// take_table moves out of a Value that is the only holder of its table, leaving an empty table
// behind. When another Value shares the table it copies instead, so both still see all 3 rows. A
// Value holding no table gives TypeError.
TEST(TableObject, TakeMovesASoleTableAndCopiesASharedOne) {
  Value sole = table_value(small_table());
  EXPECT_EQ(take_table(sole), small_table());
  EXPECT_EQ(as_table(sole).num_rows(), 0u);

  Value first = table_value(small_table());
  const Value second = first;  // shares the held table
  EXPECT_EQ(take_table(first), small_table());
  EXPECT_EQ(as_table(first), small_table());
  EXPECT_EQ(as_table(second), small_table());

  Value text("not a table");
  EXPECT_THROW(take_table(text), TypeError);
}

// at() finds the row by label, so it has position()'s errors: an int label against text labels is
// a KeyError, and a duplicated label is a ValueError.
TEST(Table, CellLookupByRowLabel) {
  Table t = small_table();
  EXPECT_EQ(t.at(std::string("a"), "labels"), Cell(std::int64_t{2}));
  EXPECT_THROW(t.at(std::string("z"), "labels"), KeyError);
  EXPECT_THROW(t.at(std::int64_t{0}, "labels"), KeyError);
  t.set_index(Index(std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(message_of<ValueError>([&] { t.at(std::string("a"), "labels"); }), "row label 'a' is not unique (2 rows)");
}

// Worked example: labels 3, 1, 3, -2 sort to -2, 1, 3, 3, taking values 3, 1, 0, 2. The two rows
// labelled 3 keep their order, values 0 then 2, which shows the sort is stable.
TEST(Table, SortByIndexIsStable) {
  Table t = Table::from_columns({{"v", std::vector<std::int64_t>{0, 1, 2, 3}}},
                                Index(std::vector<std::int64_t>{3, 1, 3, -2}));
  Table sorted = t.sort_by_index();
  EXPECT_EQ(sorted.index(), Index(std::vector<std::int64_t>{-2, 1, 3, 3}));
  EXPECT_EQ(sorted.column("v"), Column(std::vector<std::int64_t>{3, 1, 0, 2}));
  // Texts by code point: upper case before lower case, "10" before "9".
  Table texts =
      Table::from_columns({{"v", std::vector<std::int64_t>{0, 1, 2}}}, Index(std::vector<std::string>{"9", "b", "10"}));
  EXPECT_EQ(texts.sort_by_index().index(), Index(std::vector<std::string>{"10", "9", "b"}));
}

// Row labels "0" .. "n-1" (as a table file gives them back) sort by code point like any
// texts: the order is checked against a plain stable sort of the same texts, at sizes
// that end just before and after a new digit; near misses of the layout sort the same way.
TEST(Table, DecimalTextLabelsSortByCodePoint) {
  // Reference order: row positions sorted by plain string comparison, stably, so equal labels keep
  // their order.
  const auto by_comparison = [](const std::vector<std::string>& labels) {
    std::vector<std::size_t> order(labels.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
    return order;
  };
  // Sizes on both sides of a change in digit count, where code-point order departs most from
  // numeric order; with 11 labels, "10" comes right after "1".
  for (const std::size_t n : {0, 1, 2, 9, 10, 11, 20, 99, 100, 101, 1000, 1001, 12345}) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) labels.push_back(std::to_string(i));
    EXPECT_EQ(Index(labels).sort_order(), by_comparison(labels)) << n;
  }
  // Inputs close to the 0..n-1 layout but not matching it: out of order, a leading zero, reversed,
  // and a repeated last label. Each must still match the plain sort.
  const std::vector<std::vector<std::string>> near_misses{
      {"0", "1", "3", "2"},
      {"00", "1", "2"},
      {"1", "0"},
      {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "10"}};
  for (const auto& labels : near_misses) EXPECT_EQ(Index(labels).sort_order(), by_comparison(labels));
}

// filter keeps the rows whose mask entry is true, together with their labels, and it needs exactly
// one mask entry per row.
TEST(Table, FilterKeepsLabels) {
  Table t = small_table().filter({true, false, true});
  EXPECT_EQ(t.index(), Index(std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.column("confidence"), Column(std::vector<double>{0.9, 0.5}));
  EXPECT_EQ(message_of<ValueError>([] { small_table().filter({true}); }),
            "mask of length 1 does not match a table of 3 rows");
}

// concat orders columns by first appearance across the parts and fills a column absent from a part
// with missing cells. Labels are concatenated, so default labels repeat (0, 1, 0) unless
// ignore_index asks for a fresh range. Part c has no rows, so its float64 kind leaves x as int64.
TEST(Table, ConcatMatchesColumnsByName) {
  Table a = Table::from_columns({{"x", std::vector<std::int64_t>{1, 2}}, {"name", std::vector<std::string>{"p", "q"}}});
  Table b = Table::from_columns({{"y", std::vector<bool>{true}}, {"x", std::vector<std::int64_t>{3}}});
  Table c = Table::from_columns({{"x", std::vector<double>{}}});  // no rows: its kind does not count
  const std::vector<Table> parts = {a, b, c};
  Table t = Table::concat(parts);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"x", "name", "y"}));
  EXPECT_EQ(t.index(), Index(std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_EQ(t.column("x"), Column(std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(t.column("name"), Column(std::vector<std::optional<std::string>>{"p", "q", std::nullopt}));
  EXPECT_EQ(t.column("y"), Column(std::vector<std::optional<bool>>{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(Table::concat(parts, true).index(), Index::range(3));
}

// Shows how concat picks one column's result kind from its parts: int with float gives float, int
// with text gives mixed, and equal kinds stay as they are.
TEST(Table, ConcatUnifiesKinds) {
  // Stacks two one-column tables and returns the combined column.
  auto stacked = [](Column first, Column second) {
    const std::vector<Table> parts = {Table::from_columns({{"c", std::move(first)}}),
                                      Table::from_columns({{"c", std::move(second)}})};
    return Table::concat(parts).column("c");
  };
  EXPECT_EQ(stacked(std::vector<std::int64_t>{1}, std::vector<double>{0.5}), Column(std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(stacked(std::vector<std::int64_t>{1}, std::vector<std::string>{"a"}),
            Column(std::vector<Cell>{std::int64_t{1}, std::string("a")}));
  EXPECT_EQ(stacked(std::vector<std::string>{"a"}, std::vector<std::string>{"b"}),
            Column(std::vector<std::string>{"a", "b"}));
  // Missing integers and NaN both stay missing when the result is float64.
  const Column promoted = stacked(std::vector<std::optional<std::int64_t>>{7, std::nullopt},
                                  std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 2.5});
  EXPECT_EQ(promoted, Column(std::vector<std::optional<double>>{7.0, std::nullopt, std::nullopt, 2.5}));
  EXPECT_EQ(promoted.missing_mask(), (std::vector<bool>{false, true, true, false}));
  // A bool column with a mask stays bool when stacked with plain bools, and it keeps its mask.
  EXPECT_EQ(stacked(std::vector<std::optional<bool>>{true, std::nullopt}, std::vector<bool>{false}),
            Column(std::vector<std::optional<bool>>{true, std::nullopt, false}));

  // One part has default int labels and the other a text label. concat refuses to mix label kinds
  // unless ignore_index replaces them, and an empty list of parts gives an empty table.
  const std::vector<Table> mixed_labels = {
      Table::from_columns({{"c", std::vector<double>{1}}}),
      Table::from_columns({{"c", std::vector<double>{1}}}, Index(std::vector<std::string>{"r"}))};
  EXPECT_THROW(Table::concat(mixed_labels), ValueError);
  EXPECT_EQ(Table::concat(mixed_labels, true).num_rows(), 2u);
  EXPECT_EQ(Table::concat(std::vector<Table>{}).num_rows(), 0u);
}

// Fixed expected hashes pin hash_element across builds. 0.0 and -0.0 must hash alike, as must NaN
// of either sign, and the missing-cell hash differs from each value hash shown.
TEST(ElementHash, DocumentedFormula) {
  // Values computed independently from the formula in hash.hpp.
  EXPECT_EQ(hash_element(std::int64_t{0}), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(hash_element(std::int64_t{-1}), 0xde0a564cbcd060c4ULL);
  EXPECT_EQ(hash_element(std::int64_t{7}), 0xf75f04cbb5a1a1ddULL);
  EXPECT_EQ(hash_element(0.0), 0x68850ac74e2e5a26ULL);
  EXPECT_EQ(hash_element(-0.0), 0x68850ac74e2e5a26ULL);
  EXPECT_EQ(hash_element(1.5), 0x0d46ff1bfe725156ULL);
  EXPECT_EQ(hash_element(nan), 0x543740d59b36f4abULL);
  EXPECT_EQ(hash_element(-nan), 0x543740d59b36f4abULL);
  EXPECT_EQ(hash_element(true), 0x628b6fbba3a44ab3ULL);
  EXPECT_EQ(hash_element(false), 0xb39362cb946013e3ULL);
  EXPECT_EQ(hash_element(std::string_view("")), 0xfce4182a01ad6143ULL);
  EXPECT_EQ(hash_element(std::string_view("cat")), 0xc55e827858950f53ULL);
  EXPECT_EQ(hash_element(std::string_view("\xc3\xa4")), 0x00ed7848e94540c7ULL);
  EXPECT_EQ(hash_missing_element(), 0x989afc3ea82666c7ULL);
}

// hash_array hashes each cell as hash_element would. A missing cell in a mixed column takes
// hash_missing_element, whereas a masked float cell hashes as NaN.
TEST(ElementHash, ColumnsHashCellByCell) {
  Column mixed(std::vector<Cell>{std::int64_t{7}, std::string("cat"), std::monostate{}, 1.5});
  EXPECT_EQ(hash_array(mixed), (std::vector<std::uint64_t>{0xf75f04cbb5a1a1ddULL, 0xc55e827858950f53ULL,
                                                           0x989afc3ea82666c7ULL, 0x0d46ff1bfe725156ULL}));
  Column floats(std::vector<std::optional<double>>{std::nullopt, 1.5});
  EXPECT_EQ(hash_array(floats), (std::vector<std::uint64_t>{0x543740d59b36f4abULL, 0x0d46ff1bfe725156ULL}));
}

}  // namespace
}  // namespace kalvorcore
