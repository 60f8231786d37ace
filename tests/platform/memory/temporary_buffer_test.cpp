#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "kalvorcore/platform/memory/temporaries.hpp"

namespace kalvorcore::memory {
namespace {

// Both sides of the 8 MB switch between operator new and a mapping of its own, and none.
TEST(TemporaryArray, HoldsWhatIsWrittenOnEitherSideOfTheMappingSwitch) {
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

constexpr std::size_t mb = std::size_t{1} << 20;

// Pages a buffer dropped within a scope serve the next one that fits, without a fresh
// mapping; a larger request than anything kept gets a fresh block, and the kept ones that
// cannot serve it go back to the system.
TEST(BufferPool, ADroppedBufferServesTheNextOneThatFits) {
  BufferPool pool;
  const PoolScope scope(pool);
  ASSERT_EQ(current_pool(), &pool);
  void* first = nullptr;
  {
    TemporaryArray<double> a(10 * mb / sizeof(double));
    first = a.data();
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1.0;
  }
  EXPECT_EQ(pool.kept_bytes(), 10 * mb);
  struct Case {
    std::size_t bytes;
    bool same_block;
  };
  // The same size, slightly smaller ones and a much smaller one: each fits in the kept block.
  for (const Case c : {Case{10 * mb, true}, Case{9 * mb + 1, true}, Case{10 * mb - 4096, true}, Case{3 * mb, true}}) {
    TemporaryBuffer b(c.bytes);
    EXPECT_EQ(b.data() == first, c.same_block) << c.bytes;
    EXPECT_EQ(b.size(), c.bytes);
    EXPECT_EQ(pool.kept_bytes(), 0u);
  }
  EXPECT_EQ(pool.fresh(), 1u);
  EXPECT_EQ(pool.reused(), 4u);
  {
    TemporaryBuffer larger(40 * mb);
    EXPECT_EQ(pool.kept_bytes(), 0u);  // the 10 MB block went back
    EXPECT_EQ(pool.mapped_bytes(), 40 * mb);
  }
  EXPECT_EQ(pool.fresh(), 2u);
  // Two at once take two blocks: one kept and one fresh.
  TemporaryBuffer x(20 * mb), y(20 * mb);
  EXPECT_NE(x.data(), y.data());
  EXPECT_EQ(pool.mapped_bytes(), 60 * mb);
}

// Below 1 MB and on other threads nothing comes from the pool; the scope restores the pool
// before it, and none after the outermost.
TEST(BufferPool, OnlyLargeBuffersOfTheScopesThreadComeFromThePool) {
  EXPECT_EQ(current_pool(), nullptr);
  BufferPool outer, inner;
  {
    const PoolScope a(outer);
    {
      const PoolScope b(inner);
      EXPECT_EQ(current_pool(), &inner);
      { TemporaryBuffer small(mb - 1); }
      EXPECT_EQ(inner.fresh(), 0u);
      std::thread([] {
        EXPECT_EQ(current_pool(), nullptr);
        TemporaryBuffer elsewhere(4 * mb);
      }).join();
      EXPECT_EQ(inner.fresh(), 0u);
      { TemporaryBuffer big(mb); }
      EXPECT_EQ(inner.fresh(), 1u);
    }
    EXPECT_EQ(current_pool(), &outer);
    { TemporaryBuffer big(mb); }
    EXPECT_EQ(outer.fresh(), 1u);
  }
  EXPECT_EQ(current_pool(), nullptr);
}

// A buffer that outlives its pool keeps its pages and gives them back itself; a buffer
// freed on another thread goes back to the pool it came from. Under ASan a block unmapped
// early or twice, or a pool state leaked or freed early, shows.
TEST(BufferPool, BuffersOutliveThePoolAndMayGoOnAnyThread) {
  TemporaryArray<std::uint64_t> survivor;
  auto pool = std::make_unique<BufferPool>();
  {
    const PoolScope scope(*pool);
    TemporaryArray<std::uint64_t> moved(mb);
    std::thread([b = std::move(moved)]() mutable { TemporaryArray<std::uint64_t> gone(std::move(b)); }).join();
    EXPECT_EQ(pool->kept_bytes(), 8 * mb);
    TemporaryArray<std::uint64_t>(2 * mb).swap(survivor);
    survivor[2 * mb - 1] = 7;
  }
  pool.reset();
  EXPECT_EQ(survivor[2 * mb - 1], 7u);
  survivor[0] = 1;
}

// A buffer given back to the system leaves nothing mapped in its pool for the next one,
// outside a pool it is freed as its destructor would; either way it is empty after.
TEST(BufferPool, ABufferGivenBackToTheSystemIsNotKept) {
  BufferPool pool;
  {
    const PoolScope scope(pool);
    TemporaryArray<double> a(std::size_t{4} << 20);
    a[0] = 1.0;
    ASSERT_GE(pool.mapped_bytes(), std::size_t{32} * mb);
    a.give_back_to_system();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(pool.mapped_bytes(), 0u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    const std::size_t reused = pool.reused();
    TemporaryArray<double> b(std::size_t{4} << 20);
    EXPECT_EQ(pool.reused(), reused);
    b[1] = 2.0;
  }
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{16} * mb}) {
    TemporaryBuffer heap_or_mapped(bytes);
    heap_or_mapped.give_back_to_system();
    EXPECT_EQ(heap_or_mapped.data(), nullptr);
    EXPECT_EQ(heap_or_mapped.size(), 0u);
  }
}

}  // namespace
}  // namespace kalvorcore::memory
