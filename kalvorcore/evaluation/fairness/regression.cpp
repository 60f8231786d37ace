#include "kalvorcore/evaluation/fairness/regression.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/gaussian_kde.hpp"
#include "kalvorcore/platform/stats/logistic_regression.hpp"
#include "kalvorcore/platform/stats/quantile_bands.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/biserial_correlation.hpp"
#include "kalvorcore/utils/fill_snippet.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::fairness {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Writes the z-scores (a − mean_a) / sd_a and (b − mean_b) / sd_b side by side into the rows
// of `out`; a column without spread (its flag false) becomes 0. Correctly rounded division
// lane by lane, so every width writes the same.
struct StandardisedRows {
  template <stats::vmath::Isa>
  [[gnu::always_inline]] static void run(const double* a, const double* b, std::size_t n, double mean_a, double sd_a,
                                         bool spread_a, double mean_b, double sd_b, bool spread_b, double* out) {
    if (spread_a && spread_b) {
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = (a[i] - mean_a) / sd_a;
        out[2 * i + 1] = (b[i] - mean_b) / sd_b;
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = spread_a ? (a[i] - mean_a) / sd_a : 0.0;
      out[2 * i + 1] = spread_b ? (b[i] - mean_b) / sd_b : 0.0;
    }
  }
};

// z-scores with the population deviation (divisor n) of a and b, side by side in the rows
// of `out` (a, b); a column without spread becomes 0. Both columns' sums run in the same
// passes, each in sample order. `b_minus_a`, when not empty, receives b − a per sample from
// the first of them.
void standardise_pair_into(std::span<const double> a, std::span<const double> b, double* out,
                           std::span<double> b_minus_a = {}) {
  const std::size_t n = a.size();
  double mean_a = 0.0, mean_b = 0.0;
  if (b_minus_a.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      mean_a += a[i];
      mean_b += b[i];
    }
  } else {
    // The sums wait on their additions one after the other; the differences fill the gaps.
    double* const d = b_minus_a.data();
    for (std::size_t i = 0; i < n; ++i) {
      mean_a += a[i];
      mean_b += b[i];
      d[i] = b[i] - a[i];
    }
  }
  mean_a /= static_cast<double>(n);
  mean_b /= static_cast<double>(n);
  double ss_a = 0.0, ss_b = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ss_a += (a[i] - mean_a) * (a[i] - mean_a);
    ss_b += (b[i] - mean_b) * (b[i] - mean_b);
  }
  const double sd_a = std::sqrt(ss_a / static_cast<double>(n)), sd_b = std::sqrt(ss_b / static_cast<double>(n));
  const bool spread_a = sd_a > 0.0 && std::isfinite(sd_a), spread_b = sd_b > 0.0 && std::isfinite(sd_b);
  stats::vmath::run_widest<StandardisedRows>(a.data(), b.data(), n, mean_a, sd_a, spread_a, mean_b, sd_b, spread_b,
                                             out);
}

double clip01(double x) {
  if (std::isnan(x)) return x;
  return std::clamp(x, 0.0, 1.0);
}


// Scan rule of the condensed values: the first value, replaced only by a strictly larger
// (or smaller) one, so a NaN in first place stays and a later NaN is passed over.
double scan_max(const std::vector<double>& v) {
  double best = v.front();
  for (const double x : v)
    if (x > best) best = x;
  return best;
}
double scan_min(const std::vector<double>& v) {
  double best = v.front();
  for (const double x : v)
    if (x < best) best = x;
  return best;
}

Value number_dict(const std::vector<std::string>& names, const std::vector<double>& values) {
  Dict out;
  for (std::size_t i = 0; i < names.size(); ++i) out.set(names[i], values[i]);
  return Value(std::move(out));
}

}  // namespace

double _group_entropy(std::span<const std::int64_t> feature_counts) {
  double total = 0.0;
  for (const std::int64_t c : feature_counts) total += static_cast<double>(c);
  double h = 0.0;
  for (const std::int64_t c : feature_counts) {
    const double share = static_cast<double>(c) / total;
    h -= share * std::log(share);
  }
  return h;
}

