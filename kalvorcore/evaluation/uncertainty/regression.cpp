#include "kalvorcore/evaluation/uncertainty/regression.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/distributions.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::uncertainty {

namespace {

[[noreturn]] void malformed_levels(const char* metric, const std::string& detail) {
  throw RuntimeError(std::string("Internal error: malformed settings YAML. The quantile levels 'metrics.") + metric +
                     ".quantiles' must be numbers in [0, 1], " + detail + ".");
}

}  // namespace

std::vector<double> quantile_levels(const Value& task_settings, const char* metric) {
  const Value& list = task_settings["metrics"][metric]["quantiles"];
  if (!list.is_list()) malformed_levels(metric, "got " + repr(list));
  if (list.as_list().empty()) malformed_levels(metric, "got an empty list");
  std::vector<double> levels;
  for (const Value& item : list.as_list()) {
    if (!item.is_number()) malformed_levels(metric, "got " + repr(item));
    const double q = item.as_float();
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
    if (!application_input.pred_stddev) {
      throw _expected_error(RuntimeError(
          "For uncertainty evaluation, it is necessary to pass uncertainty information about each prediction as "
          "application input. One of the following fields is required as additional input to the network "
          "predictions: 'variance' or 'stddev'."));
    }
    const NdArray<double>& pred_stddev = *application_input.pred_stddev;
    const NdArray<double>& target = application_input.target;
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
    std::vector<double> z_lo(Qp), z_hi(Qp), chi2_pinball(Qp), chi2_qce(Q);
    for (std::size_t k = 0; k < Qp; ++k) {
      const double alpha = 1.0 - pinball_quantiles[k];
      z_lo[k] = stats::norm_ppf(alpha / 2.0);
      z_hi[k] = stats::norm_ppf(1.0 - alpha / 2.0);
      chi2_pinball[k] = stats::chi2_ppf(pinball_quantiles[k], 1.0);
    }
    for (std::size_t k = 0; k < Q; ++k) chi2_qce[k] = stats::chi2_ppf(qce_quantiles[k], 1.0);
    // The diagram's levels are the QCE levels clipped away from 0 and 1; the targets inside
    // them are counted in the same pass, so the diagram needs no copy of the samples.
    std::vector<double> chi2_diagram(Q);
    for (std::size_t k = 0; k < Q; ++k) {
      const double level = std::clamp(qce_quantiles[k], orvik::presentation::ReliabilityRegression::eps,
                                      1.0 - orvik::presentation::ReliabilityRegression::eps);
      chi2_diagram[k] = stats::chi2_ppf(level, 1.0);
    }

    // One pass over the samples; per-level accumulators only.
    const double half_log_2pi = 0.5 * std::log(2.0 * std::numbers::pi);
    const std::size_t n = predicted.size();
    std::vector<double> pinball_sum(Qp, 0.0);
    std::vector<std::size_t> covered(Q, 0), in_diagram(Q, 0);
    double nll_sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double mu = predicted.flat(j);
      const double sigma = pred_stddev.flat(j);
      const double y = target.flat(j);
      if (!(sigma > 0.0)) throw AssertionError("Found zero or negative stddev.");
      const double d = y - mu;
      const double z2 = (d * d) / (sigma * sigma);
      // -ln N(y; mu, sigma^2) = ln(2 pi)/2 + ln sigma + (y - mu)^2 / (2 sigma^2)
      nll_sum += half_log_2pi + std::log(sigma) + z2 / 2.0;
      for (std::size_t k = 0; k < Qp; ++k) {
        const double q = pinball_quantiles[k];
        const double weight = z2 <= chi2_pinball[k] ? 1.0 - q : q;
        if (weight == 0.0) continue;
        const double to_lo = std::fabs(y - (mu + sigma * z_lo[k]));
        const double to_hi = std::fabs(y - (mu + sigma * z_hi[k]));
        pinball_sum[k] += (to_lo < to_hi ? to_lo : to_hi) * weight;
      }
      for (std::size_t k = 0; k < Q; ++k) {
        covered[k] += z2 <= chi2_qce[k] ? 1 : 0;
        in_diagram[k] += z2 <= chi2_diagram[k] ? 1 : 0;
      }
    }
    double pinball_total = 0.0;
    for (const double s : pinball_sum) pinball_total += s;
    const double pinball = pinball_total / static_cast<double>(Qp * n);
    const double nll = nll_sum / static_cast<double>(n);

    // quantile_error_q = q - coverage_q (expected minus observed)
    std::vector<double> quantile_error(Q);
    double abs_sum = 0.0, abs_max = 0.0, err_sum = 0.0;
    for (std::size_t k = 0; k < Q; ++k) {
      const double coverage = static_cast<double>(covered[k]) / static_cast<double>(n);
      quantile_error[k] = qce_quantiles[k] - coverage;
      abs_sum += std::fabs(quantile_error[k]);
      abs_max = std::max(abs_max, std::fabs(quantile_error[k]));
      err_sum += quantile_error[k];
    }
    const double qce = abs_sum / static_cast<double>(Q);
    const double err_mean = err_sum / static_cast<double>(Q);
    double ss = 0.0;
    for (const double e : quantile_error) ss += (e - err_mean) * (e - err_mean);
    const double homogeneity = std::sqrt(ss / static_cast<double>(Q));
    const double outlier = std::max(abs_max - abs_sum / static_cast<double>(Q), 0.0);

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
      const utils::style::mplcontext context(utils::style::defaultplotenv());
      const orvik::presentation::ReliabilityRegression diagram(qce_quantiles);
      fig = diagram.plot_counts({.inside = std::move(in_diagram), .samples = n, .dims = 1}, {.fig = plot::figure()});
      plot::Axes& ax = *fig->axes()[0];
      ax.set_title(snippet("title"));
      ax.set_xlabel(snippet("xlabel"));
      ax.set_ylabel(snippet("ylabel"));
      ax.legend({.labels = {snippet("legend_output"), snippet("legend_perfect")}});
    }
    Value chart_data = utils::get_line_chart_json(*fig->axes()[0], snippet("xlabel"), snippet("ylabel"));

    Dict result;
    result.set("pinball", pinball);
    result.set("nll", nll);
    result.set("qce", qce * 100);
    result.set("uncertainty_reliability_regression_fig", utils::figure_value(fig));
    result.set("reliability_regression", std::move(chart_data));
    result.set("rating_homogeneity", rounded(rating.homogeneity, 2));
    result.set("rating_outliers", rounded(rating.outliers, 2));
    result.set("rating_score", rounded(rating.rating_score, 2));
    result.set("rating_reasons", std::move(reasons));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::uncertainty
