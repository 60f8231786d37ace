/*
 * Rates how evenly the ground-truth box centres of a detection data set cover the unit square, and
 * charts where the ground-truth and predicted centres lie. The spatial balance is the entropy of a
 * two-dimensional histogram of the ground-truth centres, with bin counts taken from the settings.
 * Each side's centres get Gaussian kernel density estimates, which colour a scatter chart. Both
 * charts share one colour scale, whose top is the larger of the two density maxima. With fairness
 * examined, the ground truth's sensitive attributes add a group balance through the classification
 * routine, and the rating is then set as for classification.
 */
#include "kalvorcore/evaluation/data_evaluation/detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/data_evaluation/classification.hpp"
#include "kalvorcore/evaluation/data_evaluation/rating_weights.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::data_evaluation {

namespace {

// Returns a view without copying; it stays valid only while the array it points into lives.
std::span<const double> view(const NdArray<double>& a) { return {a.data(), a.size()}; }

// A bin count of the settings: a whole positive number.
std::size_t bin_count(const Value& v) {
  if (v.is_int() && v.as_int() >= 1) return static_cast<std::size_t>(v.as_int());
  // A float counts only when it is finite, whole and between 1 and 1e9, which keeps the cast in
  // range: 8.0 gives 8, while 8.5, 0.0 or NaN raise ValueError.
  if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() >= 1.0 && v.as_float() <= 1e9 &&
      v.as_float() == std::trunc(v.as_float())) {
    return static_cast<std::size_t>(v.as_float());
  }
  throw ValueError("dataset_position_distribution.n_bins must be a positive integer or a pair of them, not " + repr(v) +
                   ".");
}

// n_bins as numpy.histogram2d reads it: n for both axes, or [nx, ny].
std::pair<std::size_t, std::size_t> bin_counts(const Value& n_bins) {
  // A list must hold exactly two counts: [10, 5] gives 10 bins across and 5 up, while 10 alone
  // gives (10, 10).
  if (n_bins.is_list()) {
    const List& l = n_bins.as_list();
    if (l.size() != 2) {
      throw ValueError("dataset_position_distribution.n_bins must be a positive integer or a pair of them, not " +
                       repr(n_bins) + ".");
    }
    return {bin_count(l[0]), bin_count(l[1])};
  }
  const std::size_t n = bin_count(n_bins);
  return {n, n};
}

// The side's densities at its own centres, or zeros with a warning when the estimate has
// no two-dimensional form; `found` tells which.
std::vector<double> side_densities(std::span<const double> x, std::span<const double> y, std::string_view side,
                                   bool& found) {
  auto densities = stats::gaussian_kde_2d(x, y);
  found = densities.has_value();
  // found tells the caller whether these densities may set the shared colour scale; the zero
  // fallback must not set it.
  if (found) return std::move(*densities);
  log::warning(fmt::format(
      "Data set evaluation: the density of the {} box centres cannot be estimated from {} {} (it needs at least "
      "three centres not all on one line); their points are drawn with density 0.",
      side, x.size(), x.size() == 1 ? "box" : "boxes"));
  return std::vector<double>(x.size(), 0.0);
}

}  // namespace

DensityScatter _get_density_scatter(const DensityScatterArgs& args) {
  return _basic_exception_wrapper([&] {
    // The densities set the length, and x and y must match it.
    const std::size_t n = args.densities.size();
    if (args.x.size() != n || args.y.size() != n) {
      throw ValueError("The box centres and their densities must have the same length.");
    }
    // Ascending density, stable among ties, NaN last.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN never comes before anything and every number comes before NaN, so densities [0.3, NaN,
    // 0.1] give the order [2, 0, 1]. The densest points therefore come last and are drawn last.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double da = args.densities[a], db = args.densities[b];
      if (std::isnan(da)) return false;
      return std::isnan(db) || da < db;
    });
    std::vector<double> xs(n), ys(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
      xs[i] = args.x[order[i]];
      ys[i] = args.y[order[i]];
      c[i] = args.densities[order[i]];
    }

    namespace style = utils::style;
    std::shared_ptr<plot::Figure> fig;
    std::shared_ptr<plot::Axes> ax;
    {
      // The style context covers only the drawing; the chart data is read after it ends.
      const style::mplcontext context(style::defaultplotenv());
      fig = plot::figure({.layout = std::string("compressed")});
      ax = fig->add_subplot(1, 1, 1);
      // The colour scale runs from 0 to the density top the caller passes, so charts drawn with
      // the same top can be compared.
      const auto points = ax->scatter(xs, ys, {.c = c, .vmin = 0.0, .vmax = args.max_density});
      ax->set_xlim(0.0, 1.0);
      ax->set_ylim(0.0, 1.0);
      const auto bar = fig->colorbar(*points);
      ax->set_title(args.title);
      ax->set_xlabel(args.xlabel);
      ax->set_ylabel(args.ylabel);
      bar->set_label(args.zlabel);
    }
    DensityScatter out;
    out.figure = fig;
    // c holds the densities in drawing order, so it lines up with the points of the chart data.
    out.chart_data = utils::get_scatter_plot_json(*ax, args.xlabel, args.ylabel, c);
    return out;
  });
}

