/*
 * Tests for the JSON reader and writer on Value. They compare dump_json with Python's json.dumps
 * under each option and check refusal of non-finite floats and unknown objects. They check
 * parse_json results and its error messages with line, column and character position, and the
 * nesting bound on a small stack. They also cover float round trips, the bridge to nlohmann::json,
 * float text matching repr_float, and write_json_file replacing a file wholly or not at all. The
 * WriteJsonFile fixture gives each test its own empty folder, so a listing after a failure reveals
 * any temporary left behind.
 */
#include "kalvorcore/platform/value/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "kalvorcore/platform/value/json_nlohmann.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "tests/support/small_stack.hpp"
#include "tests/support/write_targets.hpp"
#include "tests/support/file_size_limit.hpp"

// Expected texts are Python 3.11's json.dumps / json.loads results for the same data.

namespace kalvorcore {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Holds each kind once: an int next to a float that prints as 2.0, empty containers, None and a
// bool. The string holds a quote, a backslash, a newline and bytes outside printable ASCII. The
// floats sit at the borders where repr switches to exponent notation, and the non-finite values
// are nested two levels deep.
Value sample() {
  return Value::dict({{"a", Value::list({1, 2.0, Value::dict({})})},
                      {"b", Value::list({})},
                      {"c", Value()},
                      {"d", true},
                      {"e", "\303\244\"\\\n\001\177\360\237\230\200"},
                      {"f", 1e-05},
                      {"g", 1e16},
                      {"h", Value::dict({{"x", Value::list({nan, inf, -inf})}})}});
}

TEST(DumpJson, MatchesPythonJsonDumps) {
  // The default separators are ', ' and ': '. An indent puts each item on its own line, and indent
  // 0 still breaks lines but adds no spaces. A custom item separator is used as given, so ', '
  // with an indent leaves a space before each newline. With ensure_ascii off, the \001 byte is
  // still escaped but \177 goes through raw.
  const struct {
    JsonDumpOptions opts;
    const char* expected;
  } cases[] = {
      {{},
       "{\"a\": [1, 2.0, {}], \"b\": [], \"c\": null, \"d\": true, \"e\": "
       "\"\\u00e4\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\", \"f\": 1e-05, \"g\": 1e+16, \"h\": {\"x\": [NaN, Infinity, "
       "-Infinity]}}"},
      {{.indent = 2},
       "{\012  \"a\": [\012    1,\012    2.0,\012    {}\012  ],\012  \"b\": [],\012  \"c\": null,\012  \"d\": "
       "true,\012  \"e\": \"\\u00e4\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\",\012  \"f\": 1e-05,\012  \"g\": "
       "1e+16,\012  \"h\": {\012    \"x\": [\012      NaN,\012      Infinity,\012      -Infinity\012    ]\012  }\012}"},
      {{.indent = 0},
       "{\012\"a\": [\0121,\0122.0,\012{}\012],\012\"b\": [],\012\"c\": null,\012\"d\": true,\012\"e\": "
       "\"\\u00e4\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\",\012\"f\": 1e-05,\012\"g\": 1e+16,\012\"h\": {\012\"x\": "
       "[\012NaN,\012Infinity,\012-Infinity\012]\012}\012}"},
      {{.ensure_ascii = false},
       "{\"a\": [1, 2.0, {}], \"b\": [], \"c\": null, \"d\": true, \"e\": "
       "\"\303\244\\\"\\\\\\n\\u0001\177\360\237\230\200\", \"f\": 1e-05, \"g\": 1e+16, \"h\": {\"x\": [NaN, Infinity, "
       "-Infinity]}}"},
      {{.item_separator = ",", .key_separator = ":"},
       "{\"a\":[1,2.0,{}],\"b\":[],\"c\":null,\"d\":true,\"e\":\"\\u00e4\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\","
       "\"f\":1e-05,\"g\":1e+16,\"h\":{\"x\":[NaN,Infinity,-Infinity]}}"},
      {{.indent = 1, .item_separator = ", ", .key_separator = " = "},
       "{\012 \"a\" = [\012  1, \012  2.0, \012  {}\012 ], \012 \"b\" = [], \012 \"c\" = null, \012 \"d\" = true, \012 "
       "\"e\" = \"\\u00e4\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\", \012 \"f\" = 1e-05, \012 \"g\" = 1e+16, \012 \"h\" "
       "= {\012  \"x\" = [\012   NaN, \012   Infinity, \012   -Infinity\012  ]\012 }\012}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(sample(), c.opts), c.expected);
}

TEST(DumpJson, RefusesNonFiniteWithoutAllowNanAndObjects) {
  for (double x : {nan, inf, -inf}) {
    try {
      // With allow_nan off, NaN and both infinities raise ValueError instead of becoming NaN or
      // Infinity tokens.
      dump_json(Value::list({1, x}), {.allow_nan = false});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Out of range float values are not JSON compliant");
    }
  }
  class Figure : public Object {
    ObjectPtr clone() const override { return std::make_shared<Figure>(); }
    std::string type_name() const override { return "Figure"; }
    std::string repr() const override { return "<Figure>"; }
  };
  try {
    // Without a default_object hook, an Object is refused with its type_name in the message.
    dump_json(Value::dict({{"fig", std::make_shared<Figure>()}}));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "Object of type Figure is not JSON serializable");
  }
}

TEST(ParseJson, MatchesPythonJsonLoads) {
  // Duplicate keys keep the last value at the first key's position. "-0" stays an int 0, while
  // "-0.0" keeps its sign. Exponents out of range become inf or 0.0, and surrogate pair escapes
  // join into one character.
  const struct {
    const char* text;
    const char* repr;
  } cases[] = {
      {"{\"b\": 1, \"a\": [true, false, null], \"c\": {\"d\": -0.0}}",
       "{'b': 1, 'a': [True, False, None], 'c': {'d': -0.0}}"},
      {"{\"a\":1,\"a\":2,\"b\":3}", "{'a': 2, 'b': 3}"},
      {"1.5e3", "1500.0"},
      {"-0", "0"},
      {"[1e999, -1e999, 1e-999]", "[inf, -inf, 0.0]"},
      {"[NaN, Infinity, -Infinity]", "[nan, inf, -inf]"},
      {"\"\\u00e4\\ud83d\\ude00\\n\\/\"", "'\303\244\360\237\230\200\\n/'"},
      {" [ 1 , 2 ] ", "[1, 2]"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"\303\244\"", "'\303\244'"},
      {"0.1", "0.1"},
      {"12E2", "1200.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(parse_json(c.text)), c.repr) << c.text;
  // The kind follows the spelling: a number with no fraction or exponent gives int.
  EXPECT_TRUE(parse_json("1").is_int());
  EXPECT_TRUE(parse_json("1.0").is_float());
}

TEST(ParseJson, ErrorsNamePythonsMessageAndPosition) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{a:1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"a\012b\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"\012\012  x", "Expecting value: line 3 column 3 (char 4)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"[-]", "Expecting value: line 1 column 2 (char 1)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"\"\303\244\" x", "Extra data: line 1 column 5 (char 4)"},
      {"{\"a\":1", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"[\"\303\244\", x]", "Expecting value: line 1 column 7 (char 6)"},
      // Python would read a big integer; int64 cannot hold it.
      {"[9223372036854775808]", "Integer out of range: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

// Nesting is bounded low enough for a worker thread's small stack: 10,000 levels used to
// need more than 2 MB, and 3,000 overflowed the 8 MB main stack under the sanitizers.
TEST(ParseJson, NestingIsBoundedAndFitsASmallStack) {
  // arrays(d) is d opening brackets followed by d closing ones, making d levels with an empty
  // innermost array.
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(d) nests d-1 dicts around the int 1, and the leaf counts as a level, so it also makes
  // d levels. Each {"a":  prefix is 6 characters long.
  auto objects = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"a\": ";
    text += "1";
    for (int i = 1; i < depth; ++i) text += "}";
    return text;
  };
  // Follows the first element of each container downward, counting the leaf scalar or the empty
  // container as a level. Both builders therefore give exactly their depth argument.
  auto depth_of = [](const Value& v) {
    int depth = 1;
    for (const Value* at = &v; at->is_list() || at->is_dict(); ++depth) {
      if (at->is_list() ? at->as_list().empty() : at->as_dict().empty()) break;
      at = at->is_list() ? &at->as_list().front() : &at->as_dict().begin()->second;
    }
    return depth;
  };
  struct Case {
    std::string name, text;
    std::string message;  // empty: accepted, json_max_depth levels deep
  };
  const int limit = json_max_depth;
  // For limit L, the (L+1)th '[' is at char L, column L+1. In objects(L+1), the L prefixes take 6L
  // characters, so the leaf 1 at level L+1 sits at char 6L. The 10,001 unclosed brackets fail at
  // the same place as arrays(L+1), so the bound triggers before the unterminated input is noticed.
  const std::vector<Case> cases = {
      {"arrays at the limit", arrays(limit), ""},
      {"objects at the limit", objects(limit), ""},
      {"arrays one past", arrays(limit + 1),
       fmt::format("Nesting too deep: line 1 column {0} (char {1})", limit + 1, limit)},
      {"objects one past", objects(limit + 1),
       fmt::format("Nesting too deep: line 1 column {0} (char {1})", 6 * limit + 1, 6 * limit)},
      {"10,001 brackets", std::string(10001, '['),
       fmt::format("Nesting too deep: line 1 column {0} (char {1})", limit + 1, limit)},
  };
  for (const Case& c : cases) {
    // Each parse runs on a reduced stack, so input at the limit must fit in it.
    kalvorcore::testing::on_small_stack([&] {
      try {
        const Value v = parse_json(c.text);
        EXPECT_EQ(c.message, "") << c.name;
        // Accepted input must come back with all L levels.
        EXPECT_EQ(depth_of(v), limit) << c.name;
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
    });
  }
}

TEST(Json, RoundTripKeepsEveryFloatAndTheKeyOrder) {
  const Value v = Value::dict(
      {{"z", Value::list({0.1, 1.0 / 3.0, 5e-324, -0.0, 1e300, nan, -inf})}, {"a", "\360\237\230\200 \\u"}});
  for (bool ascii : {true, false}) {
    const Value back = parse_json(dump_json(v, {.ensure_ascii = ascii}));
    // Compared by repr because the NaN would make == false even for an identical result.
    EXPECT_EQ(repr(back), repr(v));
    EXPECT_TRUE(std::signbit(back["z"][3].as_float()));
  }
}

TEST(Json, NlohmannBridgeKeepsKindsAndOrder) {
  const Value v = Value::dict({{"b", 1}, {"a", Value::list({true, 2.5, "x", Value()})}});
  const auto j = to_nlohmann(v);
  // Keys come out as b before a, the insertion order, not sorted.
  EXPECT_EQ(j.dump(), "{\"b\":1,\"a\":[true,2.5,\"x\",null]}");
  EXPECT_EQ(repr(from_nlohmann(j)), repr(v));
  // The 1 comes back as an int, not a float.
  EXPECT_TRUE(from_nlohmann(j)["b"].is_int());
}

}  // namespace
}  // namespace kalvorcore

namespace kalvorcore {
namespace {

// The writer composes floats itself; every finite double must come out as repr_float
// gives it: the decimal-exponent borders, subnormals, the extremes and random bit patterns.
TEST(JsonDump, FloatsMatchTheirRepr) {
  // These values sit at the switches between fixed and exponent notation (1e-4 and 1e-5, 1e16),
  // and at the smallest subnormal, the smallest normal and the largest double. The last is an
  // integer literal above 2^53 that rounds when read as a double.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                1e-4,
                                9.999e-5,
                                1e-5,
                                1e15,
                                1e16,
                                1e17,
                                9.5e15,
                                2.5e16,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                -1e-100,
                                123.456,
                                1e100,
                                1e-300,
                                -9007199254740993.0};
  // A fixed seed gives the same values on every run. Random 64-bit patterns are reinterpreted as
  // doubles, and those with all exponent bits set fail isfinite and are dropped.
  std::mt19937_64 rng(7);
  while (values.size() < 20000) {
    const std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) values.push_back(x);
  }
  // hexfloat prints the exact bits of a failing value, and ASSERT stops at the first mismatch.
  for (double x : values) ASSERT_EQ(dump_json(Value(x)), repr_float(x)) << std::hexfloat << x;
}

// A folder of its own per test, so that a leftover temporary shows in its listing.
class WriteJsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name combines process id and test name, so concurrent runs and tests do not share
    // a folder. A leftover folder with the same name is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("kalvor_json_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Returns the sorted file names in the test's folder, where a temporary left by write_json_file
  // would show up.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
};

// Carries a text that the default_object hook in these tests turns into a string; its repr does
// not show the text.
class Marker : public Object {
 public:
  explicit Marker(std::string text) : text_(std::move(text)) {}
  ObjectPtr clone() const override { return std::make_shared<Marker>(text_); }
  std::string type_name() const override { return "Marker"; }
  std::string repr() const override { return "<Marker>"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Several MB of text: the writer hands its buffer to the file many times on the way.
Value large_document() {
  // Builds 40,000 rows from seed 3, with floats drawn from [-1e3, 1e3), a small float per row and
  // a label with a quote and non-ASCII bytes, so escaping runs throughout.
  List rows;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  for (int i = 0; i < 40000; ++i) {
    rows.push_back(Value::dict({{"id", i},
                                {"box", Value::list({uniform(rng), uniform(rng), uniform(rng), 1e-7 * i})},
                                {"label", "cat \303\244 \"" + std::to_string(i % 7)}}));
  }
  return Value::dict({{"rows", Value(std::move(rows))}, {"empty", Value::dict({})}, {"nan", nan}});
}

TEST_F(WriteJsonFile, WritesWhatDumpJsonGivesFollowedByTheEnding) {
  const Value large = large_document();
  const struct {
    const Value* value;
    JsonDumpOptions opts;
    std::string_view ending;
  } cases[] = {
      {&large, {.indent = 2}, "\n"},
      {&large, {}, ""},
      {&large, {.indent = 0, .ensure_ascii = false}, "\n"},
  };
  const Value small = sample();
  for (const auto& c : cases) {
    const std::filesystem::path target = dir_ / "out.json";
    write_json_file(target, *c.value, c.opts, c.ending);
    const std::string expected = dump_json(*c.value, c.opts) + std::string(c.ending);
    // 4 << 20 is 4 MiB. The check keeps each case above the size the test relies on.
    ASSERT_GT(expected.size(), std::size_t{4} << 20);
    // EXPECT_TRUE on == avoids printing megabytes of both texts when they differ.
    EXPECT_TRUE(read(target) == expected) << c.opts.indent << " " << c.ending.size();
  }
  for (const int indent : {-1, 2}) {
    // A Dict is accepted directly and the ending defaults to nothing, so the file equals
    // dump_json's output exactly.
    write_json_file(dir_ / "small.json", small.as_dict(), {.indent = indent});
    EXPECT_EQ(read(dir_ / "small.json"), dump_json(small, {.indent = indent}));
  }
  // Only the two targets remain, so the writer left no temporary in the folder.
  EXPECT_EQ(listing(), (std::vector<std::string>{"out.json", "small.json"}));
}

TEST_F(WriteJsonFile, ObjectsAreWrittenAsTheirStandInOrRefused) {
  const Value doc = Value::dict(
      {{"a", std::make_shared<Marker>("GOOD")}, {"b", Value::list({1, std::make_shared<Marker>("BAD\n")})}});
  const JsonDumpOptions opts{
      .indent = 2, .default_object = [](const Object& o) { return Value(dynamic_cast<const Marker&>(o).text()); }};
  write_json_file(dir_ / "out.json", doc, opts, "\n");
  const char* expected = "{\n  \"a\": \"GOOD\",\n  \"b\": [\n    1,\n    \"BAD\\n\"\n  ]\n}\n";
  EXPECT_EQ(read(dir_ / "out.json"), expected);
  // dump_json with the same options gives the same bytes, so the file writer and the string writer
  // apply the hook alike.
  EXPECT_EQ(dump_json(doc, opts) + "\n", expected);
}

// The old file stays as it was and no temporary is left, whichever step fails: the writer
// (an object it refuses, deep into a document of which megabytes are already on disk) or
// the file system (no space: a file size limit makes write() fail as a full disk does).
TEST_F(WriteJsonFile, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  const std::filesystem::path target = dir_ / "result.json";
  const std::string old = "{\"old\": true}\n";
  std::ofstream(target, std::ios::binary) << old;

  Value refused = large_document();
  // The refused Marker is appended after all 40,000 rows, so the failure comes late, with much of
  // the output already written.
  refused["rows"].as_list().push_back(Value(std::make_shared<Marker>("x")));
  try {
    write_json_file(target, refused, {.indent = 2});
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "Object of type Marker is not JSON serializable");
  }
  // The old bytes are intact and the listing holds only result.json, so nothing partial replaced
  // the file and the temporary is gone.
  EXPECT_TRUE(read(target) == old) << read(target).size() << " bytes in place of the old file";
  EXPECT_EQ(listing(), std::vector<std::string>{"result.json"});

  std::string message;
  {
    // Files may grow only to 16384 bytes while this scope lasts, and the large document needs far
    // more, so a write fails with errno 27. The limit ends with the scope, before the checks below
    // read the file.
    const kalvorcore::testing::FileSizeLimit full(16384);
    try {
      write_json_file(target, large_document(), {.indent = 2}, "\n");
    } catch (const OSError& e) {
      message = e.message();
    }
  }
  // The OSError message follows Python's "[Errno n] text: 'path'" form and names the target.
  EXPECT_EQ(message, "[Errno 27] File too large: '" + target.string() + "'");
  EXPECT_TRUE(read(target) == old) << read(target).size() << " bytes in place of the old file";
  EXPECT_EQ(listing(), std::vector<std::string>{"result.json"});
}

TEST_F(WriteJsonFile, AnUnwritableTargetIsRefusedBeforeAnythingIsCreated) {
  std::filesystem::create_directories(dir_ / "folder");
  // A directory target gives errno 21, and a missing parent folder gives errno 2, each naming the
  // path as given.
  const struct {
    std::filesystem::path target;
    std::string message;
  } cases[] = {
      {dir_ / "folder", "[Errno 21] Is a directory: '" + (dir_ / "folder").string() + "'"},
      {dir_ / "missing" / "out.json",
       "[Errno 2] No such file or directory: '" + (dir_ / "missing" / "out.json").string() + "'"},
  };
  for (const auto& c : cases) {
    try {
      write_json_file(c.target, Value::dict({{"a", 1}}));
      ADD_FAILURE() << "no error for " << c.target;
    } catch (const OSError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // No file appears in dir_ or inside folder, so the target is rejected before any file is
  // created.
  EXPECT_EQ(listing(), std::vector<std::string>{"folder"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

// The result file written through whatever the caller names: links followed, a FIFO and
// /dev/null written into, a mode kept, a folder refused.
TEST_F(WriteJsonFile, EveryKindOfTargetIsWrittenThroughItsPath) {
  // write builds the target from the given folder and the name, and write_to takes a full path.
  // is_content accepts only the indent-2 text of {"a": 1} with its newline ending.
  testing::check_write_targets(
      dir_, {.name = "result.json",
             .write =
                 [](const std::filesystem::path& folder) {
                   write_json_file((folder / "result.json").string(), Value::dict({{"a", 1}}), {.indent = 2}, "\n");
                 },
             .is_content = [](const std::string& bytes) { return bytes == "{\n  \"a\": 1\n}\n"; },
             .write_to =
                 [](const std::filesystem::path& path) {
                   write_json_file(path.string(), Value::dict({{"a", 1}}), {.indent = 2}, "\n");
                 }});
}

}  // namespace
}  // namespace kalvorcore
