// A packed list of doubles is read as the list of the same floats by every reader of a
// Value: equality, truth, sizes, items, printing, copies and JSON.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/Value.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/json_nlohmann.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

Value as_list(const std::vector<double>& xs) { return Value(List(xs.begin(), xs.end())); }

struct Case {
  const char* name;
  std::vector<double> values;
  const char* repr;
};

const Case cases[] = {
    {"empty", {}, "[]"},
    {"one", {0.5}, "[0.5]"},
    {"integral", {1.0, 2.0}, "[1.0, 2.0]"},
    {"negative_zero", {-0.0, 0.0}, "[-0.0, 0.0]"},
    {"infinities", {inf, -inf}, "[inf, -inf]"},
    {"nan", {nan}, "[nan]"},
    {"shortest_round_trip", {0.1, 1e-05, 1e+16, 1.0 / 3.0, 5e-324}, "[0.1, 1e-05, 1e+16, 0.3333333333333333, 5e-324]"},
};

class PackedCases : public ::testing::TestWithParam<Case> {};

TEST_P(PackedCases, ReadsAsTheListItReplaces) {
  const Case& c = GetParam();
  const Value packed = Value::packed(c.values);
  const Value list = as_list(c.values);
  ASSERT_TRUE(packed.is_packed());
  EXPECT_TRUE(packed.is_list());
  EXPECT_EQ(packed.kind(), Value::Kind::List);
  EXPECT_EQ(packed.type_name(), "list");
  EXPECT_EQ(packed.size(), c.values.size());
  EXPECT_EQ(packed.truthy(), !c.values.empty());
  EXPECT_EQ(repr(packed), c.repr);
  EXPECT_EQ(str(packed), str(list));
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    const Value item = packed.item(i);
    ASSERT_TRUE(item.is_float());
    EXPECT_EQ(std::signbit(item.as_float()), std::signbit(c.values[i]));
    EXPECT_EQ(repr(item), repr(list.at(i)));
  }
  EXPECT_THROW(packed.item(c.values.size()), IndexError);

  // Every JSON layout writes the same bytes as for the list; non-finite floats as tokens.
  for (const JsonDumpOptions& opts : {JsonDumpOptions{}, JsonDumpOptions{.indent = 2},
                                      JsonDumpOptions{.item_separator = ",", .key_separator = ":"}}) {
    EXPECT_EQ(dump_json(packed, opts), dump_json(list, opts));
    const Value nested = Value::dict({{"curve", packed}, {"n", 1}});
    EXPECT_EQ(dump_json(nested, opts), dump_json(Value::dict({{"curve", list}, {"n", 1}}), opts));
  }
  const bool finite = std::all_of(c.values.begin(), c.values.end(), [](double x) { return std::isfinite(x); });
  if (finite) {
    EXPECT_EQ(dump_json(packed, {.allow_nan = false}), dump_json(list, {.allow_nan = false}));
  } else {
    EXPECT_THROW(dump_json(packed, {.allow_nan = false}), ValueError);
  }
  EXPECT_EQ(to_nlohmann(packed).dump(), to_nlohmann(list).dump());

  // Reading the text back gives the list; a round trip compares equal where floats do.
  const Value back = parse_json(dump_json(packed));
  EXPECT_FALSE(back.is_packed());
  EXPECT_EQ(dump_json(back), dump_json(packed));
  const bool has_nan = std::any_of(c.values.begin(), c.values.end(), [](double x) { return std::isnan(x); });
  EXPECT_EQ(back == packed, !has_nan);
  EXPECT_EQ(packed == list, !has_nan);
  EXPECT_EQ(list == packed, !has_nan);
  EXPECT_EQ(packed == packed, !has_nan);  // NaN != NaN, as for the list

  // Copies are independent and stay packed.
  Value copy = packed;
  const Value deep = packed.deep_copy();
  EXPECT_TRUE(copy.is_packed());
  EXPECT_TRUE(deep.is_packed());
  EXPECT_EQ(dump_json(deep), dump_json(packed));
  copy = Value::packed({9.0});
  EXPECT_EQ(packed.size(), c.values.size());
}

