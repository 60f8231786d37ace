#include "kalvorcore/platform/files/FileWriter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::files {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int max_links = 40;

// Writes that take no byte, asked again before the device is taken to have failed (EIO).
constexpr int max_empty_writes = 8;

// `call` (a system call returning -1 with errno on failure) made again for as long as a
// signal interrupts it.
template <class Call>
auto retrying(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// `fd` moved to a number from 3 up. A handle of the writer that took the place of a standard
// descriptor the host closed would receive the host's output, and would stand where the
// check of /dev/stdout looks for the host's own descriptor.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// openat, retried on EINTR, its descriptor from 3 up; -1 with errno on failure.
int open_at(int folder, const char* name, int flags, mode_t mode = 0) {
  return above_standard(retrying([&] { return ::openat(folder, name, flags, mode); }));
}

// Writes all of `bytes` to `fd`, at `offset` onwards (pwrite) or, for a negative `offset`,
// where the descriptor stands; adds what went out to `written`. The errno of the failure, or
// 0. A write that takes nothing would repeat for ever: after a few it is a device error.
int write_all(int fd, std::string_view bytes, off_t offset, std::uint64_t& written) {
  for (int empty = 0; !bytes.empty();) {
    const ssize_t n = retrying([&] {
      return offset < 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    });
    if (n < 0) return errno;
    if (n == 0) {
      if (++empty == max_empty_writes) return EIO;
      continue;
    }
    empty = 0;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
    written += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// A descriptor closed when it goes.
class Handle {
 public:
  explicit Handle(int fd = -1) : fd_(fd) {}
  ~Handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A path cut at its last slash: the folder ("." for a bare name, "/" for a name in the root)
// and the name in it (empty after a trailing slash).
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The text of the link `name` in `folder`; false with errno set when it cannot be read.
bool read_link(int folder, const std::string& name, std::string& text) {
  for (std::size_t size = 256;; size *= 2) {
    text.resize(size);
    const ssize_t n = retrying([&] { return ::readlinkat(folder, name.c_str(), text.data(), size); });
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < size) {
      text.resize(static_cast<std::size_t>(n));
      return true;
    }
  }
}

bool on_procfs(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A link of procfs that stands for what a process holds (an open descriptor, its working
// folder, its program) rather than for another name of procfs (/proc/self, /proc/mounts):
// its text is an absolute path or a tag such as "pipe:[4711]", never a relative name.
bool is_magic_link_text(const std::string& text) {
  return !text.empty() && (text[0] == '/' || text.find(':') != std::string::npos);
}

// Whether `folder` is this process's own table of descriptors: the same folder as
// /proc/self/fd (or the calling thread's /proc/thread-self/fd), whatever names led to it.
bool is_own_descriptor_table(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat o {};
    if (::stat(own, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) return true;
  }
  return false;
}

// The descriptor number a name of a descriptor table stands for; -1 for any other name.
int descriptor_number(const std::string& name) {
  int n = -1;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
  return error == std::errc() && end == name.data() + name.size() && n >= 0 ? n : -1;
}

// Whether a file opened with O_TMPFILE can be given a name: linkat through /proc/self/fd
// needs /proc (AT_EMPTY_PATH would need a capability).
bool can_link_unnamed() { return ::access("/proc/self/fd", X_OK) == 0; }

// A fresh name for a temporary beside `name`, ".<name>.XXXXXX" within the file-name limit.
std::string temporary_name(const std::string& name, std::random_device& random) {
  const std::string suffix = fmt::format(".{:06x}", random() & 0xFFFFFFu);
  std::string temporary = "." + name;
  if (temporary.size() + suffix.size() > NAME_MAX) temporary.resize(NAME_MAX - suffix.size());
  temporary += suffix;
  return temporary;
}

// The process's file-size limit in bytes (UINT64_MAX for none).
std::uint64_t file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

// The attribute that holds a file's access ACL.
constexpr const char* access_acl = "system.posix_acl_access";

// Whether a replacement takes over the attribute `name` besides the access ACL: those of the
// namespaces a process may set where it is permitted (the system's own, an NFS ACL say, are
// the file system's to give).
bool kept_attribute(std::string_view name) {
  for (const std::string_view space : {"user.", "security.", "trusted."}) {
    if (name.substr(0, space.size()) == space) return true;
  }
  return false;
}

// The bytes an extended-attribute call gives (`call(buffer, size)`, which gives the size
// needed for a size of 0), grown while the attribute grows meanwhile; false with errno set.
template <class Call>
bool read_attribute(Call&& call, std::string& out) {
  for (;;) {
    const ssize_t size = retrying([&] { return call(nullptr, 0); });
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = retrying([&] { return call(out.data(), out.size()); });
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

std::string reason(int err) {
  char buffer[256];
  return fmt::format("[Errno {}] {}", err, ::strerror_r(err, buffer, sizeof buffer));
}

int close_fd(int fd) {
  // Linux closes the descriptor even when close() is interrupted.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

FileWriter::FileWriter(std::string path) : path_(std::move(path)) {
  if (path_.empty()) fail(ENOENT);
  // The chain of links at the end of the path, link by link, each name looked up in a
  // handle on its folder; a relative link is read from the folder that holds it.
  Handle folder;
  std::string current = path_;
  struct stat st {};
  bool found = false;
  bool magic = false;
  for (int links = 0;;) {
    auto [dir, name] = split(current);
    Handle next(open_at(folder.get() >= 0 ? folder.get() : AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) fail(errno);
    folder = std::move(next);
    // "out/", "out/." and the like name a folder.
    if (name.empty() || name == "." || name == "..") fail(EISDIR);
    if (retrying([&] { return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno != ENOENT) fail(errno);
      name_ = std::move(name);
      break;
    }
    found = true;
    name_ = std::move(name);
    if (!S_ISLNK(st.st_mode)) break;
    std::string text;
    if (!read_link(folder.get(), name_, text)) fail(errno);
    if (on_procfs(folder.get()) && is_magic_link_text(text)) {
      magic = true;
      break;
    }
    if (++links > max_links) fail(ELOOP);
    current = std::move(text);
    found = false;
  }
  const int dir = folder.get();
  // No file can be made in /proc: a name missing there is, in this process's own table of
  // descriptors, a descriptor that is not open.
  if (!found && on_procfs(dir)) {
    fail(descriptor_number(name_) >= 0 && is_own_descriptor_table(dir) ? EBADF : ENOENT);
  }

  if (magic) {
    const int n = descriptor_number(name_);
    const bool own = n >= 0 && is_own_descriptor_table(dir);
    // The writer's own handle on the table stands in a number that was free before it came.
    if (own && n == dir) fail(EBADF);
    // What the descriptor holds, through the link.
    struct stat held {};
    if (retrying([&] { return ::fstatat(dir, name_.c_str(), &held, 0); }) != 0) fail(errno);
    if (S_ISDIR(held.st_mode)) fail(EISDIR);
    device_ = held.st_dev;
    inode_ = held.st_ino;
    if (own) {
      const int flags = ::fcntl(n, F_GETFL);
      if (flags < 0) fail(errno);
      if ((flags & O_ACCMODE) == O_RDONLY) fail(EBADF);
      descriptor_ = n;
    } else if (S_ISSOCK(held.st_mode)) {
      fail(ENXIO);  // another process's socket cannot be opened through its link
    } else if (::faccessat(dir, name_.c_str(), W_OK, AT_EACCESS) != 0) {
      fail(errno);
    }
    mode_ = Mode::descriptor;
    folder_ = folder.release();
    return;
  }
  if (found && S_ISDIR(st.st_mode)) fail(EISDIR);
  // A socket file cannot be opened (a socket is connected to, not written into).
  if (found && S_ISSOCK(st.st_mode)) fail(ENXIO);
  if (found && !S_ISREG(st.st_mode)) {
    if (::faccessat(dir, name_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    mode_ = Mode::stream;
    folder_ = folder.release();
    return;
  }
  exists_ = found;
  if (exists_) {
    if (::faccessat(dir, name_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    mode_bits_ = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
  }
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // A file the process may write in a folder it may not: written where it is.
    if (exists_ && errno == EACCES) {
      mode_ = Mode::in_place;
      folder_ = folder.release();
      return;
    }
    fail(errno);
  }
  // The same folder, opened so that it can be flushed too where the process may read it.
  Handle readable(open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() >= 0) folder = std::move(readable);
  folder_ = folder.release();
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
}

void FileWriter::fail(int err) const { errors::raise_os_error(err, path_); }

void FileWriter::open() {
  switch (mode_) {
    case Mode::in_place:
      return;  // the content waits in memory for commit()
    case Mode::descriptor:
      fd_ = descriptor_ >= 0 ? ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 3)
                             : open_at(folder_, name_.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
      break;
    case Mode::stream:
      fd_ = open_at(folder_, name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
      break;
    case Mode::replace:
      open_temporary();
      if (mode_ == Mode::in_place) return;
      break;
  }
  if (fd_ < 0) fail(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(errno);
  // The descriptor was closed and its number taken for another file since the check.
  if (mode_ == Mode::descriptor && (st.st_dev != device_ || st.st_ino != inode_)) fail(EBADF);
  regular_ = S_ISREG(st.st_mode);
  if (regular_) limit_ = file_size_limit();
}

void FileWriter::open_temporary() {
  // Mode 0666 as for any new file: the process's umask applies.
  if (can_link_unnamed()) {
    fd_ = open_at(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      fail(errno);
    }
  }
  if (fd_ < 0) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string name = temporary_name(name_, random);
      fd_ = open_at(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
      if (retrying([&] { return ::fchown(fd_, owner_, group_); }) != 0)
        (void)retrying([&] { return ::fchown(fd_, static_cast<uid_t>(-1), group_); });
    }
    if (!copy_attributes()) {
      // Without its ACL the new file would give other rights than the old one: the old
      // file keeps its inode, and with it its ACL and attributes.
      ::close(std::exchange(fd_, -1));
      if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
      temporary_.clear();
      unnamed_ = false;
      mode_ = Mode::in_place;
      return;
    }
    // After the ACL, whose mask the group bits of this mode are: the mode as the old file had it.
    if (retrying([&] { return ::fchmod(fd_, mode_bits_); }) != 0) fail(errno);
  }
}

bool FileWriter::copy_attributes() {
  // Read through /proc where it is mounted, so that a file the process may write but not
  // read keeps its attributes too.
  const bool proc = can_link_unnamed();
  const Handle old(
      open_at(folder_, name_.c_str(), (proc ? O_PATH : O_RDONLY | O_NOCTTY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC));
  if (old.get() < 0) return errno == ENOENT;  // gone since the check: nothing left to keep
  const std::string source = fmt::format("/proc/self/fd/{}", old.get());
  std::string list;
  const bool listed = read_attribute(
      [&](char* buffer, std::size_t size) {
        return proc ? ::listxattr(source.c_str(), buffer, size) : ::flistxattr(old.get(), buffer, size);
      },
      list);
  // A file system without extended attributes gives the new file none either.
  if (!listed) return errno == EOPNOTSUPP;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size(); at += names.back().size() + 1) names.emplace_back(list.c_str() + at);
  // The errno of a failure to give the new file the old one's value of `name`, or 0.
  const auto copy = [&](const std::string& name) {
    std::string value, present;
    if (!read_attribute(
            [&](char* buffer, std::size_t size) {
              return proc ? ::getxattr(source.c_str(), name.c_str(), buffer, size)
                          : ::fgetxattr(old.get(), name.c_str(), buffer, size);
            },
            value)) {
      return errno;
    }
    // The new file may have it already: a label the system gave it, an ACL from its folder.
    if (read_attribute([&](char* buffer, std::size_t size) { return ::fgetxattr(fd_, name.c_str(), buffer, size); },
                       present) &&
        present == value) {
      return 0;
    }
    return retrying([&] { return ::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0); }) == 0 ? 0 : errno;
  };
  // The ACL first: without it the file is written in place, which keeps everything.
  if (std::find(names.begin(), names.end(), access_acl) != names.end()) {
    if (const int err = copy(access_acl); err != 0) {
      log::warning(fmt::format("The access ACL of '{}' could not be copied onto its new content ({}); the file is "
                               "written in place, keeping its ACL",
                               path_, reason(err)));
      return false;
    }
  } else if (::fremovexattr(fd_, access_acl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    // A new file in a folder with a default ACL is given that ACL, which the old file did not have.
    log::warning(fmt::format("The ACL that '{}' would take from its folder could not be removed ({}); the file is "
                             "written in place",
                             path_, reason(errno)));
    return false;
  }
  for (const std::string& name : names) {
    if (!kept_attribute(name)) continue;
    if (const int err = copy(name); err != 0) {
      log::warning(fmt::format("The extended attribute '{}' of '{}' could not be copied onto its new content ({})",
                               name, path_, reason(err)));
    }
  }
  return true;
}

void FileWriter::write(std::string_view bytes) {
  if (mode_ != Mode::in_place && fd_ < 0) open();
  if (mode_ == Mode::in_place) {
    content_.append(bytes);
    return;
  }
  write_out(bytes);
}

void FileWriter::write_out(std::string_view bytes) {
  if (regular_ && limit_ != UINT64_MAX) {
    // Refused here rather than by the kernel, whose SIGXFSZ would end the host.
    std::uint64_t at = written_;
    if (mode_ != Mode::replace) {
      struct stat st {};
      const int flags = ::fcntl(fd_, F_GETFL);
      const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
      if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(fd_, &st) == 0) {
        at = static_cast<std::uint64_t>(st.st_size);
      } else if (offset >= 0) {
        at = static_cast<std::uint64_t>(offset);
      }
    }
    if (at + bytes.size() > limit_) fail(EFBIG);
  }
  if (const int err = write_all(fd_, bytes, -1, written_); err != 0) fail(err);
}

void FileWriter::commit() {
  if (committed_) return;
  if (mode_ != Mode::in_place && fd_ < 0) open();
  if (mode_ == Mode::in_place) {
    commit_in_place();
    committed_ = true;
    return;
  }
  if (mode_ != Mode::replace) {
    // A device or FIFO takes the bytes as they come; a file behind a descriptor is flushed.
    if (regular_ && retrying([&] { return ::fsync(fd_); }) != 0 && errno != EINVAL) fail(errno);
    if (const int err = close_fd(std::exchange(fd_, -1)); err != 0) fail(err);
    committed_ = true;
    return;
  }
  if (retrying([&] { return ::fsync(fd_); }) != 0) fail(errno);
  put_in_place();
}

void FileWriter::commit_in_place() {
  const Handle file(open_at(folder_, name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  const int fd = file.get();
  if (fd < 0) fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  const bool regular = S_ISREG(st.st_mode);
  const std::uint64_t size = content_.size();
  if (regular) {
    // Everything that can refuse the new content is asked before the old one changes: the
    // file-size limit, then the space (reserved without changing the file's size).
    if (size > file_size_limit()) fail(EFBIG);
    if (size > 0 &&
        retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); }) != 0) {
      // Without a reservation a full disk part-way would leave the new content's start over
      // the old content's rest: such a file system is not written in place at all.
      const int err = errno == ENOSYS ? EOPNOTSUPP : errno;
      if (err == EOPNOTSUPP) {
        log::warning(fmt::format("'{}' is written in place (its folder takes no new file), and its file system "
                                 "cannot reserve the space first: it is left as it was",
                                 path_));
      }
      fail(err);
    }
  }
  std::uint64_t written = 0;
  if (const int err = write_all(fd, content_, regular ? 0 : -1, written); err != 0) fail(err);
  if (regular) {
    if (retrying([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) fail(errno);
    if (retrying([&] { return ::fsync(fd); }) != 0) fail(errno);
  }
}

void FileWriter::put_in_place() {
  if (unnamed_) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_);
    const auto link_as = [&](const std::string& name) {
      return retrying([&] { return ::linkat(AT_FDCWD, proc.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW); });
    };
    // A new file is linked straight under its name: no moment with a name of its own.
    bool placed = false;
    if (!exists_) {
      if (link_as(name_) == 0) {
        placed = true;
      } else if (errno != EEXIST) {
        fail(errno);
      }
    }
    if (!placed) {
      std::random_device random;
      for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
        std::string name = temporary_name(name_, random);
        if (link_as(name) == 0) {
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
    if (retrying([&] { return ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()); }) != 0) fail(errno);
    temporary_.clear();
  }
  committed_ = true;
  // The new name itself is durable only once its folder is flushed. A folder the process
  // may not read is held by an O_PATH handle, which cannot flush (EBADF), and some file
  // systems cannot flush a folder (EINVAL); the file is in place all the same.
  if (retrying([&] { return ::fsync(folder_); }) != 0 && errno != EBADF && errno != EINVAL) fail(errno);
}

void write_file(const std::string& path, std::string_view bytes) {
  FileWriter file(path);
  file.write(bytes);
  file.commit();
}

}  // namespace kalvorcore::files
