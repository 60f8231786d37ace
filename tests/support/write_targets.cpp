#include "tests/support/write_targets.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every name below `dir`, relative, sorted: temporaries would show here.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void fresh_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// Who may do what with a file (its final target): mode, owner, group, and every extended
// attribute, its ACL (system.posix_acl_access) included.
struct Rights {
  unsigned mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::map<std::string, std::string> attributes;
  bool operator==(const Rights&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rights& r) {
  out << "mode " << std::oct << r.mode << std::dec << ", owner " << r.owner << ":" << r.group;
  for (const auto& [name, value] : r.attributes) out << ", " << name << " (" << value.size() << " bytes)";
  return out;
}

Rights rights_of(const fs::path& path) {
  Rights r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  r.mode = st.st_mode & 07777;
  r.owner = st.st_uid;
  r.group = st.st_gid;
  std::string names(65536, '\0');
  const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
  for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    r.attributes[name] = value;
  }
  return r;
}

// Runs a command of the acl and attr packages on `path`; whether it succeeded.
bool run_tool(const std::string& command, const fs::path& path) {
  return std::system((command + " '" + path.string() + "' 2>/dev/null").c_str()) == 0;
}

// Whether the file system under `dir` takes ACLs and user attributes (the tools included):
// the cases that need them are left out where it does not.
bool takes_acls_and_attributes(const fs::path& dir) {
  const fs::path probe = dir / "acl-probe";
  put(probe, "");
  const bool takes = run_tool("setfacl -m u:nobody:r", probe) && run_tool("setfattr -n user.probe -v 1", probe);
  fs::remove(probe);
  if (!takes) std::cerr << "note: " << dir << " takes no ACLs or user attributes; those cases are left out\n";
  return takes;
}


// The user the unprivileged cases run as where the tests run as root.
constexpr uid_t nobody = 65534;

// Reads a FIFO while the writer runs; opened before it, so that the writer's open finds a
// reader, and told to stop by a writer's close (the writer's, or release()'s when the
// writer never came).
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo) : fifo_(fifo), fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {
    thread_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
          received_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          break;
        }
      }
    });
  }
  // Waits for the end of the stream and gives what arrived.
  std::string finish() {
    const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    thread_.join();
    ::close(fd_);
    return received_;
  }

 private:
  fs::path fifo_;
  int fd_;
  std::thread thread_;
  std::string received_;
};

// A folder of the path renamed and replaced by a link to another folder after the writer
// checked the path: the file goes into the folder that was checked, the other one keeps
// what it holds.
void check_folder_swapped_meanwhile(const fs::path& base, const WriteTargetWriter& writer) {
  if (!writer.write_pausing) return;
  SCOPED_TRACE("a folder swapped for a link between the check and the commit");
  const fs::path dir = base / "a folder swapped for a link";
  fresh_folder(dir);
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "elsewhere");
  put(dir / "sub" / writer.name, "old");
  put(dir / "elsewhere" / writer.name, "the other folder's own");
  std::optional<std::string> error;
  try {
    writer.write_pausing(dir / "sub", [&] {
      fs::rename(dir / "sub", dir / "checked");
      fs::create_directory_symlink("elsewhere", dir / "sub");
    });
  } catch (const OSError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, std::nullopt);
  EXPECT_TRUE(writer.is_content(read_all(dir / "checked" / writer.name)));
  EXPECT_EQ(read_all(dir / "elsewhere" / writer.name), "the other folder's own");
  EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("checked", "checked/" + writer.name, "elsewhere",
                                                                "elsewhere/" + writer.name, "sub"));
}

