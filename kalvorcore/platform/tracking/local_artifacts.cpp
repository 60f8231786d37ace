#include "kalvorcore/platform/tracking/local_artifacts.hpp"

#include <fstream>
#include <system_error>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/tracking/uri.hpp"

namespace kalvorcore::tracking {
namespace fs = std::filesystem;

fs::path local_artifact_root(std::string_view artifact_uri) {
  const UriParts parts = split_uri(artifact_uri);
  if (parts.scheme == "file") return file_uri_to_path(artifact_uri);
  if (parts.scheme.empty()) return fs::path(std::string(artifact_uri));
  throw ValueError("Artifact URI '" + redact_uri(artifact_uri) + "' has the scheme '" + parts.scheme +
                   "', which this client cannot write to (supported: mlflow-artifacts, file)");
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp-" + new_run_id().substr(0, 8));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw OSError("Could not write '" + path.string() + "'");
    }
  }
  fs::rename(temporary, path);
}

void write_local_artifact(const fs::path& root, const std::string& artifact_file, std::string_view bytes) {
  const fs::path target = root / fs::path(normalize_artifact_file(artifact_file));
  fs::create_directories(target.parent_path());
  write_file_atomically(target, bytes);
}

std::string read_local_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw FileNotFoundError("No such file: '" + path.string() + "'");
  if (!fs::is_regular_file(status)) throw OSError("Not a regular file: '" + path.string() + "'");
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OSError("Could not read '" + path.string() + "'");
  return content;
}

void copy_local_artifact(const fs::path& root, const fs::path& local_file, const std::string& artifact_dir) {
  const std::string dir = normalize_artifact_path(artifact_dir);
  const std::string name = local_file.filename().string();
  write_local_artifact(root, dir.empty() ? name : dir + "/" + name, read_local_file(local_file));
}

}  // namespace kalvorcore::tracking
