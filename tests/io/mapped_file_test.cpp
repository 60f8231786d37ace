#include "kalvorcore/io/mapped_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::io {
namespace {

namespace fs = std::filesystem;

// The kB of the process's pages mapped in (in its page tables) for the mapping that holds
// `at`, from /proc/self/smaps; -1 where the system does not tell.
long resident_kb(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') < line.find(':')) {
      inside = address >= from && address < to;
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

class MappedFileTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kalvor_mapped_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, std::size_t size) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return path;
  }
};

// A file larger than a window: the first window is mapped in when it is opened, the window
// after the reader's position whenever it hands back what lies behind it, and nothing behind
// it stays; a file shorter than a window is mapped in whole. The bytes read are the file's.
TEST_F(MappedFileTest, PagesAheadOfTheReaderAreMappedInAWindowAtATime) {
  constexpr std::size_t window = MappedFile::populate_window;
  constexpr long window_kb = static_cast<long>(window >> 10);
  // Mapping pages in also maps the neighbours the system's fault-around takes (64 kB by
  // default), so bounds allow that much more.
  constexpr long around_kb = 128;
  const std::size_t size = 2 * window + window / 2 + 123;
  MappedFile file(write("large.txt", size).string());
  ASSERT_TRUE(file.mapped());
  ASSERT_EQ(file.size(), size);
  const long first = resident_kb(file.data());
  if (first < 0) GTEST_SKIP() << "no /proc/self/smaps";
  EXPECT_GE(first, window_kb);
  EXPECT_LE(first, window_kb + around_kb);

  // Handed back up to the middle of the second window: the pages behind go, the window
  // after the middle is in.
  const std::size_t middle = window + window / 2;
  file.release_before(file.data() + middle);
  const long after = resident_kb(file.data() + middle);
  EXPECT_GE(after, window_kb);
  EXPECT_LE(after, window_kb + around_kb);
  for (std::size_t at : {middle, middle + window - 1, size - 1, std::size_t{0}, std::size_t{5}}) {
    EXPECT_EQ(file.data()[at], static_cast<char>('a' + at % 26)) << at;
  }
  for (std::size_t at = 0; at < MappedFile::padding; ++at) EXPECT_EQ(file.data()[size + at], '\0');

  // Handed back to the end: at most the last page (and its neighbours) stays.
  file.release_before(file.data() + size);
  EXPECT_LE(resident_kb(file.data() + size - 1), around_kb);

  MappedFile small(write("small.txt", 10000).string());
  ASSERT_TRUE(small.mapped());
  const long small_kb = resident_kb(small.data());
  EXPECT_GE(small_kb, 8);   // the file's three pages (with the padding's own mapping apart)
  EXPECT_LE(small_kb, 12);  // the file has no more pages to take
  const std::string tail{static_cast<char>('a' + 9998 % 26), static_cast<char>('a' + 9999 % 26)};
  EXPECT_EQ(std::string(small.text().substr(9998)), tail);
}

// A file cut short after it was opened: mapping its pages in ahead fails quietly, the bytes
// still in the file read as before; a file that cannot be opened raises as before.
TEST_F(MappedFileTest, AFileCutShortUnderTheMappingAndAMissingFile) {
  const std::size_t size = MappedFile::populate_window * 2;
  const fs::path path = write("cut.txt", size);
  MappedFile file(path.string());
  ASSERT_TRUE(file.mapped());
  fs::resize_file(path, 4096 * 3);
  file.release_before(file.data() + 4096);  // asks for pages past the new end
  EXPECT_EQ(file.data()[4096 * 3 - 1], static_cast<char>('a' + (4096 * 3 - 1) % 26));
  EXPECT_THROW(MappedFile((dir / "missing.txt").string()), FileNotFoundError);
}

}  // namespace
}  // namespace kalvorcore::io
