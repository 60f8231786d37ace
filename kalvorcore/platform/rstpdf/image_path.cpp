/*
 * Decides whether an image path taken from the text may be used. The path and each non-empty
 * allowed directory are resolved with weakly_canonical, and the path passes when some resolved
 * directory's components are a proper prefix of its own; a directory that fails to resolve is
 * skipped, and a path that fails to resolve is refused.
 */
#include "kalvorcore/platform/rstpdf/image_path.hpp"

#include <system_error>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::rstpdf {

namespace fs = std::filesystem;

namespace {

// True when `dir`'s components are a proper prefix of `path`'s.
bool strictly_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  // A path equal to the directory is refused: under /srv/img, /srv/img/a.png passes and /srv/img
  // does not.
  return p != path.end();
}

}  // namespace

std::optional<fs::path> allowed_image_path(const std::string& path, const std::vector<fs::path>& allowed_dirs,
                                           bool must_exist) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  bool inside = false;
  for (const auto& dir : allowed_dirs) {
    if (dir.empty()) continue;
    fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) continue;
    if (!base.has_filename()) base = base.parent_path();  // a trailing separator
    if (strictly_inside(resolved, base)) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::nullopt;
  if (must_exist && !fs::is_regular_file(resolved, ec)) {
    throw _expected_error(FileNotFoundError("image file \"" + path + "\" does not exist"));
  }
  return resolved;
}

}  // namespace kalvorcore::rstpdf
