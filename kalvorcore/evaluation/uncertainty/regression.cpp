#include "kalvorcore/evaluation/uncertainty/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/distributions.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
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

// The samples are taken in blocks: per block the squared standardised errors first (a loop
// the compiler vectorises), then per sample the pinball terms of several levels at once, one
// level per vector lane, each added into its level's running sum. Every sum thus sees the
// same additions in the same order as a sample-by-sample loop would, so the bits do not
// depend on the vector width.
constexpr std::size_t block_size = 256;
// The pinball levels are padded to a whole number of the widest vectors with inert lanes:
// weight 0 (their terms add nothing) and a threshold no standardised error reaches.
constexpr std::size_t widest_lanes = 4;

std::size_t padded(std::size_t k) { return (k + widest_lanes - 1) / widest_lanes * widest_lanes; }

struct PassLevels {
  PassLevels(const std::vector<double>& pinball_q, const std::vector<double>& z_lo_in,
             const std::vector<double>& z_hi_in, const std::vector<double>& chi2_pinball_in,
             const std::vector<double>& chi2_qce_in, const std::vector<double>& chi2_diagram_in)
      : z_lo(padded(pinball_q.size()), 0.0),
        z_hi(z_lo.size(), 0.0),
        chi2_pinball(z_lo.size(), -std::numeric_limits<double>::infinity()),
        weight_inside(z_lo.size(), 0.0),
        weight_outside(z_lo.size(), 0.0),
        chi2_qce(chi2_qce_in),
        chi2_diagram(chi2_diagram_in) {
    for (std::size_t k = 0; k < pinball_q.size(); ++k) {
      z_lo[k] = z_lo_in[k];
      z_hi[k] = z_hi_in[k];
      chi2_pinball[k] = chi2_pinball_in[k];
      weight_inside[k] = 1.0 - pinball_q[k];
      weight_outside[k] = pinball_q[k];
    }
  }
  // Padded, per pinball level.
  std::vector<double> z_lo, z_hi, chi2_pinball, weight_inside, weight_outside;
  // Per QCE level (counted sample-wise, not padded).
  std::vector<double> chi2_qce, chi2_diagram;
};

struct PassSums {
  explicit PassSums(const PassLevels& levels)
      : pinball(levels.z_lo.size(), 0.0), covered(levels.chi2_qce.size(), 0), in_diagram(covered.size(), 0) {}
  std::vector<double> pinball;
  std::vector<std::size_t> covered, in_diagram;
  double nll = 0.0;
};

struct PassInput {
  const double* mu;
  const double* sigma;
  const double* y;
  std::size_t n;
};

using V2d = double __attribute__((vector_size(16)));
using V2i = std::int64_t __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));
using V4i = std::int64_t __attribute__((vector_size(32)));

// G vectors of levels, starting at level `first`, over the block's m samples.
template <class VD, class VI, int G>
[[gnu::always_inline]] inline void pinball_levels(const double* mu, const double* sigma, const double* y,
                                                  const double* z2, std::size_t m, const PassLevels& levels,
                                                  std::size_t first, double* sum) {
  constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
  VD z_lo[G], z_hi[G], chi2[G], w_in[G], w_out[G], acc[G];
  for (int g = 0; g < G; ++g) {
    const std::size_t at = first + static_cast<std::size_t>(g) * lanes;
    std::memcpy(&z_lo[g], levels.z_lo.data() + at, sizeof(VD));
    std::memcpy(&z_hi[g], levels.z_hi.data() + at, sizeof(VD));
    std::memcpy(&chi2[g], levels.chi2_pinball.data() + at, sizeof(VD));
    std::memcpy(&w_in[g], levels.weight_inside.data() + at, sizeof(VD));
    std::memcpy(&w_out[g], levels.weight_outside.data() + at, sizeof(VD));
    std::memcpy(&acc[g], sum + at, sizeof(VD));
  }
  const VI magnitude = VI{} + std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < m; ++i) {
    const double mu_i = mu[i], sigma_i = sigma[i], y_i = y[i], z2_i = z2[i];
    for (int g = 0; g < G; ++g) {
      // The weight 1 - q inside the interval, q outside; the distance to the nearer bound
      // (the upper one on a tie), as |y - (mu + sigma z)| lane by lane.
      const VI inside = z2_i <= chi2[g];
      const VD weight = (VD)((inside & (VI)w_in[g]) | (~inside & (VI)w_out[g]));
      const VD to_lo = (VD)((VI)(y_i - (mu_i + sigma_i * z_lo[g])) & magnitude);
      const VD to_hi = (VD)((VI)(y_i - (mu_i + sigma_i * z_hi[g])) & magnitude);
      const VI lo_nearer = to_lo < to_hi;
      const VD nearer = (VD)((lo_nearer & (VI)to_lo) | (~lo_nearer & (VI)to_hi));
      // A weight of 0 adds nothing, even to an infinite distance: +0 leaves every sum as it
      // is (they start at +0 and their terms are not negative).
      const VI counts = weight != 0.0;
      acc[g] += (VD)((VI)(nearer * weight) & counts);
    }
  }
  for (int g = 0; g < G; ++g) std::memcpy(sum + first + static_cast<std::size_t>(g) * lanes, &acc[g], sizeof(VD));
}

