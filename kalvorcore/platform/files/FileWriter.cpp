#include "kalvorcore/platform/files/FileWriter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include "kalvorcore/errors/os_error.hpp"

namespace kalvorcore::files {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int max_links = 40;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a file opened with O_TMPFILE can be given a name: linkat through /proc/self/fd
// needs /proc (AT_EMPTY_PATH would need a capability).
bool can_link_unnamed() { return ::access("/proc/self/fd", X_OK) == 0; }

// A fresh name for a temporary beside `target`, ".<name>.XXXXXX" within the file-name limit.
std::string temporary_name(const std::string& target, std::random_device& random) {
  const std::string suffix = fmt::format(".{:06x}", random() & 0xFFFFFFu);
  std::string name = "." + name_of(target);
  if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
  const std::string folder = folder_of(target);
  return (target.find('/') == std::string::npos ? std::string() : (folder == "/" ? "" : folder) + "/") + name + suffix;
}

int close_fd(int fd) {
  // Linux closes the descriptor even when close() is interrupted.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

FileWriter::FileWriter(std::string path) : path_(std::move(path)) {
  if (path_.empty()) fail(ENOENT);
  // What the path leads to, as the kernel follows it (the magic links of /proc included:
  // /dev/stdout may lead to a pipe or a terminal).
  struct stat reached {};
  if (::stat(path_.c_str(), &reached) == 0) {
    exists_ = true;
  } else if (errno != ENOENT) {
    fail(errno);
  }
  if (exists_ && S_ISDIR(reached.st_mode)) fail(EISDIR);
  if (exists_ && !S_ISREG(reached.st_mode)) {
    mode_ = Mode::stream;
    if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    return;
  }
  // The name at the end of the chain of links, read link by link: the file to replace.
  target_ = path_;
  bool through_proc = false;  // a link of /proc/<pid>/fd: an open descriptor's file
  struct stat st {};
  for (int links = 0;; ++links) {
    if (::lstat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) fail(errno);
      st = {};
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == max_links) fail(ELOOP);
    through_proc = through_proc || target_.rfind("/proc/", 0) == 0;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(target_.c_str(), link.data(), link.size());
    if (n < 0) fail(errno);
    link.resize(static_cast<std::size_t>(n));
    // A relative link is read from the link's own folder.
    if (!link.empty() && link[0] != '/' && target_.find('/') != std::string::npos) {
      link = folder_of(target_) + (folder_of(target_) == "/" ? "" : "/") + link;
    }
    target_ = std::move(link);
  }
  folder_ = folder_of(target_);
  if (exists_) {
    if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    // An open descriptor's file (/dev/stdout redirected to a file) is written through the
    // descriptor's link, where the rest of that stream goes; a file that the chain of names
    // does not reach cannot be replaced by name either.
    if (through_proc || st.st_dev != reached.st_dev || st.st_ino != reached.st_ino) {
      mode_ = Mode::in_place;
      return;
    }
    mode_bits_ = reached.st_mode & 07777;
    owner_ = reached.st_uid;
    group_ = reached.st_gid;
  }
  if (::faccessat(AT_FDCWD, folder_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // A file the process may write in a folder it may not: written where it is.
    if (exists_ && errno == EACCES) {
      mode_ = Mode::in_place;
      return;
    }
    fail(errno);
  }
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void FileWriter::fail(int err) const { errors::raise_os_error(err, path_); }

void FileWriter::open() {
  if (mode_ != Mode::replace) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (mode_ == Mode::in_place ? O_TRUNC : 0);
    do {
      fd_ = ::open(path_.c_str(), flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(errno);
    return;
  }
  // Mode 0666 as for any new file: the process's umask applies.
  if (can_link_unnamed()) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      fail(errno);
    }
  }
  if (fd_ < 0) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string name = temporary_name(target_, random);
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        temporary_ = std::move(name);
      } else if (errno != EEXIST) {
        fail(errno);
      }
    }
    if (fd_ < 0) fail(EEXIST);
  }
  if (exists_) {
    // The owner first: a change of owner clears the set-user-ID bits that chmod then restores.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && (st.st_uid != owner_ || st.st_gid != group_)) {
      if (::fchown(fd_, owner_, group_) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), group_);
    }
    if (::fchmod(fd_, mode_bits_) != 0) fail(errno);
  }
}

void FileWriter::write(std::string_view bytes) {
  if (fd_ < 0) open();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FileWriter::commit() {
  if (committed_) return;
  if (fd_ < 0) open();
  if (mode_ == Mode::stream) {
    // A device or FIFO takes the bytes as they come; there is nothing to make durable.
    if (const int err = close_fd(std::exchange(fd_, -1)); err != 0) fail(err);
    committed_ = true;
    return;
  }
  if (::fsync(fd_) != 0) fail(errno);
  if (mode_ == Mode::in_place) {
    if (const int err = close_fd(std::exchange(fd_, -1)); err != 0) fail(err);
    committed_ = true;
    return;
  }
  if (unnamed_) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_);
    // A new file is linked straight under its name: no moment with a name of its own.
    bool placed = false;
    if (!exists_) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        placed = true;
      } else if (errno != EEXIST) {
        fail(errno);
      }
    }
    if (!placed) {
      std::random_device random;
      for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
        std::string name = temporary_name(target_, random);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary_ = std::move(name);
        } else if (errno != EEXIST) {
          fail(errno);
        }
      }
      if (temporary_.empty()) fail(EEXIST);
    }
  }
  if (const int err = close_fd(std::exchange(fd_, -1)); err != 0) fail(err);
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
    temporary_.clear();
  }
  committed_ = true;
  // The new name itself is durable only once its folder is flushed.
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) fail(errno);
  const int synced = ::fsync(folder) == 0 ? 0 : errno;
  ::close(folder);
  // Some file systems cannot flush a folder (EINVAL); the file is in place all the same.
  if (synced != 0 && synced != EINVAL) fail(synced);
}

void write_file(const std::string& path, std::string_view bytes) {
  FileWriter file(path);
  file.write(bytes);
  file.commit();
}

}  // namespace kalvorcore::files