// A child whose descriptor 1 is a file holding earlier lines, opened as a shell's `>` and
// `>>` open it, prints a line and then has the writer write its standard output: named
// /proc/self/fd/1, or through a link of the folder that leads there (directly or through
// /dev/fd). The file stays the same file; what the child printed stays in it, and so do
// the earlier lines with `>>`; the new content follows.
void check_standard_output(const fs::path& base, const WriteTargetWriter& writer) {
  const struct {
    const char* name;
    const char* link;  // the link's text, or none: the path /proc/self/fd/1 itself
  } routes[] = {
      {"named /proc/self/fd/1", nullptr},
      {"through a link to /proc/self/fd/1", "/proc/self/fd/1"},
      {"through a link to /dev/fd/1", "/dev/fd/1"},
  };
  const std::string earlier = "an earlier line\n", printed = "printed before\n";
  for (const bool append : {false, true}) {
    for (std::size_t i = 0; i < std::size(routes); ++i) {
      const auto& route = routes[i];
      if (route.link == nullptr && !writer.write_to) continue;
      SCOPED_TRACE(std::string("standard output opened with ") + (append ? ">>" : ">") + ", " + route.name);
      const fs::path dir =
          base / ("standard output " + std::string(append ? "appended" : "truncated") + " " + std::to_string(i));
      fresh_folder(dir);
      put(dir / "out.txt", earlier);
      if (route.link != nullptr) fs::create_symlink(route.link, dir / writer.name);
      const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC));
      ASSERT_GE(out, 0);
      const ino_t before = inode_of(dir / "out.txt");
      const ChildOutcome outcome = run_in_child(
          [&] {
            if (::write(1, printed.data(), printed.size()) != static_cast<ssize_t>(printed.size()))
              throw std::runtime_error("cannot print");
            if (route.link == nullptr) {
              writer.write_to("/proc/self/fd/1");
            } else {
              writer.write(dir);
            }
          },
          {.cwd = {}, .unprivileged = false, .standard_output = out});
      ::close(out);
      EXPECT_TRUE(outcome.returned) << outcome.error;
      const std::string text = read_all(dir / "out.txt");
      const std::string before_content = (append ? earlier : "") + printed;
      EXPECT_EQ(text.substr(0, before_content.size()), before_content);
      EXPECT_TRUE(text.size() > before_content.size() && writer.is_content(text.substr(before_content.size())))
          << text.size() << " bytes";
      EXPECT_EQ(inode_of(dir / "out.txt"), before);
      if (route.link != nullptr) {
        EXPECT_EQ(fs::read_symlink(dir / writer.name), route.link);
        EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("out.txt", writer.name));
      } else {
        EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("out.txt"));
      }
    }
  }
}

