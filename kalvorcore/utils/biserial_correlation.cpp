#include "kalvorcore/utils/biserial_correlation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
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

// pointbiserialr(indicator of group g, y) for every group g < groups at once: three passes
// over the samples instead of four per group, and no indicator array. Every sum adds the
// same terms in the same order as pointbiserialr does, so the results are the same.
std::vector<std::pair<double, double>> pointbiserial_per_group(std::span<const std::int32_t> codes, std::size_t groups,
                                                               std::span<const double> y) {
  const std::size_t n = codes.size();
  if (n < 3) return std::vector<std::pair<double, double>>(groups, {kNaN, kNaN});
  double peak = 0.0;
  for (const double v : y)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  const double scale = peak > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(peak), -1022, 1023)) : 1.0;
  double my = 0;
  std::vector<double> mx(groups, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    my += y[i] * scale;
    const auto g = static_cast<std::size_t>(codes[i]);
    if (g < groups) mx[g] += 1.0;  // Σ x_i: adding the zeros changes nothing
  }
  for (double& m : mx) m /= static_cast<double>(n);
  my /= static_cast<double>(n);
  std::vector<double> sxy(groups, 0.0), sxx(groups, 0.0);
  double syy = 0;
  // With the number of groups known at compile time the sums live in registers, not in
  // memory that each sample reads back; the same operations in the same order.
  const auto centred_sums = [&]<std::size_t G>() {
    double centre[G], a[G], b[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      centre[g] = mx[g];
      a[g] = 0.0;
      b[g] = 0.0;
    }
    double yy = 0.0;
    const std::uint64_t one_bits = std::bit_cast<std::uint64_t>(1.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double dy = y[i] * scale - my;
      yy += dy * dy;
      const std::int32_t code = codes[i];
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        // 1.0 or 0.0 by a mask of the bits of 1.0, not by a branch on the sample's group.
        const std::uint64_t own = 0u - static_cast<std::uint64_t>(code == static_cast<std::int32_t>(g));
        const double dx = std::bit_cast<double>(one_bits & own) - centre[g];
        a[g] += dx * dy;
        b[g] += dx * dx;
      }
    }
    syy = yy;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      sxy[g] = a[g];
      sxx[g] = b[g];
    }
  };
  switch (groups) {
    case 2:
      centred_sums.template operator()<2>();
      break;
    case 3:
      centred_sums.template operator()<3>();
      break;
    case 4:
      centred_sums.template operator()<4>();
      break;
    case 5:
      centred_sums.template operator()<5>();
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const double dy = y[i] * scale - my;
        syy += dy * dy;
        for (std::size_t g = 0; g < groups; ++g) {
          const double dx = (codes[i] == static_cast<std::int32_t>(g) ? 1.0 : 0.0) - mx[g];
          sxy[g] += dx * dy;
          sxx[g] += dx * dx;
        }
      }
      break;
  }
  std::vector<std::pair<double, double>> out(groups);
  for (std::size_t g = 0; g < groups; ++g) out[g] = correlation_of_sums(sxy[g], sxx[g], syy, n);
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

std::pair<double, double> pointbiserialr(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) throw ValueError("x and y must have the same length.");
  const std::size_t n = x.size();
  if (n < 3) return {kNaN, kNaN};
  // The coefficient does not change when y is scaled. Scaling by the power of two that brings
  // the largest |y| near 1 is exact, so r is the same where the plain sums stay finite, and
  // scores near the largest double no longer overflow the sums (inf - inf gave NaN where a
  // value was defined).
  double peak = 0.0;
  for (const double v : y)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  const double scale = peak > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(peak), -1022, 1023)) : 1.0;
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
  const std::size_t n = groups.size();
  MaskedArray correlation{std::vector<double>(n, 0.0), std::vector<bool>(n, false)};
  const auto per_group = pointbiserial_per_group(codes, n, scores);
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