namespace {

// The standardised predictions and targets side by side, one row per sample: the one
// design every fit of every attribute reads (P its first column, T its second, J both).
struct Designs {
  // Every value is written before it is read, so the storage is not zero-filled first.
  memory::PooledVector<double> storage;
  std::span<const double> joint;
};
// `errors`, when not empty (of the samples' length), receives the prediction errors y − p,
// taken in the design's first pass.
Designs designs_of(const data::RegressionData& application_input, std::span<double> errors = {}) {
  const std::span<const double> p = application_input.predicted.values();
  const std::span<const double> y = application_input.target.values();
  Designs z;
  // Lengths that differ are reported by the caller; the design then stays empty.
  if (p.size() != y.size()) return z;
  z.storage.resize(2 * p.size());
  standardise_pair_into(p, y, z.storage.data(), errors);
  z.joint = std::span<const double>(z.storage.data(), 2 * p.size());
  return z;
}

IndependenceSeparationSufficiency independence_separation_sufficiency(const data::RegressionData& application_input,
                                                                      const std::string& feature_name,
                                                                      const GroupCoding& coding,
                                                                      std::span<const std::int64_t> feature_counts,
                                                                      const Designs& z) {
  const std::span<const double> p = application_input.predicted.values();
  const std::span<const double> y = application_input.target.values();
  const std::size_t n = coding.codes.size();
  const std::size_t k = feature_counts.size();
  if (p.size() != n || y.size() != n || static_cast<std::int64_t>(n) != application_input.n_groundtruth) {
    throw ValueError(fmt::format("{} predictions, {} targets and {} values of '{}' do not line up.", p.size(), y.size(),
                                 n, feature_name));
  }
  if (k != coding.dictionary.size()) {
    throw ValueError(
        fmt::format("{} group sizes given for the {} groups of '{}'.", k, coding.dictionary.size(), feature_name));
  }
  // The three fits side by side on the one design and the codes as they are; each returns
  // its log-likelihood Σ ℓ, so no pass over the samples follows them.
  const stats::DesignColumns columns[] = {{.values = z.joint, .row_stride = 2, .first_column = 0},
                                          {.values = z.joint, .row_stride = 2, .first_column = 1},
                                          {.values = z.joint, .row_stride = 2, .n_features = 2}};
  const auto fits = stats::logistic_regression_fits(columns, coding.codes, k);
  const double N = static_cast<double>(application_input.n_groundtruth);
  // Each measure is a difference of nearly equal sums over all samples: taken from the
  // fits' sums in two parts each (see LogisticRegressionFit::log_likelihood_low), so that
  // it keeps the digits of a sum of per-sample differences.
  const auto difference = [](double a_hi, double a_lo, double b_hi, double b_lo) {
    // a_hi − b_hi is exact where the two are within a factor of two, as here.
    return (a_hi - b_hi) + (a_lo - b_lo);
  };
  const double lp = fits[0].log_likelihood, lp_low = fits[0].log_likelihood_low;
  const double lt = fits[1].log_likelihood, lt_low = fits[1].log_likelihood_low;
  const double lj = fits[2].log_likelihood, lj_low = fits[2].log_likelihood_low;
  // Σ_i ln(c_{s_i} / N) = Σ_g c_g ln(c_g / N), its products and sum kept exact to a few
  // units of the last place.
  double share_hi = 0.0, share_lo = 0.0;
  for (std::size_t g = 0; g < k; ++g) {
    const double c = static_cast<double>(feature_counts[g]);
    if (!(c > 0.0)) continue;
    const double log_share = std::log(c / N);
    const double p = c * log_share, t = share_hi + p, b = t - share_hi;
    share_lo += ((share_hi - (t - b)) + (p - b)) + std::fma(c, log_share, -p);
    share_hi = t;
  }
  const double mi_independence = difference(lp, lp_low, share_hi, share_lo) / N;
  const double mi_separation = difference(lj, lj_low, lt, lt_low) / N;
  const double mi_sufficiency = difference(lj, lj_low, lp, lp_low) / N;
  const double sum_lt = lt, sum_lp = lp;
  const double h_independence = _group_entropy(feature_counts);
  const double h_separation = -(sum_lt / static_cast<double>(n));
  const double h_sufficiency = -(sum_lp / static_cast<double>(n));
  return IndependenceSeparationSufficiency{clip01(mi_independence / h_independence),
                                           clip01(mi_separation / h_separation),
                                           clip01(mi_sufficiency / h_sufficiency)};
}

}  // namespace

