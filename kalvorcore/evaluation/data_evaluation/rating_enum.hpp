#pragma once

#include <string_view>

#include "kalvorcore/evaluation/rating_band.hpp"

namespace kalvorcore::evaluation::data_evaluation {

// The rating bands of the aspect, in this order; the value text of a member is its name.
enum class DataEnum { GOOD, MEDIUM, BAD };
// The aspect package's name for its enumeration.
using TaskEnum = DataEnum;

}  // namespace kalvorcore::evaluation::data_evaluation

template <>
struct kalvorcore::evaluation::RatingEnumTraits<kalvorcore::evaluation::data_evaluation::DataEnum> {
  static constexpr std::string_view name = "DataEnum";
};
