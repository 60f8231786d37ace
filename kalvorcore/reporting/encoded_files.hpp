#pragma once

// The report's embedded files, as the four resource getters hand them out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvorcore::reporting {

// File name -> stored Base64 text (standard alphabet, "=" fill, one line), in name order.
// The texts view the library's embedded data and live as long as the program; getting
// them copies nothing.
using EncodedFiles = std::vector<std::pair<std::string, std::string_view>>;

namespace detail {
// Every embedded resource whose name starts with `folder` + "/", named by the rest.
EncodedFiles embedded_files_in(std::string_view folder);
}  // namespace detail

}  // namespace kalvorcore::reporting