IndependenceSeparationSufficiency _get_independence_separation_sufficiency(
    const data::RegressionData& application_input, const std::string& feature_name,
    std::span<const std::int64_t> feature_counts) {
  return _basic_exception_wrapper([&] {
    const GroupCoding& coding = application_input.sensitive_features.at(feature_name);
    return independence_separation_sufficiency(application_input, feature_name, coding, feature_counts,
                                               designs_of(application_input));
  });
}

std::pair<double, double> _get_error_parity_and_diagrams(const Value& config, const Value& task_settings,
                                                         const std::string& feature_name, const GroupCoding& groups,
                                                         std::span<const double> prediction_errors, Dict& diagrams) {
  namespace style = utils::style;
  const std::size_t n_groups = groups.dictionary.size();
  const std::size_t n = prediction_errors.size();
  if (groups.codes.size() != n) {
    throw ValueError(fmt::format("{} values of '{}' for {} prediction errors.", groups.codes.size(), feature_name, n));
  }
  // The errors ordered by group in one buffer: each group's errors form one segment.
  std::vector<std::size_t> offset(n_groups + 1, 0);
  for (std::size_t g = 0; g < n_groups; ++g) offset[g + 1] = offset[g] + static_cast<std::size_t>(groups.counts[g]);
  memory::PooledVector<double> by_group(n);  // every entry written below
  {
    std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      by_group[next[static_cast<std::size_t>(groups.codes[i])]++] = prediction_errors[i];
  }
  const auto segment = [&](std::size_t g) {
    return std::span<double>(by_group.data() + offset[g], offset[g + 1] - offset[g]);
  };

  const double half_tail = task_settings["residual_distribution"]["quantile"].as_float() / 2.0;
  std::vector<double> rmse(n_groups), mae(n_groups), lower(n_groups), upper(n_groups);
  // What the density estimate would first find in each large group, found here beside the
  // group's other sums in the same pass.
  std::vector<std::optional<stats::Kde1dSums>> kde_sums(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::span<double> e = segment(g);
    double squares = 0.0, absolute = 0.0;
    const double m = static_cast<double>(e.size());
    // Large groups keep their order (their quantiles come from narrow bands of values);
    // small ones are selected in place.
    if (e.size() > 8192) {
      const stats::QuantilesAndSums found = stats::quantiles_and_sums(e, half_tail, 1.0 - half_tail);
      const stats::SpreadSums& sums = found.sums;
      squares = sums.squares, absolute = sums.absolute;
      lower[g] = found.lower, upper[g] = found.upper;
      kde_sums[g] = stats::Kde1dSums{.min = sums.lo, .max = sums.hi, .finite = sums.finite, .sum = sums.sum};
    } else {
      for (const double v : e) {
        squares += v * v;
        absolute += std::fabs(v);
      }
      lower[g] = stats::linear_quantile_in_place(e, half_tail);
      upper[g] = stats::linear_quantile_in_place(e, 1.0 - half_tail);
    }
    rmse[g] = std::sqrt(squares / m);
    mae[g] = absolute / m;
  }
  const double mae_max = *std::max_element(mae.begin(), mae.end());
  const double mae_min = *std::min_element(mae.begin(), mae.end());
  const double largest_mae_difference = mae_max - mae_min;
  // Every group exact: equal errors, parity holds.
  const double mae_ratio = mae_max == 0.0 ? 1.0 : mae_min / mae_max;

  const auto& language = *config["language"].as<language::Language>();
  const std::string density_xlabel = language.get("fairness", "diagrams", "regression_residual_distribution", "xlabel");
  const std::string density_ylabel = language.get("common_diagrams", "sample_density");
  const List category_names = data::label_list(groups.dictionary);
  std::shared_ptr<plot::Figure> density_fig;
  Value density_json;
  {
    const style::mplcontext context(style::defaultplotenv());
    density_fig = plot::figure();
    const auto ax = density_fig->add_subplot(1, 1, 1);
    const NdArray<double> points =
        linspace(*std::min_element(lower.begin(), lower.end()), *std::max_element(upper.begin(), upper.end()),
                 static_cast<std::size_t>(style::curve_points));
    const std::vector<double> x = points.to_vector();
    const List& cycle = style::color_cycle();
    std::vector<std::string> legend;
    std::vector<std::span<const double>> samples(n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) samples[g] = segment(g);
    const auto densities = stats::gaussian_kde_1d_many(samples, x, kde_sums);
    for (std::size_t g = 0; g < n_groups; ++g) {
      const auto& density = densities[g];
      const std::string name = str(category_names[g]);
      if (!density) {
        log::warning(fmt::format(
            "Fairness evaluation: no error density for group '{}' of sensitive feature '{}': it needs at least two "
            "samples with different prediction errors. The group is left out of the residual distribution chart.",
            name, feature_name));
        continue;
      }
      // A group keeps the colour of its position, as in the error chart beside it, and past
      // the colour cycle the dash pattern of its turn.
      const auto line = ax->plot(x, *density, {.color = plot::Color(cycle[g % cycle.size()].as_str())});
      plot::set_cycle_round(*line, g / cycle.size());
      legend.push_back(name);
    }
    if (!legend.empty()) ax->legend({.labels = legend});
    ax->set_title(utils::fill_snippet(language.get("fairness", "diagrams", "regression_residual_distribution", "title"),
                                      feature_name));
    ax->set_xlabel(density_xlabel);
    ax->set_ylabel(density_ylabel);
    density_json = utils::get_line_chart_json(*ax, density_xlabel, density_ylabel);
  }
  diagrams.set("residual_distribution_" + feature_name + "_fig", utils::figure_value(density_fig));
  diagrams.set("residual_distribution_" + feature_name, std::move(density_json));

  std::vector<std::vector<double>> series(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) series[g] = {rmse[g], mae[g]};
  plot::LegendArgs legend;
  for (const Value& name : category_names) legend.labels.push_back(str(name));
  const std::string disparity_ylabel =
      language.get("fairness", "diagrams", "regression_estimation_disparity", "ylabel");
  const utils::BarChart disparity = utils::get_bar_chart_pyplot({
      .values = series,
      .category_names =
          List{Value(language.get("fairness", "diagrams", "regression_estimation_disparity", "legend_rmse")),
               Value(language.get("fairness", "diagrams", "regression_estimation_disparity", "legend_mae"))},
      .title = utils::fill_snippet(language.get("fairness", "diagrams", "regression_estimation_disparity", "title"),
                                   feature_name),
      .xlabel = language.get("fairness", "diagrams", "regression_estimation_disparity", "xlabel"),
      .ylabel = disparity_ylabel,
      .legend_opts = legend,
      .hide_bar_labels = n_groups > 3,
      .label_decimals = std::nullopt,
  });
  diagrams.set("disparity_diagram_" + feature_name + "_fig", utils::figure_value(disparity.figure));
  diagrams.set("disparity_diagram_" + feature_name,
               utils::get_bar_chart_json(*disparity.axes, feature_name, disparity_ylabel));
  return {largest_mae_difference, mae_ratio};
}

