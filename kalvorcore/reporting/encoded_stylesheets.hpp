#pragma once

#include "kalvorcore/reporting/encoded_files.hpp"

namespace kalvorcore::reporting {

// The three style sheets of the renderer, "font.json", "page.json" and "pageTemplate.json" (ASCII JSON).
// A new list on every call; the Base64 texts are not decoded. Cannot fail.
EncodedFiles _get_stylesheet_files();

}  // namespace kalvorcore::reporting
