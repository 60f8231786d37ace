/*
 * Lists the embedded image files under "report/img", still Base64-encoded.
 */
#include "kalvorcore/reporting/encoded_img.hpp"

namespace kalvorcore::reporting {

EncodedFiles _get_img_files() { return detail::embedded_files_in("report/img"); }

}  // namespace kalvorcore::reporting
