// Jinja's built-in filters, tests and globals, each with the semantics of Jinja's own
// Python implementation (jinja2.filters, jinja2.tests, jinja2.defaults).

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kalvorcore/platform/jinja/runtime.hpp"
#include "kalvorcore/platform/jinja/text.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::jinja {
namespace {

// Binds positional and keyword arguments to a filter's parameters (after the value).
std::vector<std::optional<Value>> bind(std::string_view filter, const std::vector<std::string_view>& params,
                                       const List& args, const Dict& kwargs) {
  // Positional arguments fill the parameters in order, and keywords are matched by name. Unfilled
  // slots stay nullopt so that each filter applies its own default. For example, join with args
  // ["-"] and kwargs attribute="n" gives ["-", "n"].
  if (args.size() > params.size()) {
    throw TypeError("filter '" + std::string(filter) + "' takes at most " + std::to_string(params.size()) +
                    " argument(s) (" + std::to_string(args.size()) + " given)");
  }
  std::vector<std::optional<Value>> out(params.size());
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = args[i];
  for (const auto& [key, value] : kwargs) {
    std::size_t i = 0;
    while (i < params.size() && params[i] != key) ++i;
    if (i == params.size()) {
      throw TypeError("filter '" + std::string(filter) + "' got an unexpected keyword argument '" + key + "'");
    }
    // A keyword naming a slot already filled by a positional argument is rejected.
    if (out[i]) throw TypeError("filter '" + std::string(filter) + "' got multiple values for argument '" + key + "'");
    out[i] = value;
  }
  return out;
}

// bool counts as an integer, as in Python.
bool is_int_like(const Value& v) { return v.is_int() || v.is_bool(); }
std::int64_t int_of(const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); }

// An absent argument gives the fallback; any non-integer, floats included, raises TypeError.
std::int64_t int_arg(std::string_view filter, const std::optional<Value>& v, std::int64_t fallback) {
  if (!v) return fallback;
  if (!is_int_like(*v)) {
    throw TypeError("filter '" + std::string(filter) + "' expects an integer, not " + v->type_name());
  }
  return int_of(*v);
}

// Python's int(text, base): blanks around, a sign, an optional base prefix, digits with
// single underscores between them. nullopt when Python would raise ValueError (or the
// number leaves int64).
std::optional<std::int64_t> parse_py_int(std::string_view text, int base) {
  // For example, " -0x_1F " with base 0 is stripped and found negative. The 0x prefix selects base
  // 16, the prefix and its one permitted underscore are dropped, and "1F" gives 31, so the result
  // is -31.
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // `| 0x20` lowercases an ASCII letter, so 0X, 0O and 0B match too.
  auto has_prefix = [&](char p) { return s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == p; };
  bool prefixed = false;
  if (base == 0) {
    if (has_prefix('x'))
      base = 16, prefixed = true;
    else if (has_prefix('o'))
      base = 8, prefixed = true;
    else if (has_prefix('b'))
      base = 2, prefixed = true;
    else
      base = 10;
  } else if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    prefixed = true;
  }
  // Rejects bases outside 2..36 that the caller passed; base 0 has already been resolved above.
  if (base < 2 || base > 36) return std::nullopt;
  if (prefixed) {
    s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  // Starting as true makes a leading '_' fail. "1__0" fails on the second underscore, and a
  // trailing '_' fails after the loop.
  bool last_underscore = true;  // no leading underscore
  bool all_zero = true;
  for (char c : s) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int d;
    // Letters map to 10..35 regardless of case, and a digit not below the base, such as '9' in
    // base 8, is rejected.
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    all_zero = all_zero && d == 0;
    // Any overflow of the unsigned accumulator rejects the text, just as a value outside int64
    // would be.
    if (__builtin_mul_overflow(magnitude, static_cast<unsigned long long>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned long long>(d), &magnitude)) {
      return std::nullopt;
    }
    last_underscore = false;
  }
  if (last_underscore) return std::nullopt;
  (void)all_zero;
  // A negative number may reach one more than a positive one: the magnitude of the int64 minimum.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (magnitude > limit) return std::nullopt;
  // Negating in unsigned arithmetic and then casting yields the negative value. A magnitude of
  // 2^63 becomes the int64 minimum.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Python's float(text).
