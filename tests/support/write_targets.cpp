#include "tests/support/write_targets.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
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

}  // namespace

void check_write_targets(const fs::path& base, const WriteTargetWriter& writer) {
  const mode_t umask_before = ::umask(022);
  struct Case {
    const char* name;
    // Sets up the folder; the writer then writes `dir / writer.name`.
    std::function<void(const fs::path& dir, const fs::path& target)> prepare;
    // Checks the folder afterwards (the write succeeded).
    std::function<void(const fs::path& dir, const fs::path& target)> check;
    std::optional<std::string> error = std::nullopt;  // the message expected instead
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
       }},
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
       "[Errno 21] Is a directory: '{}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / c.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / writer.name;
    c.prepare(dir, target);
    const bool fifo = fs::is_fifo(fs::symlink_status(target));
    std::optional<FifoReader> reader;
    if (fifo) reader.emplace(target);
    std::optional<std::string> error;
    try {
      writer.write(dir);
    } catch (const OSError& e) {
      error = e.message();
    }
    if (fifo) {
      EXPECT_TRUE(writer.is_content(reader->finish()));
    }
    if (c.error) {
      std::string expected = *c.error;
      expected.replace(expected.find("{}"), 2, target.string());
      EXPECT_EQ(error, expected);
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    c.check(dir, target);
  }
  ::umask(umask_before);
}

}  // namespace kalvorcore::testing
