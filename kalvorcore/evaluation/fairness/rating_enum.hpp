#pragma once

#include <string_view>

#include "kalvorcore/evaluation/rating_band.hpp"

namespace kalvorcore::evaluation::fairness {

// The rating bands of the aspect, in this order; the value text of a member is its name.
enum class FairnessEnum { GOOD, MEDIUM, BAD };
// The aspect package's name for its enumeration.
using TaskEnum = FairnessEnum;

}  // namespace kalvorcore::evaluation::fairness

template <>
struct kalvorcore::evaluation::RatingEnumTraits<kalvorcore::evaluation::fairness::FairnessEnum> {
  static constexpr std::string_view name = "FairnessEnum";
};
