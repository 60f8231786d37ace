/*
 * Implements the out-of-line parts of Dict, PackedFloats and Value, plus Python-style equality and
 * list_items. A Dict keeps its items in a vector of key/value pairs. Once a lookup finds 24 or
 * more items, a hash index of positions is built; append keeps it current, and erase or clear
 * drops it. PackedFloats shares its doubles through a shared pointer and boxes them into a List
 * only on request, publishing that List through an atomic pointer. Value accessors select the
 * variant alternative or throw through throw_mismatch; the non-const as_list turns a packed list
 * into a plain List in place.
 */
#include "kalvorcore/platform/value/Value.hpp"

#include <cmath>
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore {

Object::~Object() = default;

// ---------------------------------------------------------------- Dict

struct Dict::Index {
  // A multimap because different keys may share a hash, so every hit is still checked against the
  // key text.
  std::unordered_multimap<std::size_t, std::size_t> positions;
};

void Dict::IndexDeleter::operator()(Index* index) const { delete index; }

// Goes through set, so a repeated key keeps its first position and takes the later value; the
// reserve may then overcount.
Dict::Dict(std::initializer_list<value_type> items) {
  items_.reserve(items.size());
  for (const auto& [key, value] : items) set(key, value);
}

Dict::Dict(const Dict& other) : items_(other.items_) {
  // The copied index stays valid because items_ is copied in the same order.
  if (other.index_) index_.reset(new Index(*other.index_));
}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    // The copy is made first, so if copying throws, this dict keeps its old content; the move then
    // takes both the items and the index.
    Dict copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Dict::Dict(Dict&& other) noexcept = default;
Dict& Dict::operator=(Dict&& other) noexcept = default;
Dict::~Dict() = default;

void Dict::clear() {
  items_.clear();
  index_.reset();
}

std::size_t Dict::index_of(std::string_view key) const {
  // The index only exists at this size or above, because erase and clear drop it, so it and items_
  // never disagree.
  if (items_.size() < hash_threshold) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == key) return i;
    }
    return npos;
  }
  // Built lazily from a const lookup, hence the mutable member; for example, the first lookup on a
  // 24-item dict hashes all 24 keys.
  if (!index_) {
    index_.reset(new Index());
    index_->positions.reserve(items_.size() * 2);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      index_->positions.emplace(std::hash<std::string_view>{}(items_[i].first), i);
    }
  }
  // equal_range yields every position whose key has the same hash; comparing the text rules out
  // collisions.
  const auto [lo, hi] = index_->positions.equal_range(std::hash<std::string_view>{}(key));
  for (auto it = lo; it != hi; ++it) {
    if (items_[it->second].first == key) return it->second;
  }
  return npos;
}

void Dict::append(std::string_view key, Value value) {
  items_.emplace_back(std::string(key), std::move(value));
  // Without an index there is nothing to update: it is rebuilt from items_ when next needed.
  if (index_) index_->positions.emplace(std::hash<std::string_view>{}(key), items_.size() - 1);
}

Value* Dict::find(std::string_view key) {
  const std::size_t i = index_of(key);
  return i == npos ? nullptr : &items_[i].second;
}

const Value* Dict::find(std::string_view key) const {
  const std::size_t i = index_of(key);
  return i == npos ? nullptr : &items_[i].second;
}

Value& Dict::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(repr_text(key));
}

const Value& Dict::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(repr_text(key));
}

Value& Dict::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  // The returned reference points into items_ and is invalidated by a later insertion.
  append(key, Value());
  return items_.back().second;
}

void Dict::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    append(key, std::move(value));
  }
}

bool Dict::erase(std::string_view key) {
  const std::size_t i = index_of(key);
  if (i == npos) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  // Items after i shift down one, so the stored positions are stale; the next lookup at 24 or more
  // items rebuilds the index.
  index_.reset();  // positions behind i moved
  return true;
}

std::vector<std::string> Dict::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

