#pragma once

// Bridge between Value and nlohmann's ordered JSON for library code that talks to
// nlohmann directly (keep this header out of public headers).
//
// to_nlohmann: non-finite floats become nlohmann floats as they are (nlohmann writes them
// as null); objects raise TypeError "Object of type X is not JSON serializable".
// from_nlohmann: unsigned integers beyond int64 raise ValueError; binary values raise
// TypeError.

#include <nlohmann/json.hpp>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

nlohmann::ordered_json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::ordered_json& j);

}  // namespace kalvorcore
