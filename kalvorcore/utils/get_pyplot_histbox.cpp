#include "kalvorcore/utils/get_pyplot_histbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::utils {
namespace {

void check_level(double p) {
  if (!(p >= 0.0 && p <= 1.0)) throw ValueError("Quantiles must be in the range [0, 1]");
}

// Linear quantile (type 7) of v, h = (n − 1) p between the order statistics v(lo) and v(lo+1). Selects
// them instead of sorting: v is reordered, and a later call may still use any level.
double select_quantile(std::vector<double>& v, double p) {
  const double h = (static_cast<double>(v.size()) - 1.0) * p;
  const auto lo = static_cast<std::size_t>(std::floor(h));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  // Everything after position lo is at least v(lo); its smallest is v(lo+1).
  const double b = lo + 1 < v.size() ? *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end()) : a;
  const double t = h - static_cast<double>(lo);
  const double diff = b - a;
  if (std::isfinite(diff)) return a + t * diff;
  // Neighbours more than the largest double apart: weigh them instead of subtracting.
  return a * (1.0 - t) + b * t;
}

// The same from values in ascending order without NaN.
double sorted_quantile(std::span<const double> v, double p) {
  const double h = (static_cast<double>(v.size()) - 1.0) * p;
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const double a = v[lo];
  const double b = lo + 1 < v.size() ? v[lo + 1] : a;
  const double t = h - static_cast<double>(lo);
  const double diff = b - a;
  if (std::isfinite(diff)) return a + t * diff;
  return a * (1.0 - t) + b * t;
}

// The linear quantiles at plo and phi of the values, which it reorders; NaN propagates.
std::pair<double, double> quantiles(std::vector<double>& v, double plo, double phi) {
  check_level(plo);
  if (v.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  check_level(phi);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (double x : v)
    if (std::isnan(x)) return {nan, nan};
  const double lo = select_quantile(v, plo);
  return {lo, select_quantile(v, phi)};
}

plot::FigureArgs figure_args(const Dict& opts) {
  plot::FigureArgs fa{.layout = "tight"};
  for (const auto& [key, value] : opts) {
    if (key == "layout") throw TypeError("figure() got multiple values for keyword argument 'layout'");
    if (key == "figsize") {
      const List& l = value.as_list();
      if (l.size() != 2) throw ValueError("figsize must be a pair (width, height)");
      fa.figsize = std::make_pair(l[0].as_float(), l[1].as_float());
    } else if (key == "dpi") {
      fa.dpi = value.as_float();
    } else if (key == "facecolor") {
      fa.facecolor = plot::Color(value.as_str());
    } else {
      throw TypeError(fmt::format("figure() got an unexpected keyword argument '{}'", key));
    }
  }
  return fa;
}

}  // namespace