// Keys are unique on both sides, so equal sizes plus every key of ours matching gives
// order-independent equality, e.g. {a:1, b:2} == {b:2, a:1.0}.
bool Dict::operator==(const Dict& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (const auto& [key, value] : items_) {
    const Value* theirs = other.find(key);
    if (theirs == nullptr || !(value == *theirs)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- PackedFloats

PackedFloats::PackedFloats(PackedFloats&& other) noexcept
    : values_(std::move(other.values_)), movable_(other.movable_), list_(other.list_.exchange(nullptr)) {}

// Shares the other's doubles but not its boxed List; ours described the old values, so it is freed
// and rebuilt on demand.
PackedFloats& PackedFloats::operator=(const PackedFloats& other) {
  if (this != &other) {
    values_ = other.values_;
    movable_ = other.movable_;
    delete list_.exchange(nullptr);
  }
  return *this;
}

PackedFloats& PackedFloats::operator=(PackedFloats&& other) noexcept {
  if (this != &other) {
    values_ = std::move(other.values_);
    movable_ = other.movable_;
    // Takes over the other's boxed List, if any, and frees ours.
    delete list_.exchange(other.list_.exchange(nullptr));
  }
  return *this;
}

PackedFloats::~PackedFloats() { delete list_.load(); }

const List& PackedFloats::list() const {
  // The acquire load pairs with the successful exchange below, so a List published by another
  // thread is seen fully built.
  if (const List* built = list_.load(std::memory_order_acquire)) return *built;
  const std::vector<double>& doubles = values();
  auto fresh = std::make_unique<List>(doubles.begin(), doubles.end());
  List* expected = nullptr;
  // Another thread may have built it meanwhile: keep the first one.
  if (list_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  // On failure, expected holds the List another thread published first; fresh is freed when it
  // goes out of scope.
  return *expected;
}

std::vector<double> PackedFloats::take() {
  // Moving values_ out first leaves this packed list empty whatever path returns.
  Storage held = std::move(values_);
  delete list_.exchange(nullptr);
  if (!held) return {};
  // The only holder of doubles made for it may move them out; nobody else sees them change.
  if (movable_ && held.use_count() == 1) return std::move(const_cast<std::vector<double>&>(*held));
  // Doubles still shared with another holder, or supplied through packed_shared, are copied rather
  // than moved.
  return *held;
}

const std::vector<double>& PackedFloats::no_values() noexcept {
  // Lets values() return a reference when values_ is null: default-constructed or emptied by take.
  static const std::vector<double> none;
  return none;
}

// ---------------------------------------------------------------- Value

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
// Assignment from a part of this value (node = node["child"]) must copy or move the
// part out before the old content is destroyed.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: other may live inside data_, and replacing data_ would destroy it before it was
    // read.
    Value copy(other);
    data_ = std::move(copy.data_);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The same holds for a moved part of this value.
    Value taken(std::move(other));
    data_ = std::move(taken.data_);
  }
  return *this;
}
Value::~Value() = default;

void Value::set_object(ObjectPtr p) { data_ = std::move(p); }

Value Value::packed(std::vector<double> values) {
  Value out;
  // Movable because this vector is owned by the new value alone.
  out.data_.emplace<PackedFloats>(std::make_shared<std::vector<double>>(std::move(values)), true);
  return out;
}

Value Value::packed_shared(std::shared_ptr<const std::vector<double>> values) {
  Value out;
  // Not movable: others may hold the same vector, so take() copies it.
  out.data_.emplace<PackedFloats>(std::move(values), false);
  return out;
}

void Value::throw_index_range() { throw IndexError("list index out of range"); }

void Value::throw_int_range() { throw ValueError("integer out of range for int64"); }

void Value::throw_mismatch(const char* expected) const {
  throw TypeError(std::string("expected ") + expected + ", got " + type_name());
}

void Value::throw_object_mismatch() const {
  throw TypeError("expected an object of the requested type, got " + type_name());
}

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  throw_mismatch("bool");
}

std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  throw_mismatch("int");
}

