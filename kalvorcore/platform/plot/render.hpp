#pragma once

// The one drawing routine behind PNG, SVG and PDF output (internal).

#include <string>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace kalvorcore::plot::detail {

// The figure encoded as "png" (at `dpi`), "svg" or "pdf".
std::string render(const Figure& fig, const std::string& format, double dpi);

}  // namespace kalvorcore::plot::detail
