// The intake reads a coded text column to exactly what it reads from the plain column of the
// same cells: codes, dictionaries, counts, labels and messages.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/data/utils/get_class_labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/data/utils/get_sensitive_features.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::data::utils {
namespace {

using Texts = std::vector<std::string>;
using Ints = std::vector<std::int64_t>;
using NamedColumn = Table::NamedColumn;

// The cells of `codes` into `dictionary` (std::nullopt where `valid` is 0) as a plain column.
Column plain_of(const std::vector<std::uint32_t>& codes, const Texts& dictionary,
                const std::vector<std::uint8_t>& valid) {
  // Each row yields the dictionary entry its code points at, or std::nullopt where `valid` marks
  // it missing. For example, codes {0, 1} with dictionary {"a", "nan"} and valid {1, 0} give {"a",
  // nullopt}, so the text "nan" is left apart from a missing cell.
  std::vector<std::optional<std::string>> cells;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // An empty `valid` means every cell is present; otherwise `valid` needs an entry for each
    // code.
    if (valid.empty() || valid[i] != 0) {
      cells.emplace_back(dictionary[codes[i]]);
    } else {
      cells.emplace_back(std::nullopt);
    }
  }
  return Column(cells);
}

// Reduces a call to one string, whether it returns or throws, so a coded read and a plain read can
// be compared even when both fail. A library Error is shown by its kind and message, so both sides
// must fail the same way with the same text; any other std::exception is shown by what().
template <class F, class S>
std::string outcome(F&& f, S show) {
  try {
    return show(f());
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

// Shows the dictionary through repr, then every code and every count in order, so any difference
// in entry order, code or count changes the string.
std::string show_coded(const CodedLabels& c) {
  std::string out = "dictionary " + repr(Value(label_list(c.dictionary))) + " codes";
  for (std::int32_t v : c.codes) out += " " + std::to_string(v);
  out += " counts";
  for (std::int64_t v : c.counts) out += " " + std::to_string(v);
  return out;
}

std::string show_labels(const Labels& l) { return repr(Value(label_list(l))); }

// Whatever element type the ColumnArray variant holds, each element is formatted with a trailing
// '|'. Text, float64 and int64 results therefore all compare as plain strings.
std::string show_array(const ColumnArray& a) {
  return std::visit(
      [](const auto& v) {
        std::string out;
        for (const auto& x : v) out += fmt::format("{}|", x);
        return out;
      },
      a);
}

// Each case is read from a coded table and from a plain table of the same cells, under both
// tolerate settings and with all rows or a selection, through every reader of a label or value
// column.
TEST(CodedTextIntake, ReadsACodedColumnAsThePlainOne) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> codes;
    Texts dictionary;
    std::vector<std::uint8_t> valid;
  };
  // The dictionaries hold unused entries, repeated entries ("south" twice), the text "nan", texts
  // that parse as numbers and non-ASCII bytes, each of which a coded reader could treat apart from
  // the plain one.
  const std::vector<Case> cases = {
      {"groups out of order, unused and repeated entries",
       {2, 0, 2, 3, 0, 2},
       {"south", "unused", "north", "south"},
       {}},
      {"missing cells and the text nan", {0, 1, 0, 1, 2}, {"a", "nan", "b"}, {1, 0, 1, 1, 1}},
      {"missing in the first row", {0, 0, 1, 1, 1}, {"x", "y"}, {0, 1, 1, 1, 1}},
      {"integers spelt as texts", {0, 1, 0, 2, 1}, {"3", "-1", "+7"}, {}},
      {"an integer first, then a word", {0, 1, 1, 0, 0}, {"1", "one"}, {}},
      {"a number with a fraction first", {0, 1, 0, 0, 1}, {"1.5", "x"}, {}},
      {"non-ASCII", {0, 1, 2, 0, 1}, {"Zürich", "Ölfeld", "Zurich"}, {}},
      {"one distinct value", {0, 0, 0, 0, 0}, {"only"}, {}},
      {"missing in a kept row", {0, 1, 0, 1, 0}, {"a", "b"}, {1, 1, 1, 0, 1}},
  };
  // Classes 0, 1, 2, 1, 0: class 1 keeps rows 1 and 3.
  const Labels classes(Ints{0, 1, 2});
  // Five target rows, matching the five codes in each case.
  const Labels target(Ints{0, 1, 2, 1, 0});
  // The selection is out of order and repeats row 1, so the readers must reorder and duplicate
  // rows, not only filter them.
  const std::vector<std::size_t> positions = {4, 1, 1, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Table coded = Table::from_columns({{"g", Column::text_from_codes(c.codes, c.dictionary, c.valid)}});
    const Table plain = Table::from_columns({{"g", plain_of(c.codes, c.dictionary, c.valid)}});
    // Guards the comparison: had text_from_codes produced a plain column, both sides would take
    // the same path.
    ASSERT_TRUE(coded.column("g").text_coded());
    for (const bool tolerate : {false, true}) {
      for (const RowSelection rows : {RowSelection(), RowSelection(positions)}) {
        EXPECT_EQ(
            outcome([&] { return get_coded_label_column(coded, "g", "ground-truth", tolerate, rows); }, show_coded),
            outcome([&] { return get_coded_label_column(plain, "g", "ground-truth", tolerate, rows); }, show_coded));
        EXPECT_EQ(outcome([&] { return get_label_column(coded, "g", "network", tolerate, rows); }, show_labels),
                  outcome([&] { return get_label_column(plain, "g", "network", tolerate, rows); }, show_labels));
        EXPECT_EQ(outcome([&] { return get_text_label_column(coded, "g", "network", tolerate, rows); }, show_labels),
                  outcome([&] { return get_text_label_column(plain, "g", "network", tolerate, rows); }, show_labels));
        // Each dtype is requested on its own, so a text column asked for as float64 or int64 must
        // convert, or fail, identically.
        for (const Dtype d : {Dtype::text, Dtype::float64, Dtype::int64}) {
          const Dtype request[] = {d};
          EXPECT_EQ(outcome([&] { return get_column(coded, "g", "x", request, tolerate, rows); }, show_array),
                    outcome([&] { return get_column(plain, "g", "x", request, tolerate, rows); }, show_array));
        }
      }
    }
    for (const char* classes_of_g : {"all", "one"}) {
      // "g" is configured once as "all" and once as the integer 1, the two forms of a sensitive
      // attribute's classes.
      const Value configured = std::string(classes_of_g) == "all" ? Value("all") : Value(1);
      const Value config(
          Dict{{"task", "classification"},
               {"fairness", Value(Dict{{"examine", true}, {"sensitive_attributes", Value(Dict{{"g", configured}})}})}});
      // at() throws std::out_of_range if "g" is absent, which outcome reports like any other
      // exception.
      const auto read = [&](const Table& t) {
        return get_sensitive_features(config, t, classes, target).sensitive_features.at("g");
      };
      EXPECT_EQ(outcome([&] { return read(coded); }, show_coded), outcome([&] { return read(plain); }, show_coded));
    }
  }
}

