#pragma once

// The one drawing routine behind PNG, SVG and PDF output (internal).

#include <string>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace kalvorcore::plot::detail {

// The figure encoded as "png" (at `dpi`), "svg" or "pdf".
std::string render(const Figure& fig, const std::string& format, double dpi);

// Sets up the text stack of the charts (fontconfig, pango, a "sans-serif" face) once per
// process; throws ImportError when no such face can be loaded. Cheap after the first
// successful call, and retried after a failed one.
void load_fonts();

}  // namespace kalvorcore::plot::detail
