#pragma once

// The histogram over a box plot: a histogram of the central part of the values above a
// thin horizontal notched box plot of all values, on one shared horizontal axis.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

struct HistBoxArgs {
  std::vector<double> values{};
  // In place of `values` when not empty: the values in ascending order without NaN (see
  // sort_ascending), read where they are; their quantiles need no selection.
  std::span<const double> ascending{};
  // The same, for values that are only ordered where the chart reads them: without NaN, and
  // every rank of histbox_ranks(size, qbound) holding its order statistic (as made by
  // stats::select_ranks). Used when `ascending` is empty.
  std::span<const double> ranked{};
  // The values' counts per bin by the rule e_k <= v < e_(k+1), the last bin closed, over
  // `count_edges` (as stats::histogram_edges makes them): the histogram takes them instead
  // of a pass over the values when those are its own bins (see plot::HistArgs::counts).
  std::span<const double> counts{};
  std::span<const double> count_edges{};
  int nbins = 10;
  // Share of the values left outside the central range, half below and half above.
  double qbound = 0.0;
  // Bar heights are counts instead of percentages of all values.
  bool absolute = false;
  // Further figure options: "figsize" [w, h], "dpi", "facecolor". "layout" raises
  // TypeError (it is fixed to "tight"), so does an unknown option.
  Dict fig_opts{};
  std::string title{};
  std::string xlabel{};
  std::string ylabel{};
};

struct HistBox {
  std::shared_ptr<plot::Figure> figure;
  Value hist_json;  // bar chart data of the histogram axes (xlabel, ylabel)
  Value box_json;   // box chart data of the box axes (xlabel, "")
};

// The central range is [q(qbound/2), q(1 − qbound/2)] (linear quantiles, type 7, of all
// values); `nbins` equal bins over it, [left, right) except the closed last one; each
// value weighs 100 / N (N all values) or 1 when `absolute`. The box plot of all values
// is notched, whiskers at the percentiles 100·qbound/2 and 100·(1 − qbound/2), no fliers.
// Raises ValueError for a quantile level outside [0, 1], a range whose lower end exceeds
// the upper, or `nbins` < 1; a range with an infinite end or wider than the largest double
// is the expected ValueError "Cannot draw the chart '<title>': its central range of values
// from <lo> to <hi> is not finite or wider than the largest floating-point number." Runs under the error wrapper,
// inside `histplotenv`.
// `args` is taken by value: the values are reordered in place to select the quantiles
// (every value weighs the same, so no result depends on their order).
KALVOR_API HistBox get_histbox_pyplot(HistBoxArgs args);

// The ranks (0-based, ascending, distinct, each < n) whose order statistics the chart of n
// values with this `qbound` reads: ⌊h⌋ and ⌊h⌋ + 1 (below n), h = (n − 1) p, for the ends
// of the central range and the box plot's quartiles and whiskers. Levels outside [0, 1]
// give none (the chart raises for them).
KALVOR_API std::vector<std::size_t> histbox_ranks(std::size_t n, double qbound);

// The central range [q(qbound/2), q(1 − qbound/2)] the histogram of `ordered` spans, from
// values ordered as HistBoxArgs::ranked (or ascending) are: what get_histbox_pyplot bins
// over. Raises ValueError for a level outside [0, 1] and for no values.
KALVOR_API std::pair<double, double> histbox_range(std::span<const double> ordered, double qbound);

// Sorts `values` (without NaN) ascending by a radix sort of their bit patterns, with one
// scratch buffer of their size from the call's pool: for a chart and statistics that read
// many order statistics of millions of values, one sort instead of a selection for each.
// Equal values compare equal, so where the order is not total (−0.0 and 0.0) −0.0 comes first.
KALVOR_API void sort_ascending(memory::PooledVector<double>& values);
// The same from values elsewhere (without NaN): `into` becomes their ascending copy, made
// by the sort's first pass instead of a copy before it.
KALVOR_API void sort_ascending(std::span<const double> values, memory::PooledVector<double>& into);

}  // namespace kalvorcore::utils
