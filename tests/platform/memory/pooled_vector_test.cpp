/*
 * Tests PooledVector against a BufferPool installed by PoolScope. A large vector dropped inside a
 * scope leaves its block for the next one. Small vectors, and vectors made outside a scope, leave
 * the pool counters untouched. Vectors may outlive both scope and pool, and copies and resize
 * behave as with a plain vector.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"

namespace kalvorcore::memory {
namespace {

constexpr std::size_t big = std::size_t{1} << 18;  // 2 MB of doubles

TEST(PooledVector, ALargeVectorInAScopeTakesTheBlockOfADroppedOne) {
  BufferPool pool;
  const PoolScope scope(pool);
  const double* first = nullptr;
  {
    PooledVector<double> a(big, 1.0);
    first = a.data();
  }
  EXPECT_EQ(pool.fresh(), 1u);
  EXPECT_GT(pool.kept_bytes(), 0u);
  // b has the same size as a, so it takes a's kept block: reused becomes 1, the address matches,
  // kept_bytes falls to 0, and the 2.0 fill replaces the old 1.0 contents.
  PooledVector<double> b(big, 2.0);
  EXPECT_EQ(pool.reused(), 1u);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(b.front(), 2.0);
  EXPECT_EQ(b.back(), 2.0);
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(PooledVector, NothingIsPooledOutsideAScopeOrBelowAMegabyte) {
  BufferPool pool;
  {
    PooledVector<double> outside(big, 1.0);
    EXPECT_EQ(outside[big - 1], 1.0);
  }
  {
    const PoolScope scope(pool);
    PooledVector<double> small(1000, 3.0);
    EXPECT_EQ(small[999], 3.0);
  }
  // Neither the vector made outside the scope nor the 8000-byte one inside it reached the pool.
  EXPECT_EQ(pool.fresh() + pool.reused(), 0u);
  EXPECT_EQ(pool.mapped_bytes(), 0u);
}

// Blocks made in a scope and freed after it, or after the pool itself, go back safely;
// one made outside a scope and freed inside one is not taken for a pooled block.
TEST(PooledVector, AVectorOutlivesItsScopeAndItsPool) {
  std::optional<PooledVector<double>> survivor;
  PooledVector<double> from_heap(big, 4.0);
  {
    BufferPool pool;
    {
      const PoolScope scope(pool);
      survivor.emplace(big, 5.0);
      // Swapping with an empty temporary frees from_heap's heap block when the temporary dies at
      // the end of this statement, while the scope is still active.
      PooledVector<double>().swap(from_heap);
      PooledVector<double> grown;
      for (std::size_t i = 0; i < big; ++i) grown.push_back(static_cast<double>(i));
      EXPECT_EQ(grown[big - 1], static_cast<double>(big - 1));
    }
    EXPECT_GT(pool.fresh(), 0u);
  }
  ASSERT_TRUE(survivor.has_value());
  (*survivor)[big - 1] += 1.0;
  EXPECT_EQ((*survivor)[big - 1], 6.0);
  survivor.reset();
}

TEST(PooledVector, CopiesAreDeepAndResizeKeepsWhatWasWritten) {
  BufferPool pool;
  const PoolScope scope(pool);
  PooledVector<double> a(big, 7.0);
  PooledVector<double> b = a;
  EXPECT_NE(a.data(), b.data());
  b[0] = -1.0;
  EXPECT_EQ(a[0], 7.0);
  std::vector<double> plain(a.begin(), a.end());
  EXPECT_EQ(plain[big - 1], 7.0);
  a.resize(2 * big);
  EXPECT_EQ(a[big - 1], 7.0);
  for (std::size_t i = big; i < 2 * big; ++i) a[i] = 8.0;
  EXPECT_EQ(a.back(), 8.0);
  EXPECT_EQ(b[1], 7.0);
}

}  // namespace
}  // namespace kalvorcore::memory
