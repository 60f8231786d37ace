#pragma once

// Whether an array holds the missing-value marker of its element type: NaN for floating
// point, -2^63 for int64, the text "nan" for texts. An empty array holds none. Raises
// nothing.

#include <cstdint>
#include <span>
#include <string>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/data/utils/get_column.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore::data::utils {

KALVOR_API bool isnan(std::span<const double> array) noexcept;
KALVOR_API bool isnan(std::span<const std::int64_t> array) noexcept;
KALVOR_API bool isnan(std::span<const std::string> array) noexcept;
KALVOR_API bool isnan(const Labels& array) noexcept;
KALVOR_API bool isnan(const ColumnArray& array) noexcept;

}  // namespace kalvorcore::data::utils