// The one view readers take of a list: the same items from either form, the stored Values
// themselves (not copies) from a List, and the doubles themselves from a packed list.
TEST_P(PackedCases, ItemsReadAlikeInEitherForm) {
  const Case& c = GetParam();
  const Value packed = Value::packed(c.values);
  const Value list = as_list(c.values);
  const ListItems from_packed = list_items(packed), from_list = list_items(list);
  ASSERT_EQ(from_packed.size(), c.values.size());
  ASSERT_EQ(from_list.size(), c.values.size());
  EXPECT_EQ(from_packed.empty(), c.values.empty());

  std::size_t i = 0;
  auto boxed = from_list.begin();
  for (const Value& item : from_packed) {
    ASSERT_LT(i, c.values.size());
    ASSERT_TRUE(item.is_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(item.as_float()), std::bit_cast<std::uint64_t>(c.values[i]));
    EXPECT_EQ(repr(item), repr(*boxed));
    EXPECT_EQ(repr(from_packed[i]), repr(from_list[i]));
    EXPECT_EQ(&*boxed, &list.as_list()[i]);
    EXPECT_EQ(from_list.stored(i), &list.as_list()[i]);
    EXPECT_EQ(from_packed.stored(i), nullptr);
    ++boxed;
    ++i;
  }
  EXPECT_EQ(i, c.values.size());
  EXPECT_TRUE(boxed == from_list.end());

  // Only the packed form hands its doubles over, even when empty; a List is not scanned.
  const auto floats = from_packed.floats();
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->data(), packed.doubles().data());
  EXPECT_EQ(floats->size(), c.values.size());
  EXPECT_FALSE(from_list.floats().has_value());
}

INSTANTIATE_TEST_SUITE_P(Value, PackedCases, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Packed, ComparesWithListsAsPythonCompares) {
  const Value packed = Value::packed({1.0, 2.0});
  struct Other {
    Value list;
    bool equal;
  };
  const Other others[] = {
      {Value::list({1, 2}), true},  // 1 == 1.0
      {Value::list({true, 2}), true},
      {Value::list({1.0, 2.0}), true},
      {Value::list({1, 3}), false},
      {Value::list({1}), false},
      {Value::list({1, 2, 3}), false},
      {Value::list({"1", "2"}), false},
      {Value::list({Value::list({1}), 2}), false},
      {Value::packed({1.0, 2.5}), false},
      {Value::packed({1.0}), false},
      {Value(List{}), false},
      {Value(1.0), false},
      {Value::dict({}), false},
  };
  for (const Other& o : others) {
    EXPECT_EQ(packed == o.list, o.equal) << repr(o.list);
    EXPECT_EQ(o.list == packed, o.equal) << repr(o.list);
  }
  EXPECT_EQ(Value::packed({}), Value(List{}));
  EXPECT_NE(Value::packed({0.5}), Value::list({0}));
  // Inside containers, dicts in any key order.
  EXPECT_EQ(Value::dict({{"x", packed}, {"y", 1}}), Value::dict({{"y", 1}, {"x", Value::list({1, 2})}}));
  EXPECT_EQ(Value::list({packed}), Value::list({Value::list({1.0, 2.0})}));
}

TEST(Packed, ListAccessBuildsTheListOrUnpacksInPlace) {
  const Value packed = Value::packed({0.25, -1.5});
  // Const: the list of floats, built once and kept beside the doubles.
  const List& first = packed.as_list();
  EXPECT_EQ(&first, &packed.as_list());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[1].is_float());
  EXPECT_EQ(first[1].as_float(), -1.5);
  EXPECT_EQ(packed.at(0).as_float(), 0.25);
  EXPECT_EQ(packed[1].as_float(), -1.5);
  EXPECT_TRUE(packed.is_packed());
  EXPECT_EQ(packed.doubles().size(), 2u);

  // Non-const: becomes a plain list that may be changed.
  Value changed = packed;
  changed.as_list().push_back(Value("x"));
  EXPECT_FALSE(changed.is_packed());
  EXPECT_EQ(repr(changed), "[0.25, -1.5, 'x']");
  Value assigned = packed;
  assigned[0] = Value(7);
  EXPECT_EQ(repr(assigned), "[7, -1.5]");
  EXPECT_EQ(repr(packed), "[0.25, -1.5]");

  EXPECT_THROW(Value::list({1.0}).doubles(), TypeError);
  EXPECT_THROW(Value(1.0).doubles(), TypeError);
  EXPECT_THROW(packed["key"], TypeError);
}

