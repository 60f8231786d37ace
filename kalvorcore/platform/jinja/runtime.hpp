#pragma once

// Values that live only inside a render: undefined values, namespaces, macros, loop
// state, and the variable frames; plus the Python operations on values that the
// renderer and the built-in filters share. Functions here raise without a location;
// the renderer appends it.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/jinja/ast.hpp"

namespace kalvorcore::jinja {

class Undefined : public Object {
 public:
  explicit Undefined(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  ObjectPtr clone() const override { return std::make_shared<Undefined>(message_); }
  std::string type_name() const override { return "Undefined"; }
  std::string repr() const override { return "Undefined"; }
  std::string str() const override { return ""; }
  bool equals(const Object& other) const override { return dynamic_cast<const Undefined*>(&other) != nullptr; }
  bool truthy() const override { return false; }

 private:
  std::string message_;
};

// Python's tuple: tuple literals and dict items; a list elsewhere in Value terms.
class Tuple : public Object {
 public:
  explicit Tuple(List items) : items(std::move(items)) {}
  List items;
  ObjectPtr clone() const override { return std::make_shared<Tuple>(Value(items).deep_copy().as_list()); }
  std::string type_name() const override { return "tuple"; }
  std::string repr() const override;
  bool equals(const Object& other) const override {
    const auto* t = dynamic_cast<const Tuple*>(&other);
    return t != nullptr && t->items == items;
  }
  bool truthy() const override { return !items.empty(); }
};

Value make_tuple(List items);
const Tuple* as_tuple(const Value& v);

Value make_undefined(std::string message);
const Undefined* as_undefined(const Value& v);
[[noreturn]] void raise_undefined(const Value& v);

// Python's name for an object's type in "'X object' has no attribute" hints.
std::string object_type_repr(const Value& v);

class Namespace : public Object {
 public:
  Dict attrs;
  ObjectPtr clone() const override {
    auto n = std::make_shared<Namespace>();
    n->attrs = attrs;
    return n;
  }
  std::string type_name() const override { return "Namespace"; }
  std::string repr() const override;
};

// A variable frame. Lookups walk up the parents; a template's root frame may carry the
// render variables.
struct Frame {
  std::shared_ptr<Frame> parent;
  const Dict* context = nullptr;
  Dict vars;
  // Variables set to a value inside the render variables (which do not change while a
  // template renders), held by address instead of by copy.
  std::map<std::string, const Value*, std::less<>> aliases;
  // `stable`, when given, tells whether the value found lies in the render variables.
  const Value* find(std::string_view name, bool* stable = nullptr) const;
  void set(std::string_view name, Value value);
  void alias(std::string_view name, const Value* value);
};
using FramePtr = std::shared_ptr<Frame>;

// The defining frame is held weakly: the frame holds the macro, and a strong pointer
// back would keep both alive forever.
class Macro : public Object {
 public:
  Macro(std::shared_ptr<const Template> tpl, const Stmt* node, std::weak_ptr<Frame> frame)
      : tpl(std::move(tpl)), node(node), frame(std::move(frame)) {}
  std::shared_ptr<const Template> tpl;
  const Stmt* node;
  std::weak_ptr<Frame> frame;
  ObjectPtr clone() const override { return std::make_shared<Macro>(tpl, node, frame); }
  std::string type_name() const override { return "Macro"; }
  std::string repr() const override { return "<Macro '" + node->name + "'>"; }
};

class Loop : public Object, public Attributes {
 public:
  Loop(std::shared_ptr<const List> items, std::size_t index0) : items_(std::move(items)), index0_(index0) {}
  ObjectPtr clone() const override { return std::make_shared<Loop>(items_, index0_); }
  std::string type_name() const override { return "LoopContext"; }
  std::string repr() const override;
  std::optional<Value> get_attribute(std::string_view name) const override;

 private:
  std::shared_ptr<const List> items_;
  std::size_t index0_;
};

// The lenient/strict policy of one environment.
struct Policy {
  bool strict = false;
  // Raises UndefinedError for an undefined value in strict mode.
  void check(const Value& v) const {
    if (strict && as_undefined(v) != nullptr) raise_undefined(v);
  }
};

// Python's str() of a value for output and "~"; undefined prints as "" (strict: raises).
std::string to_text(const Value& v, const Policy& policy);
// Python truth; undefined is false (strict: raises).
bool truth(const Value& v, const Policy& policy);
// Python iteration: list items, dict keys, text code points; undefined is empty
// (strict: raises); TypeError "'int' object is not iterable" otherwise.
List iterate(const Value& v, const Policy& policy);
// len(); undefined is 0 (strict: raises).
std::int64_t length(const Value& v, const Policy& policy);

// Jinja's attribute rules: a.b tries the attribute first, then the item; a[b] the item
// first, then (for a text key) the attribute. Missing gives an undefined value.
Value get_attribute(const Value& obj, std::string_view name);
Value get_item(const Value& obj, const Value& key);
Value get_slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
// Where get_attribute / get_item would give a member stored in `obj` (a dict entry, a list or
// tuple item), that member itself; nullptr otherwise (a method, an object's attribute, a
// missing member: ask get_attribute / get_item). Undefined `obj` raises as they do.
const Value* find_attribute(const Value& obj, std::string_view name);
const Value* find_item(const Value& obj, const Value& key);

// Python's binary operators + - * / // % ** and comparisons.
Value binary_op(std::string_view op, const Value& a, const Value& b);
Value negate(const Value& v);
bool compare(std::string_view op, const Value& a, const Value& b, const Policy& policy);
bool contains(const Value& container, const Value& item, const Policy& policy);

// `format % args`: a tuple's items (or a list's when `spread`) go to the conversions in
// turn, a dict serves "%(key)s", any other value is the one argument. Undefined
// arguments print as "" under %s.
std::string percent_format(const std::string& format, const Value& args, bool spread, const Policy& policy);

// Built-in filters and tests; unknown names are not handled here.
bool has_builtin_filter(std::string_view name);
bool has_builtin_test(std::string_view name);
Value call_builtin_filter(std::string_view name, const Value& value, const List& args, const Dict& kwargs,
                          const Policy& policy);
bool call_builtin_test(std::string_view name, const Value& value, const List& args, const Policy& policy);
// Built-in globals: namespace, range, dict.
Value builtin_global(std::string_view name);

}  // namespace kalvorcore::jinja
