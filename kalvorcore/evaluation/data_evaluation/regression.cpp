#include "kalvorcore/evaluation/data_evaluation/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/data_evaluation/classification.hpp"
#include "kalvorcore/evaluation/data_evaluation/rating_weights.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/bin_counts.hpp"
#include "kalvorcore/platform/stats/descriptive.hpp"
#include "kalvorcore/platform/stats/order_statistics.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/biserial_correlation.hpp"
#include "kalvorcore/utils/fill_snippet.hpp"
#include "kalvorcore/utils/get_pyplot_histbox.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::data_evaluation {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double proportion_floor = 1e-06;

// n_bins of the settings as an integer, the fraction cut off.
std::size_t n_bins_of(const Value& node) {
  const double bins = node["n_bins"].as_float();
  if (!(bins >= 1.0 && bins <= 1e9)) {
    throw ValueError("dataset_divergence.n_bins must be a number from 1 on, not " + repr(node["n_bins"]) + ".");
  }
  return static_cast<std::size_t>(std::trunc(bins));
}

// The per-attribute maximum of the significant |correlation|: none when every group's
// correlation is discarded; NaN as soon as one is undefined (a NaN correlation is not
// discarded: its p-value is not at least the level), as the masked maximum passes it on.
std::optional<double> attribute_maximum(const utils::MaskedArray& correlation) {
  bool any = false;
  double largest = 0.0;
  for (std::size_t i = 0; i < correlation.data.size(); ++i) {
    const double r = correlation.data[i];
    if (std::isnan(r)) return nan;
    if (correlation.mask[i]) continue;
    largest = any ? std::max(largest, std::fabs(r)) : std::fabs(r);
    any = true;
  }
  if (!any) return std::nullopt;
  return largest;
}

// numpy's median of values in ascending order (at least at the middle ranks): the middle
// one, for even n the mean of the two middle ones (halved first where their sum overflows).
double sorted_median(std::span<const double> v) {
  const std::size_t n = v.size();
  const double upper = v[n / 2];
  if (n % 2 == 1) return upper;
  const double lower = v[n / 2 - 1];
  const double middle = (lower + upper) / 2.0;
  return std::isinf(middle) && std::isfinite(lower) && std::isfinite(upper) ? lower / 2.0 + upper / 2.0 : middle;
}

// numpy's linear quantile (its _lerp, from the upper value when γ >= 0.5) of values in
// ascending order (at least at the ranks j and j + 1 it reads).
double sorted_quantile(std::span<const double> v, double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw _expected_error(ValueError("Quantiles must be in the range [0, 1]"));
  const std::size_t n = v.size();
  const double h = static_cast<double>(n - 1) * q;
  if (h >= static_cast<double>(n - 1)) return v[n - 1];
  const auto j = static_cast<std::size_t>(std::floor(h));
  const double gamma = h - std::floor(h);
  const double a = v[j], b = v[j + 1];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

// Counts per bin by stats::bin_index's rule, as doubles.
std::vector<double> bin_counts(std::span<const double> x, std::span<const double> edges) {
  const std::vector<std::size_t> c = stats::bin_counts(x, edges);
  return std::vector<double>(c.begin(), c.end());
}

}  // namespace

