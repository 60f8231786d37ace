#pragma once

#include "kalvorcore/reporting/encoded_files.hpp"

namespace kalvorcore::reporting {

// The front-page pictures "kalvorbanner.png" (2155 x 562, RGBA), "blank.png" (1 x 1, fully transparent) and "logo.png"
// (2400 x 1576, grey with alpha). A new list on every call; the Base64 texts are not decoded. Cannot fail.
EncodedFiles _get_img_files();

}  // namespace kalvorcore::reporting
