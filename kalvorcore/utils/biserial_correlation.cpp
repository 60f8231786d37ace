#include "kalvorcore/utils/biserial_correlation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::utils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool less_label(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
  throw TypeError("Group values must be all integers or all texts.");
}

bool same_label(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

// r and its p-value from the centred sums of n pairs.
std::pair<double, double> correlation_of_sums(double sxy, double sxx, double syy, std::size_t n) {
  if (!(sxx > 0) || !(syy > 0) || !std::isfinite(sxx) || !std::isfinite(syy) || std::isnan(sxy)) return {kNaN, kNaN};
  double r = sxy / std::sqrt(sxx * syy);
  r = std::clamp(r, -1.0, 1.0);
  const double df = static_cast<double>(n) - 2.0;
  if (std::fabs(r) == 1.0) return {r, 0.0};
  const double t = r * std::sqrt(df / (1.0 - r * r));
  // |t| grows without bound as |r| approaches 1; beyond the largest double the tail is empty.
  if (!std::isfinite(t)) return {r, 0.0};
  boost::math::students_t dist(df);
  const double p = 2.0 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
  return {r, std::min(p, 1.0)};
}

// The largest finite |v|, 0 when there is none. A maximum does not depend on the order, so
// the vector variant takes four at a time.
double finite_peak_baseline(std::span<const double> y) {
  double peak = 0.0;
  for (const double v : y)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  return peak;
}
#if KALVOR_VMATH_AVX2
[[gnu::target("avx2")]] double finite_peak_avx2(std::span<const double> y) {
  using v4d = double __attribute__((vector_size(32)));
  using v4l = std::int64_t __attribute__((vector_size(32)));
  constexpr double largest = std::numeric_limits<double>::max();
  const std::size_t n = y.size(), whole = n - n % 4;
  const v4l magnitude_bits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  const v4d top = {largest, largest, largest, largest};
  v4d peak = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < whole; i += 4) {
    v4l bits;
    std::memcpy(&bits, y.data() + i, sizeof bits);
    const v4d a = (v4d)(bits & magnitude_bits);
    const v4d finite = (v4d)((v4l)a & (a <= top));  // NaN and infinities count as 0
    peak = peak < finite ? finite : peak;
  }
  double out = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
  return std::max(out, finite_peak_baseline(y.subspan(whole)));
}
#endif
double finite_peak(std::span<const double> y) {
#if KALVOR_VMATH_AVX2
  if (stats::vmath::best_isa() == stats::vmath::Isa::avx2) return finite_peak_avx2(y);
#endif
  return finite_peak_baseline(y);
}

// The power of two that brings the largest finite |y| near 1. The coefficient does not change
// when y is scaled, the scaling is exact, and scores near the largest double no longer
// overflow the sums (inf - inf gave NaN where a value was defined).
double scale_of(std::span<const double> y) {
  const double peak = finite_peak(y);
  return peak > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(peak), -1022, 1023)) : 1.0;
}

// The groups' sums ride in lanes of four, up to this many vectors of them; more groups take
// the scalar loop.
constexpr std::size_t max_group_vectors = 2;
constexpr std::size_t max_pass_series = 2;  // series sharing one pass

// What the two passes of up to max_pass_series series over the codes read and write.
struct Pass {
  const std::int32_t* codes = nullptr;
  std::size_t n = 0;
  const double* y[max_pass_series] = {};
  std::uint64_t keep[max_pass_series] = {};  // the bits of y kept: all, or all but the sign
  double scale[max_pass_series] = {};
  // The first pass sums the scaled scores and counts the groups ...
  double y_sum[max_pass_series] = {};
  std::int64_t count[4 * max_group_vectors] = {};
  // ... the second reads the means and sums the centred products.
  double y_mean[max_pass_series] = {};
  double x_mean[4 * max_group_vectors] = {};
  double sxy[max_pass_series][4 * max_group_vectors] = {};
  double sxx[4 * max_group_vectors] = {};
  double syy[max_pass_series] = {};
};

// One sample's score of series s as the sums take it.
[[gnu::always_inline]] inline double score(const Pass& p, std::size_t s, std::size_t i) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p.y[s][i]) & p.keep[s]);
}

