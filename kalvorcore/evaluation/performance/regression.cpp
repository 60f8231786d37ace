#include "kalvorcore/evaluation/performance/regression.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/regression_metrics.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/radix_digits.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::performance {

namespace {

// Rounded half-even to 4 decimals on the exact double; −0.0 becomes 0.0.
double round4(double x) { return py_round(x, 4) + 0.0; }

// The points (x_i, y_i) and their densities c_i by ascending density, equal densities in
// sample order: what a stable sort by density gives, at millions of points several times
// faster. Non-negative doubles order as their bit patterns, so the points are sorted by a
// least-significant-digit radix sort of those (stable by construction; digits that every
// key shares are skipped) that carries the coordinates along, so no gather through a
// permutation follows. The points come out laid out as the scatter keeps them, so the
// chart takes them over without a copy; both are made in the call's pool, from the pages of
// the sort's own buffers where those are free, and written once (not zero-filled first).
struct DensityScatter {
  memory::PooledVector<std::array<double, 2>> offsets;
  memory::PooledVector<double> c;
};
DensityScatter in_density_order(memory::PooledVector<double> densities, std::span<const double> x,
                                std::span<const double> y) {
  const std::size_t n = densities.size();
  DensityScatter out;
  // The result is made when it is written, so that it is not held beside the sort's buffers.
  // The points first where the spare item buffer has just gone back to the pool (they fit
  // it), else the colours first (they fit the block the densities leave behind).
  const auto make_out = [&](bool points_first = false) {
    if (points_first) out.offsets.resize(n);
    out.c.resize(n);
    out.offsets.resize(n);
  };
  const bool plain = std::all_of(densities.begin(), densities.end(), [](double d) { return d >= 0.0; });
  if (!plain || n < 4096) {
    make_out();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return densities[a] < densities[b]; });
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t i = order[r];
      out.offsets[r] = {x[i], y[i]};
      out.c[r] = densities[i];
    }
    return out;
  }
  // The sample's position rather than its point: the items are a third smaller, and the
  // last pass reads each point once.
  struct Item {
    std::uint64_t key;
    std::size_t at;
  };
  const auto key_of = [](double density) {
    // +0.0 for −0.0, whose bit pattern would sort last.
    const double d = density + 0.0;
    std::uint64_t key;
    std::memcpy(&key, &d, sizeof key);
    return key;
  };
  utils::RadixDigits radix = utils::radix_digits(n, [&](std::size_t i) { return key_of(densities[i]); });
  const std::vector<int>& digits = radix.digits;
  // Every key equal: sample order is the order.
  if (digits.empty()) {
    make_out();
    for (std::size_t i = 0; i < n; ++i) out.offsets[i] = {x[i], y[i]};
    for (std::size_t i = 0; i < n; ++i) out.c[i] = densities[i] + 0.0;
    return out;
  }
  // The first pass reads the inputs and the last writes the outputs, so the items pass
  // through at most two buffers of their own (none for a single digit), mappings of their
  // own with huge pages where offered. Not zero-filled: every item is written before it is read.
  // The densities go once the first pass has read them, the spare buffer is made at the
  // second and handed back to the pool before the last, which writes the result into it: at
  // most two of the three n-sized stores are held at once. The item buffers hold a few items
  // more than the points, so that the points (with their storage's header) fit the spare
  // one. Nothing later in the call reuses blocks of the items' size, so the last goes back
  // to the system rather than stay mapped in the pool.
  constexpr std::size_t slack = 8;
  memory::TemporaryArray<Item> items(digits.size() > 1 ? n + slack : 0), spare;
  for (std::size_t step = 0; step < digits.size(); ++step) {
    const int p = digits[step];
    std::size_t* count = radix.next_of(p);
    const auto bucket = [&](std::uint64_t key) { return utils::RadixDigits::bucket(key, p); };
    const bool last = step + 1 == digits.size();
    if (step == 0 && last) {
      make_out();
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = count[bucket(key_of(densities[i]))]++;
        out.offsets[at] = {x[i], y[i]};
        out.c[at] = densities[i] + 0.0;
      }
    } else if (step == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = key_of(densities[i]);
        items[count[bucket(key)]++] = {key, i};
      }
      memory::PooledVector<double>().swap(densities);
    } else if (last) {
      const bool had_spare = spare.size() != 0;
      memory::TemporaryArray<Item>().swap(spare);
      make_out(had_spare);
      for (std::size_t i = 0; i < n; ++i) {
        const Item& item = items[i];
        const std::size_t at = count[bucket(item.key)]++;
        out.offsets[at] = {x[item.at], y[item.at]};
        std::memcpy(&out.c[at], &item.key, sizeof(double));
      }
    } else {
      if (spare.size() == 0) memory::TemporaryArray<Item>(n + slack).swap(spare);
      for (std::size_t i = 0; i < n; ++i) {
        const Item& item = items[i];
        spare[count[bucket(item.key)]++] = item;
      }
      items.swap(spare);
    }
  }
  items.give_back_to_system();
  return out;
}

}  // namespace

Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::span<const double> y = application_input.target.values();
    const std::span<const double> y_hat = application_input.predicted.values();
    if (y.empty()) throw ValueError("Regression performance needs at least one sample.");
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(y.begin(), y.end(), finite) || !std::all_of(y_hat.begin(), y_hat.end(), finite)) {
      throw ValueError("Regression performance needs finite targets and predictions.");
    }
    const double mae = stats::mean_absolute_error(y, y_hat);
    const double medae = stats::median_absolute_error(y, y_hat);
    const double mse = stats::mean_squared_error(y, y_hat);
    const double rmse = stats::root_mean_squared_error(y, y_hat);
    const double mape = stats::mean_absolute_percentage_error(y, y_hat);
    const double r2 = stats::r2_score(y, y_hat);

    const std::size_t n = y.size();
    const double total_min =
        std::min(*std::min_element(y.begin(), y.end()), *std::min_element(y_hat.begin(), y_hat.end()));
    const double total_max =
        std::max(*std::max_element(y.begin(), y.end()), *std::max_element(y_hat.begin(), y_hat.end()));
    auto densities = stats::gaussian_kde_2d_scratch(y_hat, y);

    const auto& language = *config["language"].as<language::Language>();
    const std::string xlabel = language.get("performance", "diagrams", "linear_regression", "xlabel");
    const std::string ylabel = language.get("performance", "diagrams", "linear_regression", "ylabel");

    namespace style = utils::style;
    std::shared_ptr<plot::Figure> scatter_fig;
    Value scatter_json;
    {
      const style::mplcontext context(style::defaultplotenv());
      scatter_fig = plot::figure({.layout = std::string("compressed")});
      const auto ax = scatter_fig->add_subplot(1, 1, 1);
      ax->set_aspect("equal");
      if (densities) {
        // Densest points last, so they lie on top.
        DensityScatter ordered = in_density_order(std::move(*densities), y_hat, y);
        densities.reset();
        const double vmax = *std::max_element(ordered.c.begin(), ordered.c.end());
        const auto points = ax->scatter_points(std::move(ordered.offsets), std::move(ordered.c),
                                               {.cmap = std::string("viridis"), .vmin = 0.0, .vmax = vmax});
        const auto bar = scatter_fig->colorbar(*points);
        bar->set_label(language.get("common_diagrams", "sample_density"));
      } else {
        // All pairs on one line: the density has no two-dimensional form, so every
        // point takes one colour instead of failing the evaluation.
        const auto& viridis = plot::get_cmap("viridis");
        ax->scatter(application_input.predicted.to_vector(), application_input.target.to_vector(),
                    {.color = plot::Color(viridis(0.5))});
      }
      ax->plot({total_min, total_max}, {total_min, total_max},
               {.color = plot::Color(std::string(style::veskogray)), .linestyle = "--", .alpha = 0.75});
      ax->set_title(language.get("performance", "diagrams", "linear_regression", "title"));
      ax->set_xlabel(xlabel);
      ax->set_ylabel(ylabel);
      scatter_json = utils::get_line_chart_json(*ax, xlabel, ylabel);
    }

    // Written once, not zero-filled first, and sorted once for the chart's quantiles and box
    // plot (every residual weighs the same, so the order changes none of its numbers).
    memory::PooledVector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = y_hat[i] - y[i];
    utils::sort_ascending(residuals);
    const Value& node = task_settings["diagrams"]["residual_histogram"];
    const Value& n_bins = node["n_bins"];
    const double bins = n_bins.as_float();
    if (!std::isfinite(bins) || std::fabs(bins) > 1e9) throw ValueError("n_bins must be a finite integer.");
    const auto histbox = utils::get_histbox_pyplot({
        .ascending = residuals,
        .nbins = static_cast<int>(std::trunc(bins)),
        .qbound = node["quantile_bounds_alpha"].as_float(),
        .title = language.get("performance", "diagrams", "residual_histogram", "title"),
        .xlabel = language.get("performance", "diagrams", "residual_histogram", "xlabel"),
        .ylabel = language.get("common_diagrams", "sample_percentage"),
    });

    Dict result;
    result.set("mae", round4(mae));
    result.set("medae", round4(medae));
    result.set("mse", round4(mse));
    result.set("rmse", round4(rmse));
    result.set("mape", round4(mape));
    result.set("r2_score", round4(r2));
    result.set("linear_regression_fig", utils::figure_value(scatter_fig));
    result.set("linear_regression", std::move(scatter_json));
    result.set("error_hist_fig", utils::figure_value(histbox.figure));
    result.set("error_hist", histbox.hist_json);
    result.set("error_box", histbox.box_json);
    return result;
  });
}

}  // namespace kalvorcore::evaluation::performance
