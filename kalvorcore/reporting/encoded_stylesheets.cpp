/*
 * Lists the embedded style sheets under "report/stylesheets", still Base64-encoded.
 */
#include "kalvorcore/reporting/encoded_stylesheets.hpp"

namespace kalvorcore::reporting {

EncodedFiles _get_stylesheet_files() { return detail::embedded_files_in("report/stylesheets"); }

}  // namespace kalvorcore::reporting
