#pragma once

#include <optional>
#include <string_view>

#include "kalvorcore/platform/rstpdf/Document.hpp"

namespace kalvorcore::rstpdf {

// Reads "2cm", "5 mm", "1.5in", "10pt", "1pc", "300px", "75%" or a bare number (pixels,
// as for image widths). Nothing for anything else, negative values included.
std::optional<Length> parse_length(std::string_view text);

// The length in points (1 in = 72 pt). Pixels use `dpi`; percentages refer to `reference`.
double to_points(const Length& length, double dpi, double reference);

}  // namespace kalvorcore::rstpdf
