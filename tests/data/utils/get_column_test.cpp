/*
 * Tests get_column and its typed shortcuts. get_column reads one named column from a Table and
 * converts it to the first Dtype in the requested list that fits, naming the data set in its
 * errors. With tolerance on, missing cells become markers: int64 min for integers and "nan" for
 * texts. Every reader also accepts a RowSelection, and one test checks that reading through a
 * selection gives the same values and errors as reading a table built with Table::take. Further
 * tests cover the coded form (codes, sorted dictionary, counts) and isnan on each element type.
 */
#include "kalvorcore/data/utils/get_column.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalvorcore/data/utils/isnan.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data::utils {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The integer marker for a tolerated missing cell is the smallest int64, so it sorts before every
// real value in the coded dictionaries below.
constexpr std::int64_t marker = std::numeric_limits<std::int64_t>::min();
// The order matters: int64 is tried first, and text only when the values cannot be integers.
constexpr Dtype int_then_text[] = {Dtype::int64, Dtype::text};
constexpr Dtype float_only[] = {Dtype::float64};

using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Floats = std::vector<double>;

Table one_column(Column column) { return Table::from_columns({{"c", std::move(column)}}); }

// Integral floats such as 1.0 become ints, but a mix of 1 and "a" cannot, so it falls through to
// texts. A column with no rows takes the first requested type even when it is stored as floats. A
// tolerated NaN in a float column becomes the int marker, while in a mixed column it forces texts
// and reads as "nan".
TEST(GetColumn, ConvertsToTheFirstTypeThatFits) {
  struct Case {
    const char* name;
    Column column;
    std::span<const Dtype> request;
    bool tolerate;
    ColumnArray expected;
  };
  const std::vector<Case> cases = {
      {"ints keep row order", Column(Ints{3, 1, 2}), int_then_text, false, Ints{3, 1, 2}},
      {"integral floats become ints", Column(Floats{1.0, 0.0}), int_then_text, false, Ints{1, 0}},
      {"int and text become texts", Column(std::vector<Cell>{std::int64_t{1}, std::string("a")}), int_then_text, false,
       Texts{"1", "a"}},
      {"texts spelling numbers as floats", Column(Texts{"0.5", "2"}), float_only, false, Floats{0.5, 2.0}},
      {"ints as floats", Column(Ints{2, -1}), float_only, false, Floats{2.0, -1.0}},
      {"no rows gives the first type", Column(Floats{}), int_then_text, false, Ints{}},
      {"tolerated NaN becomes the int marker", Column(Floats{1.0, nan, 2.0}), int_then_text, true, Ints{1, marker, 2}},
      {"tolerated NaN in a general column forces texts", Column(std::vector<Cell>{std::string("m"), nan}),
       int_then_text, true, Texts{"m", "nan"}},
      {"tolerated absent text", Column(std::vector<std::optional<std::string>>{"f", std::nullopt}), int_then_text, true,
       Texts{"f", "nan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row selection is passed, so every row is read.
    EXPECT_EQ(get_column(one_column(c.column), "c", "network", c.request, c.tolerate), c.expected);
  }
}

// A missing column is reported before any tolerance is applied. NaN is refused even under a float
// request. A fractional or infinite float in an int-then-text request is refused rather than
// truncated or turned into text. The texts "nan", "inf" and "-inf" read under a float request
// count as missing, like a stored NaN.
TEST(GetColumn, ExpectedErrors) {
  struct Case {
    const char* name;
    Table table;
    std::string column;
    std::span<const Dtype> request;
    bool tolerate;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absent column", one_column(Column(Ints{1})), "labels", int_then_text, false, "AttributeError",
       "Could not find column 'labels' in network data set."},
      {"absent column wins over tolerance in an empty table", Table(), "labels", int_then_text, true, "AttributeError",
       "Could not find column 'labels' in network data set."},
      {"NaN although it would convert", one_column(Column(Floats{1.0, nan})), "c", float_only, false, "ValueError",
       "Found missing or NaN values in columm 'c' in network data set."},
      {"absent cell", one_column(Column(std::vector<std::optional<std::int64_t>>{1, std::nullopt})), "c", int_then_text,
       false, "ValueError", "Found missing or NaN values in columm 'c' in network data set."},
      {"text that is no number", one_column(Column(Texts{"0.5", "x"})), "c", float_only, false, "ValueError",
       "Failed to convert column 'c' in network data set to one of the following types: [float]."},
      {"empty request",
       one_column(Column(Ints{1})),
       "c",
       {},
       false,
       "ValueError",
       "Failed to convert column 'c' in network data set to one of the following types: []."},
      {"fractional float labels are refused, not truncated", one_column(Column(Floats{1.0, 2.7})), "c", int_then_text,
       false, "ValueError",
       "Found non-integer values in column 'c' in network data set, which cannot be read as integers."},
      {"infinite float labels are refused", one_column(Column(Floats{std::numeric_limits<double>::infinity()})), "c",
       int_then_text, false, "ValueError",
       "Found non-integer values in column 'c' in network data set, which cannot be read as integers."},
      // Numbers of mixed kinds follow the rule of a float column instead of becoming texts.
      {"fraction among integers", one_column(Column(std::vector<Cell>{std::int64_t{1}, 2.5})), "c", int_then_text,
       false, "ValueError",
       "Found non-integer values in column 'c' in network data set, which cannot be read as integers."},
      // Texts that read as non-finite numbers are as missing as a stored NaN.
      {"text nan as a float", one_column(Column(Texts{"0.5", "nan"})), "c", float_only, false, "ValueError",
       "Found missing or NaN values in columm 'c' in network data set."},
      {"text inf as a float", one_column(Column(Texts{"-inf", "0.5"})), "c", float_only, false, "ValueError",
       "Found missing or NaN values in columm 'c' in network data set."},
      {"mixed cells with inf as a float", one_column(Column(std::vector<Cell>{std::int64_t{1}, std::string("inf")})),
       "c", float_only, false, "ValueError", "Found missing or NaN values in columm 'c' in network data set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      get_column(c.table, c.column, "network", c.request, c.tolerate);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      // Every error here comes from the input data, so each is expected.
      EXPECT_TRUE(e.expected());
    }
  }
}

TEST(GetColumn, TypedShortcuts) {
  Table t = Table::from_columns({{"labels", Column(Texts{"cat", "dog"})}, {"confidence", Column(Floats{0.1, 0.9})}});
  EXPECT_EQ(get_label_column(t, "labels", "network"), Labels(Texts{"cat", "dog"}));
  EXPECT_EQ(get_float_column(t, "confidence", "prediction"), (Floats{0.1, 0.9}));
  // dtypes_text writes int64 as "int" and text as "str"; the same form appears in the "[float]"
  // and "[]" error messages.
  EXPECT_EQ(dtypes_text(int_then_text), "[int, str]");
  // A text request turns the floats 0.1 and 0.9 into "0.1" and "0.9".
  EXPECT_EQ(get_column(t, "confidence", "prediction", {Dtype::text}), ColumnArray(Texts{"0.1", "0.9"}));
}

// get_text_label_column keeps texts as they are ("01" is not rewritten to "1") and writes numbers
// as integers, so 20.0 becomes "20", not "20.0".
TEST(GetColumn, TextLabelsForTextClasses) {
  struct Case {
    const char* name;
    Column column;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"digit texts stay texts", Column(Texts{"1", "01", "cat"}), {"1", "01", "cat"}},
      {"integers in digits", Column(Ints{1, -2}), {"1", "-2"}},
      {"integral floats as integers", Column(Floats{1.0, 20.0}), {"1", "20"}},
      {"integers beside texts", Column(std::vector<Cell>{std::int64_t{1}, 2.0, std::string("a")}), {"1", "2", "a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_text_label_column(one_column(c.column), "c", "network"), Labels(c.expected)) << c.name;
  // The lambda returns the error message, or "no error" when the read succeeds, so each refusal
  // fits in one comparison.
  const auto message = [](Column column) {
    try {
      get_text_label_column(one_column(std::move(column)), "c", "network");
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(Column(Floats{1.0, 1.5})),
            "Found non-integer values in column 'c' in network data set, which cannot be read as integers.");
  EXPECT_EQ(message(Column(Floats{1.0, nan})), "Found missing or NaN values in columm 'c' in network data set.");
}

// Reading through a row selection must give exactly what reading the taken rows gives:
// values, markers and errors, for every layout the readers meet.
TEST(GetColumn, ThroughRowsAsFromTheTakenTable) {
  // Row 2 holds the absent cell in two columns and the fraction in another, and row 1 holds the
  // NaN and the "x", so "without row 2" and "row 1 alone" decide whether those errors appear at
  // all.
  const std::vector<std::pair<const char*, Column>> columns = {
      {"ints", Column(Ints{4, 3, 2, 1, 0})},
      {"ints with an absent cell", Column(std::vector<std::optional<std::int64_t>>{4, 3, std::nullopt, 1, 0})},
      {"floats", Column(Floats{0.5, 0.25, 1.0, 0.0, 0.75})},
      {"floats with NaN", Column(Floats{0.5, nan, 1.0, 0.0, 0.75})},
      {"integral floats", Column(Floats{2.0, 1.0, 0.0, 1.0, 3.0})},
      {"fraction in row 2", Column(Floats{2.0, 1.0, 0.5, 1.0, 3.0})},
      {"texts", Column(Texts{"e", "d", "c", "b", "a"})},
      {"texts with an absent cell", Column(std::vector<std::optional<std::string>>{"e", "d", std::nullopt, "b", "a"})},
      {"digit texts", Column(Texts{"4", "3", "2", "1", "0"})},
      {"number texts", Column(Texts{"0.5", "x", "1", "2", "3"})},
      {"mixed", Column(std::vector<Cell>{std::int64_t{1}, std::string("a"), 2.5, std::monostate{}, true})},
      {"bools", Column(std::vector<bool>{true, false, true, false, false})},
  };
  const std::vector<std::pair<const char*, std::vector<std::size_t>>> selections = {
      {"in order", {0, 1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1, 0}},
      {"without row 2", {4, 0, 1, 3}},
      {"row 1 alone", {1}},
      {"no rows", {}},
  };
  constexpr Dtype text_only[] = {Dtype::text};
  const std::vector<std::span<const Dtype>> requests = {int_then_text, float_only, text_only};
  // Each result or Error is turned into one printable string, so a value on one side and a thrown
  // error on the other still compare as unequal.
  const auto outcome = [](auto read) -> std::string {
    try {
      return ::testing::PrintToString(read());
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.message();
    }
  };
  for (const auto& [column_name, column] : columns) {
    const Table table = one_column(column);
    for (const auto& [selection_name, positions] : selections) {
      SCOPED_TRACE(std::string(column_name) + ", " + selection_name);
      // taken is a copy holding only the selected rows; rows reads the same positions of the full
      // table without copying.
      const Table taken = table.take(positions);
      const RowSelection rows(positions);
      for (const bool tolerate : {false, true}) {
        for (const auto request : requests) {
          EXPECT_EQ(outcome([&] { return get_column(table, "c", "network", request, tolerate, rows); }),
                    outcome([&] { return get_column(taken, "c", "network", request, tolerate); }))
              << dtypes_text(request) << (tolerate ? " tolerated" : "");
        }
        EXPECT_EQ(outcome([&] { return get_text_label_column(table, "c", "network", tolerate, rows).to_list(); }),
                  outcome([&] { return get_text_label_column(taken, "c", "network", tolerate).to_list(); }));
        // Once decoded, the coded column must list the same labels, in row order, as
        // get_label_column on the taken table.
        EXPECT_EQ(
            outcome([&] { return get_coded_label_column(table, "c", "network", tolerate, rows).decoded().to_list(); }),
            outcome([&] { return get_label_column(taken, "c", "network", tolerate).to_list(); }));
      }
      // FloatValues is read by index through size() and operator[], and its values must match
      // get_float_column on the taken rows.
      const auto in_place = [&] {
        const FloatValues values(table, "c", "network", rows);
        Floats out;
        for (std::size_t i = 0; i < values.size(); ++i) out.push_back(values[i]);
        return out;
      };
      EXPECT_EQ(outcome(in_place), outcome([&] { return get_float_column(taken, "c", "network"); }));
    }
  }
}

// codes[i] is the index of row i's value in dictionary, which holds each distinct value once in
// ascending order, and counts[k] is how often dictionary[k] occurs. For "m f m d f m" the
// dictionary is d, f, m, so each "m" gets code 2 and the count for "m" is 3.
TEST(GetColumn, CodedLabelsHoldEachDistinctValueOnce) {
  using Codes = std::vector<std::int32_t>;
  using Counts = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Column column;
    std::vector<std::size_t> rows;  // empty: every row
    Codes codes;
    Labels dictionary;
    Counts counts;
  };
  // Absent texts read as "nan", which sorts after "a" and "b". The empty string sorts first.
  // -INT64_MAX is used because INT64_MIN is the marker. The selection {3, 1, 0} reads y, y, z, so
  // "x" is left out of the dictionary. Digit texts sort as integers, 9 before 10. A NaN among
  // integral floats becomes the marker, with code 0.
  const std::vector<Case> cases = {
      {"texts with repeats, ascending code points",
       Column(Texts{"m", "f", "m", "d", "f", "m"}),
       {},
       Codes{2, 1, 2, 0, 1, 2},
       Labels(Texts{"d", "f", "m"}),
       Counts{1, 2, 3}},
      {"absent texts read as nan",
       Column(std::vector<std::optional<std::string>>{"b", std::nullopt, "a", std::nullopt}),
       {},
       Codes{1, 2, 0, 2},
       Labels(Texts{"a", "b", "nan"}),
       Counts{1, 1, 2}},
      {"more distinct texts than are compared one by one",
       Column(Texts{"j", "i", "h", "g", "f", "e", "d", "c", "b", "a", "j", "a", "e"}),
       {},
       Codes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 0, 4},
       Labels(Texts{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}),
       Counts{2, 1, 1, 1, 2, 1, 1, 1, 1, 2}},
      {"short and long texts sharing their first and last bytes",
       Column(Texts{"aba", "abb", "abcdefgh", "abcdefgx", "abcdefghi", "abcdefghj", "", "aba", "abcdefgh"}),
       {},
       Codes{1, 2, 3, 6, 4, 5, 0, 1, 3},
       Labels(Texts{"", "aba", "abb", "abcdefgh", "abcdefghi", "abcdefghj", "abcdefgx"}),
       Counts{1, 2, 1, 2, 1, 1, 1}},
      {"ints in numeric order",
       Column(Ints{10, -5, 10, 7, 100}),
       {},
       Codes{2, 0, 2, 1, 3},
       Labels(Ints{-5, 7, 10, 100}),
       Counts{1, 1, 2, 1}},
      {"absent ints read as the marker",
       Column(std::vector<std::optional<std::int64_t>>{3, std::nullopt, 3}),
       {},
       Codes{1, 0, 1},
       Labels(Ints{marker, 3}),
       Counts{1, 2}},
      {"ints far apart",
       Column(Ints{INT64_MAX, 0, INT64_MAX, -INT64_MAX}),
       {},
       Codes{2, 1, 2, 0},
       Labels(Ints{-INT64_MAX, 0, INT64_MAX}),
       Counts{1, 1, 2}},
      {"a selection codes only its rows",
       Column(Texts{"z", "y", "x", "y"}),
       {3, 1, 0},
       Codes{0, 0, 1},
       Labels(Texts{"y", "z"}),
       Counts{2, 1}},
      {"digit texts are integers",
       Column(Texts{"10", "9", "10"}),
       {},
       Codes{1, 0, 1},
       Labels(Ints{9, 10}),
       Counts{1, 2}},
      {"integral floats are integers",
       Column(Floats{2.0, 1.0, nan}),
       {},
       Codes{2, 1, 0},
       Labels(Ints{marker, 1, 2}),
       Counts{1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty case list means a default RowSelection, which covers every row.
    const RowSelection rows = c.rows.empty() ? RowSelection() : RowSelection(c.rows);
    // Tolerance is on, so the absent and NaN cells become markers instead of throwing.
    const CodedLabels coded = get_coded_label_column(one_column(c.column), "c", "ground-truth", true, rows);
    EXPECT_EQ(coded.codes, c.codes);
    EXPECT_EQ(coded.dictionary, c.dictionary);
    EXPECT_EQ(coded.counts, c.counts);
  }
}

// For texts, only the exact lowercase "nan" counts as missing, so "NaN" does not. Empty arrays and
// a default Labels report no NaN.
TEST(IsNan, MarkerOfEachElementType) {
  EXPECT_TRUE(isnan(ColumnArray(Ints{1, marker, 2})));
  EXPECT_FALSE(isnan(ColumnArray(Ints{1, 2})));
  EXPECT_TRUE(isnan(ColumnArray(Texts{"m", "nan"})));
  EXPECT_FALSE(isnan(ColumnArray(Texts{"NaN", "m"})));
  EXPECT_TRUE(isnan(ColumnArray(Floats{0.5, nan})));
  EXPECT_FALSE(isnan(ColumnArray(Floats{0.5, 1.5})));
  EXPECT_FALSE(isnan(ColumnArray(Floats{})));
  EXPECT_FALSE(isnan(Labels()));
}

}  // namespace
}  // namespace kalvorcore::data::utils
