#include "kalvorcore/platform/tracking/local_artifacts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/tracking/uri.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::tracking {
namespace fs = std::filesystem;
namespace {

// Writes all of `content` to `fd`; the errno of the first failure, or 0.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The descriptor of `path` opened with `flags`, closed when the object goes.
class File {
 public:
  File(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  // Closes now; the errno of a failed close (a delayed write error), or 0.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

void raise_file_error(int err, const fs::path& path) { errors::raise_os_error(err, path.string()); }

fs::path local_artifact_root(std::string_view artifact_uri) {
  const UriParts parts = split_uri(artifact_uri);
  if (parts.scheme == "file") return file_uri_to_path(artifact_uri);
  if (parts.scheme.empty()) return fs::path(std::string(artifact_uri));
  throw ValueError("Artifact URI '" + redact_uri(artifact_uri) + "' has the scheme '" + parts.scheme +
                   "', which this client cannot write to (supported: mlflow-artifacts, file)");
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  files::write_file(path.string(), content);
}

void append_to_file(const fs::path& path, std::string_view content) {
  // A line goes in whole or not at all: a new file that cannot take its first line is
  // removed again, an old one cut back to its former end (a full disk leaves no empty
  // metric file and no half line that a reader would choke on).
  bool is_new = true;
  File file(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
  if (file.fd() < 0 && errno == EEXIST) {
    is_new = false;
    file = File(path, O_WRONLY | O_APPEND);
  }
  if (file.fd() < 0) raise_file_error(errno, path);
  struct stat before {};
  if (!is_new && ::fstat(file.fd(), &before) != 0) raise_file_error(errno, path);
  int err = write_all(file.fd(), content);
  if (err != 0 && !is_new && S_ISREG(before.st_mode)) (void)::ftruncate(file.fd(), before.st_size);
  const int closed = file.close();
  if (err == 0) err = closed;
  if (err != 0) {
    if (is_new) ::unlink(path.c_str());
    raise_file_error(err, path);
  }
}

void create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) raise_file_error(error.value(), path);
}

void write_local_artifact(const fs::path& root, const std::string& artifact_file, std::string_view bytes) {
  const fs::path target = root / fs::path(normalize_artifact_file(artifact_file));
  create_folders(target.parent_path());
  write_file_atomically(target, bytes);
}

std::string read_local_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) raise_file_error(ENOENT, path);
  if (!fs::is_regular_file(status)) throw OSError("Not a regular file: '" + path.string() + "'");
  File file(path, O_RDONLY);
  if (file.fd() < 0) raise_file_error(errno, path);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_file_error(errno, path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

void copy_local_artifact(const fs::path& root, const fs::path& local_file, const std::string& artifact_dir) {
  const std::string dir = normalize_artifact_path(artifact_dir);
  const std::string name = local_file.filename().string();
  write_local_artifact(root, dir.empty() ? name : dir + "/" + name, read_local_file(local_file));
}

}  // namespace kalvorcore::tracking