TEST(Packed, ItemsOfAnythingButAListRaise) {
  const std::pair<Value, const char*> others[] = {
      {Value(), "expected list, got NoneType"},
      {Value(1.0), "expected list, got float"},
      {Value("[1.0]"), "expected list, got str"},
      {Value::dict({{"x", Value::packed({1.0})}}), "expected list, got dict"},
  };
  for (const auto& [value, message] : others) {
    try {
      (void)list_items(value);
      ADD_FAILURE() << repr(value);
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Doubles packed by their maker (the points a figure draws as well) are shared, never
// copied or changed; unpacking a value copies them out for that value alone.
TEST(Packed, DoublesSharedWithTheirMakerStayAsTheyAre) {
  auto points = std::make_shared<const std::vector<double>>(std::vector<double>{0.5, 2.0});
  Value shared = Value::packed_shared(points);
  const Value copy = shared;
  EXPECT_EQ(shared.doubles().data(), points->data());
  EXPECT_EQ(copy.doubles().data(), points->data());
  EXPECT_EQ(copy, Value::list({0.5, 2.0}));
  EXPECT_EQ(dump_json(copy), "[0.5, 2.0]");

  shared.as_list().push_back(Value(1));
  EXPECT_EQ(repr(shared), "[0.5, 2.0, 1]");
  EXPECT_EQ(repr(copy), "[0.5, 2.0]");
  EXPECT_EQ(*points, (std::vector<double>{0.5, 2.0}));
  // The last holder of doubles it did not make copies them out as well.
  Value last = Value::packed_shared(std::make_shared<const std::vector<double>>(std::vector<double>{3.0}));
  last.as_list().push_back(Value(4.0));
  EXPECT_EQ(repr(last), "[3.0, 4.0]");

  const Value none = Value::packed_shared(std::shared_ptr<const std::vector<double>>());
  EXPECT_TRUE(none.is_packed());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(dump_json(none), "[]");
}

TEST(Packed, TheListBuiltForReadersIsSharedAcrossThreads) {
  std::vector<double> xs(10000);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i) / 7.0;
  const Value packed = Value::packed(xs);
  std::vector<const List*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &packed.as_list(); });
  for (auto& thread : threads) thread.join();
  for (const List* l : seen) EXPECT_EQ(l, seen[0]);
  EXPECT_EQ(*seen[0], as_list(xs).as_list());
  // A copy does not share the built list.
  const Value copy = packed;
  EXPECT_NE(&copy.as_list(), seen[0]);
}

TEST(Packed, AStreamedFileHoldsTheBytesOfTheList) {
  // Larger than the writer's buffer, so the list is written in several pieces.
  std::vector<double> xs(100000);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(static_cast<double>(i)) * 1e3;
  xs[17] = nan;
  xs[18] = -inf;
  const auto dir = std::filesystem::temp_directory_path() / ("packed_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  Dict packed_doc{{"x", Value::packed(xs)}, {"label", "curve"}};
  Dict list_doc{{"x", as_list(xs)}, {"label", "curve"}};
  write_json_file((dir / "packed.json").string(), packed_doc, {.indent = 2}, "\n");
  write_json_file((dir / "list.json").string(), list_doc, {.indent = 2}, "\n");
  const std::string packed_text = read(dir / "packed.json");
  EXPECT_EQ(packed_text, read(dir / "list.json"));
  EXPECT_EQ(packed_text, dump_json(Value(list_doc), {.indent = 2}) + "\n");
  std::filesystem::remove_all(dir);
}

// Curves repeat values in long runs and are written in batches: runs that cross a batch,
// values equal but for their sign or their NaN payload, the borders of the positional form
// and the non-finite tokens come out as the list of the same floats, at any nesting level.
TEST(Packed, RunsAndBordersAcrossBatchesWriteAsTheList) {
  const double other_nan = -std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> specials = {0.0,  -0.0,     0.0,       5e-324,  2.2250738585072014e-308,
                                        1e-4, 9.999e-5, 1e-5,      1e-7,    1e15,
                                        1e16, 1e17,     9.5e15,    1e21,    1e22,
                                        nan,  nan,      other_nan, inf,     inf,
                                        -inf, 0.1,      0.1,       1.0 / 3, -1e-100};
  std::vector<double> xs;
  for (std::size_t run = 0; xs.size() < 30000; ++run) {
    // Runs of 1 .. 700 equal values: some far longer than a batch of items.
    // Blocks of runs alternate: the specials side by side, then values of their own.
    const bool special = (run / specials.size()) % 2 == 0;
    const double x = special ? specials[run % specials.size()] : static_cast<double>(run) / 7.0;
    xs.insert(xs.end(), 1 + (run * 37) % 700, x);
  }
  std::string expected = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) expected += ", ";
    if (std::isnan(xs[i]))
      expected += "NaN";
    else if (std::isinf(xs[i]))
      expected += xs[i] > 0 ? "Infinity" : "-Infinity";
    else
      expected += repr(Value(xs[i]));
  }
  expected += "]";
  const Value packed = Value::packed(xs);
  EXPECT_EQ(dump_json(packed), expected);
  const Value list = as_list(xs);
  for (const JsonDumpOptions& opts : {JsonDumpOptions{.indent = 2}, JsonDumpOptions{.indent = 0},
                                      JsonDumpOptions{.item_separator = ",", .key_separator = ":"}}) {
    Value nested = packed;
    Value nested_list = list;
    for (int level = 0; level < 6; ++level) {
      nested = Value::dict({{"a", 1}, {"curve", Value::list({nested})}});
      nested_list = Value::dict({{"a", 1}, {"curve", Value::list({nested_list})}});
    }
    EXPECT_EQ(dump_json(nested, opts), dump_json(nested_list, opts));
  }
  // Refused at the first non-finite value, and the text before it is what the list gives.
  std::string out, out_list;
  EXPECT_THROW(append_json(out, packed, {.allow_nan = false}), ValueError);
  EXPECT_THROW(append_json(out_list, list, {.allow_nan = false}), ValueError);
  EXPECT_EQ(out, out_list);
}

}  // namespace
}  // namespace kalvorcore