std::vector<std::size_t> target_statistics_ranks(std::size_t n, double alpha) {
  std::vector<std::size_t> ranks;
  if (n == 0) return ranks;
  ranks.push_back(n / 2);
  if (n % 2 == 0) ranks.push_back(n / 2 - 1);
  for (const double q : {alpha / 2.0, 1.0 - alpha / 2.0}) {
    if (!(q >= 0.0 && q <= 1.0)) continue;
    const auto j = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * q));
    ranks.push_back(j);
    if (j + 1 < n) ranks.push_back(j + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

TargetStatistics target_statistics(std::span<const double> targets, double alpha, std::size_t n_bins,
                                   std::span<const double> ranked, std::span<const double> other_edges) {
  if (targets.empty()) throw ValueError("The data set evaluation needs at least one target value.");
  const bool sorted = !ranked.empty();
  TargetStatistics s;
  const stats::Moments m = stats::central_moments(targets);
  s.variation_coef = stats::variation(m);
  s.mean = m.mean;
  s.variance = m.variance();
  s.stddev = m.stddev();
  s.median = sorted ? sorted_median(ranked) : stats::median(targets);

  const double levels[2] = {alpha / 2.0, 1.0 - alpha / 2.0};
  if (sorted) {
    s.lower = sorted_quantile(ranked, levels[0]);
    s.upper = sorted_quantile(ranked, levels[1]);
  } else {
    const std::vector<double> bounds = stats::quantiles(targets, levels);
    s.lower = bounds[0];
    s.upper = bounds[1];
  }
  // Checks α and n_bins whatever the spread, so a bad setting never passes unnoticed.
  s.edges = stats::histogram_edges(n_bins, s.lower, s.upper);
  const std::vector<double>& edges = s.edges;

  if (!(s.variance > 0.0) || s.lower == s.upper || stats::is_near_constant(m)) {
    s.skewness = s.kurtosis = nan;
    s.divergence = 1.0;
    return s;
  }
  s.skewness = stats::skewness(m);
  s.kurtosis = stats::excess_kurtosis(m);

  if (!other_edges.empty() && other_edges.size() != edges.size())
    throw ValueError("The further histogram needs as many bins as the central range's.");
  // Edges with the same bits have the same counts.
  const bool same = !other_edges.empty() &&
                    std::memcmp(other_edges.data(), edges.data(), edges.size() * sizeof(double)) == 0;
  s.counts = bin_counts(targets, edges);
  if (same) s.other_counts = s.counts;
  else if (!other_edges.empty()) s.other_counts = bin_counts(targets, other_edges);
  std::vector<double> p = s.counts;
  const double counted = std::accumulate(p.begin(), p.end(), 0.0);
  for (double& pi : p) pi = std::max(pi / counted, proportion_floor);

  const double width = s.upper - s.lower;
  const auto F = [&](double e) { return std::clamp((e - s.lower) / width, 0.0, 1.0); };
  std::vector<double> q(n_bins);
  for (std::size_t i = 0; i < n_bins; ++i) q[i] = std::max(F(edges[i + 1]) - F(edges[i]), proportion_floor);

  s.divergence = 1.0 - std::exp(-(stats::kl_divergence(p, q) + stats::kl_divergence(q, p)));
  return s;
}

Dict _calculate_rating_regression(const Value& config, Value& task_settings,
                                  const data::RegressionData& application_input) {
  return _basic_exception_wrapper([&] {
    const Value& settings = task_settings;
    const std::span<const double> targets(application_input.target.data(), application_input.target.size());
    const Value& divergence_node = settings["dataset_divergence"];
    // One copy of the targets, ordered at the ranks that the statistics and the chart read
    // (the median, the quantiles, the histogram's range, the box plot), serves them all
    // without a sort; targets with NaN go the selecting way.
    const double alpha = divergence_node["quantile_bounds_alpha"].as_float();
    memory::PooledVector<double> ranked;
    if (std::none_of(targets.begin(), targets.end(), [](double v) { return std::isnan(v); })) {
      ranked.assign(targets.begin(), targets.end());
      std::vector<std::size_t> ranks = target_statistics_ranks(targets.size(), alpha);
      const std::vector<std::size_t> chart_ranks = utils::histbox_ranks(targets.size(), alpha);
      ranks.insert(ranks.end(), chart_ranks.begin(), chart_ranks.end());
      stats::select_ranks(ranked, ranks);
    }
    const std::size_t n_bins = n_bins_of(divergence_node);
    // The chart's histogram spans its own central range (its quantiles interpolate from the
    // lower value, the statistics' from the nearer one): the statistics count its bins too
    // (with a second counting pass only when its edges differ from theirs), and the chart
    // makes its bars from those counts instead of binning the targets again.
    std::vector<double> chart_edges;
    const double qlo = alpha / 2.0, qhi = 1.0 - alpha / 2.0;
    if (!ranked.empty() && qlo >= 0.0 && qlo <= 1.0 && qhi >= 0.0 && qhi <= 1.0) {
      const auto [lo, hi] = utils::histbox_range(ranked, alpha);
      if (lo <= hi && std::isfinite(hi - lo)) chart_edges = stats::histogram_edges(n_bins, lo, hi);
    }
    const TargetStatistics s = target_statistics(targets, alpha, n_bins, ranked, chart_edges);

    const auto& language = *config["language"].as<language::Language>();
    const utils::HistBox chart = utils::get_histbox_pyplot({
        .values = ranked.empty() ? std::vector<double>(targets.begin(), targets.end()) : std::vector<double>(),
        .ranked = ranked,
        .counts = s.other_counts,
        .count_edges = chart_edges,
        .nbins = static_cast<int>(n_bins),
        .qbound = alpha,
        .title = language.get("data_evaluation", "diagrams", "regression_histogram", "title"),
        .xlabel = language.get("data_evaluation", "diagrams", "regression_histogram", "xlabel"),
        .ylabel = language.get("common_diagrams", "sample_percentage"),
    });

    Dict result;
    result.set("target_mean", Value(s.mean));
    result.set("target_median", Value(s.median));
    result.set("target_stddev", Value(s.stddev));
    result.set("target_variance", Value(s.variance));
    result.set("target_skewness", Value(s.skewness));
    result.set("target_kurtosis", Value(s.kurtosis));
    result.set("target_variation_coef", Value(s.variation_coef));
    result.set("target_boxplot_hist_fig", utils::figure_value(chart.figure));
    result.set("target_boxplot_chart", chart.box_json);
    result.set("target_histogram_chart", chart.hist_json);
    result.set("examined_sensitive_features", Value(List{}));

    List aspects{Value("DATASET_DIVERGENCE")};
    utils::RatingScore score;
    if (config["fairness"]["examine"].truthy()) {
      const data::SensitiveFeatures& features = application_input.sensitive_features;
      SensitiveGroupBalance groups = _get_fairness_evaluation_and_diagrams(config, features);
      const Value& correlation_node = settings["fairness_features"]["correlation_target"];
      const double pvalue = correlation_node["pvalue"].as_float();
      // Per attribute: the largest significant |correlation|, none when all are discarded.
      std::vector<std::optional<double>> maxima;
      for (const auto& [name, values] : features) {
        const std::string title = utils::fill_snippet(
            language.get("data_evaluation", "diagrams", "regression_correlation_target", "title"), name);
        const std::string xlabel = language.get("common_diagrams", "attribute") + " '" + name + "'";
        // Coded groups: no value per sample is boxed.
        const fairness::GroupCoding& coding = values;
        utils::BiserialResult corr = utils::biserial_correlation(
            {
                .feature_name = Value(name),
                .scores = {},
                .pvalue = pvalue,
                .title = title,
                .xlabel = xlabel,
                .ylabel = language.get("data_evaluation", "diagrams", "regression_correlation_target", "ylabel"),
                .legend_label_valid =
                    language.get("data_evaluation", "diagrams", "regression_correlation_target", "legend_valid"),
                .legend_label_invalid =
                    language.get("data_evaluation", "diagrams", "regression_correlation_target", "legend_invalid"),
                .score_view = targets,
            },
            data::label_list(coding.dictionary), coding.codes);
        maxima.push_back(attribute_maximum(corr.correlation));
        groups.charts.set("correlation_target_" + name + "_fig", utils::figure_value(corr.figure));
        groups.charts.set("correlation_target_" + name, std::move(corr.chart_data));
      }
      // Largest over the attributes; NaN passes on; no significant correlation at all is
      // the best case, 0.0.
      double max_target_correlation = 0.0;
      for (const auto& m : maxima) {
        if (!m) continue;
        if (std::isnan(*m)) {
          max_target_correlation = nan;
          break;
        }
        max_target_correlation = std::max(max_target_correlation, *m);
      }
      Dict correlation_target;
      std::size_t a = 0;
      for (const auto& [name, values] : features) {
        const auto& m = maxima[a++];
        correlation_target.set(name, Value(m && !std::isnan(*m) ? py_round(*m, 4) : nan));
      }
      for (auto& [key, value] : groups.charts) result.set(key, std::move(value));
      List names;
      for (const auto& [name, values] : features) names.emplace_back(name);
      result.set("examined_sensitive_features", Value(std::move(names)));
      result.set("correlation_target", Value(std::move(correlation_target)));
      aspects.emplace_back("FAIRNESS_BALANCE");
      aspects.emplace_back("FAIRNESS_CORRELATION_TARGET");
      score = utils::get_rating_score(
          List{Value(s.divergence), Value(groups.balance), Value(max_target_correlation)},
          List{settings["dataset_divergence"], settings["fairness_features"]["label_balance"], correlation_node},
          {.aspect = "data_evaluation",
           .measures = {"DATASET_DIVERGENCE", "FAIRNESS_BALANCE", "FAIRNESS_CORRELATION_TARGET"}});
    } else {
      move_weights(task_settings, {{"fairness_features", "label_balance"}, {"fairness_features", "correlation_target"}},
                   {"dataset_divergence"});
      score = utils::get_rating_score(List{Value(s.divergence)}, List{settings["dataset_divergence"]},
                                      {.aspect = "data_evaluation", .measures = {"DATASET_DIVERGENCE"}});
    }
    set_rating(result, config, task_settings, score, std::move(aspects));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::data_evaluation