double Value::as_float() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  // An int is widened, so values beyond 2^53 round to the nearest double.
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  throw_mismatch("float");
}

const std::string& Value::as_str() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  throw_mismatch("str");
}

std::string& Value::as_str() {
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  throw_mismatch("str");
}

const List& Value::as_list() const {
  if (const auto* l = std::get_if<List>(&data_)) return *l;
  // On a packed list, the boxed List is built once and kept for the value's lifetime.
  if (const auto* p = std::get_if<PackedFloats>(&data_)) return p->list();
  throw_mismatch("list");
}

List& Value::as_list() {
  if (auto* l = std::get_if<List>(&data_)) return *l;
  if (auto* p = std::get_if<PackedFloats>(&data_)) {
    // The value stops being packed; spans obtained earlier from doubles() no longer refer to it.
    const std::vector<double> values = p->take();
    data_ = List(values.begin(), values.end());
    return std::get<List>(data_);
  }
  throw_mismatch("list");
}

std::span<const double> Value::doubles() const {
  if (const auto* p = std::get_if<PackedFloats>(&data_)) return p->values();
  throw_mismatch("packed list");
}

const Dict& Value::as_dict() const {
  if (const auto* d = std::get_if<Dict>(&data_)) return *d;
  throw_mismatch("dict");
}

Dict& Value::as_dict() {
  if (auto* d = std::get_if<Dict>(&data_)) return *d;
  throw_mismatch("dict");
}

const ObjectPtr& Value::as_object() const {
  if (const auto* o = std::get_if<ObjectPtr>(&data_)) return *o;
  throw_mismatch("object");
}

const Value& Value::operator[](std::string_view key) const { return as_dict().at(key); }

Value& Value::operator[](std::string_view key) { return as_dict()[key]; }

const Value& Value::at(std::size_t index) const {
  const List& l = as_list();
  if (index >= l.size()) throw_index_range();
  return l[index];
}

Value& Value::at(std::size_t index) {
  List& l = as_list();
  if (index >= l.size()) throw_index_range();
  return l[index];
}

Value Value::item(std::size_t index) const {
  if (const auto* p = std::get_if<PackedFloats>(&data_)) {
    // Reads one double without building the boxed List.
    if (index >= p->values().size()) throw_index_range();
    return Value(p->values()[index]);
  }
  // Goes through at(), which raises TypeError for a non-list and IndexError out of range.
  return at(index);
}

bool Value::contains(std::string_view key) const { return as_dict().contains(key); }

std::size_t Value::size() const {
  switch (kind()) {
    // A packed list counts its doubles without boxing them.
    case Kind::List: return is_packed() ? std::get<PackedFloats>(data_).values().size() : std::get<List>(data_).size();
    case Kind::Dict: return std::get<Dict>(data_).size();
    // Counts code points, not bytes: a two-byte "é" has size 1.
    case Kind::Str: return utf8::count_code_points(std::get<std::string>(data_));
    default: throw TypeError("object of type '" + type_name() + "' has no len()");
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(data_);
    case Kind::Int: return std::get<std::int64_t>(data_) != 0;
    case Kind::Float: return std::get<double>(data_) != 0.0;  // NaN is true, as in Python
    case Kind::Str: return !std::get<std::string>(data_).empty();
    // Goes through size() so packed lists are covered.
    case Kind::List: return size() != 0;
    case Kind::Dict: return !std::get<Dict>(data_).empty();
    case Kind::Object: return std::get<ObjectPtr>(data_)->truthy();
  }
  return false;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Object: return std::get<ObjectPtr>(data_)->type_name();
  }
  return "";
}