// Each series' Σ y·scale and each group's size, one chain per sum in sample order.
template <std::size_t S, std::size_t V>
[[gnu::always_inline]] inline void first_pass_body(Pass& p) {
  using v4l = std::int64_t __attribute__((vector_size(32)));
  double sum[S];
  for (std::size_t s = 0; s < S; ++s) sum[s] = 0.0;
  v4l count[V], lane[V];
  for (std::size_t k = 0; k < V; ++k) {
    count[k] = v4l{0, 0, 0, 0};
    const auto base = static_cast<std::int64_t>(4 * k);
    lane[k] = v4l{base, base + 1, base + 2, base + 3};
  }
  for (std::size_t i = 0; i < p.n; ++i) {
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) sum[s] += score(p, s, i) * p.scale[s];
    const std::int64_t code = p.codes[i];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < V; ++k) count[k] -= (v4l{code, code, code, code} == lane[k]);
  }
  for (std::size_t s = 0; s < S; ++s) p.y_sum[s] = sum[s];
  for (std::size_t k = 0; k < V; ++k)
    for (std::size_t l = 0; l < 4; ++l) p.count[4 * k + l] = count[k][l];
}

// The centred sums: per series Σ dy² and per group Σ dx·dy, and per group Σ dx² (the same for
// every series), with dx = [code == g] − x̄_g (1.0 or 0.0 by a mask of the bits of 1.0, not
// by a branch) and dy = y·scale − ȳ. Each lane does the operations of the scalar loop of
// pointbiserialr in its order.
template <std::size_t S, std::size_t V>
[[gnu::always_inline]] inline void second_pass_body(Pass& p) {
  using v4d = double __attribute__((vector_size(32)));
  using v4l = std::int64_t __attribute__((vector_size(32)));
  v4d centre[V], a[S][V], b[V];
  v4l lane[V];
  for (std::size_t k = 0; k < V; ++k) {
    std::memcpy(&centre[k], p.x_mean + 4 * k, sizeof centre[k]);
    b[k] = v4d{0.0, 0.0, 0.0, 0.0};
    for (std::size_t s = 0; s < S; ++s) a[s][k] = v4d{0.0, 0.0, 0.0, 0.0};
    const auto base = static_cast<std::int64_t>(4 * k);
    lane[k] = v4l{base, base + 1, base + 2, base + 3};
  }
  double syy[S];
  for (std::size_t s = 0; s < S; ++s) syy[s] = 0.0;
  const v4l one_bits = {std::bit_cast<std::int64_t>(1.0), std::bit_cast<std::int64_t>(1.0),
                        std::bit_cast<std::int64_t>(1.0), std::bit_cast<std::int64_t>(1.0)};
  for (std::size_t i = 0; i < p.n; ++i) {
    const std::int64_t code = p.codes[i];
    v4d dx[V];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < V; ++k) {
      const v4l own = v4l{code, code, code, code} == lane[k];
      dx[k] = (v4d)(one_bits & own) - centre[k];  // a vector cast keeps the bits
      b[k] += dx[k] * dx[k];
    }
#pragma GCC unroll 2
    for (std::size_t s = 0; s < S; ++s) {
      const double dy = score(p, s, i) * p.scale[s] - p.y_mean[s];
      syy[s] += dy * dy;
      const v4d dyv = {dy, dy, dy, dy};
#pragma GCC unroll 2
      for (std::size_t k = 0; k < V; ++k) a[s][k] += dx[k] * dyv;
    }
  }
  for (std::size_t k = 0; k < V; ++k) {
    for (std::size_t l = 0; l < 4; ++l) {
      p.sxx[4 * k + l] = b[k][l];
      for (std::size_t s = 0; s < S; ++s) p.sxy[s][4 * k + l] = a[s][k][l];
    }
  }
  for (std::size_t s = 0; s < S; ++s) p.syy[s] = syy[s];
}

template <std::size_t S, std::size_t V>
void passes_baseline(Pass& p, bool second) {
  if (second) {
    second_pass_body<S, V>(p);
  } else {
    first_pass_body<S, V>(p);
  }
}
#if KALVOR_VMATH_AVX2
template <std::size_t S, std::size_t V>
[[gnu::target("avx2")]] void passes_avx2(Pass& p, bool second) {
  if (second) {
    second_pass_body<S, V>(p);
  } else {
    first_pass_body<S, V>(p);
  }
}
#endif

using PassFn = void (*)(Pass&, bool);
template <std::size_t S, std::size_t V>
PassFn pass_variant(bool wide) {
#if KALVOR_VMATH_AVX2
  if (wide) return &passes_avx2<S, V>;
#else
  (void)wide;
#endif
  return &passes_baseline<S, V>;
}

