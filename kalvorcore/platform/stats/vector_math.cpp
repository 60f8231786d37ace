/*
 * Applies the scalar exp, log and log1p of vector_math.hpp to whole arrays, compiling one loop per
 * instruction set through Apply and run_on. The variant is chosen on each call from best_isa().
 * The variants this CPU runs are probed once into a static table. A thread-local value set by
 * IsaOverride takes precedence over that table on the thread that set it.
 */
#include "kalvorcore/platform/stats/vector_math.hpp"

#include <algorithm>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats::vmath {

namespace {

// out[i] = F(in[i]) over the shorter of the two.
template <double (*F)(double)>
struct Apply {
  template <Isa>
  [[gnu::always_inline]] static void run(std::span<const double> in, std::span<double> out) {
    // Only min(in.size(), out.size()) elements are processed; any extra input or output is left
    // untouched.
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    const double* src = in.data();
    double* dst = out.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = F(src[i]);
  }
};

[[gnu::always_inline]] inline double exp_one(double x) { return vmath::exp(x); }
[[gnu::always_inline]] inline double log_one(double x) { return vmath::log(x); }
[[gnu::always_inline]] inline double log1p_one(double x) { return vmath::log1p(x); }

}  // namespace

void exp(std::span<const double> in, std::span<double> out, Isa isa) { run_on<Apply<exp_one>>(isa, in, out); }
void log(std::span<const double> in, std::span<double> out, Isa isa) { run_on<Apply<log_one>>(isa, in, out); }
void log1p(std::span<const double> in, std::span<double> out, Isa isa) { run_on<Apply<log1p_one>>(isa, in, out); }
// Without an explicit variant, the one best_isa() answers is used, including a thread's override.
void exp(std::span<const double> in, std::span<double> out) { exp(in, out, best_isa()); }
void log(std::span<const double> in, std::span<double> out) { log(in, out, best_isa()); }
void log1p(std::span<const double> in, std::span<double> out) { log1p(in, out, best_isa()); }

[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double exp_scalar(double x) { return vmath::exp(x); }
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double log_scalar(double x) { return vmath::log(x); }
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double log1p_scalar(double x) { return vmath::log1p(x); }

namespace {
// -1 means no override; otherwise it holds the integer value of the Isa that best_isa() returns on
// this thread.
thread_local int forced_isa = -1;

bool runs(Isa isa) {
#if KALVOR_VMATH_AVX2
  switch (isa) {
    case Isa::baseline:
      return true;
    case Isa::avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::avx512:
      // The avx512 variant also requires AVX2, because has_avx2 counts every non-baseline variant
      // as having the AVX2 instructions.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return isa == Isa::baseline;
#endif
}

// What this CPU runs, narrowest first, found once.
struct Available {
  Isa isas[3];
  std::size_t count = 0;
  Available() {
    // Probed narrowest first, so the last entry is the widest. Baseline always runs, so count is
    // at least 1.
    for (const Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
      if (runs(isa)) isas[count++] = isa;
  }
};
const Available& available() {
  // A function-local static, built once on first use even with concurrent callers.
  static const Available a;
  return a;
}
}  // namespace

// Saving the previous value lets overrides nest, provided they are destroyed in reverse order of
// construction.
IsaOverride::IsaOverride(Isa isa) : previous_(forced_isa) { forced_isa = static_cast<int>(isa); }
IsaOverride::~IsaOverride() { forced_isa = previous_; }

Isa best_isa() {
  if (forced_isa >= 0) return static_cast<Isa>(forced_isa);
  const Available& a = available();
  return a.isas[a.count - 1];
}

bool isa_available(Isa isa) {
  const std::span<const Isa> all = available_isas();
  return std::find(all.begin(), all.end(), isa) != all.end();
}

std::span<const Isa> available_isas() {
  const Available& a = available();
  return {a.isas, a.count};
}

}  // namespace kalvorcore::stats::vmath
