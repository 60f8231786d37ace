/*
 * Gives template values Python's runtime behaviour: tuple, undefined, namespace and loop objects;
 * variable lookup through frames; text, truth, iteration and length; attribute, item and slice
 * access; arithmetic, comparison and membership; and printf-style % formatting. Undefined values
 * are objects carrying a message. Attribute and item access, arithmetic, negation and ordering
 * raise that message at once. to_text, truth, iterate, length, equality and membership pass values
 * to Policy::check instead and, when it returns, go on with an empty, zero or false result. Errors
 * are thrown with Python's message wording.
 */
#include "kalvorcore/platform/jinja/runtime.hpp"

#include <cmath>
#include <limits>

#include "kalvorcore/platform/jinja/text.hpp"
#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::jinja {

bool is_undefined(const Value& v) { return as_undefined(v) != nullptr; }

Value make_tuple(List items) { return Value(std::make_shared<Tuple>(std::move(items))); }

// Tuples, undefined values and namespaces are all Object values told apart by dynamic_cast; any
// non-object gives null.
const Tuple* as_tuple(const Value& v) {
  return v.is_object() ? dynamic_cast<const Tuple*>(v.as_object().get()) : nullptr;
}

std::string Tuple::repr() const { return repr_tuple(items); }

Value make_undefined(std::string message) { return Value(std::make_shared<Undefined>(std::move(message))); }

const Undefined* as_undefined(const Value& v) {
  return v.is_object() ? dynamic_cast<const Undefined*>(v.as_object().get()) : nullptr;
}

// Callers test as_undefined first, so v is an undefined value here.
void raise_undefined(const Value& v) { throw UndefinedError(as_undefined(v)->message()); }

// Jinja's type names for messages, e.g. "jinja2.utils.Namespace object" for a namespace and the
// type name plus " object" otherwise.
std::string object_type_repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "None";
    case Value::Kind::Object: {
      if (as_undefined(v) != nullptr) return "jinja2.runtime.Undefined object";
      if (dynamic_cast<const Namespace*>(v.as_object().get()) != nullptr) return "jinja2.utils.Namespace object";
      return v.type_name() + " object";
    }
    default: return v.type_name() + " object";
  }
}

std::string Namespace::repr() const { return "<Namespace " + kalvorcore::repr(Value(attrs)) + ">"; }

// Walks from this frame up through its parents; in each frame the vars are searched first, then
// aliases, then the frame's context. stable is set false for a vars hit and true for an alias or
// context hit, and is left untouched on a miss.
const Value* Frame::find(std::string_view name, bool* stable) const {
  for (const Frame* f = this; f != nullptr; f = f->parent.get()) {
    if (const Value* v = f->vars.find(name)) {
      if (stable != nullptr) *stable = false;
      return v;
    }
    if (const auto it = f->aliases.find(name); it != f->aliases.end()) {
      if (stable != nullptr) *stable = true;
      return it->second;
    }
    if (f->context != nullptr) {
      if (const Value* v = f->context->find(name)) {
        if (stable != nullptr) *stable = true;
        return v;
      }
    }
  }
  return nullptr;
}

void Frame::set(std::string_view name, Value value) {
  // Erasing the alias keeps a name in at most one of the two maps; alias below does the reverse.
  if (const auto it = aliases.find(name); it != aliases.end()) aliases.erase(it);
  vars.set(name, std::move(value));
}

void Frame::alias(std::string_view name, const Value* value) {
  vars.erase(name);
  // Only the pointer is stored, so the pointed-to Value must stay alive as long as the alias can
  // be found.
  aliases.insert_or_assign(std::string(name), value);
}

std::string Loop::repr() const {
  // A 1-based position over the length, e.g. "<LoopContext 2/5>" at index0 1 of five items.
  return "<LoopContext " + std::to_string(index0_ + 1) + "/" + std::to_string(items_->size()) + ">";
}

