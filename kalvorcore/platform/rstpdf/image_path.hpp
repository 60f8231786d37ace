#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvorcore::rstpdf {

// Resolves an image path taken verbatim from the text and returns it when it lies inside
// one of `allowed_dirs` (both sides resolved: ".", ".." and symbolic links). With
// `must_exist` the file must exist. Returns nothing when the path is not allowed.
// Raises FileNotFoundError (expected) when `must_exist` and the file is missing.
std::optional<std::filesystem::path> allowed_image_path(const std::string& path,
                                                        const std::vector<std::filesystem::path>& allowed_dirs,
                                                        bool must_exist);

}  // namespace kalvorcore::rstpdf