std::pair<std::optional<double>, std::optional<double>> _get_correlations_and_diagrams(
    const Value& config, const Value& task_settings, const std::string& feature_name, const GroupCoding& coding,
    std::span<const double> predicted, std::span<const double> prediction_errors, Dict& diagrams) {
  const auto& language = *config["language"].as<language::Language>();
  const std::string xlabel = language.get("common_diagrams", "attribute") + " '" + feature_name + "'";
  const List groups = data::label_list(coding.dictionary);
  const Value& metrics = task_settings["standard_metrics"];
  if (predicted.size() != coding.codes.size() || prediction_errors.size() != coding.codes.size()) {
    throw ValueError("x and y must have the same length.");
  }
  // Both correlations in the same passes over the codes; the errors are read as |e|.
  const utils::ScoreSeries series[] = {{.values = predicted}, {.values = prediction_errors, .absolute = true}};
  const auto per_group = utils::pointbiserial_per_group(coding.codes, groups.size(), series);
  const auto chart = [&](const char* kind, std::span<const std::pair<double, double>> coefficients) {
    const std::string node = std::string("regression_") + kind;
    utils::BiserialResult r = utils::biserial_chart(
        {
            .feature_name = Value(feature_name),
            .scores = {},
            .pvalue = metrics[kind]["pvalue"].as_float(),
            .title = utils::fill_snippet(language.get("fairness", "diagrams", node, "title"), feature_name),
            .xlabel = xlabel,
            .ylabel = language.get("fairness", "diagrams", node, "ylabel"),
            .legend_label_valid = language.get("fairness", "diagrams", node, "legend_valid"),
            .legend_label_invalid = language.get("fairness", "diagrams", node, "legend_invalid"),
        },
        groups, coefficients);
    diagrams.set(std::string(kind) + "_" + feature_name + "_fig", utils::figure_value(r.figure));
    diagrams.set(std::string(kind) + "_" + feature_name, std::move(r.chart_data));
    // Largest |r| over the significant entries; none when there is none.
    std::optional<double> largest;
    for (std::size_t i = 0; i < r.correlation.data.size(); ++i) {
      if (r.correlation.mask[i]) continue;
      const double a = std::fabs(r.correlation.data[i]);
      largest = largest ? (std::isnan(a) || std::isnan(*largest) ? nan : std::max(*largest, a)) : a;
    }
    return largest;
  };
  const auto prediction = chart("correlation_prediction", per_group[0]);
  const auto error = chart("correlation_error", per_group[1]);
  return {prediction, error};
}