// At index0 1 of four items: index 2, revindex 3, revindex0 2, first and last false. depth stays 1
// because the parser rejects recursive loops. previtem and nextitem are undefined at the ends, and
// unknown names give nullopt.
std::optional<Value> Loop::get_attribute(std::string_view name) const {
  const auto n = static_cast<std::int64_t>(items_->size());
  const auto i = static_cast<std::int64_t>(index0_);
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(n - i);
  if (name == "revindex0") return Value(n - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i == n - 1);
  if (name == "length") return Value(n);
  if (name == "depth") return Value(1);
  if (name == "depth0") return Value(0);
  if (name == "previtem") return i > 0 ? (*items_)[index0_ - 1] : make_undefined("there is no previous item");
  if (name == "nextitem") return i + 1 < n ? (*items_)[index0_ + 1] : make_undefined("there is no next item");
  if (name == "cycle") {
    const std::size_t index0 = index0_;
    // cycle captures the position, so cycle('a', 'b') at index0 3 returns args[3 % 2], which is
    // 'b'.
    return Value(std::make_shared<Callable>("cycle", [index0](const List& args, const Dict&) {
      if (args.empty()) throw TypeError("no items for cycling given");
      return args[index0 % args.size()];
    }));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- text, truth, iteration

std::string to_text(const Value& v, const Policy& policy) {
  // An undefined value passes Policy::check and then renders as empty text.
  if (as_undefined(v) != nullptr) {
    policy.check(v);
    return "";
  }
  return str(v);
}

bool truth(const Value& v, const Policy& policy) {
  // Policy::check sees every value here, not only undefined ones.
  policy.check(v);
  return v.truthy();
}

// Lists are copied through list_items, dicts give their keys in the dict's order, and strings give
// one string per sequence as utf8::decode measures it, so "aé" gives ["a", "é"]. Tuples give their
// items and an undefined value gives nothing after the check.
List iterate(const Value& v, const Policy& policy) {
  switch (v.kind()) {
    case Value::Kind::List: {
      const ListItems items = list_items(v);
      return List(items.begin(), items.end());
    }
    case Value::Kind::Dict: {
      List keys;
      for (const auto& [key, value] : v.as_dict()) keys.emplace_back(key);
      return keys;
    }
    case Value::Kind::Str: {
      List chars;
      const std::string& s = v.as_str();
      for (std::size_t p = 0; p < s.size();) {
        const std::size_t len = utf8::decode(s, p).length;
        chars.emplace_back(s.substr(p, len));
        p += len;
      }
      return chars;
    }
    default:
      if (const Tuple* t = as_tuple(v)) return t->items;
      if (as_undefined(v) != nullptr) {
        policy.check(v);
        return {};
      }
      throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

std::int64_t length(const Value& v, const Policy& policy) {
  // An undefined value counts as length 0 once the policy lets it through.
  if (as_undefined(v) != nullptr) {
    policy.check(v);
    return 0;
  }
  if (v.is_str() || v.is_list() || v.is_dict()) return static_cast<std::int64_t>(v.size());
  if (const Tuple* t = as_tuple(v)) return static_cast<std::int64_t>(t->items.size());
  throw TypeError("object of type '" + v.type_name() + "' has no len()");
}

// ---------------------------------------------------------------- attributes and items

namespace {

// Returns an undefined value rather than throwing, so the failure shows only when the result is
// used; string keys read "has no attribute" and others "has no element".
Value missing(const Value& obj, const Value& key) {
  if (key.is_str()) return make_undefined(repr_text(object_type_repr(obj)) + " has no attribute " + repr(key));
  return make_undefined(repr_text(object_type_repr(obj)) + " has no element " + repr(key));
}

Value method(std::string name, Callable::Function f) { return Value(std::make_shared<Callable>(std::move(name), std::move(f))); }

// E.g. min 0, max 1 and two arguments give "strip() takes from 0 to 1 arguments (2 given)".
void expect_args(const std::string& name, const List& args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max) {
    throw TypeError(name + "() takes " + (min == max ? std::to_string(min) : "from " + std::to_string(min) + " to " + std::to_string(max)) +
                    " arguments (" + std::to_string(args.size()) + " given)");
  }
}

const std::string& text_arg(const std::string& name, const Value& v) {
  if (!v.is_str()) throw TypeError(name + "() argument must be str, not " + v.type_name());
  return v.as_str();
}

// A negative count means no limit. For an empty old the replacement goes before each code point
// and once at the end while the count allows: "ab" with "-" gives "-a-b-", with count 2 "-a-b",
// with count 1 "-ab". Otherwise matches are found left to right without overlap: "aaa" with old
// "aa" and repl "b" gives "ba".
std::string replace_text(const std::string& s, const std::string& old, const std::string& repl, std::int64_t count) {
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement before every code point and at the end.
    std::int64_t done = 0;
    std::size_t p = 0;
    for (; p < s.size() && (count < 0 || done < count); ++done) {
      out += repl;
      const std::size_t len = utf8::decode(s, p).length;
      out.append(s, p, len);
      p += len;
    }
    if (p >= s.size() && (count < 0 || done < count)) {
      out += repl;
    } else {
      out.append(s, p, std::string::npos);
    }
    return out;
  }
  std::size_t from = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    const std::size_t at = s.find(old, from);
    if (at == std::string::npos) break;
    out.append(s, from, at - from);
    out += repl;
    from = at + old.size();
    ++done;
  }
  out.append(s, from, std::string::npos);
  return out;
}

// Each method is a Callable holding its own copy of s; an unknown name gives a none value, which
// own_attribute turns into nullopt.
Value str_method(const std::string& s, std::string_view name) {
  const std::string n(name);
  if (name == "upper") return method(n, [s](const List&, const Dict&) { return Value(upper(s)); });
  if (name == "lower") return method(n, [s](const List&, const Dict&) { return Value(lower(s)); });
  if (name == "capitalize") return method(n, [s](const List&, const Dict&) { return Value(capitalize(s)); });
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    return method(n, [s, n](const List& args, const Dict&) {
      expect_args(n, args, 0, 1);
      if (!args.empty() && !args[0].is_none()) {
        const std::string& chars = text_arg(n, args[0]);
        if (n == "strip") return Value(strip_chars(s, chars));
        // One-sided strips with characters: strip both, then restore the kept side.
        const std::string both = strip_chars(s, chars);
        if (both.empty()) return Value("");
        // E.g. "xxaxx".lstrip("x"): both is "a", found at 2, giving "axx".
        const std::size_t at = s.find(both);
        return Value(n == "lstrip" ? s.substr(at) : s.substr(0, at + both.size()));
      }
      return Value(std::string(n == "strip" ? strip(s) : n == "lstrip" ? lstrip(s) : rstrip(s)));
    });
  }
  if (name == "startswith" || name == "endswith") {
    return method(n, [s, n](const List& args, const Dict&) {
      expect_args(n, args, 1, 1);
      const std::string& t = text_arg(n, args[0]);
      // Both tests take exactly one string and compare bytes.
      if (n == "startswith") return Value(s.compare(0, t.size(), t) == 0);
      return Value(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
    });
  }
  if (name == "replace") {
    return method(n, [s](const List& args, const Dict&) {
      expect_args("replace", args, 2, 3);
      // The optional third argument is read with as_int as the replacement count.
      const std::int64_t count = args.size() == 3 ? args[2].as_int() : -1;
      return Value(replace_text(s, text_arg("replace", args[0]), text_arg("replace", args[1]), count));
    });
  }
  if (name == "split") {
    return method(n, [s](const List& args, const Dict&) {
      expect_args("split", args, 0, 1);
      List parts;
      // With no separator, splits on runs of Python whitespace and drops the outer runs: " a  b "
      // gives ["a", "b"]. Bytes that do not decode as valid UTF-8 never count as space.
      if (args.empty() || args[0].is_none()) {
        std::string_view rest = lstrip(s);
        while (!rest.empty()) {
          std::size_t p = 0;
          while (p < rest.size()) {
            const utf8::Decoded d = utf8::decode(rest, p);
            if (d.valid && is_py_space(d.code_point)) break;
            p += d.length;
          }
          parts.emplace_back(std::string(rest.substr(0, p)));
          rest = lstrip(rest.substr(p));
        }
        return Value(std::move(parts));
      }
      const std::string& sep = text_arg("split", args[0]);
      // With a separator, empty fields are kept: "a,,b" split on "," gives ["a", "", "b"]. No
      // maxsplit is accepted.
      if (sep.empty()) throw ValueError("empty separator");
      std::size_t from = 0;
      while (true) {
        const std::size_t at = s.find(sep, from);
        if (at == std::string::npos) break;
        parts.emplace_back(s.substr(from, at - from));
        from = at + sep.size();
      }
      parts.emplace_back(s.substr(from));
      return Value(std::move(parts));
    });
  }
  return Value();  // none: no such method
}

// These names resolve to dict methods before dict keys, so find_attribute does not return a key
// with one of these names.
bool is_dict_method(std::string_view name) {
  return name == "items" || name == "keys" || name == "values" || name == "get";
}

// Each method captures the dict value d; get looks up only string keys and otherwise returns its
// default or none.
Value dict_method(const Value& d, std::string_view name) {
  const std::string n(name);
  if (name == "items") {
    return method(n, [d](const List& args, const Dict&) {
      expect_args("items", args, 0, 0);
      List out;
      for (const auto& [key, value] : d.as_dict()) out.push_back(make_tuple({key, value}));
      return Value(std::move(out));
    });
  }
  if (name == "keys") {
    return method(n, [d](const List& args, const Dict&) {
      expect_args("keys", args, 0, 0);
      List out;
      for (const auto& [key, value] : d.as_dict()) out.emplace_back(key);
      return Value(std::move(out));
    });
  }
  if (name == "values") {
    return method(n, [d](const List& args, const Dict&) {
      expect_args("values", args, 0, 0);
      List out;
      for (const auto& [key, value] : d.as_dict()) out.push_back(value);
      return Value(std::move(out));
    });
  }
  if (name == "get") {
    return method(n, [d](const List& args, const Dict&) {
      expect_args("get", args, 1, 2);
      if (args[0].is_str()) {
        if (const Value* v = d.as_dict().find(args[0].as_str())) return *v;
      }
      return args.size() == 2 ? args[1] : Value();
    });
  }
  return Value();
}

// The attribute itself, or none when the object has no such attribute.
std::optional<Value> own_attribute(const Value& obj, std::string_view name) {
  // Dict keys are not looked at here, so get_attribute's method lookup wins: d.items is the method
  // even when the dict has an "items" key.
  switch (obj.kind()) {
    case Value::Kind::Dict: {
      Value m = dict_method(obj, name);
      if (!m.is_none()) return m;
      return std::nullopt;
    }
    case Value::Kind::Str: {
      Value m = str_method(obj.as_str(), name);
      if (!m.is_none()) return m;
      return std::nullopt;
    }
    case Value::Kind::Object: {
      const Object* o = obj.as_object().get();
      if (const auto* ns = dynamic_cast<const Namespace*>(o)) {
        if (const Value* v = ns->attrs.find(name)) return *v;
        return std::nullopt;
      }
      if (const auto* a = dynamic_cast<const Attributes*>(o)) return a->get_attribute(name);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Python's index normalisation for one position; nullopt when out of range.
std::optional<std::size_t> normalise_index(std::int64_t i, std::size_t size) {
  // With size 3: -1 gives 2, while -4 and 3 give nullopt.
  const auto n = static_cast<std::int64_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return static_cast<std::size_t>(i);
}

std::vector<std::string_view> code_points(const std::string& s) {
  // The views point into s and are only valid while s lives; get_item and get_slice use them at
  // once.
  std::vector<std::string_view> out;
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t len = utf8::decode(s, p).length;
    out.push_back(std::string_view(s).substr(p, len));
    p += len;
  }
  return out;
}

// Bools index as integers, so True selects item 1.
bool is_int_like(const Value& v) { return v.is_int() || v.is_bool(); }
std::int64_t int_of(const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); }

}  // namespace

// Lookup order: an undefined object raises, then methods and object attributes, then dict keys;
// anything else gives a missing undefined.
Value get_attribute(const Value& obj, std::string_view name) {
  if (as_undefined(obj) != nullptr) raise_undefined(obj);
  if (std::optional<Value> v = own_attribute(obj, name)) return *v;
  if (obj.is_dict()) {
    if (const Value* v = obj.as_dict().find(name)) return *v;
  }
  return missing(obj, Value(std::string(name)));
}

// Null when obj is not a dict, when name is one of the dict method names, or when the key is
// absent.
const Value* find_attribute(const Value& obj, std::string_view name) {
  if (as_undefined(obj) != nullptr) raise_undefined(obj);
  if (!obj.is_dict() || is_dict_method(name)) return nullptr;
  return obj.as_dict().find(name);
}

// Gives pointers into tuple, dict or list storage without copying; strings and any other key or
// object type give null.
const Value* find_item(const Value& obj, const Value& key) {
  if (as_undefined(obj) != nullptr) raise_undefined(obj);
  if (const Tuple* t = as_tuple(obj); t != nullptr && is_int_like(key)) {
    const auto i = normalise_index(int_of(key), t->items.size());
    return i ? &t->items[*i] : nullptr;
  }
  if (obj.is_dict() && key.is_str()) return obj.as_dict().find(key.as_str());
  // An item held as a bare double has no Value to point at: get_item copies it out.
  if (obj.is_list() && is_int_like(key)) {
    const ListItems items = list_items(obj);
    const auto i = normalise_index(int_of(key), items.size());
    return i ? items.stored(*i) : nullptr;
  }
  return nullptr;
}

// Tuples and lists take int-like keys with negative indexing, and strings index by code point, so
// "aé"[-1] gives "é". Out-of-range indexes give a missing undefined, and a string key that is not
// found falls back to attributes, so s['upper'] on a string gives the method.
Value get_item(const Value& obj, const Value& key) {
  if (as_undefined(obj) != nullptr) raise_undefined(obj);
  if (const Tuple* t = as_tuple(obj); t != nullptr && is_int_like(key)) {
    if (auto i = normalise_index(int_of(key), t->items.size())) return t->items[*i];
    return missing(obj, key);
  }
  switch (obj.kind()) {
    case Value::Kind::Dict:
      if (key.is_str()) {
        if (const Value* v = obj.as_dict().find(key.as_str())) return *v;
      }
      break;
    case Value::Kind::List:
      if (is_int_like(key)) {
        const ListItems items = list_items(obj);
        if (auto i = normalise_index(int_of(key), items.size())) return items[*i];
        return missing(obj, key);
      }
      break;
    case Value::Kind::Str:
      if (is_int_like(key)) {
        const auto chars = code_points(obj.as_str());
        if (auto i = normalise_index(int_of(key), chars.size())) return Value(std::string(chars[*i]));
        return missing(obj, key);
      }
      break;
    default: break;
  }
  if (key.is_str()) {
    if (std::optional<Value> v = own_attribute(obj, key.as_str())) return *v;
  }
  return missing(obj, key);
}

// Indices must be int-like or none; the step defaults to 1 and zero raises. Tuples slice their
// item list and wrap the result again, and objects that are neither list nor string give a missing
// undefined.
Value get_slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  if (as_undefined(obj) != nullptr) raise_undefined(obj);
  auto index = [](const Value& v) -> std::optional<std::int64_t> {
    if (v.is_none()) return std::nullopt;
    if (!is_int_like(v)) throw TypeError("slice indices must be integers or None or have an __index__ method");
    return int_of(v);
  };
  const std::optional<std::int64_t> a = index(start);
  const std::optional<std::int64_t> b = index(stop);
  const std::int64_t c = index(step).value_or(1);
  if (c == 0) throw ValueError("slice step cannot be zero");
  std::vector<Value> items;
  std::vector<std::string_view> chars;
  std::int64_t n = 0;
  if (const Tuple* t = as_tuple(obj)) {
    return make_tuple(get_slice(Value(t->items), start, stop, step).as_list());
  }
  if (obj.is_list()) {
    n = static_cast<std::int64_t>(obj.as_list().size());
  } else if (obj.is_str()) {
    chars = code_points(obj.as_str());
    n = static_cast<std::int64_t>(chars.size());
  } else {
    return missing(obj, Value());
  }
  // PySlice_AdjustIndices.
  auto adjust = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t x = *v;
    if (x < 0) {
      x += n;
      if (x < 0) x = c < 0 ? -1 : 0;
    } else if (x >= n) {
      x = c < 0 ? n - 1 : n;
    }
    return x;
  };
  const std::int64_t lo = adjust(a, c < 0 ? n - 1 : 0);
  const std::int64_t hi = adjust(b, c < 0 ? -1 : n);
  if (obj.is_list()) {
    List out;
    for (std::int64_t i = lo; c > 0 ? i < hi : i > hi; i += c) out.push_back(obj.as_list()[static_cast<std::size_t>(i)]);
    return Value(std::move(out));
  }
  std::string out;
  for (std::int64_t i = lo; c > 0 ? i < hi : i > hi; i += c) out += chars[static_cast<std::size_t>(i)];
  return Value(std::move(out));
}

