#pragma once

#include <string_view>

#include "kalvorcore/evaluation/rating_band.hpp"

namespace kalvorcore::evaluation::uncertainty {

// The rating bands of the aspect, in this order; the value text of a member is its name.
enum class UncertaintyEnum { GOOD, MEDIUM, BAD };
// The aspect package's name for its enumeration.
using TaskEnum = UncertaintyEnum;

}  // namespace kalvorcore::evaluation::uncertainty

template <>
struct kalvorcore::evaluation::RatingEnumTraits<kalvorcore::evaluation::uncertainty::UncertaintyEnum> {
  static constexpr std::string_view name = "UncertaintyEnum";
};
