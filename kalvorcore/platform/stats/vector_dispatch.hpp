#pragma once

// The instruction sets that this folder's vectorised passes are compiled for. Every
// variant does the same IEEE operations lane by lane, so they agree to the bit; the wider
// one is only faster. The choice is made per call, from what the CPU reports.

#include <cstddef>
#include <span>

#if defined(__x86_64__) && defined(__GNUC__)
#define KALVOR_VMATH_AVX2 1
#else
#define KALVOR_VMATH_AVX2 0
#endif

namespace kalvorcore::stats::vmath {

enum class Isa { baseline, avx2 };

// The widest variant this CPU runs.
Isa best_isa();
// Whether this CPU runs `isa` (baseline always).
bool isa_available(Isa isa);

// Within its lifetime, best_isa() answers `isa` on the constructing thread (for tests that
// run one computation on each variant); `isa` must be available.
class IsaOverride {
 public:
  explicit IsaOverride(Isa isa);
  ~IsaOverride();
  IsaOverride(const IsaOverride&) = delete;
  IsaOverride& operator=(const IsaOverride&) = delete;

 private:
  int previous_;
};

// The array kernels of vector_math.hpp in the given variant (which must be available).
void exp(std::span<const double> in, std::span<double> out, Isa isa);
void log(std::span<const double> in, std::span<double> out, Isa isa);
void log1p(std::span<const double> in, std::span<double> out, Isa isa);

}  // namespace kalvorcore::stats::vmath