// ---------------------------------------------------------------- arithmetic

namespace {

// Bools count as numbers and stay on the integer path, so True + 1 gives 2.
bool is_numeric(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }
double float_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.as_float(); }

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  const std::string shown = op == "**" ? "** or pow()" : std::string(op);
  throw TypeError("unsupported operand type(s) for " + shown + ": '" + a.type_name() + "' and '" + b.type_name() + "'");
}

[[noreturn]] void overflow() { throw ValueError("integer overflow"); }

// Zero or negative counts give an empty result: "ab" * 3 gives "ababab" and "ab" * -1 gives "".
Value repeat(const Value& seq, std::int64_t times) {
  if (seq.is_str()) {
    std::string out;
    for (std::int64_t i = 0; i < times; ++i) out += seq.as_str();
    return Value(std::move(out));
  }
  List out;
  for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), seq.as_list().begin(), seq.as_list().end());
  return Value(std::move(out));
}

// CPython's float floor division and modulo (float_divmod).
std::pair<double, double> float_divmod(double vx, double wx) {
  // For -7.0 and 2.0: fmod gives -1 and div -3; the remainder's sign differs from the divisor's,
  // so mod becomes 1 and div -4, giving -7.0 // 2 = -4.0 and -7.0 % 2 = 1.0. A zero remainder
  // takes the divisor's sign.
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  return {floordiv, mod};
}

