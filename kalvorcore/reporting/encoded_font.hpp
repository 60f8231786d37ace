#pragma once

#include "kalvorcore/reporting/encoded_files.hpp"

namespace kalvorcore::reporting {

// The four Roboto faces that "font.json" embeds: "Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf",
// "Roboto-BoldItalic.ttf" (TrueType). A new list on every call; the Base64 texts are not decoded. Cannot fail.
EncodedFiles _get_font_files();

}  // namespace kalvorcore::reporting
