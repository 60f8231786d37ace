/*
 * Tests for the dynamic Value type and its Dict. They cover which constructor gives which kind,
 * type errors from mismatched accessors, sharing versus cloning of host objects, and value
 * semantics of nested containers. They also cover self-assignment, item-access errors, Dict
 * insertion order at small and large sizes, and Python-like equality and truth. Box counts clones
 * through a caller-owned counter and compares by payload, while Plain does not override equals.
 * expect_error runs a callable and checks the exact message of the expected exception type.
 */
#include "kalvorcore/platform/value/Value.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// A host object that counts its clones and compares by payload.
class Box : public Object {
 public:
  explicit Box(int payload, int* clones = nullptr) : payload(payload), clones_(clones) {}
  ObjectPtr clone() const override {
    // The counter pointer is handed to every clone, so one counter also sees clones of clones.
    if (clones_ != nullptr) ++*clones_;
    return std::make_shared<Box>(payload, clones_);
  }
  std::string type_name() const override { return "Box"; }
  std::string repr() const override { return "<Box " + std::to_string(payload) + ">"; }
  bool equals(const Object& other) const override {
    const auto* box = dynamic_cast<const Box*>(&other);
    // A non-Box never equals a Box, whatever its payload.
    return box != nullptr && box->payload == payload;
  }
  int payload;

 private:
  int* clones_;
};

class Plain : public Object {
 public:
  ObjectPtr clone() const override { return std::make_shared<Plain>(); }
  std::string type_name() const override { return "Plain"; }
  std::string repr() const override { return "<Plain>"; }
};

template <class E, class F>
void expect_error(F&& f, const std::string& message) {
  // Only E is caught. An exception of another type escapes, and gtest reports it as a failure of
  // the test.
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
  }
}

