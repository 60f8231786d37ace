/*
 * Tests whether an array holds its element type's missing-value marker, each overload scanning
 * linearly and stopping at the first hit; the Labels and ColumnArray overloads dispatch to the
 * span overloads by the element type they hold.
 */
#include "kalvorcore/data/utils/isnan.hpp"

#include <algorithm>
#include <cmath>

#include "kalvorcore/platform/table/Column.hpp"

namespace kalvorcore::data::utils {

bool isnan(std::span<const double> array) noexcept {
  return std::any_of(array.begin(), array.end(), [](double v) { return std::isnan(v); });
}

bool isnan(std::span<const std::int64_t> array) noexcept {
  return std::find(array.begin(), array.end(), missing_int64_marker) != array.end();
}

bool isnan(std::span<const std::string> array) noexcept {
  // Exact, case-sensitive match, so "NaN", "NAN" and " nan" do not count as missing.
  return std::find(array.begin(), array.end(), "nan") != array.end();
}

bool isnan(const Labels& array) noexcept {
  return array.is_text() ? isnan(std::span<const std::string>(array.texts()))
                         : isnan(std::span<const std::int64_t>(array.ints()));
}

bool isnan(const ColumnArray& array) noexcept {
  return std::visit([](const auto& values) { return isnan(std::span(values)); }, array);
}

}  // namespace kalvorcore::data::utils
