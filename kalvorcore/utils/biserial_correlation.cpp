#include "kalvorcore/utils/biserial_correlation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/stats/indicator_moments.hpp"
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

// The power of two that brings the largest finite |y| near 1. The coefficient does not change
// when y is scaled, the scaling is exact, and scores near the largest double no longer
// overflow the sums (inf - inf gave NaN where a value was defined).
double scale_of_peak(double peak) {
  return peak > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(peak), -1022, 1023)) : 1.0;
}
double scale_of(std::span<const double> y) { return scale_of_peak(stats::largest_finite_magnitude(y)); }

// Up to max_indicator_series series against at most max_indicator_groups groups.
void lane_sums(std::span<const std::int32_t> codes, std::size_t groups, std::span<const ScoreSeries> series,
               std::span<std::vector<std::pair<double, double>>> out) {
  const std::size_t n = codes.size();
  stats::IndicatorPass p;
  p.codes = codes.data();
  p.n = n;
  p.series = series.size();
  p.groups = groups;
  for (std::size_t s = 0; s < series.size(); ++s) {
    p.y[s] = series[s].values.data();
    p.keep[s] = series[s].absolute ? ~(std::uint64_t{1} << 63) : ~std::uint64_t{0};
  }
  // The scales come from the same pass as the sums, which are scaled afterwards where that
  // gives the bits of the sums of the scaled terms; otherwise those are summed.
  stats::indicator_unscaled_totals(p);
  bool exact = true;
  for (std::size_t s = 0; s < series.size(); ++s) {
    p.scale[s] = scale_of_peak(p.peak[s]);
    exact = exact && stats::scaled_sum_is_exact(p.y_sum[s], p.least[s], p.scale[s]);
  }
  if (exact) {
    for (std::size_t s = 0; s < series.size(); ++s) p.y_sum[s] *= p.scale[s];
  } else {
    stats::indicator_totals(p);
  }
  for (std::size_t g = 0; g < groups; ++g) p.x_mean[g] = static_cast<double>(p.count[g]) / static_cast<double>(n);
  for (std::size_t s = 0; s < series.size(); ++s) p.y_mean[s] = p.y_sum[s] / static_cast<double>(n);
  stats::indicator_centred_sums(p);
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
  if (groups > stats::max_indicator_groups) {
    for (std::size_t s = 0; s < series.size(); ++s)
      out[s] = groups > max_scalar_groups ? grouped_sums(codes, groups, series[s]) : scalar_sums(codes, groups, series[s]);
    return out;
  }
  for (std::size_t s = 0; s < series.size(); s += stats::max_indicator_series) {
    const std::size_t m = std::min(stats::max_indicator_series, series.size() - s);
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
              if (bars.size() == 0) return;
              // Two looks, each shared by the bars that take it.
              plot::Rectangle masked = bars[0], significant = bars[0];
              masked.set_facecolor(std::string(style::veskogray));
              masked.set_hatch("///");
              significant.set_facecolor(std::string(style::veskoblue));
              for (std::size_t i = 0; i < bars.size(); ++i)
                bars[i].set_style_of(correlation.mask.at(i) ? masked : significant);
            },
    });
  }
  Value data = get_bar_chart_json(*chart.axes, args.xlabel, args.ylabel);
  return BiserialResult{std::move(correlation), chart.figure, std::move(data)};
}

}  // namespace kalvorcore::utils