Value Value::deep_copy() const {
  switch (kind()) {
    case Kind::List: {
      // Copying the value shares the immutable doubles, which is as good as a deep copy.
      if (is_packed()) return *this;  // doubles only: the copy is deep
      const List& l = std::get<List>(data_);
      List out;
      out.reserve(l.size());
      for (const Value& v : l) out.push_back(v.deep_copy());
      return Value(std::move(out));
    }
    case Kind::Dict: {
      // Keys are unique already: copy the dict, then deep-copy each value in place.
      Dict out = std::get<Dict>(data_);
      for (auto& item : out) item.second = item.second.deep_copy();
      return Value(std::move(out));
    }
    case Kind::Object: return Value(std::get<ObjectPtr>(data_)->clone());
    default: return *this;
  }
}

namespace {

// Exact comparison of an integer with a double, as Python compares int and float.
bool int_equals_float(std::int64_t i, double d) {
  // NaN and infinities never equal an int, nor does a value with a fraction such as 2.5.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // 2^63 is exactly representable; every integral double in [-2^63, 2^63) fits int64.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Compares in the integer domain after the range check: i = 2^53 + 1 against d = 2^53 gives
  // false, whereas converting i to double would round it to equal.
  return static_cast<std::int64_t>(d) == i;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  // bool and int compare as numbers.
  const bool a_numeric = ka == Kind::Bool || ka == Kind::Int || ka == Kind::Float;
  const bool b_numeric = kb == Kind::Bool || kb == Kind::Int || kb == Kind::Float;
  // For example, True == 1.0: as_i gives 1, and int_equals_float(1, 1.0) is true.
  if (a_numeric && b_numeric) {
    // Plain double comparison, so NaN != NaN.
    if (ka == Kind::Float && kb == Kind::Float) return std::get<double>(a.data_) == std::get<double>(b.data_);
    auto as_i = [](const Value& v) {
      return v.kind() == Kind::Bool ? std::int64_t{std::get<bool>(v.data_)} : std::get<std::int64_t>(v.data_);
    };
    if (ka == Kind::Float) return int_equals_float(as_i(b), std::get<double>(a.data_));
    if (kb == Kind::Float) return int_equals_float(as_i(a), std::get<double>(b.data_));
    return as_i(a) == as_i(b);
  }
  // Packed and plain lists both report Kind::List and reach the List case together.
  if (ka != kb) return false;
  switch (ka) {
    case Kind::None: return true;
    case Kind::Str: return std::get<std::string>(a.data_) == std::get<std::string>(b.data_);
    case Kind::List: {
      if (!a.is_packed() && !b.is_packed()) return std::get<List>(a.data_) == std::get<List>(b.data_);
      // Both packed: element-wise double comparison, NaN unequal.
      if (a.is_packed() && b.is_packed()) return std::ranges::equal(a.doubles(), b.doubles());
      // A packed list against a List: element by element, as floats against any value.
      const std::span<const double> packed = a.is_packed() ? a.doubles() : b.doubles();
      const List& other = a.is_packed() ? std::get<List>(b.data_) : std::get<List>(a.data_);
      if (packed.size() != other.size()) return false;
      for (std::size_t i = 0; i < packed.size(); ++i) {
        // Boxing each double applies the numeric rules, so packed [1.0] equals List [1].
        if (!(Value(packed[i]) == other[i])) return false;
      }
      return true;
    }
    case Kind::Dict: return std::get<Dict>(a.data_) == std::get<Dict>(b.data_);
    case Kind::Object: {
      const ObjectPtr& oa = std::get<ObjectPtr>(a.data_);
      const ObjectPtr& ob = std::get<ObjectPtr>(b.data_);
      // The same pointer is equal at once; otherwise the object's own equals() decides.
      return oa == ob || oa->equals(*ob);
    }
    default: return false;
  }
}

ListItems list_items(const Value& list) {
  // A packed list gives a view over its doubles with nothing boxed; for any other kind, as_list
  // raises TypeError "expected list, got <type>".
  if (list.is_packed()) return ListItems(list.doubles());
  return ListItems(list.as_list());
}

}  // namespace kalvorcore