// Rows of `pattern` (indices into `texts`, -1 for a missing cell), repeated `times`.
struct Cells {
  Texts texts;
  std::vector<int> pattern;
  int times = 1;

  // Concatenates `pattern` `times` times; pattern {0, -1} with times 2 gives {0, -1, 0, -1}.
  std::vector<int> rows() const {
    std::vector<int> out;
    for (int t = 0; t < times; ++t) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
  }
};

// The reference is the plain column read through get_label_column and then turned into
// CodedLabels. get_coded_label_column must match it on both the plain and the coded table.
TEST(CodedTextIntake, CodesTextsAsTheirLabelsCode) {
  struct Case {
    const char* name;
    Cells cells;
    // Plain columns only: every other text keeps its bytes outside its string object.
    bool outside = false;
    // Coded columns: entries no row uses, besides one.
    int unused_entries = 0;
  };
  Texts many;
  std::vector<int> many_rows;
  // Since 7 and 40 share no factor, (i * 7) % 40 visits each of 0..39 once, so the 40 names
  // g0..g39 appear exactly once, in a shuffled order.
  for (int i = 0; i < 40; ++i) many.push_back(fmt::format("g{}", (i * 7) % 40));
  // 400 rows whose group index follows (i*i + 3i) % 40, so groups recur unevenly.
  for (int i = 0; i < 400; ++i) many_rows.push_back((i * i + 3 * i) % 40);
  // Eight groups for a while, then four more: the lookup changes its way midway.
  std::vector<int> switching;
  // The first 64 rows use groups 0..7; groups 8..11 first appear at row 72.
  for (int i = 0; i < 64; ++i) switching.push_back(i % 8);
  for (int i = 0; i < 64; ++i) switching.push_back(i % 12);
  const std::vector<Case> cases = {
      {"names of 15, 16 and 17 bytes",
       {{"fifteen-bytes-b", "sixteen-bytes-ac", "seventeen-bytes-a", "fifteen-bytes-a", "sixteen-bytes-ab",
         "seventeen-bytes-b"},
        {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0, 1, 1, 4, 2},
        3}},
      {"texts apart past the eighth byte or by their length",
       {{"abcdefgh1", "abcdefgh2", "abcdefgh", "abcdefg", "", "a", "ab", "abcdefgh12345678"},
        {0, 1, 2, 3, 4, 5, 6, 7, 3, 2, 1, 0, 4, 4, 6},
        2}},
      {"bytes zero inside a text", {{std::string("a\0b", 3), "a", std::string("a\0", 2), "b"}, {0, 1, 2, 3, 2, 1}, 2}},
      {"empty text, nan and missing cells", {{"", "nan", "x"}, {0, -1, 1, 0, 2, -1, 1}, 2}},
      {"missing before the text nan", {{"nan", "b"}, {-1, 1, 0, 1, -1}, 1}},
      {"more than eight groups, the later ones late",
       {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, switching, 1}},
      {"many groups", {many, many_rows, 1}},
      {"an integer first, then words", {{"7", "x", "-2"}, {0, 1, 2, 1, 0}, 1}},
      {"integers only", {{"7", "+3", "-2"}, {0, 1, 2, 1, 0}, 1}},
      {"non-ASCII", {{"Zürich", "Ölfeld", "Zurich", "東京"}, {0, 1, 2, 3, 3, 0}, 2}},
      {"short texts outside their string objects",
       {{"west", "north", "a-longer-group-name"}, {0, 1, 2, 0, 0, 1, 2, 1}, 3},
       true},
      {"a dictionary of thousands of entries, few in use", {{"m", "b", "nan"}, {0, 1, -1, 2, 1, 0}, 2}, false, 5000},
      {"a column of codes spanning many pages", {{"west", "north", "east", "south"}, {0, 1, 2, 3, 1, 2, 0}, 12000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> rows = c.cells.rows();
    std::vector<std::size_t> positions;
    // Indices run downward and skip those with i % 3 == 1, then row 0 is added again. Five rows
    // give {3, 2, 0, 0}.
    for (std::size_t i = rows.size(); i-- > 0;)
      if (i % 3 != 1) positions.push_back(i);
    positions.push_back(0);
    std::vector<NamedColumn> plain;
    // The texts vector holds no optional, so no missing cells exist here; only the case whose
    // pattern has no -1 sets `outside`.
    if (c.outside) {
      Texts texts;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string t;
        // Reserving 64 bytes on even rows puts those bytes in a separate buffer. The assignment
        // that follows keeps that capacity, while odd rows may keep short texts inside the string
        // object.
        if (i % 2 == 0) t.reserve(64);
        t = c.cells.texts[static_cast<std::size_t>(rows[i])];
        texts.push_back(std::move(t));
      }
      plain.emplace_back("g", Column(std::move(texts)));
    } else {
      std::vector<std::optional<std::string>> cells;
      for (const int r : rows)
        cells.push_back(r < 0 ? std::nullopt : std::optional<std::string>(c.cells.texts[static_cast<std::size_t>(r)]));
      plain.emplace_back("g", Column(cells));
    }
    // The coded column of the same cells, its dictionary with an entry unused and one twice.
    Texts dictionary = c.cells.texts;
    dictionary.push_back("unused");
    for (int u = 0; u < c.unused_entries; ++u) dictionary.push_back(fmt::format("{}{:04}", u % 2 ? "a" : "z", u));
    dictionary.push_back(c.cells.texts.front());
    std::vector<std::uint32_t> codes;
    std::vector<std::uint8_t> valid;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Every fourth row holding text 0 uses the last, duplicate entry instead of code 0, so two
      // codes must map to one label.
      const bool twice = i % 4 == 3 && rows[i] == 0;
      // A missing row still needs some code; 0 is used, and its `valid` flag of 0 marks it
      // missing.
      codes.push_back(rows[i] < 0 ? 0
                      : twice     ? static_cast<std::uint32_t>(dictionary.size() - 1)
                                  : static_cast<std::uint32_t>(rows[i]));
      valid.push_back(rows[i] < 0 ? 0 : 1);
    }
    const Table table = Table::from_columns(std::move(plain));
    const Table coded = Table::from_columns({{"g", Column::text_from_codes(codes, dictionary, valid)}});
    // Row 0 is even and so was reserved; this checks its bytes lie outside the string object, or
    // the case would not test what it claims.
    if (c.outside) {
      const std::string& held = table.column("g").text_values()[0];
      const auto* object = reinterpret_cast<const char*>(&held);
      ASSERT_TRUE(held.data() < object || held.data() >= object + sizeof(std::string));
    }
    for (const bool tolerate : {false, true}) {
      for (const RowSelection selection : {RowSelection(), RowSelection(positions)}) {
        const std::string expected = outcome(
            [&] { return CodedLabels(get_label_column(table, "g", "ground-truth", tolerate, selection)); }, show_coded);
        for (const Table* read : {&table, &coded}) {
          SCOPED_TRACE(read == &coded ? "coded" : "plain");
          EXPECT_EQ(outcome([&] { return get_coded_label_column(*read, "g", "ground-truth", tolerate, selection); },
                            show_coded),
                    expected);
        }
      }
    }
  }
}