// The writer run as an unprivileged user (nobody where the tests run as root): into a
// folder it may write but not read, and through a link to a file it may write in a folder
// it may not (written in place), once with a file-size limit below the new content's size,
// set where the writer pauses (else before it starts) and with SIGXFSZ left to end the
// process as it does by default. The old file keeps its content under the limit.
void check_unprivileged(const fs::path& base, const WriteTargetWriter& writer) {
  const bool root = ::geteuid() == 0;
  // Working files of the writer (the report's) go to a folder the child may write.
  std::string tmp_pattern = "/tmp/kalvor-write-targets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp_pattern.data()), nullptr);
  const fs::path tmp = tmp_pattern;
  ::chmod(tmp.c_str(), 0777);
  const auto as_writer = [&](const std::function<void()>& body) {
    ::setenv("TMPDIR", tmp.c_str(), 1);  // in the child only
    body();
  };
  // The writer run unprivileged from `dir`, writing into its folder `sub`.
  const auto write_unprivileged = [&](const fs::path& dir, const std::string& sub) {
    return run_in_child([&] { as_writer([&] { writer.write(sub); }); },
                        {.cwd = dir, .unprivileged = true, .standard_output = -1});
  };
  {
    SCOPED_TRACE("a folder the writer may write but not read");
    const fs::path dir = base / "a folder of mode 0733";
    fresh_folder(dir);
    fs::create_directories(dir / "wx");
    // Another user's folder of mode 0733; the owner's own read bit taken away where the
    // tests cannot run as another user.
    ::chmod((dir / "wx").c_str(), root ? 0733 : 0333);
    const ChildOutcome outcome = write_unprivileged(dir, "wx");
    ::chmod((dir / "wx").c_str(), 0755);
    EXPECT_TRUE(outcome.returned) << outcome.error;
    EXPECT_TRUE(writer.is_content(read_all(dir / "wx" / writer.name)));
    EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("wx", "wx/" + writer.name));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  if (takes_acls_and_attributes(base)) {
    SCOPED_TRACE("a file of the writer's own with an ACL and an attribute, in its own folder with a default ACL");
    const fs::path dir = base / "an owned file with an ACL";
    fresh_folder(dir);
    fs::create_directories(dir / "own");
    const fs::path target = dir / "own" / writer.name;
    put(target, "old");
    ::chmod(target.c_str(), 0640);
    if (root) {
      ASSERT_EQ(::chown((dir / "own").c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    }
    // A new file there would take user daemon's entry from the folder; the old one has its own.
    ASSERT_TRUE(run_tool("setfacl -d -m u:daemon:r", dir / "own"));
    ASSERT_TRUE(run_tool("setfacl -m u:daemon:rw", target));
    ASSERT_TRUE(run_tool("setfattr -n user.tag -v kept", target));
    const Rights before = rights_of(target);
    const ChildOutcome outcome = write_unprivileged(dir, "own");
    EXPECT_TRUE(outcome.returned) << outcome.error;
    EXPECT_TRUE(writer.is_content(read_all(target)));
    EXPECT_EQ(rights_of(target), before);
    EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("own", "own/" + writer.name));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  {
    SCOPED_TRACE("a folder the writer may not write");
    const fs::path dir = base / "a folder of another user";
    fresh_folder(dir);
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), root ? 0755 : 0555);
    const ChildOutcome outcome = write_unprivileged(dir, "ro");
    ::chmod((dir / "ro").c_str(), 0755);
    EXPECT_EQ(outcome.kind, "PermissionError");
    // The report adds a hint after the system's reason.
    const std::string reason = "[Errno 13] Permission denied: '" + (fs::path("ro") / writer.name).string() + "'";
    EXPECT_EQ(outcome.error.substr(0, reason.size()), reason);
    EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("ro"));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  const std::string old =
      "the old content, longer than a short new one, which must not keep its tail; and kept whole where the new "
      "one cannot be written\n";
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "a file in a folder the writer may not write, under a file-size limit"
                         : "a file in a folder the writer may not write");
    const fs::path dir = base / (limited ? "written in place under a file-size limit" : "written in place");
    fresh_folder(dir);
    fs::create_directories(dir / "ro");
    const fs::path target = dir / "ro" / "target";
    put(target, old);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    }
    ::chmod(target.c_str(), 0644);
    ::chmod((dir / "ro").c_str(), root ? 0755 : 0555);
    fs::create_symlink("ro/target", dir / writer.name);
    const ino_t before = inode_of(target);
    // Below the size of every content written here (the old one is larger and may stay).
    const auto limit = [] {
      rlimit l{};
      ::getrlimit(RLIMIT_FSIZE, &l);
      l.rlim_cur = 4;
      if (::setrlimit(RLIMIT_FSIZE, &l) != 0) throw std::runtime_error("cannot set the file-size limit");
    };
    const ChildOutcome outcome = run_in_child(
        [&] {
          as_writer([&] {
            if (!limited) {
              writer.write(".");
            } else if (writer.write_pausing) {
              writer.write_pausing(".", limit);
            } else {
              limit();
              writer.write(".");
            }
          });
        },
        {.cwd = dir, .unprivileged = true, .standard_output = -1});
    ::chmod((dir / "ro").c_str(), 0755);
    if (limited) {
      EXPECT_FALSE(outcome.returned);
      EXPECT_EQ(outcome.error, "[Errno 27] File too large: '" + (fs::path(".") / writer.name).string() + "'");
      EXPECT_EQ(read_all(target), old);
    } else {
      EXPECT_TRUE(outcome.returned) << outcome.error;
      EXPECT_TRUE(writer.is_content(read_all(target))) << read_all(target).size() << " bytes";
    }
    EXPECT_EQ(inode_of(target), before);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(fs::read_symlink(dir / writer.name), "ro/target");
    EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("ro", "ro/target", writer.name));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  fs::remove_all(tmp);
}

}  // namespace

