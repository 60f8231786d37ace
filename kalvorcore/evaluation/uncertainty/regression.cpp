/*
 * Computes calibration metrics for a regression model whose predictions are normal distributions,
 * and turns them into a rating, recommendations and a reliability diagram. `quantile_levels` reads
 * and checks the Pinball and QCE level lists from the settings. `_calculate_rating_regression`
 * then checks the inputs and precomputes per-level bounds and chi-square thresholds. One call to
 * `normal_score_sums` then yields pinball sums, the NLL sum and inside-counts, from which QCE,
 * homogeneity and outlier are derived. Every error leaves through `_basic_exception_wrapper`.
 */
#include "kalvorcore/evaluation/uncertainty/regression.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/distributions.hpp"
#include "kalvorcore/platform/stats/normal_scores.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::uncertainty {

namespace {

// Never returns: every caller relies on the throw to stop reading the list, and the message names
// the metric whose list failed.
[[noreturn]] void malformed_levels(const char* metric, const std::string& detail) {
  throw RuntimeError(std::string("Internal error: malformed settings YAML. The quantile levels 'metrics.") + metric +
                     ".quantiles' must be numbers in [0, 1], " + detail + ".");
}

}  // namespace

std::vector<double> quantile_levels(const Value& task_settings, const char* metric) {
  const Value& list = task_settings["metrics"][metric]["quantiles"];
  if (!list.is_list()) malformed_levels(metric, "got " + repr(list));
  // An empty list is refused here, so the later means over the level count never divide by zero
  // levels.
  if (list.as_list().empty()) malformed_levels(metric, "got an empty list");
  std::vector<double> levels;
  for (const Value& item : list.as_list()) {
    if (!item.is_number()) malformed_levels(metric, "got " + repr(item));
    const double q = item.as_float();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(q >= 0.0 && q <= 1.0)) malformed_levels(metric, "got " + repr_float(q));
    levels.push_back(q);
  }
  return levels;
}

Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::vector<double> pinball_quantiles = quantile_levels(task_settings, "Pinball");
    const std::vector<double> qce_quantiles = quantile_levels(task_settings, "QCE");

    const NdArray<double>& predicted = application_input.predicted;
    // Missing standard deviations are a problem with the caller's input rather than the code, so
    // the error is marked expected.
    if (!application_input.pred_stddev) {
      throw _expected_error(RuntimeError(
          "For uncertainty evaluation, it is necessary to pass uncertainty information about each prediction as "
          "application input. One of the following fields is required as additional input to the network "
          "predictions: 'variance' or 'stddev'."));
    }
    const NdArray<double>& pred_stddev = *application_input.pred_stddev;
    const NdArray<double>& target = application_input.target;
    // Only total element counts are compared, so arrays of different shapes but equal size pass.
    if (predicted.size() != pred_stddev.size()) {
      throw AssertionError("Different amount of samples passed for mean and stddev.");
    }
    if (target.size() != predicted.size()) {
      throw ValueError("Shapes of the targets (" + std::to_string(target.size()) + ",) and the mean (" +
                       std::to_string(predicted.size()) + ",) do not match.");
    }

    // Per level q the central interval of probability q of N(mu, sigma^2) is
    // [mu + sigma z_lo, mu + sigma z_hi], z = standard normal quantiles at (1 - q)/2 and
    // 1 - (1 - q)/2; a target lies inside when (y - mu)^2 / sigma^2 <= chi2_ppf(q, 1).
    // Pinball loss of a level and sample: |y - b| (1 - q inside, q outside), b the bound nearer
    // to y (the upper one on a tie); a weight of 0 makes the term 0 even at an infinite bound.
    const std::size_t Qp = pinball_quantiles.size();
    const std::size_t Q = qce_quantiles.size();
    std::vector<stats::CentralInterval> intervals(Qp);
    for (std::size_t k = 0; k < Qp; ++k) {
      // Example q = 0.9: alpha = 0.1, z_lo = norm_ppf(0.05) ≈ -1.645, z_hi ≈ 1.645, and chi2 ≈
      // 2.706, the square of 1.645.
      const double alpha = 1.0 - pinball_quantiles[k];
      intervals[k] = {.z_lo = stats::norm_ppf(alpha / 2.0),
                      .z_hi = stats::norm_ppf(1.0 - alpha / 2.0),
                      .chi2 = stats::chi2_ppf(pinball_quantiles[k], 1.0),
                      .level = pinball_quantiles[k]};
    }
    // The z^2 thresholds of the QCE levels, then of the diagram's: the QCE levels clipped away
    // from 0 and 1. The targets inside both are counted in the same pass, so the diagram needs
    // no copy of the samples.
    std::vector<double> thresholds(2 * Q);
    // The thresholds vector holds the QCE thresholds in [0, Q) and the clipped diagram thresholds
    // in [Q, 2Q); the split of the counts below depends on this layout.
    for (std::size_t k = 0; k < Q; ++k) {
      thresholds[k] = stats::chi2_ppf(qce_quantiles[k], 1.0);
      // Clipping keeps the diagram's levels strictly inside (0, 1); a level of 1.0 becomes 1 - eps
      // before its threshold is taken.
      const double level = std::clamp(qce_quantiles[k], orvik::presentation::ReliabilityRegression::eps,
                                      1.0 - orvik::presentation::ReliabilityRegression::eps);
      thresholds[Q + k] = stats::chi2_ppf(level, 1.0);
    }

    // One pass over the samples; per-level accumulators only.
    const std::size_t n = predicted.size();
    // All three arrays are passed as spans of the same n values. An empty result is read as a
    // non-positive (or NaN) standard deviation.
    std::optional<stats::NormalScoreSums> scored = stats::normal_score_sums(
        {predicted.data(), n}, {pred_stddev.data(), n}, {target.data(), n}, intervals, thresholds);
    if (!scored) throw AssertionError("Found zero or negative stddev.");
    stats::NormalScoreSums& sums = *scored;
    const std::vector<double>& pinball_sum = sums.pinball;
    // The first Q inside-counts belong to the QCE thresholds and the last Q to the diagram's,
    // mirroring the threshold layout.
    std::vector<std::size_t> covered(sums.within.begin(), sums.within.begin() + static_cast<std::ptrdiff_t>(Q));
    std::vector<std::size_t> in_diagram(sums.within.begin() + static_cast<std::ptrdiff_t>(Q), sums.within.end());
    const double nll_sum = sums.nll;
    double pinball_total = 0.0;
    for (const double s : pinball_sum) pinball_total += s;
    // The mean is over every level-sample pair; for example 3 levels and 100 samples divide the
    // total by 300.
    const double pinball = pinball_total / static_cast<double>(Qp * n);
    const double nll = nll_sum / static_cast<double>(n);

    // quantile_error_q = q - coverage_q (expected minus observed)
    std::vector<double> quantile_error(Q);
    double abs_sum = 0.0, abs_max = 0.0, err_sum = 0.0;
    for (std::size_t k = 0; k < Q; ++k) {
      // Example: q = 0.9 with 85 of 100 targets inside gives coverage 0.85 and error +0.05
      // (intervals too narrow).
      const double coverage = static_cast<double>(covered[k]) / static_cast<double>(n);
      quantile_error[k] = qce_quantiles[k] - coverage;
      abs_sum += std::fabs(quantile_error[k]);
      abs_max = std::max(abs_max, std::fabs(quantile_error[k]));
      err_sum += quantile_error[k];
    }
    // Example errors 0.05, -0.01 and 0.02 give qce 0.08 / 3 ≈ 0.0267, homogeneity sqrt(0.0018 / 3)
    // ≈ 0.0245, and outlier 0.05 - 0.0267 ≈ 0.0233.
    const double qce = abs_sum / static_cast<double>(Q);
    const double err_mean = err_sum / static_cast<double>(Q);
    double ss = 0.0;
    for (const double e : quantile_error) ss += (e - err_mean) * (e - err_mean);
    // Divides by Q, not Q - 1: this is the population standard deviation, which is 0 for a single
    // level.
    const double homogeneity = std::sqrt(ss / static_cast<double>(Q));
    const double outlier = std::max(abs_max - abs_sum / static_cast<double>(Q), 0.0);

    // QCE is rated as a fraction; it is scaled to percent only when stored in the result.
    const TwoStageRating rating =
        rate_two_stages(task_settings, {"Pinball", "NLL", "QCE"}, {pinball, nll, qce}, homogeneity, outlier);
    std::string reasons = uncertainty_recommendations(config, task_settings, rating);

    // The diagram checks its levels only now, after the ratings: a level outside [0, 1]
    // is refused here.
    const auto& language = *config["language"].as<language::Language>();
    const auto snippet = [&](const char* key) {
      return language.get("uncertainty", "diagrams", "reliability_regression", key);
    };
    std::shared_ptr<plot::Figure> fig;
    {
      // The style context lives only for this block, so the plot style applies while the figure is
      // built and labelled.
      const utils::style::mplcontext context(utils::style::defaultplotenv());
      const orvik::presentation::ReliabilityRegression diagram(qce_quantiles);
      // The diagram is drawn from the counts already gathered, so no samples are copied; the
      // counts vector is moved in because it is not used again.
      fig = diagram.plot_counts({.inside = std::move(in_diagram), .samples = n, .dims = 1}, {.fig = plot::figure()});
      plot::Axes& ax = *fig->axes()[0];
      ax.set_title(snippet("title"));
      ax.set_xlabel(snippet("xlabel"));
      ax.set_ylabel(snippet("ylabel"));
      ax.legend({.labels = {snippet("legend_output"), snippet("legend_perfect")}});
    }
    // Built from the finished axes, after title, labels and legend are set, with the same axis
    // label texts as the figure.
    Value chart_data = utils::get_line_chart_json(*fig->axes()[0], snippet("xlabel"), snippet("ylabel"));

    Dict result;
    result.set("pinball", pinball);
    result.set("nll", nll);
    result.set("qce", qce * 100);
    result.set("uncertainty_reliability_regression_fig", utils::figure_value(fig));
    result.set("reliability_regression", std::move(chart_data));
    // Only the rating values are rounded; the three metrics are stored unrounded.
    result.set("rating_homogeneity", rounded(rating.homogeneity, 2));
    result.set("rating_outliers", rounded(rating.outliers, 2));
    result.set("rating_score", rounded(rating.rating_score, 2));
    result.set("rating_reasons", std::move(reasons));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::uncertainty
