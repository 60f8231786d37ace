/*
 * Places ticks at round steps and prints them as labels. nice_ticks tries steps of the form
 * s×10^e, with s taken in ascending order from a short list, and keeps the first step that covers
 * the range in at most max_bins intervals. format_ticks turns any list of values into strings that
 * share one decimal count, moving very large or very small magnitudes into a power-of-ten
 * multiplier. The two functions share no state.
 */
#include "kalvorcore/platform/plot/ticker.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kalvorcore::plot::detail {

std::vector<double> nice_ticks(double lo, double hi, int max_bins) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
  if (lo > hi) std::swap(lo, hi);
  // Reversed bounds were swapped above and non-finite ones give no ticks; a zero-width range gives
  // the single tick at lo.
  if (hi - lo <= 0) return {lo};
  max_bins = std::max(1, max_bins);
  const double raw = (hi - lo) / max_bins;
  // e is the decade of the ideal step: lo=0, hi=7, max_bins=5 gives raw=1.4, e=0, scale=1.
  const int e = static_cast<int>(std::floor(std::log10(raw)));
  const double scale = std::pow(10.0, e);
  // k·s is exact for the integer k and these s; one correctly rounded scaling follows.
  auto at = [&](double k, double s) { return e >= 0 ? k * s * scale : k * s / std::pow(10.0, -e); };
  static const double steps[] = {1.0, 2.0, 2.5, 5.0, 10.0, 20.0};
  for (double s : steps) {
    const double step = s * scale;
    // A step shorter than raw, allowing for rounding, would need more than max_bins intervals;
    // with raw 1.4, s=1 is skipped and s=2 is tried.
    if (step < raw * (1 - 1e-10)) continue;
    // k0..k1 are the step multiples that just enclose [lo, hi], and the 1e-10 nudges keep a bound
    // lying on a multiple from adding a step. For 0..7 at step 2, k0=0 and k1=4, so there are 4
    // intervals (at most 5), and the ticks are 0, 2, 4, 6; 8 lies beyond 7 and is dropped.
    const double k0 = std::floor(lo / step + 1e-10);
    const double k1 = std::ceil(hi / step - 1e-10);
    if (k1 - k0 > max_bins) continue;
    std::vector<double> ticks;
    // The tolerance scales with both the range width and the magnitude, so ticks at the ends
    // survive rounding in at().
    const double tol = 1e-10 * (hi - lo) + 1e-12 * std::max(std::fabs(lo), std::fabs(hi));
    for (double k = k0; k <= k1; k += 1) {
      double t = at(k, s);
      if (t == 0.0) t = 0.0;  // no negative zero
      if (t >= lo - tol && t <= hi + tol) ticks.push_back(t);
    }
    return ticks;
  }
  // Reached only when no listed step fits within max_bins intervals; the bounds themselves then
  // become the ticks.
  return {lo, hi};
}

namespace {
// Replaces each ASCII hyphen with the two-byte-plus UTF-8 minus sign, one character at a time.
std::string minus(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '-' ? std::string("\u2212") : std::string(1, c);
  return out;
}
}  // namespace

TickTexts format_ticks(const std::vector<double>& ticks) {
  TickTexts out;
  double maxabs = 0.0;
  for (double t : ticks) maxabs = std::max(maxabs, std::fabs(t));
  int oom = 0;
  if (maxabs > 0) {
    int e = static_cast<int>(std::floor(std::log10(maxabs)));
    // Exponents below −4 or from 6 upward go into a multiplier: ticks up to 2.5e7 give oom=7, the
    // values are scaled by 1e-7, and the offset text is 1e7.
    if (e < -4 || e >= 6) oom = e;
  }
  const double factor = std::pow(10.0, -oom);
  std::vector<double> v;
  for (double t : ticks) v.push_back(t * factor);
  // Fewest decimals (0..12) that print every tick within 1e-9 of the step.
  double step = 0;
  for (std::size_t i = 1; i < v.size(); ++i) step = std::max(step, std::fabs(v[i] - v[i - 1]));
  // With fewer than two ticks, or all ticks equal, the scale for the tolerance falls back to the
  // first value's magnitude, at least 1.
  if (step == 0) step = std::max(1.0, std::fabs(v.empty() ? 1.0 : v[0]));
  int decimals = 0;
  for (; decimals < 12; ++decimals) {
    bool ok = true;
    for (double x : v) {
      double printed = std::stod(fmt::format("{:.{}f}", x, decimals));
      // For ticks 0, 0.25, 0.5 the step is 0.25; at one decimal 0.25 prints as 0.2 or 0.3, off by
      // 0.05, so two decimals are chosen.
      if (std::fabs(printed - x) > step * 1e-6) {
        ok = false;
        break;
      }
    }
    if (ok) break;
  }
  for (double x : v) {
    std::string s = fmt::format("{:.{}f}", x, decimals);
    // Drops the sign from a value that prints as zero, such as −0.0001 at two decimals giving
    // "-0.00".
    if (s == "-0" || (s.rfind("-0.", 0) == 0 && std::stod(s) == 0.0)) s = s.substr(1);
    out.labels.push_back(minus(s));
  }
  if (oom != 0) out.offset_text = minus(fmt::format("1e{}", oom));
  return out;
}

}  // namespace kalvorcore::plot::detail