Dict _calculate_rating_detection(const Value& config, Value& task_settings,
                                 const data::DetectionData& application_input) {
  return _basic_exception_wrapper([&] {
    const data::DetectionObjects& gt = application_input.groundtruth;
    const data::DetectionObjects& pred = application_input.predictions;
    const std::span<const double> xpos_target = view(gt.centerx), ypos_target = view(gt.centery);
    const std::span<const double> xpos_pred = view(pred.centerx), ypos_pred = view(pred.centery);

    // Spatial balance of the ground truth.
    const Value& settings = task_settings;
    const auto [nx, ny] = bin_counts(settings["dataset_position_distribution"]["n_bins"]);
    // The bins span [0, 1] on both axes, matching the unit square that the scatter charts show.
    stats::Histogram2d hist = stats::histogram2d(xpos_target, ypos_target, nx, ny, 0.0, 1.0, 0.0, 1.0);
    const double total = std::accumulate(hist.counts.begin(), hist.counts.end(), 0.0);
    for (double& cell : hist.counts) cell /= total;  // 0/0 is NaN: no centre counted
    // nx × ny is passed as the number of cells the entropy is measured against.
    const double hist_entropy = stats::normalized_entropy(hist.counts, nx * ny);

    bool target_found = false, pred_found = false;
    const std::vector<double> densities_target = side_densities(xpos_target, ypos_target, "ground-truth", target_found);
    const std::vector<double> densities_pred = side_densities(xpos_pred, ypos_pred, "predicted", pred_found);
    // Starts below any density, so only a side whose densities were found can raise it.
    double max_density = -1.0;
    if (target_found) max_density = *std::max_element(densities_target.begin(), densities_target.end());
    if (pred_found)
      max_density = std::max(max_density, *std::max_element(densities_pred.begin(), densities_pred.end()));
    // The negated test also catches NaN: with no side found, or with a top of 0 or NaN, the scale
    // runs to 1. A ground-truth top of 2.3 with predictions not found gives 2.3.
    if (!(max_density > 0.0)) max_density = 1.0;

    const auto& language = *config["language"].as<language::Language>();
    const auto scatter = [&](std::span<const double> x, std::span<const double> y, const std::vector<double>& d,
                             const char* node) {
      return _get_density_scatter({
          .x = x,
          .y = y,
          .densities = d,
          .max_density = max_density,
          .title = language.get("data_evaluation", "diagrams", node, "title"),
          .xlabel = language.get("data_evaluation", "diagrams", node, "xlabel"),
          .ylabel = language.get("data_evaluation", "diagrams", node, "ylabel"),
          .zlabel = language.get("common_diagrams", "sample_density"),
      });
    };
    DensityScatter target_chart = scatter(xpos_target, ypos_target, densities_target, "target_distribution_position");
    DensityScatter pred_chart = scatter(xpos_pred, ypos_pred, densities_pred, "pred_distribution_position");

    Dict result;
    result.set("target_data_distribution_fig", utils::figure_value(target_chart.figure));
    result.set("target_data_distribution_chart", std::move(target_chart.chart_data));
    result.set("pred_data_distribution_fig", utils::figure_value(pred_chart.figure));
    result.set("pred_data_distribution_chart", std::move(pred_chart.chart_data));
    result.set("examined_sensitive_features", Value(List{}));

    List aspects{Value("BALANCE_POSITION")};
    utils::RatingScore score;
    if (config["fairness"]["examine"].truthy()) {
      const data::SensitiveFeatures none;
      // Without sensitive attributes on the ground truth, an empty set is passed, which
      // _get_fairness_evaluation_and_diagrams rejects with ZeroDivisionError.
      const data::SensitiveFeatures& features = gt.sensitive_features ? *gt.sensitive_features : none;
      SensitiveGroupBalance groups = _get_fairness_evaluation_and_diagrams(config, features);
      for (auto& [key, value] : groups.charts) result.set(key, std::move(value));
      List names;
      for (const auto& [name, values] : features) names.emplace_back(name);
      result.set("examined_sensitive_features", Value(std::move(names)));
      aspects.emplace_back("FAIRNESS_BALANCE");
      // The position weights come from the same settings node that holds n_bins.
      score =
          utils::get_rating_score(List{Value(hist_entropy), Value(groups.balance)},
                                  List{settings["dataset_position_distribution"], settings["fairness_features"]},
                                  {.aspect = "data_evaluation", .measures = {"BALANCE_POSITION", "FAIRNESS_BALANCE"}});
    } else {
      // The move happens before the score reads the weights; settings is a reference to
      // task_settings, so it sees the moved weight.
      move_weights(task_settings, {{"fairness_features"}}, {"dataset_position_distribution"});
      score = utils::get_rating_score(List{Value(hist_entropy)}, List{settings["dataset_position_distribution"]},
                                      {.aspect = "data_evaluation", .measures = {"BALANCE_POSITION"}});
    }
    set_rating(result, config, task_settings, score, std::move(aspects));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::data_evaluation