TEST(Value, ConstructorsGiveTheirKinds) {
  using K = Value::Kind;
  // Integers of every width map to Int and float to Float, while a null shared_ptr becomes None
  // rather than an Object.
  const struct {
    Value v;
    K kind;
    const char* type_name;
  } cases[] = {
      {Value(), K::None, "NoneType"},
      {Value(nullptr), K::None, "NoneType"},
      {Value(true), K::Bool, "bool"},
      {Value(std::int8_t{-3}), K::Int, "int"},
      {Value(std::uint32_t{7}), K::Int, "int"},
      {Value(7L), K::Int, "int"},
      {Value(2.5f), K::Float, "float"},
      {Value(nan), K::Float, "float"},
      {Value("text"), K::Str, "str"},
      {Value(std::string_view("view")), K::Str, "str"},
      {Value::list({1, "a"}), K::List, "list"},
      {Value::dict({{"k", 1}}), K::Dict, "dict"},
      {Value(std::make_shared<Box>(1)), K::Object, "Box"},
      {Value(std::shared_ptr<Box>()), K::None, "NoneType"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.type_name;
    EXPECT_EQ(c.v.type_name(), c.type_name);
  }
  // 2^40 from an unsigned 64-bit value fits in int64 and converts. The unsigned maximum 2^64-1
  // exceeds the int64 maximum 2^63-1 and is refused.
  EXPECT_EQ(Value(std::uint64_t{1} << 40).as_int(), std::int64_t{1} << 40);
  expect_error<ValueError>([] { Value(std::numeric_limits<std::uint64_t>::max()); }, "integer out of range for int64");
}

TEST(Value, NumberTestsKeepBoolApart) {
  EXPECT_TRUE(Value(1).is_number());
  EXPECT_TRUE(Value(1.5).is_number());
  // bool is kept out of is_number, even though True == 1 compares equal in EqualityFollowsPython.
  EXPECT_FALSE(Value(true).is_number());
  EXPECT_EQ(Value(3).as_float(), 3.0);
}

TEST(Value, AccessorMismatchesRaiseTypeError) {
  expect_error<TypeError>([] { Value("a").as_int(); }, "expected int, got str");
  expect_error<TypeError>([] { Value(1.5).as_int(); }, "expected int, got float");
  expect_error<TypeError>([] { Value(true).as_float(); }, "expected float, got bool");
  expect_error<TypeError>([] { Value().as_str(); }, "expected str, got NoneType");
  expect_error<TypeError>([] { Value(1).as_list(); }, "expected list, got int");
  expect_error<TypeError>([] { Value::list({}).as_dict(); }, "expected dict, got list");
  expect_error<TypeError>([] { Value(0).as_bool(); }, "expected bool, got int");
  // as<T>() checks the held object's dynamic type, and on a mismatch the message names that
  // object's type_name.
  expect_error<TypeError>([] { Value(std::make_shared<Plain>()).as<Box>(); },
                          "expected an object of the requested type, got Plain");
  // An int has no size; the message copies Python's len() wording.
  expect_error<TypeError>([] { Value(1).size(); }, "object of type 'int' has no len()");
}

TEST(Value, ObjectsAreSharedOnCopyAndClonedOnDeepCopy) {
  int clones = 0;
  auto box = std::make_shared<Box>(5, &clones);
  const Value original = Value::dict({{"fig", box}, {"items", Value::list({box, 1})}});
  // A plain copy shares the held Box: the pointer is the same and no clone is made.
  Value copy = original;
  EXPECT_EQ(copy["fig"].as<Box>().get(), box.get());
  EXPECT_EQ(clones, 0);

  // The Box appears twice, under fig and inside items, and each appearance is cloned separately,
  // giving 2 clones. deep_copy therefore does not keep the two places pointing at one object.
  Value deep = original.deep_copy();
  EXPECT_EQ(clones, 2);
  EXPECT_NE(deep["fig"].as<Box>().get(), box.get());
  EXPECT_EQ(deep["fig"].as<Box>()->payload, 5);
  // The clones are distinct objects but equal by payload, so the copies compare equal.
  EXPECT_EQ(deep, original);  // equal through Box::equals
}

TEST(Value, ContainersHaveValueSemantics) {
  Value a = Value::dict({{"list", Value::list({1, 2})}});
  Value b = a;
  // Changing the nested list through b leaves a's list at [1, 2], which shows that each copy owns
  // its own containers.
  b["list"].as_list().push_back(3);
  b["new"] = "x";
  EXPECT_EQ(repr(a), "{'list': [1, 2]}");
  EXPECT_EQ(repr(b), "{'list': [1, 2, 3], 'new': 'x'}");
}

TEST(Value, AssigningAPartOfItselfIsSafe) {
  Value node = Value::dict({{"a", Value::dict({{"b", Value::list({"leaf", 2})}})}, {"pad", "x"}});
  // The right side lives inside node's own storage. Assignment must take it before releasing the
  // old contents, or it would read freed memory.
  node = node["a"];
  node = node["b"];
  EXPECT_EQ(repr(node), "['leaf', 2]");
  // Moving out of one of its own elements is the same hazard, through a move.
  node = std::move(node.at(0));
  EXPECT_EQ(node, Value("leaf"));
  Value self = Value::list({1});
  // Self-assignment must leave the list intact.
  self = self;
  EXPECT_EQ(repr(self), "[1]");
}

TEST(Value, ItemAccessErrors) {
  const Value d = Value::dict({{"a", 1}});
  // KeyError text is the key's Python repr: single quotes by default, double quotes when the key
  // holds a single quote.
  expect_error<KeyError>([&] { d["missing"]; }, "'missing'");
  expect_error<KeyError>([&] { d["it's"]; }, "\"it's\"");
  const Value l = Value::list({1});
  EXPECT_EQ(l[0], Value(1));
  expect_error<IndexError>([&] { l.at(1); }, "list index out of range");
  // A string key on a list is a kind mismatch, not a missing key.
  expect_error<TypeError>([&] { l["a"]; }, "expected dict, got list");
  EXPECT_TRUE(d.contains("a"));
  EXPECT_FALSE(d.contains("b"));
  // size counts characters, not bytes: "äb" is three UTF-8 bytes but has size 2.
  EXPECT_EQ(Value("äb").size(), 2u);
}

TEST(Dict, KeepsInsertionOrderThroughSetEraseAndReinsert) {
  // A duplicate key keeps the position of its first occurrence and the value of its last, so a
  // stays second with 20.
  Dict d{{"c", 1}, {"a", 2}, {"b", 3}, {"a", 20}};
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(d.at("a"), Value(20));

  d.set("c", 10);  // keeps its position
  EXPECT_TRUE(d.erase("a"));
  // erase reports whether the key was present, so a second erase returns false.
  EXPECT_FALSE(d.erase("a"));
  d.set("a", 30);  // a new key goes last
  d["z"];          // inserts none
  EXPECT_EQ(repr(Value(d)), "{'c': 10, 'b': 3, 'a': 30, 'z': None}");

  std::string walked;
  for (const auto& [key, value] : d) walked += key + "=" + repr(value) + ";";
  EXPECT_EQ(walked, "c=10;b=3;a=30;z=None;");
  // find returns a pointer that is null for an absent key and points into the dict otherwise.
  EXPECT_EQ(d.find("q"), nullptr);
  ASSERT_NE(d.find("b"), nullptr);
  EXPECT_EQ(*d.find("b"), Value(3));
  EXPECT_EQ(d.size(), 4u);
  EXPECT_FALSE(d.empty());
}

// Large dicts switch to a hash index; order, re-store, erase and copies must behave
// exactly as for small ones.
TEST(Dict, LargeDictsKeepOrderAndLookupsThroughEraseAndCopy) {
  Dict d;
  // Sets keys k0 to k99 in order. Overwriting k5 must leave it at its place in the order.
  for (int i = 0; i < 100; ++i) d.set("k" + std::to_string(i), i);
  d.set("k5", 500);
  EXPECT_TRUE(d.erase("k0"));
  // k0, erased and set again, goes to the end, so the keys run k1 to k99 and then k0.
  d["k0"] = -1;  // back in, now last
  // The copy must own its index, so adding extra to it leaves d with 100 keys and no extra.
  Dict copy = d;
  copy.set("extra", true);
  EXPECT_EQ(d.size(), 100u);
  EXPECT_EQ(copy.size(), 101u);
  EXPECT_EQ(d.at("k5"), Value(500));
  EXPECT_EQ(d.at("k99"), Value(99));
  EXPECT_EQ(d.keys().front(), "k1");
  EXPECT_EQ(d.keys().back(), "k0");
  EXPECT_EQ(copy.at("extra"), Value(true));
  EXPECT_EQ(d.find("extra"), nullptr);
  for (int i = 1; i < 100; ++i) {
    ASSERT_NE(copy.find("k" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(*copy.find("k" + std::to_string(i)), Value(i == 5 ? 500 : i));
  }
  // Erasing from the middle must not break lookups of later keys such as k51.
  EXPECT_TRUE(copy.erase("k50"));
  EXPECT_EQ(copy.find("k50"), nullptr);
  EXPECT_EQ(copy.at("k51"), Value(51));
  // After clear, lookups must miss, so the index is emptied along with the entries.
  copy.clear();
  EXPECT_EQ(copy.find("k1"), nullptr);
}

TEST(Value, EqualityFollowsPython) {
  const auto box = std::make_shared<Plain>();
  // 9007199254740993 is 2^53+1, which rounds to 2^53 as a double, so a comparison through double
  // would call the pair equal. Int-to-float equality must therefore be exact. Likewise, int64 max
  // (2^63-1) becomes 2^63 as a double but must not equal 2^63.0. NaN is unequal to itself, also
  // inside lists, and dicts compare regardless of key order.
  const struct {
    Value a, b;
    bool equal;
  } cases[] = {
      {1, 1.0, true},
      {1, true, true},
      {0.0, false, true},
      {2, true, false},
      {nan, nan, false},
      {9007199254740993LL, 9007199254740992.0, false},  // exact, not through double
      {9007199254740992LL, 9007199254740992.0, true},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0, false},
      {"1", 1, false},
      {Value(), Value(), true},
      {Value(), 0, false},
      {Value::list({1, 2.0}), Value::list({1.0, 2}), true},
      {Value::list({1}), Value::list({1, 1}), false},
      {Value::list({nan}), Value::list({nan}), false},
      {Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}), true},
      {Value::dict({{"a", 1}}), Value::dict({{"a", 2}}), false},
      {Value::dict({{"a", 1}}), Value::dict({{"b", 1}}), false},
      {Value(box), Value(box), true},
      {Value(box), Value(std::make_shared<Plain>()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << repr(c.a) << " vs " << repr(c.b);
    // Each pair is checked both ways, so equality must be symmetric.
    EXPECT_EQ(c.b == c.a, c.equal) << repr(c.b) << " vs " << repr(c.a);
  }
}

TEST(Value, TruthFollowsPython) {
  // -0.0 is false like 0.0 and NaN is true. The string "0" and the list [0] are true because they
  // are not empty.
  const struct {
    Value v;
    bool truthy;
  } cases[] = {
      {Value(), false}, {false, false},         {0, false},       {0.0, false},
      {-0.0, false},    {"", false},            {Value::list({}), false},
      {Value::dict({}), false},                 {true, true},     {-1, true},
      {nan, true},      {"0", true},            {Value::list({0}), true},
      {Value(std::make_shared<Plain>()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << repr(c.v);
}

}  // namespace
}  // namespace kalvorcore
