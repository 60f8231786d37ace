#pragma once

// The dynamic value type: none, bool, int (int64), float (double, NaN allowed), text
// (UTF-8), list, insertion-ordered text-keyed dict, and object (a shared pointer to a
// host object such as a figure, an enumeration member or a callable).
//
// A list may also be held packed: a contiguous array of doubles, 8 bytes an element
// where a List spends sizeof(Value) (40). Curves and chart data with millions of points
// are held this way (`Value::packed`). A packed value is a list to everyone: kind() is
// Kind::List, type_name() is "list", and it compares, prints, copies and serialises as
// the list of the same floats. Readers of the items take them through `list_items()`
// (ListItems.hpp), which boxes nothing; `as_list()` builds the list of Values (see there).
//
// Lists and dicts have value semantics: copying a Value copies its containers; assigning
// a value a part of itself (node = node["child"]) is safe. Objects
// are shared on copy; `deep_copy()` clones them through `Object::clone`.
//
// Equality, truth testing and type names follow Python: 1 == 1.0 == True, NaN != NaN,
// dicts compare equal regardless of key order, none/false/0/0.0/empty text, list and
// dict are false.
//
// Errors: accessors raise TypeError on a kind mismatch ("expected int, got str"),
// KeyError with the key's repr as message ("'missing'"), IndexError for list positions
// out of range ("list index out of range").

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore {

// A host object held in a Value.
class KALVOR_API Object {
 public:
  virtual ~Object();
  // An independent copy; called by Value::deep_copy.
  virtual std::shared_ptr<Object> clone() const = 0;
  // The name shown by type_name() and in messages.
  virtual std::string type_name() const = 0;
  virtual std::string repr() const = 0;
  // What str() shows; repr() unless overridden.
  virtual std::string str() const { return repr(); }
  // Identity unless overridden.
  virtual bool equals(const Object& other) const { return this == &other; }
  // Objects are true unless overridden.
  virtual bool truthy() const { return true; }
};
using ObjectPtr = std::shared_ptr<Object>;

class Value;
using List = std::vector<Value>;

// Insertion-ordered mapping from text keys to values. Small dicts are searched linearly;
// from `hash_threshold` items on, a hash index of the positions is kept as well.
// As with std::vector, inserting or erasing a key invalidates references and iterators
// into the dict (so write `d.set("new", d["old"])`, which copies first, not
// `d["new"] = d["old"]`).
class KALVOR_API Dict {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Dict() = default;
  // A repeated key keeps its first position and takes the later value.
  Dict(std::initializer_list<value_type> items);
  Dict(const Dict& other);
  Dict(Dict&& other) noexcept;
  Dict& operator=(const Dict& other);
  Dict& operator=(Dict&& other) noexcept;
  ~Dict();

  bool contains(std::string_view key) const { return index_of(key) != npos; }
  // The value stored under `key`, or nullptr.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Raises KeyError (message: the key's repr) when `key` is missing.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // Inserts none at the end when `key` is missing.
  Value& operator[](std::string_view key);
  // Stores `value`; a present key keeps its position.
  void set(std::string_view key, Value value);
  // Removes `key` keeping the order of the rest; false when it was missing.
  bool erase(std::string_view key);
  void clear();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<std::string> keys() const;

  // Keys must not be changed through these iterators.
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Same keys with equal values; order does not matter.
  bool operator==(const Dict& other) const;

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t hash_threshold = 24;
  struct Index;
  struct IndexDeleter {
    void operator()(Index* index) const;
  };
  std::size_t index_of(std::string_view key) const;
  void append(std::string_view key, Value value);
  std::vector<value_type> items_;
  // Hash of a key -> positions; built on demand, dropped on erase.
  mutable std::unique_ptr<Index, IndexDeleter> index_;
};

// The storage of a packed list. The doubles never change once packed, so copies share
// them (as may a figure drawing the same curve). The List built for as_list() on a const
// value is kept beside the doubles (made once, safe to ask for from several threads).
class KALVOR_API PackedFloats {
 public:
  using Storage = std::shared_ptr<const std::vector<double>>;
  PackedFloats() = default;
  // `movable`: the doubles were made for this packed list (not const), so its last holder
  // may move them out.
  PackedFloats(Storage values, bool movable) noexcept : values_(std::move(values)), movable_(movable) {}
  PackedFloats(const PackedFloats& other) : values_(other.values_), movable_(other.movable_) {}
  PackedFloats(PackedFloats&& other) noexcept;
  PackedFloats& operator=(const PackedFloats& other);
  PackedFloats& operator=(PackedFloats&& other) noexcept;
  ~PackedFloats();

  const std::vector<double>& values() const { return values_ ? *values_ : no_values(); }
  // The elements boxed as floats; built on the first call.
  const List& list() const;
  // Hands the doubles over (a copy while another holder shares them); the packed list is
  // left empty.
  std::vector<double> take();

 private:
  static const std::vector<double>& no_values() noexcept;
  Storage values_;
  bool movable_ = false;
  mutable std::atomic<List*> list_{nullptr};
};

class KALVOR_API Value {
 public:
  enum class Kind { None, Bool, Int, Float, Str, List, Dict, Object };

  Value() = default;
  // Out of line: keeps the variant's internals away from the inliner in every caller
  // (smaller code, and none of GCC's false maybe-uninitialized reports).
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  Value(std::nullptr_t) {}
  // Only a real bool: pointers do not convert silently.
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : data_(b) {}
  // Every integer type except bool and the character types. Raises ValueError when an
  // unsigned value exceeds the int64 range.
  template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
             !std::same_as<I, char8_t> && !std::same_as<I, char16_t> && !std::same_as<I, char32_t> &&
             !std::same_as<I, wchar_t>)
  Value(I i) : data_(to_int64(i)) {}
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Dict d) : data_(std::move(d)) {}
  // A null pointer gives none.
  template <class T>
    requires std::derived_from<T, Object>
  Value(std::shared_ptr<T> p) {
    if (p) set_object(ObjectPtr(std::move(p)));
  }

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  // A packed list of these floats (see above).
  static Value packed(std::vector<double> values);
  // A packed list over doubles held by others as well (a figure's line drawing the same
  // curve): shared, not copied. They must not change afterwards; a null pointer is empty.
  static Value packed_shared(std::shared_ptr<const std::vector<double>> values);
  static Value dict(std::initializer_list<Dict::value_type> items) { return Value(Dict(items)); }

  // A packed list is Kind::List.
  Kind kind() const {
    const std::size_t i = data_.index();
    return i == packed_index ? Kind::List : static_cast<Kind>(i);
  }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  // int or float, not bool.
  bool is_number() const { return is_int() || is_float(); }
  bool is_str() const { return kind() == Kind::Str; }
  // True for packed lists too.
  bool is_list() const { return kind() == Kind::List; }
  bool is_packed() const { return data_.index() == packed_index; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors raise TypeError "expected <kind>, got <type_name()>" on a mismatch.
  bool as_bool() const;
  std::int64_t as_int() const;
  // An int converts to the nearest double.
  double as_float() const;
  const std::string& as_str() const;
  std::string& as_str();
  // On a packed list, the const form builds the List of floats on its first call and
  // keeps it beside the doubles (40 bytes more an element, for the value's lifetime);
  // the non-const form turns the value into a plain List in place. Readers of large
  // packed lists use list_items() (ListItems.hpp) instead.
  const List& as_list() const;
  List& as_list();
  // The elements of a packed list; TypeError "expected packed list" otherwise.
  std::span<const double> doubles() const;
  const Dict& as_dict() const;
  Dict& as_dict();
  const ObjectPtr& as_object() const;
  // The held object as T; TypeError when it is not a T.
  template <class T>
  std::shared_ptr<T> as() const {
    if (const auto* p = std::get_if<ObjectPtr>(&data_)) {
      if (auto t = std::dynamic_pointer_cast<T>(*p)) return t;
    }
    throw_object_mismatch();
  }

  // Dict item: const raises KeyError; non-const inserts none (TypeError unless a dict).
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // List item; IndexError "list index out of range". On a packed list these go through
  // as_list(); item() reads one element without it.
  const Value& at(std::size_t index) const;
  Value& at(std::size_t index);
  template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
  const Value& operator[](I index) const {
    return at(checked_index(index));
  }
  template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
  Value& operator[](I index) {
    return at(checked_index(index));
  }
  // A copy of a list item (packed or not); IndexError as at().
  Value item(std::size_t index) const;
  // Dict key test; TypeError unless a dict.
  bool contains(std::string_view key) const;
  // Items of a list or dict, code points of a text; TypeError otherwise.
  std::size_t size() const;

  // Python's truth rules; objects ask Object::truthy.
  bool truthy() const;
  // 'NoneType', 'bool', 'int', 'float', 'str', 'list', 'dict', or the object's own.
  std::string type_name() const;
  // Copies containers and clones objects.
  Value deep_copy() const;

  friend KALVOR_API bool operator==(const Value& a, const Value& b);

 private:
  template <class I>
  static std::int64_t to_int64(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<I>(std::numeric_limits<std::int64_t>::max())) throw_int_range();
    }
    return static_cast<std::int64_t>(i);
  }
  template <class I>
  static std::size_t checked_index(I index) {
    if constexpr (std::is_signed_v<I>) {
      if (index < 0) throw_index_range();
    }
    return static_cast<std::size_t>(index);
  }
  void set_object(ObjectPtr p);
  [[noreturn]] static void throw_int_range();
  [[noreturn]] static void throw_index_range();
  [[noreturn]] void throw_object_mismatch() const;
  [[noreturn]] void throw_mismatch(const char* expected) const;

  static constexpr std::size_t packed_index = 8;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Dict, ObjectPtr, PackedFloats> data_;
};

}  // namespace kalvorcore