Dict _calculate_rating_regression(const Value& config, const Value& task_settings,
                                  const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::span<const double> target = application_input.target.values();
    const std::span<const double> predicted = application_input.predicted.values();
    if (target.size() != predicted.size()) {
      throw ValueError(fmt::format("{} targets and {} predictions do not line up.", target.size(), predicted.size()));
    }
    memory::PooledVector<double> prediction_errors(target.size());  // written by designs_of

    Dict diagrams;
    std::vector<std::string> names;
    std::vector<double> independence, separation, sufficiency, mae_differences, mae_ratios, corr_prediction, corr_error;
    std::optional<double> max_error_correlation;
    // Standardised once for all attributes, the errors on the way; each attribute coded once.
    const Designs designs = designs_of(application_input, prediction_errors);
    for (const auto& [feature_name, values] : application_input.sensitive_features) {
      names.push_back(feature_name);
      const GroupCoding& coding = values;
      const auto iss = _basic_exception_wrapper([&] {
        return independence_separation_sufficiency(application_input, feature_name, coding, coding.counts, designs);
      });
      independence.push_back(iss.independence);
      separation.push_back(iss.separation);
      sufficiency.push_back(iss.sufficiency);
      const auto [mae_difference, mae_ratio] =
          _get_error_parity_and_diagrams(config, task_settings, feature_name, coding, prediction_errors, diagrams);
      mae_differences.push_back(mae_difference);
      mae_ratios.push_back(mae_ratio);
      const auto [prediction, error] = _get_correlations_and_diagrams(config, task_settings, feature_name, coding,
                                                                      predicted, prediction_errors, diagrams);
      corr_prediction.push_back(prediction.value_or(nan));
      corr_error.push_back(error.value_or(nan));
      if (error) {
        max_error_correlation = !max_error_correlation ? *error
                                : std::isnan(*error) || std::isnan(*max_error_correlation)
                                    ? nan
                                    : std::max(*max_error_correlation, *error);
      }
    }
    if (names.empty()) throw RuntimeError("Internal error: the fairness evaluation needs a sensitive feature.");

    const double max_mae_difference = scan_max(mae_differences);
    const double mae_error_ratio = scan_min(mae_ratios);
    // No significant correlation of the errors with any group is the best case.
    const double error_correlation = max_error_correlation.value_or(0.0);

    const Value& metrics = task_settings["standard_metrics"];
    const utils::RatingScore rating = utils::get_rating_score(
        List{Value(mae_error_ratio), Value(error_correlation), Value(scan_max(separation)),
             Value(scan_max(sufficiency))},
        List{metrics["mae_error_ratio"], metrics["correlation_error"], metrics["separation"], metrics["sufficiency"]},
        {.aspect = "fairness", .measures = {"mae_error_ratio", "correlation_error", "separation", "sufficiency"}});
    const std::string reasons = utils::get_rating_recommendations(
        config, "fairness", task_settings, Value::list({rating.separate_scores.at(0), rating.separate_scores.at(1)}),
        Value::list({"MAE_PARITY", "CORRELATION_ERROR"}));

    Dict result;
    result.set("max_mae_difference", max_mae_difference);
    result.set("correlation_prediction", number_dict(names, corr_prediction));
    result.set("correlation_error", number_dict(names, corr_error));
    result.set("independence", number_dict(names, independence));
    result.set("separation", number_dict(names, separation));
    result.set("sufficiency", number_dict(names, sufficiency));
    result.set("examined_sensitive_features", List(names.begin(), names.end()));
    result.set("rating_score", py_round(rating.rating_score, 2) + 0.0);
    result.set("rating_reasons", reasons);
    for (auto& [key, value] : diagrams) result.set(key, std::move(value));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::fairness