std::optional<double> parse_py_float(std::string_view text) {
  // `clean` is rebuilt without blanks or underscores, because strtod_l does not accept
  // underscores.
  std::string_view s = strip(text);
  std::string clean;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string rest;
  for (char c : s.substr(i)) rest += static_cast<char>(c | 0x20);
  // inf, infinity and nan match in any case, with an optional sign.
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    const double v = rest == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return clean == "-" ? -v : v;
  }
  bool digits = false;
  bool prev_digit = false;
  bool seen_dot = false;
  bool seen_exp = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      clean += c;
      digits = true;
      prev_digit = true;
    } else if (c == '_') {
      // An underscore must sit between two digits: "1_0" passes, while "_1", "1_" and "1__0" fail.
      if (!prev_digit || i + 1 >= s.size() || !(s[i + 1] >= '0' && s[i + 1] <= '9')) return std::nullopt;
      prev_digit = false;
    } else if (c == '.' && !seen_dot && !seen_exp) {
      clean += c;
      seen_dot = true;
      prev_digit = false;
    } else if ((c == 'e' || c == 'E') && digits && !seen_exp) {
      clean += 'e';
      seen_exp = true;
      prev_digit = false;
      digits = false;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) clean += s[++i];
    } else {
      return std::nullopt;
    }
  }
  // Text with no digits, such as "." or "+", is rejected.
  if (!digits) return std::nullopt;
  // The C locale keeps '.' as the decimal point whatever the process locale is. It is created
  // once, on first use.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(clean.c_str(), nullptr, c_locale);
}

// int(x) of a finite or non-finite float, as Python raises for the latter.
std::int64_t truncate_float(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(x);
  // This is the int64 range as doubles: -2^63 itself is allowed, and 2^63 is not.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) throw ValueError("integer overflow");
  return static_cast<std::int64_t>(t);
}

// A text is tried as an integer in `base`, then as a float, where the base no longer matters.
// "nan" and other invalid input give the fallback.
Value do_int(const Value& value, const Value& fallback, int base, const Policy&) {
  if (as_undefined(value) != nullptr) raise_undefined(value);  // int(Undefined) raises in Jinja too
  if (value.is_str()) {
    if (auto i = parse_py_int(value.as_str(), base)) return Value(*i);
    // "42.23"|int gives 42: Jinja retries through float.
    if (auto f = parse_py_float(value.as_str())) {
      if (std::isnan(*f)) return fallback;
      return Value(truncate_float(*f));
    }
    return fallback;
  }
  // true gives 1 and false gives 0.
  if (is_int_like(value)) return Value(int_of(value));
  if (value.is_float()) {
    if (std::isnan(value.as_float())) return fallback;
    return Value(truncate_float(value.as_float()));
  }
  // Lists, dicts, none and other values give the fallback.
  return fallback;
}

Value do_float(const Value& value, const Value& fallback) {
  if (as_undefined(value) != nullptr) raise_undefined(value);
  if (value.is_str()) {
    if (auto f = parse_py_float(value.as_str())) return Value(*f);
    return fallback;
  }
  // Integers and bools become floats, while a float is returned unchanged.
  if (is_int_like(value)) return Value(static_cast<double>(int_of(value)));
  if (value.is_float()) return value;
  return fallback;
}

// Python's round(int, ndigits) for negative ndigits: half-even on the exact integer.
std::int64_t round_int(std::int64_t x, std::int64_t ndigits) {
  // For example, round_int(25, -1): p = 10, q = 2, r = 5, and since 2r == p with q even the result
  // stays 20. round_int(35, -1) rounds up to 40, and round_int(-25, -1) gives -20 after r is made
  // non-negative.
  if (ndigits >= 0) return x;
  // Below -18 the power of ten would not fit in int64; the result is 0 then.
  if (ndigits < -18) return 0;
  std::int64_t p = 1;
  for (std::int64_t i = 0; i < -ndigits; ++i) p *= 10;
  std::int64_t q = x / p;
  std::int64_t r = x % p;
  // This makes r non-negative with q as the floor quotient, so the half-even rule below works for
  // negative x too.
  if (r < 0) {
    r += p;
    --q;
  }
  if (2 * r > p || (2 * r == p && (q % 2 != 0))) ++q;
  std::int64_t out;
  // Rounding up near the int64 limits can exceed them.
  if (__builtin_mul_overflow(q, p, &out)) throw ValueError("integer overflow");
  return out;
}

Value do_round(const Value& value, std::int64_t precision, const std::string& method) {
  if (method != "common" && method != "ceil" && method != "floor") {
    throw FilterArgumentError("method must be common, ceil or floor");
  }
  if (!value.is_bool() && !value.is_int() && !value.is_float()) {
    throw TypeError("type " + value.type_name() + " doesn't define __round__ method");
  }
  if (method == "common") {
    if (is_int_like(value)) return Value(round_int(int_of(value), precision));
    // The precision is clamped before narrowing to int, so the cast cannot wrap.
    return Value(py_round(value.as_float(), static_cast<int>(std::clamp<std::int64_t>(precision, -400, 400))));
  }
  // math.floor/ceil(value * 10**precision) / 10**precision
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = is_int_like(value) ? static_cast<double>(int_of(value)) : value.as_float();
  const double scaled = x * scale;
  // These match math.floor and math.ceil raising on NaN and infinity.
  if (std::isnan(scaled)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(scaled)) throw ValueError("cannot convert float infinity to integer");
  return Value((method == "floor" ? std::floor(scaled) : std::ceil(scaled)) / scale);
}

