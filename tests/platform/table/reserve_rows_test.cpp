#include "kalvorcore/platform/table/reserve_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kalvorcore {
namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::optional<std::string> flags_of_mapping(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (!first.empty() && first.back() != ':') {  // a mapping's own line: "lo-hi perms ..."
      const auto lo = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      const auto hi = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return std::nullopt;
}

bool kernel_offers_huge_pages() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(enabled, text);
  return !text.empty() && text.find("[never]") == std::string::npos;
}

// The whole 2 MB pages inside the room of a column-sized vector are advised, whether the
// allocator put it in its heap or mapped it.
TEST(ReserveRows, AdvisesTheWholeHugePagesInsideTheRoom) {
  if (!kernel_offers_huge_pages()) GTEST_SKIP() << "no transparent huge pages";
  // Below and above glibc's largest mapping threshold: a heap block and a mapped one.
  for (const std::size_t bytes : {std::size_t{4} << 20, std::size_t{31} << 20, std::size_t{64} << 20}) {
    std::vector<double> values;
    reserve_rows(values, bytes / sizeof(double));
    ASSERT_GE(values.capacity(), bytes / sizeof(double));
    // The first 2 MB boundary inside the block: where the advice starts.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(values.data());
    const auto flags = flags_of_mapping(reinterpret_cast<const void*>((start + huge - 1) / huge * huge));
    ASSERT_TRUE(flags.has_value()) << bytes;
    EXPECT_NE(flags->find(" hg"), std::string::npos) << bytes << ": " << *flags;
  }
}

}  // namespace
}  // namespace kalvorcore
