#pragma once

// The instruction sets that this folder's vectorised passes are compiled for. Every
// variant does the same IEEE operations lane by lane, so they agree to the bit; the wider
// one is only faster. The choice is made per call, from what the CPU reports.
//
// avx512 is AVX-512 F, DQ, BW and VL: loops of doubles run eight lanes a register, and
// 256-bit code gains masks, rotates and the three-input logic instructions.

#include <cstddef>
#include <span>
#include <utility>

// KALVOR_VMATH_AVX2: the x86 variants (avx2 and avx512) are compiled. A function of an
// avx512 variant is marked [[gnu::target(KALVOR_VMATH_AVX512_TARGET)]].
#if defined(__x86_64__) && defined(__GNUC__)
#define KALVOR_VMATH_AVX2 1
#define KALVOR_VMATH_AVX512_TARGET "avx512f,avx512dq,avx512bw,avx512vl"
#else
#define KALVOR_VMATH_AVX2 0
#endif

namespace kalvorcore::stats::vmath {

enum class Isa { baseline, avx2, avx512 };

// Whether code for `isa` has the AVX2 instructions (and 256-bit vectors).
constexpr bool has_avx2(Isa isa) { return isa != Isa::baseline; }

// The widest variant this CPU runs.
Isa best_isa();
// Whether this CPU runs `isa` (baseline always).
bool isa_available(Isa isa);
// The variants this CPU runs, narrowest first (for tests that compare them).
std::span<const Isa> available_isas();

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

namespace detail {
template <class Kernel, class... Args>
decltype(auto) run_baseline(Args&&... args) {
  return Kernel::template run<Isa::baseline>(std::forward<Args>(args)...);
}
#if KALVOR_VMATH_AVX2
template <class Kernel, class... Args>
[[gnu::target("avx2")]] decltype(auto) run_avx2(Args&&... args) {
  return Kernel::template run<Isa::avx2>(std::forward<Args>(args)...);
}
template <class Kernel, class... Args>
[[gnu::target(KALVOR_VMATH_AVX512_TARGET)]] decltype(auto) run_avx512(Args&&... args) {
  return Kernel::template run<Isa::avx512>(std::forward<Args>(args)...);
}
#endif
}  // namespace detail

// The one way this folder's passes choose their variant. A kernel is a class with a static
// member template `template <Isa I> static R run(Args...)` marked [[gnu::always_inline]]:
// its body is compiled once per instruction set (inlined into a function built for it), and
// I may pick a vector width. run_on calls the variant of `isa` (which must be available),
// run_widest the one best_isa() answers.
template <class Kernel, class... Args>
decltype(auto) run_on(Isa isa, Args&&... args) {
#if KALVOR_VMATH_AVX2
  if (isa == Isa::avx512) return detail::run_avx512<Kernel>(std::forward<Args>(args)...);
  if (isa == Isa::avx2) return detail::run_avx2<Kernel>(std::forward<Args>(args)...);
#endif
  (void)isa;
  return detail::run_baseline<Kernel>(std::forward<Args>(args)...);
}
template <class Kernel, class... Args>
decltype(auto) run_widest(Args&&... args) {
  return run_on<Kernel>(best_isa(), std::forward<Args>(args)...);
}

// The array kernels of vector_math.hpp in the given variant (which must be available).
void exp(std::span<const double> in, std::span<double> out, Isa isa);
void log(std::span<const double> in, std::span<double> out, Isa isa);
void log1p(std::span<const double> in, std::span<double> out, Isa isa);

}  // namespace kalvorcore::stats::vmath