void check_write_targets(const fs::path& base, const WriteTargetWriter& writer) {
  const mode_t umask_before = ::umask(022);
  struct Case {
    const char* name;
    // Sets up the folder; the writer then writes `dir / writer.name`.
    std::function<void(const fs::path& dir, const fs::path& target)> prepare;
    // Checks the folder afterwards (the write succeeded).
    std::function<void(const fs::path& dir, const fs::path& target)> check;
    std::optional<std::string> error = std::nullopt;  // the message expected instead ("{}": the target)
    const char* kind = nullptr;                        // and its kind
    bool same_rights = false;  // the target keeps its mode, owner, group, ACL and attributes
    bool needs_acls = false;
  };
  const bool root = ::geteuid() == 0;
  const bool acls = takes_acls_and_attributes(base);
  int broken_pipe = -1;  // the writing end of a pipe whose reader is gone
  // The new content in the target's place, and nothing beside it.
  const auto replaced = [&](const fs::path& dir, const fs::path& target) {
    EXPECT_TRUE(writer.is_content(read_all(target)));
    EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
  };
  const std::vector<Case> cases{
      {"a new file", [](const fs::path&, const fs::path&) {},
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
         EXPECT_TRUE(writer.is_content(read_all(target)));
         EXPECT_EQ(mode_of(target), 0644u);  // 0666 less the umask
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       }},
      {"a file of mode 0640",
       [](const fs::path&, const fs::path& target) {
         put(target, "old");
         ::chmod(target.c_str(), 0640);
       },
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_TRUE(writer.is_content(read_all(target)));
         EXPECT_EQ(mode_of(target), 0640u);
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       },
       std::nullopt, nullptr, true},
      // The mask (rw) is what the mode's group bits show; the owning group itself may only read.
      {"a file with an access ACL granting a named user",
       [&](const fs::path&, const fs::path& target) {
         put(target, "old");
         ::chmod(target.c_str(), 0640);
         if (root) {
           ASSERT_EQ(::chown(target.c_str(), nobody, 8), 0);
         }
         ASSERT_TRUE(run_tool("setfacl -m u:nobody:rw,u:daemon:r", target));
       },
       replaced, std::nullopt, nullptr, true, true},
      // A file older than its folder's default ACL has no ACL of its own, nor gets one.
      {"a file in a folder with a default ACL",
       [&](const fs::path& dir, const fs::path& target) {
         put(target, "old");
         ::chmod(target.c_str(), 0640);
         ASSERT_TRUE(run_tool("setfacl -d -m u:nobody:rwx,g::rwx,o::rw", dir));
       },
       replaced, std::nullopt, nullptr, true, true},
      {"a file with a user attribute",
       [&](const fs::path&, const fs::path& target) {
         put(target, "old");
         ASSERT_TRUE(run_tool("setfattr -n user.tag -v kept", target));
         ASSERT_TRUE(run_tool("setfattr -n user.empty", target));
       },
       replaced, std::nullopt, nullptr, true, true},
      {"an absolute link into another folder",
       [](const fs::path& dir, const fs::path& target) {
         fs::create_directories(dir / "real");
         put(dir / "real" / "kept.bin", "old");
         ::chmod((dir / "real" / "kept.bin").c_str(), 0600);
         fs::create_symlink(fs::absolute(dir / "real" / "kept.bin"), target);
       },
       [&](const fs::path& dir, const fs::path& target) {
         ASSERT_TRUE(fs::is_symlink(target));
         EXPECT_EQ(fs::read_symlink(target), fs::absolute(dir / "real" / "kept.bin"));
         EXPECT_TRUE(writer.is_content(read_all(dir / "real" / "kept.bin")));
         EXPECT_EQ(mode_of(dir / "real" / "kept.bin"), 0600u);
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("real", "real/kept.bin", writer.name));
       }},
      {"a chain of relative links, the last one dangling",
       [](const fs::path& dir, const fs::path& target) {
         fs::create_directories(dir / "sub");
         fs::create_symlink("hop", target);
         fs::create_symlink("sub/last", dir / "hop");
         fs::create_symlink("made.bin", dir / "sub" / "last");  // relative to sub/
       },
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_EQ(fs::read_symlink(target), "hop");
         EXPECT_EQ(fs::read_symlink(dir / "hop"), "sub/last");
         EXPECT_EQ(fs::read_symlink(dir / "sub" / "last"), "made.bin");
         EXPECT_TRUE(writer.is_content(read_all(dir / "sub" / "made.bin")));
         EXPECT_THAT(names_below(dir),
                     ::testing::UnorderedElementsAre("hop", "sub", "sub/last", "sub/made.bin", writer.name));
       }},
      {"a FIFO", [](const fs::path&, const fs::path& target) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); },
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       }},
      {"a link to /dev/null", [](const fs::path&, const fs::path& target) { fs::create_symlink("/dev/null", target); },
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_EQ(fs::read_symlink(target), "/dev/null");
         EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       }},
      {"a folder", [](const fs::path&, const fs::path& target) { fs::create_directories(target / "inside"); },
       [&](const fs::path& dir, const fs::path&) {
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name, writer.name + "/inside"));
       },
       "[Errno 21] Is a directory: '{}'", "IsADirectoryError"},
      // Each kind of refusal, named by the path as given.
      {"a link into a missing folder",
       [](const fs::path&, const fs::path& target) { fs::create_symlink("missing/file", target); },
       [&](const fs::path& dir, const fs::path&) {
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       },
       "[Errno 2] No such file or directory: '{}'", "FileNotFoundError"},
      {"a link through a file",
       [](const fs::path& dir, const fs::path& target) {
         put(dir / "a-file", "in the way");
         fs::create_symlink("a-file/file", target);
       },
       [&](const fs::path& dir, const fs::path&) {
         EXPECT_EQ(read_all(dir / "a-file"), "in the way");
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre("a-file", writer.name));
       },
       "[Errno 20] Not a directory: '{}'", "NotADirectoryError"},
      {"a socket file", [](const fs::path&, const fs::path& target) { make_socket_file(target); },
       [&](const fs::path& dir, const fs::path& target) {
         EXPECT_TRUE(fs::is_socket(fs::symlink_status(target)));
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       },
       "[Errno 6] No such device or address: '{}'", "OSError"},
      {"a link to a pipe whose reader is gone",
       [&](const fs::path&, const fs::path& target) {
         int ends[2];
         ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         ::close(ends[0]);
         broken_pipe = ends[1];
         fs::create_symlink("/proc/self/fd/" + std::to_string(broken_pipe), target);
       },
       [&](const fs::path& dir, const fs::path&) {
         EXPECT_THAT(names_below(dir), ::testing::UnorderedElementsAre(writer.name));
       },
       "[Errno 32] Broken pipe: '{}'", "BrokenPipeError"},
  };
  // A write into the pipe without a reader fails (EPIPE) instead of ending the test.
  const auto sigpipe_before = std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    if (c.needs_acls && !acls) continue;
    SCOPED_TRACE(c.name);
    const fs::path dir = base / c.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / writer.name;
    c.prepare(dir, target);
    const Rights before = rights_of(target);
    const bool fifo = fs::is_fifo(fs::symlink_status(target));
    std::optional<FifoReader> reader;
    if (fifo) reader.emplace(target);
    std::optional<std::string> error;
    std::string kind;
    try {
      writer.write(dir);
    } catch (const OSError& e) {
      error = e.message();
      kind = e.kind();
    }
    if (broken_pipe >= 0) ::close(std::exchange(broken_pipe, -1));
    if (fifo) {
      EXPECT_TRUE(writer.is_content(reader->finish()));
    }
    if (c.error) {
      std::string expected = *c.error;
      expected.replace(expected.find("{}"), 2, target.string());
      EXPECT_EQ(error, expected);
      EXPECT_EQ(kind, c.kind);
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    if (c.same_rights) {
      EXPECT_EQ(rights_of(target), before);
    }
    c.check(dir, target);
  }
  std::signal(SIGPIPE, sigpipe_before);
  check_folder_swapped_meanwhile(base, writer);
  check_standard_output(base, writer);
  check_unprivileged(base, writer);
  ::umask(umask_before);
}