// Both the class labels returned and any warnings logged must match between coded and plain
// columns, for the full rows and for the selection {3, 1, 1}.
TEST(CodedTextIntake, ClassLabelsFromCodedColumnsAsFromPlainOnes) {
  struct Case {
    const char* name;
    List classes;
    std::vector<std::uint32_t> target, labels;  // codes into the dictionary below
  };
  // "b" twice, one entry unused: the classes found are "a", "b", "c" at most.
  const Texts dictionary = {"b", "a", "unused", "c", "b", "1"};
  const std::vector<Case> cases = {
      {"every class found", {"a", "b", "c"}, {0, 1, 3, 4}, {3, 3, 1, 0}},
      {"one class found nowhere", {"a", "b", "c", "d"}, {0, 1, 4, 4}, {3, 1, 1, 0}},
      {"a label outside the classes", {"a", "b"}, {0, 1, 3, 4}, {1, 1, 1, 0}},
      {"digits among the texts", {"1", "a", "b"}, {5, 1, 0, 5}, {1, 5, 0, 4}},
  };
  const std::vector<std::size_t> positions = {3, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value config(
        Dict{{"task", "detection"}, {"task_settings", Value(Dict{{"distinct_classes", Value(c.classes)}})}});
    // Builds the annotation and prediction tables from the same codes in either form, then returns
    // the read result and the warnings logged during that run.
    const auto run = [&](bool coded, RowSelection rows) {
      const auto column = [&](const std::vector<std::uint32_t>& codes) {
        // No `valid` is passed either way, so these columns have no missing cells.
        return coded ? Column::text_from_codes(codes, dictionary) : plain_of(codes, dictionary, {});
      };
      const Table annotations = Table::from_columns({{"target", column(c.target)}});
      const Table predictions = Table::from_columns({{"labels", column(c.labels)}});
      testing::LogCapture log;
      const std::string read =
          outcome([&] { return get_class_labels(config, annotations, predictions, rows, rows); },
                  [](const ClassLabels& l) {
                    return show_labels(l.distinct_classes) + show_labels(l.target) + show_labels(l.labels);
                  });
      std::string warnings;
      // Warnings are joined in order with a newline after each, so their number, order and text
      // must all match.
      for (const std::string& m : log.messages(LogLevel::warning)) warnings += m + "\n";
      return read + "\n" + warnings;
    };
    for (const RowSelection rows : {RowSelection(), RowSelection(positions)}) {
      EXPECT_EQ(run(true, rows), run(false, rows));
    }
  }
}

}  // namespace
}  // namespace kalvorcore::data::utils
