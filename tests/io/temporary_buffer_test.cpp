/*
 * Checks that TemporaryArray keeps what is written at several sizes and starts with a null data
 * pointer when empty, that swap exchanges data pointers and sizes, and that moving a
 * TemporaryBuffer leaves the source with a null pointer.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kalvorcore/io/allocator.hpp"

namespace kalvorcore::io {
namespace {

// Both sides of the 8 MB switch between operator new and a mapping of its own, and none.
TEST(TemporaryArray, HoldsWhatIsWrittenOnEitherSideOfTheMappingSwitch) {
  // With 8-byte elements, 1000 is 8000 bytes and 3 << 20 is 3,145,728 elements or 24 MiB, so only
  // the last size lies above the 8 MB switch.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3} << 20}) {
    TemporaryArray<std::uint64_t> a(n);
    ASSERT_EQ(a.size(), n);
    if (n == 0) {
      EXPECT_EQ(a.data(), nullptr);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) a[i] = i * 2654435761u;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) wrong += a[i] != i * 2654435761u;
    EXPECT_EQ(wrong, 0u) << n;
  }
}

TEST(TemporaryArray, SwapAndMoveHandOverTheMemory) {
  // 2 << 20 doubles make 16 MiB and 4 doubles make 32 bytes, so the swap trades a block from each
  // side of the switch.
  TemporaryArray<double> big(std::size_t{2} << 20), small(4);
  big[0] = 1.5;
  small[0] = -2.0;
  const double* big_data = big.data();
  big.swap(small);
  EXPECT_EQ(small.data(), big_data);
  EXPECT_EQ(small.size(), std::size_t{2} << 20);
  EXPECT_EQ(big[0], -2.0);
  EXPECT_EQ(small[0], 1.5);

  TemporaryBuffer a(std::size_t{16} << 20);
  void* const data = a.data();
  TemporaryBuffer b(std::move(a));
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(a.data(), nullptr);
  a = std::move(b);
  EXPECT_EQ(a.data(), data);
  EXPECT_EQ(a.size(), std::size_t{16} << 20);
}

}  // namespace
}  // namespace kalvorcore::io
