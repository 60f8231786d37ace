#pragma once

// Removal of chart objects from a nested result.

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

// Removes, in place, every chart object from `dictionary`: entries whose value is a
// chart object, at every depth of nested mappings, and chart objects inside lists
// (lists inside mappings and lists included). Mappings that held only chart objects
// stay as empty mappings; every other value and the order of what remains are
// unchanged. Runs under the error wrapper.
KALVOR_API void recursive_filter_svg(Dict& dictionary);
// The same for a Value holding a dict; TypeError for any other kind.
KALVOR_API void recursive_filter_svg(Value& dictionary);

}  // namespace kalvorcore::utils
