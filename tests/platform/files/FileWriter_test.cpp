// The file writer as its callers see it: what each kind of path becomes, what a failure or
// a killed process leaves, and the errors it names.

#include "kalvorcore/platform/files/FileWriter.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/write_targets.hpp"

namespace kalvorcore::files {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// From here on, the system call `nr` returns `result` without being made: an errno value, or
// 0 for a call that "succeeds" doing nothing. A seccomp filter, so that a test can meet what
// a file system or device does rarely (a write that takes no byte, no fallocate, attributes
// refused). It applies to the calls on descriptors opened later (the free numbers below the
// highest open descriptor are filled first), or, given `length`, to writes of exactly that
// many bytes: the sanitizers probe memory by writes into pipes of their own.
void make_call_fail(int nr, int result, std::optional<unsigned> length = std::nullopt) {
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  for (int fd = 0; fd <= highest; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDONLY) < 0) throw std::runtime_error("no descriptor");
  }
  const unsigned lowest_free = static_cast<unsigned>(highest) + 1;
#if defined(__x86_64__)
  constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the descriptor, or of the length.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               static_cast<unsigned>(length ? offsetof(seccomp_data, args[2]) : offsetof(seccomp_data, args[0]))),
      BPF_JUMP(BPF_JMP | (length ? BPF_JEQ : BPF_JGE) | BPF_K, length ? *length : lowest_free, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(result) & SECCOMP_RET_DATA)),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    throw std::runtime_error("cannot install the seccomp filter");
}

// Whether the folder takes ACLs (setfacl of the acl package on a probe file).
bool takes_acls(const std::filesystem::path& dir) {
  const auto probe = dir / "probe";
  std::ofstream(probe) << "";
  const bool takes = std::system(("setfacl -m u:daemon:r '" + probe.string() + "' 2>/dev/null").c_str()) == 0 &&
                     ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return takes;
}

std::string attribute(const std::filesystem::path& path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(KALVOR_BINARY_DIR) / "files_tests" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileWriterTest, EveryKindOfTargetIsWrittenThroughItsPath) {
  kalvorcore::testing::check_write_targets(
      dir_, {.name = "out.bin",
             .write = [](const fs::path& folder) { write_file((folder / "out.bin").string(), "new bytes\n"); },
             .is_content = [](const std::string& bytes) { return bytes == "new bytes\n"; },
             .write_pausing =
                 [](const fs::path& folder, const std::function<void()>& between) {
                   FileWriter writer((folder / "out.bin").string());
                   writer.write("new ");
                   between();
                   writer.write("bytes\n");
                   writer.commit();
                 },
             .write_to = [](const fs::path& path) { write_file(path.string(), "new bytes\n"); }});
  // The device itself, named directly.
  write_file("/dev/null", "gone");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// /dev/stdout and its kin lead through /proc's links to open descriptors: to a pipe, or to
// a file the descriptor holds open. Each is written through the descriptor, where its
// offset stands (at the end for O_APPEND), and nothing after the new bytes is cut; neither
// link nor file is replaced. A descriptor open only for reading is refused.
TEST_F(FileWriterTest, DescriptorLinksAreWrittenWhereTheDescriptorStands) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  write_file("/proc/self/fd/" + std::to_string(pipe_ends[1]), "through the pipe");
  ::close(pipe_ends[1]);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(pipe_ends[0], buffer, sizeof buffer))),
            "through the pipe");
  ::close(pipe_ends[0]);

  const struct {
    const char* name;
    int flags;
    off_t offset;          // where the descriptor stands when the writer comes
    const char* expected;  // the file afterwards
    off_t offset_after;
  } cases[] = {
      {"at the start", O_WRONLY, 0, "NEW ld and longer text", 4},
      {"halfway", O_RDWR, 7, "an old NEW longer text", 11},
      {"appending", O_WRONLY | O_APPEND, 0, "an old and longer textNEW ", 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "held.txt") << "an old and longer text";
    const int held = ::open((dir_ / "held.txt").c_str(), c.flags);
    ASSERT_GE(held, 0);
    ::lseek(held, c.offset, SEEK_SET);
    struct stat before {};
    ::fstat(held, &before);
    write_file("/proc/self/fd/" + std::to_string(held), "NEW ");
    struct stat after {};
    ::stat((dir_ / "held.txt").c_str(), &after);
    EXPECT_EQ(::lseek(held, 0, SEEK_CUR), c.offset_after);
    ::close(held);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the descriptor's file, not a new one
    EXPECT_EQ(read(dir_ / "held.txt"), c.expected);
    EXPECT_THAT(names(), UnorderedElementsAre("held.txt"));
  }

  const int reading = ::open((dir_ / "held.txt").c_str(), O_RDONLY);
  const std::string path = "/proc/self/fd/" + std::to_string(reading);
  try {
    write_file(path, "NEW ");
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.message(), "[Errno 9] Bad file descriptor: '" + path + "'");
  }
  ::close(reading);
  EXPECT_EQ(read(dir_ / "held.txt"), "an old and longer textNEW ");
}