template <class VD, class VI>
[[gnu::always_inline]] inline void sample_pass_with(const PassInput& in, const PassLevels& levels, PassSums& sums) {
  constexpr std::size_t lanes = sizeof(VD) / sizeof(double);
  const double half_log_2pi = 0.5 * std::log(2.0 * std::numbers::pi);
  const std::size_t vectors = levels.z_lo.size() / lanes;
  const std::size_t Q = levels.chi2_qce.size();
  alignas(32) double z2[block_size];
  double nll_sum = sums.nll;
  for (std::size_t start = 0; start < in.n; start += block_size) {
    const std::size_t m = std::min(block_size, in.n - start);
    const double* mu = in.mu + start;
    const double* sigma = in.sigma + start;
    const double* y = in.y + start;
    bool positive = true;
    for (std::size_t i = 0; i < m; ++i) positive &= sigma[i] > 0.0;
    if (!positive) throw AssertionError("Found zero or negative stddev.");
    for (std::size_t i = 0; i < m; ++i) {
      const double d = y[i] - mu[i];
      z2[i] = (d * d) / (sigma[i] * sigma[i]);
    }
    // -ln N(y; mu, sigma^2) = ln(2 pi)/2 + ln sigma + (y - mu)^2 / (2 sigma^2)
    for (std::size_t i = 0; i < m; ++i) nll_sum += half_log_2pi + std::log(sigma[i]) + z2[i] / 2.0;
    std::size_t v = 0;
    for (; v + 4 <= vectors; v += 4)
      pinball_levels<VD, VI, 4>(mu, sigma, y, z2, m, levels, v * lanes, sums.pinball.data());
    switch (vectors - v) {
      case 3:
        pinball_levels<VD, VI, 3>(mu, sigma, y, z2, m, levels, v * lanes, sums.pinball.data());
        break;
      case 2:
        pinball_levels<VD, VI, 2>(mu, sigma, y, z2, m, levels, v * lanes, sums.pinball.data());
        break;
      case 1:
        pinball_levels<VD, VI, 1>(mu, sigma, y, z2, m, levels, v * lanes, sums.pinball.data());
        break;
      default:
        break;
    }
    for (std::size_t k = 0; k < Q; ++k) {
      const double qce = levels.chi2_qce[k], diagram = levels.chi2_diagram[k];
      std::size_t covered = 0, in_diagram = 0;
      for (std::size_t i = 0; i < m; ++i) {
        covered += z2[i] <= qce ? 1 : 0;
        in_diagram += z2[i] <= diagram ? 1 : 0;
      }
      sums.covered[k] += covered;
      sums.in_diagram[k] += in_diagram;
    }
  }
  sums.nll = nll_sum;
}

void sample_pass_baseline(const PassInput& in, const PassLevels& levels, PassSums& sums) {
  sample_pass_with<V2d, V2i>(in, levels, sums);
}

#if KALVOR_VMATH_AVX2
[[gnu::target("avx2")]] void sample_pass_avx2(const PassInput& in, const PassLevels& levels, PassSums& sums) {
  sample_pass_with<V4d, V4i>(in, levels, sums);
}
#endif

void sample_pass(const PassInput& in, const PassLevels& levels, PassSums& sums, stats::vmath::Isa isa) {
#if KALVOR_VMATH_AVX2
  if (isa == stats::vmath::Isa::avx2) return sample_pass_avx2(in, levels, sums);
#endif
  (void)isa;
  sample_pass_baseline(in, levels, sums);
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
    const std::size_t n = predicted.size();
    const PassLevels levels(pinball_quantiles, z_lo, z_hi, chi2_pinball, chi2_qce, chi2_diagram);
    PassSums sums(levels);
    sample_pass({.mu = predicted.data(), .sigma = pred_stddev.data(), .y = target.data(), .n = n}, levels, sums,
                stats::vmath::best_isa());
    const std::vector<double> pinball_sum(sums.pinball.begin(), sums.pinball.begin() + static_cast<std::ptrdiff_t>(Qp));
    std::vector<std::size_t> covered(sums.covered.begin(), sums.covered.begin() + static_cast<std::ptrdiff_t>(Q));
    std::vector<std::size_t> in_diagram(sums.in_diagram.begin(),
                                        sums.in_diagram.begin() + static_cast<std::ptrdiff_t>(Q));
    const double nll_sum = sums.nll;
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