// Square-and-multiply with every product checked; for 3 ** 5 result goes 3, then 243 while b goes
// 9, then 81. The squaring is skipped once exp reaches zero, since an unused square could overflow
// needlessly.
Value int_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  std::int64_t b = base;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, b, &result)) overflow();
    }
    exp >>= 1;
    if (exp > 0 && __builtin_mul_overflow(b, b, &b)) overflow();
  }
  return Value(result);
}

}  // namespace

// Undefined operands raise before any dispatch. ints also covers bools, and int64 overflow raises
// ValueError instead of wrapping.
Value binary_op(std::string_view op, const Value& a, const Value& b) {
  if (as_undefined(a) != nullptr) raise_undefined(a);
  if (as_undefined(b) != nullptr) raise_undefined(b);
  const bool numbers = is_numeric(a) && is_numeric(b);
  const bool ints = numbers && !a.is_float() && !b.is_float();
  if (op == "+") {
    if (ints) {
      std::int64_t r;
      if (__builtin_add_overflow(int_of(a), int_of(b), &r)) overflow();
      return Value(r);
    }
    if (numbers) return Value(float_of(a) + float_of(b));
    if (a.is_str() && b.is_str()) return Value(a.as_str() + b.as_str());
    if (as_tuple(a) != nullptr && as_tuple(b) != nullptr) {
      List out = as_tuple(a)->items;
      out.insert(out.end(), as_tuple(b)->items.begin(), as_tuple(b)->items.end());
      return make_tuple(std::move(out));
    }
    if (a.is_list() && b.is_list()) {
      List out = a.as_list();
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value(std::move(out));
    }
    if (a.is_str() || a.is_list()) {
      throw TypeError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() + "\") to " + a.type_name());
    }
    unsupported(op, a, b);
  }
  if (op == "-") {
    if (ints) {
      std::int64_t r;
      if (__builtin_sub_overflow(int_of(a), int_of(b), &r)) overflow();
      return Value(r);
    }
    if (numbers) return Value(float_of(a) - float_of(b));
    unsupported(op, a, b);
  }
  if (op == "*") {
    if (ints) {
      std::int64_t r;
      if (__builtin_mul_overflow(int_of(a), int_of(b), &r)) overflow();
      return Value(r);
    }
    if (numbers) return Value(float_of(a) * float_of(b));
    if (as_tuple(a) != nullptr && is_int_like(b)) return make_tuple(repeat(Value(as_tuple(a)->items), int_of(b)).as_list());
    if (as_tuple(b) != nullptr && is_int_like(a)) return make_tuple(repeat(Value(as_tuple(b)->items), int_of(a)).as_list());
    if ((a.is_str() || a.is_list()) && is_int_like(b)) return repeat(a, int_of(b));
    if ((b.is_str() || b.is_list()) && is_int_like(a)) return repeat(b, int_of(a));
    if (a.is_str() || a.is_list()) throw TypeError("can't multiply sequence by non-int of type '" + b.type_name() + "'");
    if (b.is_str() || b.is_list()) throw TypeError("can't multiply sequence by non-int of type '" + a.type_name() + "'");
    unsupported(op, a, b);
  }
  if (op == "/") {
    if (!numbers) unsupported(op, a, b);
    if (float_of(b) == 0.0) throw ZeroDivisionError("division by zero");
    return Value(float_of(a) / float_of(b));
  }
  if (op == "//") {
    if (!numbers) unsupported(op, a, b);
    if (ints) {
      const std::int64_t x = int_of(a);
      const std::int64_t y = int_of(b);
      if (y == 0) throw ZeroDivisionError("integer division or modulo by zero");
      // This pair overflows C++ division, so it is reported before dividing.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) overflow();
      std::int64_t q = x / y;
      // C++ division truncates toward zero; the decrement rounds toward negative infinity: -7 // 2
      // is -3 truncated, the remainder is nonzero and the signs differ, giving -4.
      if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
      return Value(q);
    }
    if (float_of(b) == 0.0) throw ZeroDivisionError("float floor division by zero");
    return Value(float_divmod(float_of(a), float_of(b)).first);
  }
  if (op == "%") {
    // A string on the left formats its right operand as the argument tuple, using a default
    // Policy.
    if (a.is_str()) return Value(percent_format(a.as_str(), b, false, Policy{}));
    if (!numbers) unsupported(op, a, b);
    if (ints) {
      const std::int64_t x = int_of(a);
      const std::int64_t y = int_of(b);
      if (y == 0) throw ZeroDivisionError("integer modulo by zero");
      // Any value modulo -1 is 0, and returning early avoids INT64_MIN % -1, which C++ leaves
      // undefined.
      if (y == -1) return Value(0);
      std::int64_t m = x % y;
      // Moves the remainder to the divisor's sign: -7 % 2 is -1 in C++, plus 2 gives 1.
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      return Value(m);
    }
    if (float_of(b) == 0.0) throw ZeroDivisionError("float modulo");
    return Value(float_divmod(float_of(a), float_of(b)).second);
  }
  if (op == "**") {
    if (!numbers) unsupported(op, a, b);
    // Negative integer exponents take the float path, so 2 ** -1 gives 0.5.
    if (ints && int_of(b) >= 0) return int_pow(int_of(a), int_of(b));
    const double x = float_of(a);
    const double y = float_of(b);
    if (x == 0.0 && y < 0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
    // A negative base with a finite fractional exponent raises; infinite exponents go on to
    // std::pow.
    if (x < 0 && y != std::floor(y) && std::isfinite(y)) throw ValueError("complex results are not supported");
    return Value(std::pow(x, y));
  }
  throw RuntimeError("unknown operator " + std::string(op));
}