// A descriptor name is checked as a file is, before any byte: one that is not open (a number
// never opened, the lowest free one, where the writer's own handle on the descriptor table
// lands; standard output closed as with `>&-`) is a bad descriptor; a socket file cannot be
// opened. With standard output closed the writer's own descriptors keep off number 1, where
// the host's next output would land.
TEST_F(FileWriterTest, DescriptorNamesThatCannotBeWrittenAreRefusedUpFront) {
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 3);
  ::close(lowest_free);
  int never_opened = lowest_free + 40;
  while (::fcntl(never_opened, F_GETFD) >= 0) ++never_opened;
  kalvorcore::testing::make_socket_file(dir_ / "socket");
  fs::create_symlink("/dev/fd/" + std::to_string(never_opened), dir_ / "link-to-closed");

  const struct {
    std::string path;
    bool close_standard_output;
    std::string error;
  } cases[] = {
      {"/dev/fd/" + std::to_string(never_opened), false, "[Errno 9] Bad file descriptor"},
      {"/proc/self/fd/" + std::to_string(never_opened), false, "[Errno 9] Bad file descriptor"},
      {(dir_ / "link-to-closed").string(), false, "[Errno 9] Bad file descriptor"},
      {"/dev/fd/" + std::to_string(lowest_free), false, "[Errno 9] Bad file descriptor"},
      {"/dev/stdout", true, "[Errno 9] Bad file descriptor"},
      {"/dev/fd/1", true, "[Errno 9] Bad file descriptor"},
      {(dir_ / "socket").string(), false, "[Errno 6] No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child([&] {
      if (c.close_standard_output) ::close(1);
      FileWriter writer(c.path);
    });
    EXPECT_EQ(outcome.error, c.error + ": '" + c.path + "'");
  }
  const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child([&] {
    ::close(1);
    FileWriter writer((dir_ / "out.txt").string());
    writer.write("new");
    if (::fcntl(1, F_GETFD) >= 0) throw std::runtime_error("the writer holds descriptor 1");
    writer.commit();
  });
  EXPECT_TRUE(outcome.returned) << outcome.error;
  EXPECT_EQ(read(dir_ / "out.txt"), "new");
  EXPECT_THAT(names(), UnorderedElementsAre("socket", "link-to-closed", "out.txt"));
}

// Calls that give what a device or file system gives only rarely: a write that takes no
// byte (which would be asked again for ever), replaced or in place, fails as a device error;
// a file system without fallocate cannot reserve the space of a file written in place, which
// is then left as it was rather than overwritten part-way should the disk fill. Run as an
// unprivileged user, since root may write into any folder; ended by an alarm should a call
// never return.
TEST_F(FileWriterTest, CallsThatTakeNothingOrCannotReserveLeaveTheOldFile) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool in_place;
    int call, result;
    std::string error;
  } cases[] = {
      {"a write that takes nothing", false, SYS_write, 0, "[Errno 5] Input/output error"},
      {"a write in place that takes nothing", true, SYS_pwrite64, 0, "[Errno 5] Input/output error"},
      {"no fallocate in place", true, SYS_fallocate, EOPNOTSUPP, "[Errno 95] Operation not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "data.txt") << "the old content";
    ::chmod((dir_ / "data.txt").c_str(), 0666);
    ::chmod(dir_.c_str(), c.in_place ? 0555 : 0777);
    const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child(
        [&] {
          ::alarm(30);
          // A length no other write of the child has.
          const std::string content(4099, 'n');
          make_call_fail(c.call, c.result, c.call == SYS_fallocate ? std::nullopt : std::optional(4099u));
          write_file("data.txt", content);
        },
        {.cwd = dir_, .unprivileged = root, .standard_output = -1});
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(outcome.error, c.error + ": 'data.txt'");
    EXPECT_EQ(read(dir_ / "data.txt"), "the old content");
    EXPECT_THAT(names(), UnorderedElementsAre("data.txt"));
  }
}

