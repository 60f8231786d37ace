/*
 * Converts between Value trees and nlohmann ordered_json, recursing through lists and dicts in
 * both directions. Key order is kept both ways: ordered_json keeps insertion order and Dict is
 * filled in the same order. Objects and binary values have no counterpart and raise TypeError.
 */
#include "kalvorcore/platform/value/json_nlohmann.hpp"

#include <limits>

#include "kalvorcore/platform/value/ListItems.hpp"

namespace kalvorcore {

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Str: return v.as_str();
    case Value::Kind::List: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      // list_items walks the list however its items are held, doubles included, so each item
      // becomes its own node.
      for (const Value& item : list_items(v)) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Dict: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // operator[] on ordered_json adds each key at the end, keeping the Dict's order.
      for (const auto& [key, value] : v.as_dict()) out[key] = to_nlohmann(value);
      return out;
    }
    case Value::Kind::Object: break;
  }
  throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
}

Value from_nlohmann(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    // A discarded value (what a parse callback drops) is read as None.
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<std::int64_t>());
    case T::number_unsigned: return Value(j.get<std::uint64_t>());
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      List out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(from_nlohmann(item));
      return Value(std::move(out));
    }
    case T::object: {
      Dict out;
      // items() visits keys in the object's stored order, so the Dict keeps the document's key
      // order.
      for (const auto& [key, value] : j.items()) out.set(key, from_nlohmann(value));
      return Value(std::move(out));
    }
    case T::binary: break;
  }
  // Objects on the way out and binary values on the way in fall through their switches to an
  // exception.
  throw TypeError("binary JSON values are not supported");
}

}  // namespace kalvorcore