Value negate(const Value& v) {
  if (as_undefined(v) != nullptr) raise_undefined(v);
  if (v.is_float()) return Value(-v.as_float());
  if (is_int_like(v)) {
    const std::int64_t i = int_of(v);
    // INT64_MIN has no positive int64 counterpart. Bools negate as integers, so -True gives -1.
    if (i == std::numeric_limits<std::int64_t>::min()) overflow();
    return Value(-i);
  }
  throw TypeError("bad operand type for unary -: '" + v.type_name() + "'");
}

namespace {

// -1, 0, 1, or 2 for unordered (NaN); exact for int64 against double.
int compare_numbers(const Value& a, const Value& b) {
  // When neither side is a float both compare as int64; otherwise both widen to long double, and a
  // NaN on either side gives 2.
  if (!a.is_float() && !b.is_float()) {
    const std::int64_t x = int_of(a);
    const std::int64_t y = int_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const long double x = a.is_float() ? static_cast<long double>(a.as_float()) : static_cast<long double>(int_of(a));
  const long double y = b.is_float() ? static_cast<long double>(b.as_float()) : static_cast<long double>(int_of(b));
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : x > y ? 1 : 0;
}

// A NaN makes every ordering false, and strings compare bytewise with std::string::compare. Lists
// compare at their first unequal element, otherwise by length, so [1, 2] < [1, 2, 3] is true.
// Tuples compare through their item lists, and any other pairing throws.
bool ordered(std::string_view op, const Value& a, const Value& b) {
  if (is_numeric(a) && is_numeric(b)) {
    const int c = compare_numbers(a, b);
    if (c == 2) return false;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }
  if (a.is_str() && b.is_str()) {
    const int c = a.as_str().compare(b.as_str());
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }
  if (as_tuple(a) != nullptr && as_tuple(b) != nullptr) return ordered(op, Value(as_tuple(a)->items), Value(as_tuple(b)->items));
  if (a.is_list() && b.is_list()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    if (i < x.size() && i < y.size()) return ordered(op, x[i], y[i]);
    const int c = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }
  throw TypeError("'" + std::string(op) + "' not supported between instances of '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

}  // namespace

bool compare(std::string_view op, const Value& a, const Value& b, const Policy& policy) {
  // Membership swaps the operands: "a in b" asks whether b contains a.
  if (op == "in") return contains(b, a, policy);
  if (op == "not in") return !contains(b, a, policy);
  if (op == "==" || op == "!=") {
    // Equality passes both sides through the policy, then compares with Value's ==; ordering
    // raises for undefined operands instead.
    policy.check(a);
    policy.check(b);
    return (a == b) == (op == "==");
  }
  if (as_undefined(a) != nullptr) raise_undefined(a);
  if (as_undefined(b) != nullptr) raise_undefined(b);
  return ordered(op, a, b);
}

// Strings search for a substring and need a string item, lists and tuples compare each element
// with ==, and dicts only hold string keys, so any other item gives false. An undefined container
// gives false once the policy lets it through.
bool contains(const Value& container, const Value& item, const Policy& policy) {
  policy.check(container);
  policy.check(item);
  switch (container.kind()) {
    case Value::Kind::Str:
      if (!item.is_str()) throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
      return container.as_str().find(item.as_str()) != std::string::npos;
    case Value::Kind::List:
      for (const Value& v : list_items(container)) {
        if (v == item) return true;
      }
      return false;
    case Value::Kind::Dict: return item.is_str() && container.as_dict().contains(item.as_str());
    default:
      if (const Tuple* t = as_tuple(container)) {
        for (const Value& v : t->items) {
          if (v == item) return true;
        }
        return false;
      }
      if (as_undefined(container) != nullptr) return false;
      throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// ---------------------------------------------------------------- percent formatting

std::string percent_format(const std::string& format, const Value& args, bool spread, const Policy& policy) {
  // Dict arguments go whole to printf_format for "%(name)s" forms. Otherwise the arguments are a
  // tuple's items, a list's items when spread is set, or the single value. Each conversion is sent
  // to printf_format with the literal text before it and one argument: "a%sb%d" with (1, 2) sends
  // "a%s" with 1, then "b%d" with 2, then the empty tail.
  if (args.is_dict()) return printf_format(format, args);
  List items = as_tuple(args) != nullptr ? as_tuple(args)->items : spread && args.is_list() ? args.as_list() : List{args};
  std::string out;
  std::size_t used = 0;
  std::size_t segment_start = 0;
  std::size_t p = 0;
  while (true) {
    p = format.find('%', p);
    if (p == std::string::npos) break;
    std::size_t q = p + 1;
    // "%%" takes no argument and stays in the segment for printf_format.
    if (q < format.size() && format[q] == '%') {
      p = q + 1;
      continue;
    }
    if (q < format.size() && format[q] == '(') {
      const std::size_t close = format.find(')', q);
      q = close == std::string::npos ? format.size() : close + 1;
    }
    while (q < format.size() && std::string_view("-+ #0").find(format[q]) != std::string_view::npos) ++q;
    while (q < format.size() && (format[q] == '*' || (format[q] >= '0' && format[q] <= '9'))) ++q;
    if (q < format.size() && format[q] == '.') {
      ++q;
      while (q < format.size() && (format[q] == '*' || (format[q] >= '0' && format[q] <= '9'))) ++q;
    }
    while (q < format.size() && (format[q] == 'h' || format[q] == 'l' || format[q] == 'L')) ++q;
    if (q >= format.size()) throw ValueError("incomplete format");
    // The conversion character may span several bytes, so its decoded length sets where the
    // segment ends.
    const std::size_t end = q + utf8::decode(format, q).length;
    std::string segment = format.substr(segment_start, end - segment_start);
    if (used >= items.size()) throw TypeError("not enough arguments for format string");
    Value arg = items[used++];
    // An undefined argument becomes empty text for %s and the word Undefined for %r, by switching
    // that conversion to %s; any other conversion raises after the policy check.
    if (as_undefined(arg) != nullptr) {
      const char conversion = q < format.size() ? format[q] : '\0';
      policy.check(arg);
      if (conversion == 's') {
        arg = Value("");
      } else if (conversion == 'r') {
        segment[segment.size() - 1] = 's';
        arg = Value("Undefined");
      } else {
        raise_undefined(arg);
      }
    }
    out += printf_format(segment, arg);
    segment_start = p = end;
  }
  // Unused arguments raise, just as too few did above.
  if (used < items.size()) throw TypeError("not all arguments converted during string formatting");
  // The tail holds no conversion; an empty dict lets "%%" through without an argument.
  out += printf_format(std::string_view(format).substr(segment_start), Value(Dict{}));
  return out;
}

}  // namespace kalvorcore::jinja
