/*
 * Parses written lengths and converts them to points. parse_length takes a run of digits and dots
 * as the number and the trimmed rest as one of seven unit names, treating a missing unit as
 * pixels. to_points then scales by the unit's fixed ratio to 72 points per inch, or by the
 * caller's dpi or reference width.
 */
#include "kalvorcore/platform/rstpdf/Length.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace kalvorcore::rstpdf {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Length> parse_length(std::string_view text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == 0) return std::nullopt;
  double value = 0.0;
  const std::string number(text.substr(0, end));
  // from_chars must consume the whole run, so text such as "1.2.3" is refused.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  const std::string_view unit = trim(text.substr(end));
  Length length{value, Unit::px};
  if (unit.empty() || unit == "px")
    length.unit = Unit::px;
  else if (unit == "cm")
    length.unit = Unit::cm;
  else if (unit == "mm")
    length.unit = Unit::mm;
  else if (unit == "in")
    length.unit = Unit::in;
  else if (unit == "pt")
    length.unit = Unit::pt;
  else if (unit == "pc")
    length.unit = Unit::pc;
  else if (unit == "%")
    length.unit = Unit::percent;
  else
    return std::nullopt;
  return length;
}

double to_points(const Length& length, double dpi, double reference) {
  switch (length.unit) {
    case Unit::cm:
      return length.value * 72.0 / 2.54;
    case Unit::mm:
      return length.value * 72.0 / 25.4;
    case Unit::in:
      return length.value * 72.0;
    case Unit::pt:
      return length.value;
    case Unit::pc:
      return length.value * 12.0;
    case Unit::px:
      // For example, 300 px at 150 dpi is 144 pt.
      return length.value * 72.0 / dpi;
    case Unit::percent:
      return length.value * reference / 100.0;
  }
  // Reached only for a Unit value outside the enumerators.
  return length.value;
}

}  // namespace kalvorcore::rstpdf
