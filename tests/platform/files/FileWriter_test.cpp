// The file writer as its callers see it: what each kind of path becomes, what a failure or
// a killed process leaves, and the errors it names.

#include "kalvorcore/platform/files/FileWriter.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/write_targets.hpp"
#include "tests/support/file_size_limit.hpp"

namespace kalvorcore::files {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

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
             .is_content = [](const std::string& bytes) { return bytes == "new bytes\n"; }});
  // The device itself, named directly.
  write_file("/dev/null", "gone");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// /dev/stdout and its kin lead through /proc's links to open descriptors: to a pipe, or to
// a file the descriptor holds open. Both are written into; neither link is touched.
TEST_F(FileWriterTest, DescriptorLinksAreWrittenIntoWhatTheyHold) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  write_file("/proc/self/fd/" + std::to_string(pipe_ends[1]), "through the pipe");
  ::close(pipe_ends[1]);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(pipe_ends[0], buffer, sizeof buffer))),
            "through the pipe");
  ::close(pipe_ends[0]);

  std::ofstream(dir_ / "held.txt") << "an old and longer text";
  const int held = ::open((dir_ / "held.txt").c_str(), O_WRONLY);
  struct stat before {};
  ::fstat(held, &before);
  write_file("/proc/self/fd/" + std::to_string(held), "new");
  struct stat after {};
  ::stat((dir_ / "held.txt").c_str(), &after);
  ::close(held);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the descriptor's file, not a new one
  EXPECT_EQ(read(dir_ / "held.txt"), "new");
  EXPECT_THAT(names(), UnorderedElementsAre("held.txt"));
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
// permission allows; a file it may not write is refused.
TEST_F(FileWriterTest, AFileInAFolderThatCannotTakeATemporaryIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  std::ofstream(dir_ / "open.txt") << "old";
  std::ofstream(dir_ / "closed.txt") << "old";
  ::chmod((dir_ / "closed.txt").c_str(), 0444);
  ::chmod(dir_.c_str(), 0500);
  write_file((dir_ / "open.txt").string(), "new");
  std::string message;
  try {
    write_file((dir_ / "closed.txt").string(), "new");
  } catch (const PermissionError& e) {
    message = e.message();
  }
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(read(dir_ / "open.txt"), "new");
  EXPECT_EQ(read(dir_ / "closed.txt"), "old");
  EXPECT_EQ(message, "[Errno 13] Permission denied: '" + (dir_ / "closed.txt").string() + "'");
}

}  // namespace
}  // namespace kalvorcore::files