HistBox get_histbox_pyplot(HistBoxArgs args) {
  return _basic_exception_wrapper([&] {
    const double qlo = args.qbound / 2.0, qhi = 1.0 - args.qbound / 2.0;
    // Sorted or ranked values are both read at the ranks of histbox_ranks only.
    const std::span<const double> ordered = args.ascending.empty() ? args.ranked : args.ascending;
    const bool ascending = !ordered.empty();
    const std::span<const double> values = ascending ? ordered : std::span<const double>(args.values);
    const auto [lo, hi] = [&] {
      if (!ascending) return quantiles(args.values, qlo, qhi);
      return histbox_range(values, args.qbound);
    }();
    if (!std::isnan(lo) && !std::isnan(hi) && !std::isfinite(hi - lo))
      throw _expected_error(ValueError(
          fmt::format("Cannot draw the chart '{}': its central range of values from {} to {} is not finite or wider "
                      "than the largest floating-point number.",
                      args.title, repr_float(lo), repr_float(hi))));
    std::shared_ptr<plot::Figure> fig;
    std::shared_ptr<plot::Axes> ax_hist, ax_boxplot;
    {
      style::mplcontext env(style::histplotenv());
      fig = plot::figure(figure_args(args.fig_opts));
      auto gs = fig->add_gridspec(2, 1, {.height_ratios = {0.88, 0.12}, .hspace = 0.0});
      {
        style::mplcontext scope_a(Dict{{"xtick.bottom", false}, {"xtick.labelbottom", false}});
        ax_hist = fig->add_subplot(gs, 0, 0);
        // One weight for all values, added value by value as an array of equal weights is.
        const double weight = args.absolute ? 1.0 : 100.0 / static_cast<double>(values.size());
        ax_hist->hist(values, {.bins = args.nbins,
                               .range = std::make_pair(lo, hi),
                               .color = std::string(style::veskoblue),
                               .weight = weight,
                               .counts = args.counts,
                               .count_edges = args.count_edges});
      }
      {
        const Value blue(std::string(style::veskoblue));
        style::mplcontext scope_b(Dict{{"axes.grid", false},
                                       {"xtick.top", true},
                                       {"xtick.direction", "in"},
                                       {"ytick.left", false},
                                       {"ytick.labelleft", false},
                                       {"boxplot.notch", true},
                                       {"boxplot.vertical", false},
                                       {"boxplot.showfliers", false},
                                       {"boxplot.boxprops.color", blue},
                                       {"boxplot.whiskerprops.color", blue},
                                       {"boxplot.capprops.color", blue},
                                       {"boxplot.medianprops.color", std::string(style::veskored)}});
        ax_boxplot = fig->add_subplot(gs, 1, 0, {.sharex = ax_hist});
        ax_boxplot->boxplot(
            values, {.whis = std::make_pair(100.0 * qlo, 100.0 * qhi), .showfliers = false, .ascending = ascending});
      }
      ax_hist->set_title(args.title);
      ax_hist->set_ylabel(args.ylabel);
      ax_boxplot->set_xlabel(args.xlabel);
    }
    return HistBox{fig, get_bar_chart_json(*ax_hist, args.xlabel, args.ylabel),
                   get_box_chart_json(*ax_boxplot, args.xlabel, "")};
  });
}

std::pair<double, double> histbox_range(std::span<const double> ordered, double qbound) {
  const double qlo = qbound / 2.0, qhi = 1.0 - qbound / 2.0;
  check_level(qlo);
  check_level(qhi);
  if (ordered.empty()) throw ValueError("The chart's central range needs at least one value.");
  return {sorted_quantile(ordered, qlo), sorted_quantile(ordered, qhi)};
}