// Up to max_pass_series series against at most 4 · max_group_vectors groups.
void lane_sums(std::span<const std::int32_t> codes, std::size_t groups, std::span<const ScoreSeries> series,
               std::span<std::vector<std::pair<double, double>>> out) {
  const std::size_t n = codes.size();
  Pass p;
  p.codes = codes.data();
  p.n = n;
  for (std::size_t s = 0; s < series.size(); ++s) {
    p.y[s] = series[s].values.data();
    p.keep[s] = series[s].absolute ? ~(std::uint64_t{1} << 63) : ~std::uint64_t{0};
    p.scale[s] = scale_of(series[s].values);
  }
  const bool wide = stats::vmath::best_isa() == stats::vmath::Isa::avx2;
  const std::size_t vectors = groups <= 4 ? 1 : 2;
  const PassFn fn = series.size() == 1 ? (vectors == 1 ? pass_variant<1, 1>(wide) : pass_variant<1, 2>(wide))
                                       : (vectors == 1 ? pass_variant<2, 1>(wide) : pass_variant<2, 2>(wide));
  fn(p, false);
  for (std::size_t g = 0; g < groups; ++g) p.x_mean[g] = static_cast<double>(p.count[g]) / static_cast<double>(n);
  for (std::size_t s = 0; s < series.size(); ++s) p.y_mean[s] = p.y_sum[s] / static_cast<double>(n);
  fn(p, true);
  for (std::size_t s = 0; s < series.size(); ++s) {
    out[s].resize(groups);
    for (std::size_t g = 0; g < groups; ++g) out[s][g] = correlation_of_sums(p.sxy[s][g], p.sxx[g], p.syy[s], n);
  }
}

// A series' scores as the sums take them: read as |y| where asked, times scale_of(y).
struct ScaledScores {
  explicit ScaledScores(const ScoreSeries& series)
      : y(series.values), absolute(series.absolute), scale(scale_of(series.values)) {}
  double operator()(std::size_t i) const { return (absolute ? std::fabs(y[i]) : y[i]) * scale; }
  std::span<const double> y;
  bool absolute;
  double scale;
};

// Any number of groups, one series: one sum per group in memory.
std::vector<std::pair<double, double>> scalar_sums(std::span<const std::int32_t> codes, std::size_t groups,
                                                   const ScoreSeries& series) {
  const std::size_t n = codes.size();
  const ScaledScores value(series);
  double my = 0;
  std::vector<double> mx(groups, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    my += value(i);
    const auto g = static_cast<std::size_t>(codes[i]);
    if (g < groups) mx[g] += 1.0;  // Σ x_i: adding the zeros changes nothing
  }
  for (double& m : mx) m /= static_cast<double>(n);
  my /= static_cast<double>(n);
  std::vector<double> sxy(groups, 0.0), sxx(groups, 0.0);
  double syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dy = value(i) - my;
    syy += dy * dy;
    for (std::size_t g = 0; g < groups; ++g) {
      const double dx = (codes[i] == static_cast<std::int32_t>(g) ? 1.0 : 0.0) - mx[g];
      sxy[g] += dx * dy;
      sxx[g] += dx * dx;
    }
  }
  std::vector<std::pair<double, double>> out(groups);
  for (std::size_t g = 0; g < groups; ++g) out[g] = correlation_of_sums(sxy[g], sxx[g], syy, n);
  return out;
}

// Above this many groups the per-group sums come from one pass over the samples (the loop
// above makes one per group).
constexpr std::size_t max_scalar_groups = 64;

// Any number of groups, one series, one pass: with x the indicator of group g, c_g its size
// and x̄ = c_g / n,
//   Σ (x − x̄)(y − ȳ) = Σ_{i ∈ g} (y_i − ȳ) − x̄ Σ_i (y_i − ȳ),   Σ (x − x̄)² = c_g (1 − x̄)² + (n − c_g) x̄²,
// so each group needs only the sum of its own centred scores.
std::vector<std::pair<double, double>> grouped_sums(std::span<const std::int32_t> codes, std::size_t groups,
                                                    const ScoreSeries& series) {
  const std::size_t n = codes.size();
  const ScaledScores value(series);
  double my = 0;
  for (std::size_t i = 0; i < n; ++i) my += value(i);
  my /= static_cast<double>(n);
  std::vector<double> own(groups, 0.0), count(groups, 0.0);
  double syy = 0, sdy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dy = value(i) - my;
    syy += dy * dy;
    sdy += dy;
    const auto g = static_cast<std::size_t>(codes[i]);
    if (codes[i] >= 0 && g < groups) {
      own[g] += dy;
      count[g] += 1.0;
    }
  }
  const double N = static_cast<double>(n);
  std::vector<std::pair<double, double>> out(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const double mx = count[g] / N;
    const double sxy = own[g] - mx * sdy;
    const double sxx = count[g] * (1.0 - mx) * (1.0 - mx) + (N - count[g]) * mx * mx;
    out[g] = correlation_of_sums(sxy, sxx, syy, n);
  }
  return out;
}

}  // namespace

std::vector<double> MaskedArray::compressed() const {
  std::vector<double> out;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (!mask[i]) out.push_back(data[i]);
  return out;
}

double MaskedArray::max_abs() const {
  double m = kNaN;
  for (double v : compressed()) m = std::isnan(m) ? std::fabs(v) : std::max(m, std::fabs(v));
  return m;
}

