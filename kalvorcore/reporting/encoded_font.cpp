/*
 * Lists the embedded font files under "report/fonts", still Base64-encoded.
 */
#include "kalvorcore/reporting/encoded_font.hpp"

namespace kalvorcore::reporting {

EncodedFiles _get_font_files() { return detail::embedded_files_in("report/fonts"); }

}  // namespace kalvorcore::reporting
