#include "kalvorcore/evaluation/performance/regression.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/regression_metrics.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::performance {

namespace {

// Rounded half-even to 4 decimals on the exact double; −0.0 becomes 0.0.
double round4(double x) { return py_round(x, 4) + 0.0; }

}  // namespace

Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::vector<double>& y = application_input.target.values();
    const std::vector<double>& y_hat = application_input.predicted.values();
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
    const auto densities = stats::gaussian_kde_2d(y_hat, y);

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
      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::vector<double> xs(n), ys(n);
      if (densities) {
        // Densest points last, so they lie on top.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return (*densities)[a] < (*densities)[b]; });
        std::vector<double> c(n);
        for (std::size_t i = 0; i < n; ++i) {
          xs[i] = y_hat[order[i]];
          ys[i] = y[order[i]];
          c[i] = (*densities)[order[i]];
        }
        const double vmax = *std::max_element(c.begin(), c.end());
        const auto points = ax->scatter(xs, ys, {.c = c, .cmap = std::string("viridis"), .vmin = 0.0, .vmax = vmax});
        const auto bar = scatter_fig->colorbar(*points);
        bar->set_label(language.get("common_diagrams", "sample_density"));
      } else {
        // All pairs on one line: the density has no two-dimensional form, so every
        // point takes one colour instead of failing the evaluation.
        const auto& viridis = plot::get_cmap("viridis");
        ax->scatter(y_hat, y, {.color = plot::Color(viridis(0.5))});
      }
      ax->plot({total_min, total_max}, {total_min, total_max},
               {.color = plot::Color(std::string(style::veskogray)), .linestyle = "--", .alpha = 0.75});
      ax->set_title(language.get("performance", "diagrams", "linear_regression", "title"));
      ax->set_xlabel(xlabel);
      ax->set_ylabel(ylabel);
      scatter_json = utils::get_line_chart_json(*ax, xlabel, ylabel);
    }

    std::vector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = y_hat[i] - y[i];
    const Value& node = task_settings["diagrams"]["residual_histogram"];
    const Value& n_bins = node["n_bins"];
    const double bins = n_bins.as_float();
    if (!std::isfinite(bins) || std::fabs(bins) > 1e9) throw ValueError("n_bins must be a finite integer.");
    const auto histbox = utils::get_histbox_pyplot({
        .values = residuals,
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