std::vector<std::vector<std::pair<double, double>>> pointbiserial_per_group(std::span<const std::int32_t> codes,
                                                                            std::size_t groups,
                                                                            std::span<const ScoreSeries> series) {
  for (const ScoreSeries& s : series)
    if (s.values.size() != codes.size()) throw ValueError("x and y must have the same length.");
  std::vector<std::vector<std::pair<double, double>>> out(series.size());
  if (codes.size() < 3) {
    for (auto& o : out) o.assign(groups, {kNaN, kNaN});
    return out;
  }
  if (groups > 4 * max_group_vectors) {
    for (std::size_t s = 0; s < series.size(); ++s)
      out[s] = groups > max_scalar_groups ? grouped_sums(codes, groups, series[s]) : scalar_sums(codes, groups, series[s]);
    return out;
  }
  for (std::size_t s = 0; s < series.size(); s += max_pass_series) {
    const std::size_t m = std::min(max_pass_series, series.size() - s);
    lane_sums(codes, groups, series.subspan(s, m), std::span(out).subspan(s, m));
  }
  return out;
}

std::pair<double, double> pointbiserialr(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) throw ValueError("x and y must have the same length.");
  const std::size_t n = x.size();
  if (n < 3) return {kNaN, kNaN};
  const double scale = scale_of(y);
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i] * scale;
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] * scale - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return correlation_of_sums(sxy, sxx, syy, n);
}

BiserialResult biserial_correlation(const BiserialArgs& args) {
  // Distinct values kept sorted; a sample is located by binary search, so only the few
  // distinct values are copied.
  List groups;
  std::vector<std::int32_t> codes(args.sensitive_feature.size());
  for (const Value& v : args.sensitive_feature) {
    const auto at = std::lower_bound(groups.begin(), groups.end(), v, less_label);
    if (at == groups.end() || !same_label(*at, v)) groups.insert(at, v);
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto at = std::lower_bound(groups.begin(), groups.end(), args.sensitive_feature[i], less_label);
    codes[i] = static_cast<std::int32_t>(at - groups.begin());
  }
  return biserial_correlation(args, groups, codes);
}

BiserialResult biserial_correlation(const BiserialArgs& args, const List& groups, std::span<const std::int32_t> codes) {
  const std::span<const double> scores =
      args.score_view.empty() ? std::span<const double>(args.scores) : args.score_view;
  if (codes.size() != scores.size()) throw ValueError("x and y must have the same length.");
  const ScoreSeries series[] = {{.values = scores}};
  return biserial_chart(args, groups, pointbiserial_per_group(codes, groups.size(), series)[0]);
}

BiserialResult biserial_chart(const BiserialArgs& args, const List& groups,
                              std::span<const std::pair<double, double>> per_group) {
  const std::size_t n = groups.size();
  MaskedArray correlation{std::vector<double>(n, 0.0), std::vector<bool>(n, false)};
  for (std::size_t i = 0; i < n; ++i) {
    const auto [r, p] = per_group[i];
    correlation.data[i] = r;
    correlation.mask[i] = std::isnan(p) || p >= args.pvalue;
  }

  auto valid = std::make_shared<plot::Rectangle>(std::array<double, 2>{0, 0}, 1, 1);
  valid->set_facecolor(std::string(style::veskoblue));
  valid->set_label(args.legend_label_valid);
  auto invalid = std::make_shared<plot::Rectangle>(std::array<double, 2>{0, 0}, 1, 1);
  invalid->set_facecolor(std::string(style::veskogray));
  invalid->set_hatch("///");
  invalid->set_label(args.legend_label_invalid);

  BarChart chart;
  {
    style::mplcontext context(style::barplotenv());
    chart = get_bar_chart_pyplot({
        .values = {correlation.data},
        .category_names = groups,
        .title = args.title,
        .xlabel = args.xlabel,
        .ylabel = args.ylabel,
        .ylimits = std::make_pair(-1.05, 1.05),
        .legend_opts = plot::LegendArgs{.handles = {valid, invalid}},
        .legend_outside = false,
        .bar_cb =
            [&](std::size_t, plot::BarContainer& bars) {
              for (std::size_t i = 0; i < bars.size(); ++i) {
                if (correlation.mask.at(i)) {
                  bars[i].set_facecolor(std::string(style::veskogray));
                  bars[i].set_hatch("///");
                } else {
                  bars[i].set_facecolor(std::string(style::veskoblue));
                }
              }
            },
    });
  }
  Value data = get_bar_chart_json(*chart.axes, args.xlabel, args.ylabel);
  return BiserialResult{std::move(correlation), chart.figure, std::move(data)};
}

}  // namespace kalvorcore::utils