std::string do_join(const Value& value, const std::string& separator, const std::optional<Value>& attribute,
                    const Policy& policy) {
  std::string out;
  bool first = true;
  for (const Value& item : iterate(value, policy)) {
    if (!first) out += separator;
    first = false;
    // A non-none attribute is read from each item through get_item, so dict keys work. The
    // separator goes between items only.
    out += to_text(attribute && !attribute->is_none() ? get_item(item, *attribute) : item, policy);
  }
  return out;
}

}  // namespace

bool has_builtin_filter(std::string_view name) {
  // Searched linearly; the list is short and fixed.
  static constexpr std::string_view names[] = {"length", "count", "string",  "format", "default",   "d",     "join",
                                               "upper",  "lower", "replace", "round",  "int",       "float", "trim",
                                               "first",  "last",  "list",    "abs",    "capitalize"};
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

Value call_builtin_filter(std::string_view name, const Value& value, const List& args, const Dict& kwargs,
                          const Policy& policy) {
  if (name == "length" || name == "count") {
    // Binding an empty parameter list still rejects any arguments given.
    bind(name, {}, args, kwargs);
    return Value(length(value, policy));
  }
  if (name == "string") {
    bind(name, {}, args, kwargs);
    return Value(to_text(value, policy));
  }
  if (name == "format") {
    // Either positional arguments go to percent_format, or keyword arguments go to printf_format
    // as a dict; mixing the two raises.
    if (!args.empty() && !kwargs.empty()) {
      throw FilterArgumentError("can't handle positional and keyword arguments at the same time");
    }
    const std::string format = to_text(value, policy);
    if (!kwargs.empty()) return Value(printf_format(format, Value(kwargs)));
    return Value(percent_format(format, Value(args), true, policy));
  }
  if (name == "default" || name == "d") {
    const auto a = bind(name, {"default_value", "boolean"}, args, kwargs);
    const bool boolean = a[1] && a[1]->truthy();
    // Only undefined values take the default unless boolean is true. For example,
    // none|default('x') gives none, while none|default('x', true) gives 'x'. The default value
    // itself defaults to "".
    const bool use_default = as_undefined(value) != nullptr || (boolean && !value.truthy());
    return use_default ? a[0].value_or(Value("")) : value;
  }
  if (name == "join") {
    const auto a = bind(name, {"d", "attribute"}, args, kwargs);
    // Without a separator the items are joined with nothing between them.
    return Value(do_join(value, a[0] ? to_text(*a[0], policy) : "", a[1], policy));
  }
  if (name == "upper") {
    bind(name, {}, args, kwargs);
    return Value(upper(to_text(value, policy)));
  }
  if (name == "lower") {
    bind(name, {}, args, kwargs);
    return Value(lower(to_text(value, policy)));
  }
  if (name == "capitalize") {
    bind(name, {}, args, kwargs);
    return Value(capitalize(to_text(value, policy)));
  }
  if (name == "replace") {
    const auto a = bind(name, {"old", "new", "count"}, args, kwargs);
    if (!a[0] || !a[1]) throw TypeError("filter 'replace' needs the arguments old and new");
    // An absent or none count becomes -1, meaning replace every occurrence.
    const std::int64_t count = a[2] && !a[2]->is_none() ? int_arg(name, a[2], -1) : -1;
    // Goes through the text's own replace method, so the filter behaves exactly like
    // `s.replace(...)` in a template.
    const Value method = get_attribute(Value(to_text(value, policy)), "replace");
    List call_args{Value(to_text(*a[0], policy)), Value(to_text(*a[1], policy))};
    if (count >= 0) call_args.emplace_back(count);
    return method.as<Callable>()->call(call_args, {});
  }
  if (name == "round") {
    const auto a = bind(name, {"precision", "method"}, args, kwargs);
    const std::string method = a[1] ? to_text(*a[1], policy) : "common";
    if (as_undefined(value) != nullptr) {
      // policy.check settles strict mode first; otherwise an undefined value still fails, as
      // round() would.
      policy.check(value);
      throw TypeError("type Undefined doesn't define __round__ method");
    }
    return do_round(value, int_arg(name, a[0], 0), method);
  }
  if (name == "int") {
    const auto a = bind(name, {"default", "base"}, args, kwargs);
    // The default is 0 and the base is 10.
    return do_int(value, a[0].value_or(Value(0)), static_cast<int>(int_arg(name, a[1], 10)), policy);
  }
  if (name == "float") {
    const auto a = bind(name, {"default"}, args, kwargs);
    return do_float(value, a[0].value_or(Value(0.0)));
  }
  if (name == "trim") {
    const auto a = bind(name, {"chars"}, args, kwargs);
    const std::string s = to_text(value, policy);
    // With chars given, exactly those characters are stripped; otherwise strip() is used.
    if (a[0] && !a[0]->is_none()) return Value(strip_chars(s, to_text(*a[0], policy)));
    return Value(std::string(strip(s)));
  }
  if (name == "first" || name == "last") {
    bind(name, {}, args, kwargs);
    const List items = iterate(value, policy);
    // An empty sequence gives an undefined value carrying the message, not an error.
    if (items.empty())
      return make_undefined(name == "first" ? "No first item, sequence was empty."
                                            : "No last item, sequence was empty.");
    return name == "first" ? items.front() : items.back();
  }
  if (name == "list") {
    bind(name, {}, args, kwargs);
    return Value(iterate(value, policy));
  }
  if (name == "abs") {
    bind(name, {}, args, kwargs);
    if (value.is_float()) return Value(std::fabs(value.as_float()));
    if (is_int_like(value)) {
      const std::int64_t i = int_of(value);
      // The int64 minimum has no positive counterpart.
      if (i == std::numeric_limits<std::int64_t>::min()) throw ValueError("integer overflow");
      return Value(i < 0 ? -i : i);
    }
    if (as_undefined(value) != nullptr) raise_undefined(value);
    throw TypeError("bad operand type for abs(): '" + value.type_name() + "'");
  }
  throw TemplateRuntimeError("No filter named '" + std::string(name) + "' found.");
}

bool has_builtin_test(std::string_view name) {
  // The operator spellings ("==", "<" and so on) are aliases of the named comparison tests.
  static constexpr std::string_view names[] = {"defined",  "undefined", "none",   "boolean", "true",        "false",
                                               "integer",  "float",     "number", "string",  "mapping",     "sequence",
                                               "iterable", "callable",  "odd",    "even",    "divisibleby", "eq",
                                               "equalto",  "==",        "ne",     "!=",      "lt",          "lessthan",
                                               "<",        "le",        "<=",     "gt",      "greaterthan", ">",
                                               "ge",       ">=",        "in",     "sameas",  "lower",       "upper"};
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool call_builtin_test(std::string_view name, const Value& value, const List& args, const Policy& policy) {
  // Each test requires an exact argument count.
  auto need = [&](std::size_t n) {
    if (args.size() != n) {
      throw TypeError("test '" + std::string(name) + "' takes " + std::to_string(n) + " argument(s) (" +
                      std::to_string(args.size()) + " given)");
    }
  };
  const bool undefined = as_undefined(value) != nullptr;
  // The comma operator runs need first, which throws on a wrong count, and then yields the result.
  if (name == "defined") return need(0), !undefined;
  if (name == "undefined") return need(0), undefined;
  if (name == "none") return need(0), value.is_none();
  if (name == "boolean") return need(0), value.is_bool();
  if (name == "true") return need(0), value.is_bool() && value.as_bool();
  if (name == "false") return need(0), value.is_bool() && !value.as_bool();
  if (name == "integer") return need(0), value.is_int();
  if (name == "float") return need(0), value.is_float();
  // bool counts as a number, as in Python.
  if (name == "number") return need(0), value.is_bool() || value.is_number();
  if (name == "string") return need(0), value.is_str();
  if (name == "mapping") return need(0), value.is_dict();
  const bool tuple = as_tuple(value) != nullptr;
  if (name == "sequence") return need(0), value.is_str() || value.is_list() || value.is_dict() || tuple;
  // An undefined value counts as iterable: it iterates as empty.
  if (name == "iterable") return need(0), value.is_str() || value.is_list() || value.is_dict() || tuple || undefined;
  if (name == "callable") {
    need(0);
    if (!value.is_object()) return false;
    const Object* o = value.as_object().get();
    return dynamic_cast<const Callable*>(o) != nullptr || dynamic_cast<const Macro*>(o) != nullptr || undefined;
  }
  if (name == "odd" || name == "even") {
    need(0);
    // Going through binary_op and compare lets floats work too. For example, 3.0 % 2 gives 1.0,
    // which equals 1, so 3.0 is odd.
    const Value m = binary_op("%", value, Value(2));
    return compare("==", m, Value(name == "odd" ? 1 : 0), policy);
  }
  if (name == "divisibleby") {
    need(1);
    return compare("==", binary_op("%", value, args[0]), Value(0), policy);
  }
  // The value is the item and args[0] is the container.
  if (name == "in") return need(1), contains(args[0], value, policy);
  static constexpr std::pair<std::string_view, std::string_view> ops[] = {
      {"eq", "=="}, {"equalto", "=="},    {"==", "=="}, {"ne", "!="}, {"!=", "!="},
      {"lt", "<"},  {"lessthan", "<"},    {"<", "<"},   {"le", "<="}, {"<=", "<="},
      {"gt", ">"},  {"greaterthan", ">"}, {">", ">"},   {"ge", ">="}, {">=", ">="}};
  // Each name maps to the comparison operator handed to compare.
  for (const auto& [test, op] : ops) {
    if (name == test) return need(1), compare(op, value, args[0], policy);
  }
  if (name == "sameas") {
    need(1);
    const Value& other = args[0];
    // none and bools compare by value, objects by identity of the shared pointer. Numbers and
    // texts are never the same.
    if (value.is_none() || other.is_none()) return value.is_none() && other.is_none();
    if (value.is_bool() && other.is_bool()) return value.as_bool() == other.as_bool();
    if (value.is_object() && other.is_object()) return value.as_object() == other.as_object();
    return false;
  }
  if (name == "lower" || name == "upper") {
    // Python's str.islower/isupper on the value's text: at least one cased character, and
    // every cased one in that case ('' and '12' are neither).
    need(0);
    const std::string text = to_text(value, policy);
    const std::string lowered = lower(text), uppered = upper(text);
    // For example, 'Ab' has cased characters in both cases, so it is neither lower nor upper.
    return name == "lower" ? lowered == text && uppered != text : uppered == text && lowered != text;
  }
  throw TemplateRuntimeError("No test named '" + std::string(name) + "' found.");
}

// Each call builds a fresh Callable. Unknown names give none, which eval_inner reads as "no such
// built-in".
Value builtin_global(std::string_view name) {
  if (name == "namespace") {
    // An optional mapping seeds the attributes, and keyword arguments then add to them or override
    // them.
    return Value(std::make_shared<Callable>("namespace", [](const List& args, const Dict& kwargs) {
      if (args.size() > 1) throw TypeError("namespace expected at most 1 argument, got " + std::to_string(args.size()));
      auto ns = std::make_shared<Namespace>();
      if (!args.empty()) {
        if (!args[0].is_dict()) throw TypeError("namespace() argument must be a mapping, not " + args[0].type_name());
        for (const auto& [key, value] : args[0].as_dict()) ns->attrs.set(key, value);
      }
      for (const auto& [key, value] : kwargs) ns->attrs.set(key, value);
      return Value(ns);
    }));
  }
  if (name == "dict") {
    // Only keyword arguments are allowed; they become the dict as given.
    return Value(std::make_shared<Callable>("dict", [](const List& args, const Dict& kwargs) {
      if (!args.empty()) throw TypeError("dict() takes keyword arguments only here");
      return Value(kwargs);
    }));
  }
  if (name == "range") {
    return Value(std::make_shared<Callable>("range", [](const List& args, const Dict& kwargs) {
      if (args.empty() || args.size() > 3 || !kwargs.empty()) {
        throw TypeError("range expected 1 to 3 integer arguments, got " + std::to_string(args.size()));
      }
      for (const Value& a : args) {
        if (!is_int_like(a)) throw TypeError("'" + a.type_name() + "' object cannot be interpreted as an integer");
      }
      // With one argument it is the stop value, as in Python's range. Bools count as integers.
      const std::int64_t start = args.size() == 1 ? 0 : int_of(args[0]);
      const std::int64_t stop = args.size() == 1 ? int_of(args[0]) : int_of(args[1]);
      const std::int64_t step = args.size() == 3 ? int_of(args[2]) : 1;
      if (step == 0) throw ValueError("range() arg 3 must not be zero");
      List out;
      // The direction follows the sign of step, and the result is empty when start is already past
      // stop: range(5, 0) gives [].
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        // Caps the result at ten million items so that a huge range fails instead of exhausting
        // memory.
        if (out.size() >= 10000000) throw ValueError("range too large");
        out.emplace_back(i);
      }
      return Value(std::move(out));
    }));
  }
  // none is the signal that the name is not built in.
  return Value();
}

}  // namespace kalvorcore::jinja
