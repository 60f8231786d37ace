/*
 * Round-trips a mapping of tables through a JSON file, and checks the failures. The writer emits
 * an outer JSON object whose table members are strings, each holding that table's own compact JSON
 * of column, then row label, then cell. The reader decodes both levels and rebuilds each Table.
 * Each test works in a fresh folder from the PandasJson fixture. Tests check the exact bytes
 * written, the info log lines, the error kinds and messages with their byte positions, and reads
 * from large files, page-boundary lengths, a FIFO and a fixture file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_stack.hpp"
#include "tests/support/write_targets.hpp"

namespace kalvorcore::io {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The info lines a successful write logs, in order; failure tests compare a prefix of this list to
// show how far the writer got before it failed.
const std::vector<std::string> writer_lines = {"Converted all pd.DataFrames to JSON format", "Writing JSON file",
                                               "Done writing data to disk"};

class PandasJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep concurrent runs and separate tests out of each other's
    // folders; removing first clears what an interrupted earlier run left.
    dir_ = fs::temp_directory_path() / ("kalvor_pandas_json_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Binary mode so bytes such as a BOM, \xff or \xc3 reach the disk exactly as given; returns the
  // full path for the reader.
  std::string write_text(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  // Reads a whole file as raw bytes, so layout tests compare every separator and escape exactly.
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

// Deep nesting in the outer file or in a table's text: a clear error, and no more stack
// than a worker thread has (10,001 "[" in a table's text overflowed a 2 MB stack).
TEST_F(PandasJson, DeepNestingIsRefusedOnASmallStack) {
  // Both cases expect "column 101 (char 100)": the refusal comes at the 101st bracket. In
  // table.json the brackets start well past char 100 of the file, so the position there counts
  // within the table's text, not the file.
  const std::string deep(10001, '[');
  struct Case {
    std::string name, content;
  };
  for (const Case& c : {Case{"outer.json", deep}, Case{"table.json", "{\"predictions\": \"" + deep + "\"}"}}) {
    const std::string file = write_text(c.name, c.content);
    kalvorcore::testing::on_small_stack([&] {
      try {
        read_json_with_pandas(file);
        ADD_FAILURE() << c.name << " accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Nesting too deep: line 1 column 101 (char 100)") << c.name;
      }
    });
  }
}

// Three rows of integer labels, doubles ending in NaN, and texts, with the default index; reused
// as the value nested in a list in WriteFailures.
Table predictions() {
  return Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0, 2}},
                              {"confidence", std::vector<double>{0.1, 1.0 / 3.0, std::nan("")}},
                              {"name", std::vector<std::string>{"a", "b", "c"}}});
}

TEST_F(PandasJson, RoundTripKeepsKeysOrderAndValuesWithTextLabels) {
  Table annotations = Table::from_columns({{"target", std::vector<std::string>{"cat", "dog"}}},
                                          Index(std::vector<std::string>{"img_2", "img_1"}));
  // Keys go in as predictions then annotations; the check on back.keys() shows the reader keeps
  // file order rather than sorting.
  Dict mapping{{"predictions", table_value(predictions())}, {"annotations", table_value(annotations)}};
  LogCapture log(LogLevel::info);
  write_json_with_pandas(Value(mapping), path("tables.json"));
  EXPECT_EQ(log.messages(), writer_lines);
  // The caller's mapping still holds the tables themselves.
  EXPECT_TRUE(is_table(mapping.at("predictions")));

  log.clear();
  Dict back = read_json_with_pandas(path("tables.json"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Read JSON input file '" + path("tables.json") + "'",
                                                      "Done reading input JSON file"}));
  EXPECT_EQ(back.keys(), (std::vector<std::string>{"predictions", "annotations"}));
  Table expected = predictions();
  // After the round trip the default row labels come back as the texts "0", "1", "2", so the
  // expected copy takes that index; annotations already had text labels and compare unchanged.
  expected.set_index(Index(std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(as_table(back.at("predictions")), expected);
  EXPECT_EQ(as_table(back.at("annotations")), annotations);
}

TEST_F(PandasJson, OuterFileLayout) {
  Table small = Table::from_columns({{"a", std::vector<std::int64_t>{1}}});
  Value mapping(Dict{{"t", table_value(small)},
                     {"n", 1},
                     {"x", std::numeric_limits<double>::quiet_NaN()},
                     {"l", Value::list({-std::numeric_limits<double>::infinity(), "s"})}});
  write_json_with_pandas(mapping, path("layout.json"));
  // The outer object uses ", " and ": " separators and writes NaN and -Infinity as bare tokens,
  // while the table member is a string of compact JSON with no spaces, its single row labelled
  // "0".
  EXPECT_EQ(slurp(path("layout.json")), R"({"t": "{\"a\":{\"0\":1}}", "n": 1, "x": NaN, "l": [-Infinity, "s"]})");
}

TEST_F(PandasJson, TableTextsWithEscapesAreNestedAsJsonStrings) {
  // The table's own escapes are escaped once more inside the member's string.
  Table t = Table::from_columns({{"s", std::vector<std::string>{"q\"b\\s\n\x7f\x01\tz"}}});
  write_json_with_pandas(Value(Dict{{"t", table_value(t)}}), path("escapes.json"));
  EXPECT_EQ(slurp(path("escapes.json")), R"({"t": "{\"s\":{\"0\":\"q\\\"b\\\\s\\n\\u007f\\u0001\\tz\"}}"})");
  Dict back = read_json_with_pandas(path("escapes.json"));
  EXPECT_EQ(as_table(back.at("t")).column("s"), t.column("s"));
}

// The tables file written through whatever the caller names: links followed, a FIFO and
// /dev/null written into, a mode, an ACL and attributes kept, each refusal of its kind.
TEST_F(PandasJson, EveryKindOfTargetIsWrittenThroughItsPath) {
  const auto write = [](const std::filesystem::path& path) {
    write_json_with_pandas(Value(Dict{{"n", Value(1)}}), path.string());
  };
  // write drops the tables file into a given folder; write_to aims the same one-member mapping at
  // an arbitrary path; is_content accepts only the exact bytes {"n": 1}.
  kalvorcore::testing::check_write_targets(
      std::filesystem::path(KALVOR_BINARY_DIR) / "pandas_json_targets",
      {.name = "tables.json",
       .write = [&](const std::filesystem::path& folder) { write(folder / "tables.json"); },
       .is_content = [](const std::string& bytes) { return bytes == R"({"n": 1})"; },
       .write_to = write});
}

TEST_F(PandasJson, EmptyMappingIsAnEmptyObject) {
  LogCapture log(LogLevel::info);
  write_json_with_pandas(Value(Dict{}), path("empty.json"));
  // An empty mapping still logs all three writer lines and reads back as an empty Dict.
  EXPECT_EQ(slurp(path("empty.json")), "{}");
  EXPECT_EQ(log.messages(), writer_lines);
  EXPECT_TRUE(read_json_with_pandas(path("empty.json")).empty());
}

TEST_F(PandasJson, NonAsciiIsWrittenAsEscapesOnly) {
  Table t =
      Table::from_columns({{"Stra\xc3\x9f"
                            "e",
                            std::vector<std::string>{"K\xc3\xb6ln \xf0\x9f\x98\x80"}}});
  write_json_with_pandas(Value(Dict{{"Gr\xc3\xb6\xc3\x9f"
                                     "e",
                                     table_value(t)}}),
                         path("ascii.json"));
  const std::string text = slurp(path("ascii.json"));
  for (char c : text) ASSERT_LT(static_cast<unsigned char>(c), 128u) << text;
  EXPECT_TRUE(text.starts_with(R"({"Gr\u00f6\u00dfe": "{)")) << text;
  Dict back = read_json_with_pandas(path("ascii.json"));
  ASSERT_EQ(back.keys(), (std::vector<std::string>{"Gr\xc3\xb6\xc3\x9f"
                                                   "e"}));
  EXPECT_EQ(as_table(back.at("Gr\xc3\xb6\xc3\x9f"
                             "e"))
                .column("Stra\xc3\x9f"
                        "e"),
            Column(std::vector<std::string>{"K\xc3\xb6ln \xf0\x9f\x98\x80"}));
}

// Four failures: a table inside a list cannot be serialised, a list is not a mapping, the target
// folder is missing, and the target is a directory.
TEST_F(PandasJson, WriteFailures) {
  Value nested(Dict{{"outer", Value::list({table_value(predictions())})}});
  {
    LogCapture log(LogLevel::info);
    try {
      write_json_with_pandas(nested, path("nested.json"));
      FAIL() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), "Object of type Table is not JSON serializable");
      EXPECT_FALSE(e.expected());
    }
    // The log stops after "Writing JSON file", so the conversion finished and the failure came
    // while writing. No file is left behind, and the caller's value still holds the table.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{writer_lines[0], writer_lines[1]}));
    EXPECT_FALSE(fs::exists(path("nested.json")));
    EXPECT_TRUE(is_table(nested["outer"].at(0)));
  }
  {
    LogCapture log(LogLevel::info);
    try {
      write_json_with_pandas(Value::list({1}), path("list.json"));
      FAIL() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), "json_like must be a mapping, not list");
    }
    // The non-mapping check runs before the first log line.
    EXPECT_TRUE(log.messages().empty());
  }
  {
    LogCapture log(LogLevel::info);
    const std::string missing_dir = path("no/such/dir.json");
    try {
      write_json_with_pandas(Value(Dict{}), missing_dir);
      FAIL() << "no error";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + missing_dir + "'");
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{writer_lines[0], writer_lines[1]}));
  }
  // dir_ exists but is a directory, so opening it as the output file raises OSError.
  EXPECT_THROW(write_json_with_pandas(Value(Dict{}), dir_.string()), OSError);
}

TEST_F(PandasJson, ReadFailures) {
  struct Case {
    std::string name;
    std::string content;
    std::string kind;
    std::string message;
  };
  // Kinds and messages follow Python's wording, and positions are file byte offsets. In "not
  // utf-8" the file is {"\xff": 1}, with {, then ", then \xff at offset 2. In "bad continuation in
  // a table" the \xc3 stands 23 bytes into the file, though it lies inside the nested table text.
  const std::vector<Case> cases = {
      {"array", "[1, 2]", "AttributeError", "'list' object has no attribute 'items'"},
      {"number member", R"({"t": "{}", "n": 1})", "TypeError", "initial_value must be str or None, not int"},
      {"nested object", R"({"t": {"a": {"0": 1}}})", "TypeError", "initial_value must be str or None, not dict"},
      {"bom", "\xEF\xBB\xBF{}", "ValueError",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"not utf-8", "{\"\xff\": 1}", "ValueError",
       "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      // Inside well-formed tables, where the fast reader takes the file.
      {"bad continuation in a table", "{\"t\": \"{\\\"a\\\":{\\\"0\\\":\\\"\xc3(\\\"}}\"}", "ValueError",
       "'utf-8' codec can't decode byte 0xc3 in position 23: invalid continuation byte"},
      {"surrogate in a table", "{\"t\": \"{\\\"a\\\":{\\\"0\\\":\\\"\xed\xa0\x80\\\"}}\"}", "ValueError",
       "'utf-8' codec can't decode byte 0xed in position 23: invalid continuation byte"},
      {"not json", "{\"a\": ", "ValueError", "Expecting value: line 1 column 7 (char 6)"},
      // A member the table readers refuse, then a fault of the file itself: the file's fault
      // is reported, as the whole file is checked before any table is read.
      {"bad table then not json", R"({"t": "not a table", "a": )", "ValueError",
       "Expecting value: line 1 column 27 (char 26)"},
      {"labelled table then bad bytes", "{\"m\": \"{\\\"w\\\":{\\\"img\\\":1}}\", \"\xff\": 1}", "ValueError",
       "'utf-8' codec can't decode byte 0xff in position 30: invalid start byte"},
  };
  // On every failing read the log holds only the opening line, never "Done reading input JSON
  // file", and the error is not marked as expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write_text(c.name + ".json", c.content);
    LogCapture log(LogLevel::info);
    try {
      read_json_with_pandas(file);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.expected());
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Read JSON input file '" + file + "'"}));
  }
  // A text or null member that is no table's JSON text fails in the table reader.
  EXPECT_THROW(read_json_with_pandas(write_text("null.json", R"({"t": null})")), ValueError);
  EXPECT_THROW(read_json_with_pandas(write_text("text.json", R"({"t": "not a table"})")), ValueError);
  // A missing input raises FileNotFoundError, with the errno-style message naming the full path.
  try {
    read_json_with_pandas(path("missing.json"));
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + path("missing.json") + "'");
  }
}

// A table file with one member per (name, cells of column "v") in the layout the writer
// uses; cells are given as they stand in the table text.
std::string table_file_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& members) {
  // Builds, for example from {"t", {"1", "2"}}, the text {"t": "{\"v\":{\"0\":1,\"1\":2}}"};
  // string cells must come already escaped for the nested text, as \"x\".
  std::string out = "{";
  for (const auto& [name, cells] : members) {
    if (out.size() > 1) out += ", ";
    out += "\"" + name + "\": \"{\\\"v\\\":{";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += ',';
      out += "\\\"" + std::to_string(i) + "\\\":" + cells[i];
    }
    out += "}}\"";
  }
  return out + "}";
}

std::vector<std::string> numbers(std::size_t n) {
  std::vector<std::string> cells(n);
  // Cells cycle through "0.25" to "999.25"; for i = 1234 the cell is "234.25". They read back as
  // doubles, as the expected columns of the large-file test rebuild them.
  for (std::size_t i = 0; i < n; ++i) cells[i] = std::to_string(i % 1000) + ".25";
  return cells;
}

TEST_F(PandasJson, FilesOfEveryLengthAroundAPage) {
  // The system's page size, so the file lengths land on the real page boundary.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A text cell of the right length makes the file end just before, at and just after a
  // page's end (the bytes past the end then lie on a page of their own).
  const std::size_t bare = table_file_text({{"t", {"\\\"\\\""}}}).size();
  // bare is the file length with an empty string cell; size - bare x's inside that cell make the
  // file exactly size bytes, which the ASSERT below confirms.
  for (std::size_t size : {page - 1, page, page + 1, 2 * page}) {
    SCOPED_TRACE(size);
    const std::string text(size - bare, 'x');
    const std::string file = write_text("page.json", table_file_text({{"t", {"\\\"" + text + "\\\""}}}));
    ASSERT_EQ(fs::file_size(file), size);
    const Dict back = read_json_with_pandas(file);
    EXPECT_EQ(as_table(back.at("t")).column("v"), Column(std::vector<std::string>{text}));
  }
}

TEST_F(PandasJson, ReadsFromAPipe) {
  const std::string fifo = path("tables.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content = table_file_text({{"t", {"1", "2"}}});
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // The join comes before the checks, so the thread has ended by then.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  const Dict back = read_json_with_pandas(fifo);
  writer.join();
  EXPECT_EQ(as_table(back.at("t")).column("v"), Column(std::vector<std::int64_t>{1, 2}));
  // Row labels read from the file stay texts, "0" and "1".
  EXPECT_EQ(as_table(back.at("t")).index(), Index(std::vector<std::string>{"0", "1"}));
}

TEST_F(PandasJson, MembersAfterALargeMemberAndNamesWithEscapes) {
  // The first member spans several of the windows the reader checks and releases.
  const std::vector<std::string> large = numbers(400'000);
  const std::string file = write_text(
      "large.json", table_file_text({{"big", large}, {"a\\\"b\\\\\\u00e9\\ud83d\\ude00\\n\\/", {"true", "null"}}}));
  // More than 3 MiB, so the first member spans several of the reader's windows before the second
  // member is reached.
  ASSERT_GT(fs::file_size(file), 3u << 20);
  const Dict back = read_json_with_pandas(file);
  const std::string escaped_name = "a\"b\\\xc3\xa9\xf0\x9f\x98\x80\n/";
  ASSERT_EQ(back.keys(), (std::vector<std::string>{"big", escaped_name}));
  std::vector<double> expected(large.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<double>(i % 1000) + 0.25;
  EXPECT_EQ(as_table(back.at("big")).column("v"), Column(expected));
  EXPECT_EQ(as_table(back.at(escaped_name)).column("v"), Column(std::vector<std::optional<bool>>{true, std::nullopt}));
}

TEST_F(PandasJson, BadBytesFarIntoTheFileAreReportedWhereTheyStand) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> members;
    std::string bad;  // stands in for the marker cell "\"@\""
    std::string message_end;
  };
  std::vector<std::string> late = numbers(300'000);
  // Marker cell \"@\" far into the big member; each case swaps its bad bytes in at the marker's
  // offset.
  late[250'000] = "\\\"@\\\"";
  const std::vector<Case> cases = {
      {"in a later window", {{"big", late}}, "\xff", "invalid start byte"},
      {"in the second member",
       {{"big", numbers(300'000)}, {"small", {"1", "\\\"@\\\""}}},
       "\xc3(",
       "invalid continuation byte"},
      {"in a name after a large member", {{"big", numbers(300'000)}, {"\xe9", {"1"}}}, "", "invalid continuation byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = table_file_text(c.members);
    // The bad bytes start where '@' stood, so that offset is the position expected. The third case
    // has no marker: its lone \xe9 in a member name is followed by a quote and is the bad byte
    // itself.
    std::size_t position = content.find('@');
    if (position != std::string::npos) {
      content.replace(position, 1, c.bad);
    } else {
      position = content.find('\xe9');
    }
    const std::string file = write_text("bad.json", content);
    try {
      read_json_with_pandas(file);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      const auto byte = static_cast<unsigned char>(content[position]);
      EXPECT_EQ(e.message(), fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", byte, position,
                                         c.message_end));
    }
  }
}

// A table whose rows are labelled by texts (the image sizes keyed by image) amid tables in
// the common layout: each table is read with every cell kind, the labelled one with its
// labels, escapes and missing cells, and the tables after it as well.
TEST_F(PandasJson, TablesWithTextRowLabelsAmidCommonTables) {
  const std::string file = write_text("mixed.json",
                                      "{\"a\": \"{\\\"v\\\":{\\\"0\\\":1,\\\"1\\\":2}}\", "
                                      "\"__meta__\": \"{\\\"width\\\":{\\\"img_1\\\":640.0,\\\"K\\\\u00f6ln\\\":null},"
                                      "\\\"name\\\":{\\\"img_1\\\":\\\"x\\\\\\\"y\\\",\\\"K\\\\u00f6ln\\\":true}}\", "
                                      "\"b\": \"{\\\"w\\\":{\\\"0\\\":0.5},\\\"t\\\":{\\\"0\\\":\\\"z\\\"}}\"}");
  const Dict back = read_json_with_pandas(file);
  ASSERT_EQ(back.keys(), (std::vector<std::string>{"a", "__meta__", "b"}));
  EXPECT_EQ(as_table(back.at("a")).column("v"), Column(std::vector<std::int64_t>{1, 2}));
  const Table& meta = as_table(back.at("__meta__"));
  EXPECT_EQ(meta.index(), Index(std::vector<std::string>{"img_1", "K\xc3\xb6ln"}));
  EXPECT_EQ(meta.column("width"), Column(std::vector<std::optional<double>>{640.0, std::nullopt}));
  EXPECT_EQ(meta.column("name"), Column(std::vector<Cell>{std::string("x\"y"), true}));
  const Table& b = as_table(back.at("b"));
  EXPECT_EQ(b.column("w"), Column(std::vector<double>{0.5}));
  EXPECT_EQ(b.column("t"), Column(std::vector<std::string>{"z"}));
}

// Written by pandas 1.5 (DataFrame.to_json inside json.dump), the layout other ecosystems use.
TEST_F(PandasJson, ReadsATableFileWrittenElsewhere) {
  // A fixture produced outside this library. It has a boolean column, nulls in double and text
  // columns, and text row labels in annotations.
  Dict tables = read_json_with_pandas(std::string(KALVOR_FIXTURES_DIR) + "/io/pandas_tables.json");
  ASSERT_EQ(tables.keys(), (std::vector<std::string>{"predictions", "annotations"}));
  const Table& p = as_table(tables.at("predictions"));
  EXPECT_EQ(p.index(), Index(std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(p.column_names(), (std::vector<std::string>{"labels", "confidence", "flag", "name"}));
  EXPECT_EQ(p.column("labels"), Column(std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(p.column("confidence"), Column(std::vector<std::optional<double>>{0.25, 0.123456789, std::nullopt}));
  EXPECT_EQ(p.column("flag"), Column(std::vector<bool>{true, false, true}));
  EXPECT_EQ(p.column("name"), Column(std::vector<std::optional<std::string>>{"K\xc3\xb6ln", "a/b", std::nullopt}));
  const Table& a = as_table(tables.at("annotations"));
  EXPECT_EQ(a.index(), Index(std::vector<std::string>{"img_2", "img_1"}));
  EXPECT_EQ(a.column("target"), Column(std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(a.column("weight"), Column(std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace kalvorcore::io