std::vector<std::size_t> histbox_ranks(std::size_t n, double qbound) {
  std::vector<std::size_t> ranks;
  if (n == 0) return ranks;
  const double qlo = qbound / 2.0, qhi = 1.0 - qbound / 2.0;
  // The central range's ends; the box plot's quartiles and its whiskers, whose levels the
  // box plot gets as percentiles and divides by 100 (not always qlo and qhi again).
  for (const double p : {qlo, qhi, 0.25, 0.5, 0.75, 100.0 * qlo / 100.0, 100.0 * qhi / 100.0}) {
    if (!(p >= 0.0 && p <= 1.0)) continue;
    const auto lo = static_cast<std::size_t>(std::floor((static_cast<double>(n) - 1.0) * p));
    ranks.push_back(lo);
    if (lo + 1 < n) ranks.push_back(lo + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

namespace {

// stats::order_key's order, with a branch on the sign: with the branchless key, sorts of 10^6
// values of one sign took about 8% longer (those of both signs about 15% less).
std::uint64_t key_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits ^ ((bits >> 63) != 0 ? ~std::uint64_t{0} : std::uint64_t{1} << 63);
}

// The value of a key.
double value_of(std::uint64_t key) {
  const std::uint64_t bits = key ^ ((key >> 63) != 0 ? std::uint64_t{1} << 63 : ~std::uint64_t{0});
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A least-significant-digit radix sort of the keys in digits of `Bits` bits: one pass
// counts every digit of every key, the digits every key shares are dropped (they leave the
// order as it is), one stable pass per other digit moves the items by it. The n values at
// `from` end up in `into`, ascending; `spare` is the second buffer of the passes: `into`
// itself when `from` is its own data (the first pass reads all of it before the second
// writes), else an empty one that is given the size when needed.
template <int Bits>
void radix_sort(const double* from, std::size_t n, memory::PooledVector<double>& into, memory::PooledVector<double>& spare) {
  constexpr std::size_t buckets = std::size_t{1} << Bits;
  constexpr int passes = (64 + Bits - 1) / Bits;
  const auto bucket = [](std::uint64_t key, int p) { return (key >> (p * Bits)) & (buckets - 1); };
  // passes x buckets: counts, then each bucket's next position per digit.
  std::vector<std::size_t> next(passes * buckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = key_of(from[i]);
    for (int p = 0; p < passes; ++p) ++next[static_cast<std::size_t>(p) * buckets + bucket(key, p)];
  }
  std::vector<int> digits;
  for (int p = 0; p < passes; ++p) {
    std::size_t* count = next.data() + static_cast<std::size_t>(p) * buckets;
    if (std::any_of(count, count + buckets, [&](std::size_t c) { return c == n; })) continue;
    std::size_t start = 0;
    for (std::size_t b = 0; b < buckets; ++b) start += std::exchange(count[b], start);
    digits.push_back(p);
  }
  const bool in_place = from == into.data();
  if (digits.empty()) {
    if (!in_place) into.assign(from, from + n);
    return;
  }

  // The keys live in the doubles' slots between the passes (copied as bits); the first pass
  // makes them, the last turns them back into values. Pass k writes buffer k % 2.
  memory::PooledVector<double> first_buffer(n);
  memory::PooledVector<double>* buffer[2] = {&first_buffer, &spare};
  if (digits.size() > 1 && spare.size() != n) spare.resize(n);
  const double* source = from;
  for (std::size_t step = 0; step < digits.size(); ++step) {
    const int p = digits[step];
    std::size_t* position = next.data() + static_cast<std::size_t>(p) * buckets;
    const bool first = step == 0, last = step + 1 == digits.size();
    double* to = buffer[step % 2]->data();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t key;
      if (first) {
        key = key_of(source[i]);
      } else {
        std::memcpy(&key, source + i, sizeof key);
      }
      const std::size_t slot = position[bucket(key, p)]++;
      if (last) {
        to[slot] = value_of(key);
      } else {
        std::memcpy(to + slot, &key, sizeof key);
      }
    }
    source = to;
  }
  memory::PooledVector<double>& result = *buffer[(digits.size() - 1) % 2];
  if (&result != &into) into.swap(result);
}

// Whether the keys' lower 11-bit digits take few patterns: true of decimal fractions of a
// few digits (k / 10^4 repeats 625 patterns below its upper bits), judged from 4096 keys
// spread over the values. Such keys sort faster in 11-bit digits, whose passes then write
// to few places; others in 8-bit digits, whose 256 places stay in the first-level cache
// where 2048 would not (those passes slowed down most when other processes shared the
// caches).
bool few_low_patterns(const double* values, std::size_t n) {
  constexpr std::size_t sample = 4096, patterns = 2048;
  const std::size_t step = n / sample;
  int few = 0;
  for (int p = 0; p < 5; ++p) {
    std::array<bool, patterns> seen{};
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < sample; ++i) {
      const std::size_t d = (key_of(values[i * step]) >> (11 * p)) & (patterns - 1);
      distinct += seen[d] ? 0 : 1;
      seen[d] = true;
    }
    few += distinct <= patterns / 2 ? 1 : 0;
  }
  return few >= 3;
}

// Sorts the n values at `from` into `into`, `spare` as in radix_sort.
void sort_into(const double* from, std::size_t n, memory::PooledVector<double>& into, memory::PooledVector<double>& spare) {
  if (n < 4096) {
    if (from != into.data()) into.assign(from, from + n);
    std::sort(into.begin(), into.end(), [](double a, double b) { return key_of(a) < key_of(b); });
  } else if (few_low_patterns(from, n)) {
    radix_sort<11>(from, n, into, spare);
  } else {
    radix_sort<8>(from, n, into, spare);
  }
}

}  // namespace

void sort_ascending(memory::PooledVector<double>& values) { sort_into(values.data(), values.size(), values, values); }

void sort_ascending(std::span<const double> values, memory::PooledVector<double>& into) {
  memory::PooledVector<double> spare;
  sort_into(values.data(), values.size(), into, spare);
}

}  // namespace kalvorcore::utils