void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  const fs::path cwd = fs::current_path();
  fs::current_path(path.parent_path());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(cwd);
  ::close(fd);
  ASSERT_EQ(bound, 0);
}

ChildOutcome run_in_child(const std::function<void()>& body, const ChildOptions& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, "no pipe for the child", ""};
  // Nothing buffered before the fork is written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return {false, "no child", ""};
  }
  if (child == 0) {
    ::close(report[0]);
    // The kind, a NUL, the message.
    const auto end = [&](int status, const std::string& message, const std::string& kind = "") {
      const std::string text = message.empty() ? message : kind + '\0' + message;
      if (!text.empty() && ::write(report[1], text.data(), text.size()) < 0) status = 4;
      ::_exit(status);
    };
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) end(3, "cannot enter " + options.cwd.string());
    if (options.standard_output >= 0 && ::dup2(options.standard_output, 1) < 0) end(3, "cannot set descriptor 1");
    if (options.unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
         ::setresuid(nobody, nobody, nobody) != 0)) {
      end(3, "cannot become the user nobody");
    }
    try {
      body();
    } catch (const Error& e) {
      end(1, e.message(), e.kind());
    } catch (const std::exception& e) {
      end(1, e.what());
    } catch (...) {
      end(1, "an exception of no known kind");
    }
    end(0, "");
  }
  ::close(report[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n > 0) {
      message.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {false, "killed by signal " + std::to_string(WTERMSIG(status)), ""};
  const std::size_t nul = message.find('\0');
  const std::string kind = nul == std::string::npos ? "" : message.substr(0, nul);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, message.substr(nul == std::string::npos ? 0 : nul + 1),
          kind};
}

}  // namespace kalvorcore::testing