// Attributes the new file cannot take (fsetxattr refused): an ACL is never dropped, the file
// is written in place instead and keeps its inode, ACL and attributes; another attribute is
// named in a warning and the file replaced without it. The child reports its warnings as its
// outcome.
TEST_F(FileWriterTest, AnAclThatCannotBeCopiedKeepsTheFileInPlace) {
  if (!takes_acls(dir_)) GTEST_SKIP() << "the file system takes no ACLs";
  const std::string path = (dir_ / "data.txt").string();
  const struct {
    const char* name;
    bool acl;
    bool in_place;
    std::string warning;
  } cases[] = {
      {"an access ACL", true, true,
       "The access ACL of '" + path +
           "' could not be copied onto its new content ([Errno 1] Operation not permitted); the file is written in "
           "place, keeping its ACL\n"},
      {"a user attribute", false, false,
       "The extended attribute 'user.tag' of '" + path +
           "' could not be copied onto its new content ([Errno 1] Operation not permitted)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    std::ofstream(path) << "old";
    ASSERT_EQ(::setxattr(path.c_str(), "user.tag", "kept", 4, 0), 0);
    if (c.acl) {
      ASSERT_EQ(std::system(("setfacl -m u:daemon:rw '" + path + "'").c_str()), 0);
    }
    struct stat before {};
    ::stat(path.c_str(), &before);
    const std::string acl_before = attribute(path, "system.posix_acl_access");
    const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child([&] {
      const kalvorcore::testing::LogCapture log(LogLevel::warning);
      make_call_fail(SYS_fsetxattr, EPERM);
      write_file(path, "new");
      std::string warnings;
      for (const std::string& m : log.messages()) warnings += m + "\n";
      throw std::runtime_error(warnings);
    });
    EXPECT_EQ(outcome.error, c.warning);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl_before);
    EXPECT_EQ(attribute(path, "user.tag"), c.in_place ? "kept" : "(none)");
    EXPECT_THAT(names(), UnorderedElementsAre("data.txt"));
  }
}

// Nothing is created before the first byte, and a writer that goes without commit (an
// error on the way) leaves the old file as it was and no temporary.
TEST_F(FileWriterTest, NothingExistsBeforeWritingAndNothingRemainsWithoutCommit) {
  std::ofstream(dir_ / "kept.txt") << "old";
  {
    FileWriter writer((dir_ / "kept.txt").string());
    EXPECT_THAT(names(), UnorderedElementsAre("kept.txt"));
    writer.write("half of the new");
    EXPECT_THAT(names(), UnorderedElementsAre("kept.txt"));  // the temporary has no name
  }
  EXPECT_EQ(read(dir_ / "kept.txt"), "old");
  EXPECT_THAT(names(), UnorderedElementsAre("kept.txt"));
  {
    FileWriter writer((dir_ / "new.txt").string());
    writer.write("never committed");
  }
  EXPECT_THAT(names(), UnorderedElementsAre("kept.txt"));
  // An empty content is a content.
  FileWriter empty((dir_ / "empty.txt").string());
  empty.commit();
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
}

// A process killed halfway through a file (SIGKILL, no destructor runs) leaves the old
// file and nothing beside it.
TEST_F(FileWriterTest, AProcessKilledWhileWritingLeavesNoTemporary) {
  std::ofstream(dir_ / "result.json") << "{\"old\": true}\n";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    FileWriter writer((dir_ / "result.json").string());
    writer.write(std::string(1 << 20, 'x'));
    const char byte = 'w';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(read(dir_ / "result.json"), "{\"old\": true}\n");
  EXPECT_THAT(names(), UnorderedElementsAre("result.json"));
}

