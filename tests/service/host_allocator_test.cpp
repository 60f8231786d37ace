// The allocator settings of the host process are the host's: an evaluation leaves them as
// it found them. With glibc's own allocator the test observes the effect (a block above
// the host's mapping threshold is still mapped afterwards); under AddressSanitizer, whose
// allocator ignores those settings, it observes that nothing asked to change them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#endif

#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/service.hpp"

#if defined(__GLIBC__)
namespace {
int mallopt_calls = 0;
}

// Every call of mallopt in this process passes here (the library is linked in statically)
// and on to the C library's.
extern "C" __attribute__((visibility("default"))) int mallopt(int param, int value) {
  ++mallopt_calls;
  using Real = int (*)(int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mallopt"));
  return real ? real(param, value) : 0;
}
#endif

namespace kalvorcore {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool glibc_allocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool glibc_allocator = false;
#else
constexpr bool glibc_allocator = true;
#endif
#else
constexpr bool glibc_allocator = true;
#endif

Value regression_config() {
  return Value::dict({{"meta", Value::dict({{"model", Value::dict({{"name", "m"}, {"revision", "1"}})},
                                            {"dataset", Value::dict({{"name", "d"}, {"revision", "1"}})}})},
                      {"task", "regression"},
                      {"language", "en"},
                      {"performance", Value::dict({{"examine", true}})},
                      {"data_evaluation", Value::dict({{"examine", true}})}});
}

#if defined(__GLIBC__)
TEST(HostAllocator, TheHostsMappingThresholdHoldsAfterAnEvaluation) {
  constexpr int host_threshold = 128 * 1024;
  // AddressSanitizer's allocator refuses the setting (and every later one).
  const int set = mallopt(M_MMAP_THRESHOLD, host_threshold);
  if (glibc_allocator) {
    ASSERT_EQ(set, 1);
  }
  mallopt_calls = 0;

  // Large enough that the intake and the charts allocate blocks of several MB.
  constexpr std::size_t n = 200'000;
  std::vector<double> target(n), predictions(n);
  for (std::size_t i = 0; i < n; ++i) {
    target[i] = static_cast<double>(i % 1000) / 100.0;
    predictions[i] = target[i] + static_cast<double>((i * 7919) % 101) / 100.0 - 0.5;
  }
  set_log_level(LogLevel::warning);
  const EvaluationResult result =
      kalvor({.config = regression_config(),
              .predictions = Table::from_columns({{"predictions", predictions}}),
              .annotations = Table::from_columns({{"target", target}})});
  set_log_level(LogLevel::info);
  ASSERT_TRUE(result.contains("performance"));

  EXPECT_EQ(mallopt_calls, 0) << "the evaluation changed the allocator's settings";
  if (!glibc_allocator) return;
  // 200 KiB lies above the host's threshold: glibc maps such a block on its own.
  const std::size_t mapped_before = mallinfo2().hblks;
  void* block = std::malloc(200 * 1024);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before + 1) << "a 200 KiB block came from the heap, not a mapping";
  std::free(block);
}
#endif

}  // namespace
}  // namespace kalvorcore
