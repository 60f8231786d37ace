#include "kalvorcore/platform/stats/vector_math.hpp"

#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kalvorcore::stats::vmath {

namespace {

// out[i] = F(in[i]) over the shorter of the two.
template <double (*F)(double)>
struct Apply {
  template <Isa>
  [[gnu::always_inline]] static void run(std::span<const double> in, std::span<double> out) {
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
void exp(std::span<const double> in, std::span<double> out) { exp(in, out, best_isa()); }
void log(std::span<const double> in, std::span<double> out) { log(in, out, best_isa()); }
void log1p(std::span<const double> in, std::span<double> out) { log1p(in, out, best_isa()); }

[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double exp_scalar(double x) { return vmath::exp(x); }
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double log_scalar(double x) { return vmath::log(x); }
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double log1p_scalar(double x) { return vmath::log1p(x); }

namespace {
thread_local int forced_isa = -1;
}

IsaOverride::IsaOverride(Isa isa) : previous_(forced_isa) { forced_isa = static_cast<int>(isa); }
IsaOverride::~IsaOverride() { forced_isa = previous_; }

Isa best_isa() {
  if (forced_isa >= 0) return static_cast<Isa>(forced_isa);
#if KALVOR_VMATH_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? Isa::avx2 : Isa::baseline;
#else
  return Isa::baseline;
#endif
}

bool isa_available(Isa isa) {
#if KALVOR_VMATH_AVX2
  return isa == Isa::baseline || __builtin_cpu_supports("avx2");
#else
  return isa == Isa::baseline;
#endif
}

}  // namespace kalvorcore::stats::vmath