// A full disk (a file size limit fails write() with EFBIG as a full disk does with
// ENOSPC): the reason and the path as given, the old file kept, no temporary.
TEST_F(FileWriterTest, AFullDiskKeepsTheOldFile) {
  std::ofstream(dir_ / "data.json") << "old";
  fs::create_symlink("data.json", dir_ / "link.json");
  std::string message;
  {
    const kalvorcore::testing::FileSizeLimit full(4096);
    try {
      write_file((dir_ / "link.json").string(), std::string(8192, 'x'));
    } catch (const OSError& e) {
      message = e.message();
    }
  }
  EXPECT_EQ(message, "[Errno 27] File too large: '" + (dir_ / "link.json").string() + "'");
  EXPECT_EQ(read(dir_ / "data.json"), "old");
  EXPECT_THAT(names(), UnorderedElementsAre("data.json", "link.json"));
}

// Paths refused before anything is written, each named as given with the system's reason.
TEST_F(FileWriterTest, PathsThatCannotTakeAFileAreRefusedUpFront) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink("loop", dir_ / "loop");
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {dir_ / "missing" / "out.json", "[Errno 2] No such file or directory"},
      {dir_ / "file" / "out.json", "[Errno 20] Not a directory"},
      {dir_ / "loop", "[Errno 40] Too many levels of symbolic links"},
      {"", "[Errno 2] No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      FileWriter writer(c.path.string());
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const OSError& e) {
      EXPECT_EQ(e.message(), c.reason + ": '" + c.path.string() + "'");
    }
  }
  EXPECT_THAT(names(), UnorderedElementsAre("file", "loop"));
}

// A file the process may write in a folder it may not: written in place, as the file's own
// permission allows; a file it may not write is refused. Run as an unprivileged user, since
// root may write into any folder.
TEST_F(FileWriterTest, AFileInAFolderThatCannotTakeATemporaryIsWrittenInPlace) {
  const bool root = ::geteuid() == 0;
  std::ofstream(dir_ / "open.txt") << "old";
  std::ofstream(dir_ / "closed.txt") << "old";
  if (root) {
    ASSERT_EQ(::chown((dir_ / "open.txt").c_str(), 65534, 65534), 0);
  }
  ::chmod((dir_ / "closed.txt").c_str(), 0444);
  ::chmod(dir_.c_str(), root ? 0755 : 0500);
  std::string message;
  const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child(
      [&] {
        write_file("open.txt", "new");
        write_file("closed.txt", "new");
      },
      {.cwd = dir_, .unprivileged = true, .standard_output = -1});
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(read(dir_ / "open.txt"), "new");
  EXPECT_EQ(read(dir_ / "closed.txt"), "old");
  EXPECT_EQ(outcome.error, "[Errno 13] Permission denied: 'closed.txt'");
  EXPECT_THAT(names(), UnorderedElementsAre("open.txt", "closed.txt"));
}

// A process with a file-size limit and SIGXFSZ as it is by default (it ends the process): a
// file that would grow past the limit fails with EFBIG, before the kernel would send the
// signal, whether the file is replaced or written through a descriptor; the process goes on
// and the file keeps what it held.
TEST_F(FileWriterTest, AFileSizeLimitFailsTheWriteWithoutEndingTheProcess) {
  const struct {
    const char* name;
    bool through_descriptor;
  } cases[] = {{"a file replaced", false}, {"a file behind descriptor 1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "data.txt") << "old";
    const int out = ::open((dir_ / "data.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(out, 0);
    const std::string path = c.through_descriptor ? "/proc/self/fd/1" : (dir_ / "data.txt").string();
    const kalvorcore::testing::ChildOutcome outcome = kalvorcore::testing::run_in_child(
        [&] {
          std::signal(SIGXFSZ, SIG_DFL);
          rlimit limit{};
          ::getrlimit(RLIMIT_FSIZE, &limit);
          limit.rlim_cur = 4096;
          ::setrlimit(RLIMIT_FSIZE, &limit);
          write_file(path, std::string(8192, 'x'));
        },
        {.cwd = {}, .unprivileged = false, .standard_output = out});
    ::close(out);
    EXPECT_FALSE(outcome.returned);
    EXPECT_EQ(outcome.error, "[Errno 27] File too large: '" + path + "'");
    EXPECT_EQ(read(dir_ / "data.txt"), "old");
    EXPECT_THAT(names(), UnorderedElementsAre("data.txt"));
  }
}

}  // namespace
}  // namespace kalvorcore::files
