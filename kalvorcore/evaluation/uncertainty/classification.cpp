#include "kalvorcore/evaluation/uncertainty/classification.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/stats/vector_math.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::uncertainty {

namespace {

using orvik::metrics::EqualWidthSums;
using orvik::metrics::Miscalibration;

// The calibration of the metric population binned on its own: K = 2 the probability of the
// second class against the ground truth, K >= 3 the largest probability p_i,a (a the first
// column holding it) against a == t_i.
BinnedCalibration metric_population_calibration(const NdArray<double>& confidence,
                                                std::span<const std::int32_t> target_codes, std::size_t K,
                                                std::int64_t n_bins, std::int64_t sample_threshold) {
  const std::size_t n = confidence.ndim() == 2 ? confidence.shape()[0] : 0;
  NdArray<double> metric_confidence(Shape{n}, uninitialized), metric_flags(Shape{n}, uninitialized);
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = confidence.data() + i * K;
    const auto t = static_cast<std::size_t>(target_codes[i]);
    if (K == 2) {
      metric_confidence.flat(i) = p[1];
      metric_flags.flat(i) = static_cast<double>(t);
    } else {
      const std::size_t a = static_cast<std::size_t>(std::max_element(p, p + K) - p);
      metric_confidence.flat(i) = p[a];
      metric_flags.flat(i) = a == t ? 1.0 : 0.0;
    }
  }
  return binned_calibration(metric_confidence, metric_flags, n_bins, sample_threshold, /*detection=*/false);
}

// What the aspect measures of the samples:
//   metric form: K = 2 the probability of the second class against the ground truth (binary);
//     K >= 3 the largest probability p_i,a (a the first column holding it) against a == t_i
//     (top label). Decided by the configured classes, so a subset of the classes in the
//     ground truth does not change the form;
//   homogeneity: the probability of the predicted class against prediction == ground truth;
//   NLL = -1/N sum_i ln p_i,t_i / ln K;  Brier = 1/N sum_i sum_k (p_ik - [k == t_i])^2.
// The metric population is the one the diagram draws: its means are formed at the configured
// threshold for the scores and at one sample for the figure, which shows every bin with a
// sample.
struct Calibrations {
  double nll_score = 0.0;
  double brier_score = 0.0;
  BinnedCalibration metric;  // the metric population
  BinnedCalibration bins;    // the predicted-label population
  // The figure's binning of the metric population; absent: the figure bins `target` itself.
  std::optional<Miscalibration::BatchBinnings> figure;
  NdArray<double> target;
};

// How both populations are binned.
struct Populations {
  std::int64_t n_bins;
  std::int64_t sample_threshold;
};

// The sums of fused_calibrations over rows of `K` classes (`KC` = K for a class count the
// loops are unrolled for, 0 for any other). Rows go in blocks: first the logarithms of the
// whole block (the vector kernels, within an ulp of the C library's) and each row's squared
// error (without branches), then the rows in order into the sums, the two populations into
// their bins in one run each. False at a NaN confidence.
template <std::size_t KC, class Code>
bool fused_sums(const double* confidence, const Code* target_codes, const Code* label_codes, std::size_t n,
                std::size_t K_any, EqualWidthSums& metric_sums, EqualWidthSums& selected_sums, double& log_likelihood,
                double& squared_error) {
  const std::size_t K = KC != 0 ? KC : K_any;
  const double log_k = std::log(static_cast<double>(K));
  constexpr std::size_t block = 256;
  static constexpr double indicator[2] = {0.0, 1.0};
  double picked[block], log_p[block], row_error[block];
  double selected_confidence[block], selected_hit[block], metric_confidence[block], metric_hit[block];
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t m = std::min(block, n - first);
    const double* rows = confidence + first * K;
    const Code* t = target_codes + first;
    const Code* l = label_codes + first;
    for (std::size_t j = 0; j < m; ++j) picked[j] = rows[j * K + t[j]];
    // ln p_i,t_i / ln K
    stats::vmath::log(std::span<const double>(picked, m), std::span<double>(log_p, m));
    for (std::size_t j = 0; j < m; ++j) log_p[j] /= log_k;
    // sum_k (p_ik - [k == t_i])^2, NaN exactly where the row holds a NaN; [k == t_i] is
    // looked up rather than branched on, the class being as good as random from row to row.
    for (std::size_t j = 0; j < m; ++j) {
      const double* p = rows + j * K;
      const std::size_t tj = t[j];
      double e = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        const double d = p[k] - indicator[k == tj];
        e += d * d;
      }
      row_error[j] = e;
    }
    // The sums in row order; the totals in locals, which no store to the bins can touch.
    double ll = log_likelihood, se = squared_error;
    for (std::size_t j = 0; j < m; ++j) {
      if (std::isnan(row_error[j])) return false;
      ll += log_p[j];
      se += row_error[j];
      const double* p = rows + j * K;
      const std::size_t tj = t[j], lj = l[j];
      selected_confidence[j] = EqualWidthSums::clip(p[lj]);
      selected_hit[j] = indicator[tj == lj];
      if (K == 2) {
        metric_confidence[j] = EqualWidthSums::clip(p[1]);
        metric_hit[j] = static_cast<double>(tj);
      } else {
        // argmax of the clipped row, the first index on ties (selects, no branches)
        std::size_t arg = 0;
        double best = EqualWidthSums::clip(p[0]);
        for (std::size_t c = 1; c < K; ++c) {
          const double v = EqualWidthSums::clip(p[c]);
          const bool above = v > best;
          arg = above ? c : arg;
          best = above ? v : best;
        }
        metric_confidence[j] = best;
        metric_hit[j] = indicator[arg == tj];
      }
    }
    log_likelihood = ll;
    squared_error = se;
    selected_sums.add_rows({selected_confidence, m}, {selected_hit, m});
    metric_sums.add_rows({metric_confidence, m}, {metric_hit, m});
  }
  return true;
}

template <class Code>
bool fused_sums(const double* confidence, const Code* target_codes, const Code* label_codes, std::size_t n,
                std::size_t K, EqualWidthSums& metric_sums, EqualWidthSums& selected_sums, double& log_likelihood,
                double& squared_error) {
  const auto run = [&](auto kc) {
    return fused_sums<decltype(kc)::value>(confidence, target_codes, label_codes, n, K, metric_sums, selected_sums,
                                           log_likelihood, squared_error);
  };
  switch (K) {
    case 2:
      return run(std::integral_constant<std::size_t, 2>{});
    case 3:
      return run(std::integral_constant<std::size_t, 3>{});
    case 4:
      return run(std::integral_constant<std::size_t, 4>{});
    default:
      return run(std::integral_constant<std::size_t, 0>{});
  }
}

// Every number from one pass over the confidences and the class codes: the two populations
// are summed per bin as the engine sums them (rows in order, clipped confidences, the same
// argmax), without an array of either. Nothing when a confidence is NaN (NaN orders
// differently in the two readings of the largest probability), for fewer than two classes,
// or for a record the engine must check (no sample, misaligned columns, too many bins).
std::optional<Calibrations> fused_calibrations(const NdArray<double>& confidence, data::ClassCodes target_codes,
                                               data::ClassCodes label_codes, std::size_t K, double n_predictions,
                                               const Populations& at, const Miscalibration& metric_engine) {
  if (K < 2 || confidence.ndim() != 2 || confidence.shape()[1] != K || at.n_bins < 1 ||
      static_cast<std::uint64_t>(at.n_bins) > orvik::metrics::max_histogram_cells)
    return std::nullopt;
  const std::size_t n = confidence.shape()[0];
  if (n == 0 || target_codes.size() != n || label_codes.size() != n) return std::nullopt;

  EqualWidthSums metric_sums(at.n_bins), selected_sums(at.n_bins);
  double log_likelihood = 0.0;
  double squared_error = 0.0;
  // Both spans follow the class count: narrow for both, or wide for both.
  const bool summed = target_codes.wide.empty()
                          ? fused_sums(confidence.data(), target_codes.narrow.data(), label_codes.narrow.data(), n, K,
                                       metric_sums, selected_sums, log_likelihood, squared_error)
                          : fused_sums(confidence.data(), target_codes.wide.data(), label_codes.wide.data(), n, K,
                                       metric_sums, selected_sums, log_likelihood, squared_error);
  if (!summed) return std::nullopt;
  Calibrations out;
  out.nll_score = -log_likelihood / n_predictions;
  out.brier_score = squared_error / n_predictions;
  out.metric = binned_calibration(metric_engine, metric_sums.binning(at.sample_threshold).binning);
  out.bins = binned_calibration(metric_engine, selected_sums.binning(at.sample_threshold).binning);
  out.figure = Miscalibration::BatchBinnings{.batches = {metric_sums.binning(1)}, .num_features = 1};
  return out;
}

// The populations as arrays handed to the engine, for what the single pass leaves out.
Calibrations separate_calibrations(const NdArray<double>& confidence, std::span<const std::int32_t> target_codes,
                                   std::span<const std::int32_t> label_codes, std::size_t K, double n_predictions,
                                   const Populations& at, const Miscalibration& metric_engine,
                                   const orvik::presentation::ReliabilityDiagram& diagram) {
  const std::size_t n = confidence.ndim() == 2 ? confidence.shape()[0] : 0;
  NdArray<double> selected_confidence(Shape{n}, uninitialized), selected_flags(Shape{n}, uninitialized);
  Calibrations out;
  out.target = NdArray<double>(Shape{n}, uninitialized);
  const double log_k = std::log(static_cast<double>(K));
  double log_likelihood = 0.0;
  double squared_error = 0.0;
  bool any_nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = confidence.data() + i * K;
    const auto t = static_cast<std::size_t>(target_codes[i]);
    out.target.flat(i) = static_cast<double>(target_codes[i]);
    selected_confidence.flat(i) = p[label_codes[i]];
    selected_flags.flat(i) = target_codes[i] == label_codes[i] ? 1.0 : 0.0;
    log_likelihood += stats::vmath::log(p[t]) / log_k;
    double e = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      any_nan |= std::isnan(p[k]);
      const double d = p[k] - (k == t ? 1.0 : 0.0);
      e += d * d;
    }
    squared_error += e;
  }
  out.nll_score = -log_likelihood / n_predictions;
  out.brier_score = squared_error / n_predictions;

  // NaN confidences order differently in the two readings of the largest probability, so
  // such an input is binned as the scores and the figure each read it.
  std::optional<std::vector<Miscalibration::BatchBinnings>> shared;
  if (!any_nan && K >= 2)
    shared = diagram.engine().binned_in_place({&confidence}, {&out.target}, std::nullopt, {at.sample_threshold, 1});
  if (shared) {
    out.metric = binned_calibration(metric_engine, (*shared)[0].batches.front().binning);
    out.figure = std::move((*shared)[1]);
  } else {
    out.metric = metric_population_calibration(confidence, target_codes, K, at.n_bins, at.sample_threshold);
  }
  out.bins = binned_calibration(selected_confidence, selected_flags, at.n_bins, at.sample_threshold,
                                /*detection=*/false);
  return out;
}

}  // namespace

Dict _calculate_rating_classification(const Value& config, const Value& task_settings,
                                      const data::ClassificationData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::int64_t sample_threshold = config["uncertainty"]["ece_sample_threshold"].as_int();
    const std::size_t K = application_input.distinct_classes.size();
    const NdArray<double>& confidence = application_input.confidence;
    const data::ClassCodes target_codes = application_input.target_class_codes();
    const data::ClassCodes label_codes = application_input.label_class_codes();
    // The record's own refusal of targets and labels that do not line up.
    if (target_codes.size() != label_codes.size()) (void)application_input.matched();
    const auto n_predictions = static_cast<double>(application_input.n_predictions);
    const std::int64_t n_bins =
        std::min(config["uncertainty"]["ece_bins"].as_int(), task_settings["metrics"]["ECE"]["max_bins"].as_int());

    orvik::presentation::ReliabilityDiagram diagram({.bins = n_bins, .detection = false});
    const Miscalibration metric_engine(
        {.bins = n_bins, .equal_intervals = true, .detection = false, .sample_threshold = sample_threshold});
    const Populations at{.n_bins = n_bins, .sample_threshold = sample_threshold};
    std::optional<Calibrations> fused =
        fused_calibrations(confidence, target_codes, label_codes, K, n_predictions, at, metric_engine);
    const Calibrations calibrations =
        fused ? std::move(*fused)
              : separate_calibrations(confidence, application_input.target_codes(), application_input.label_codes(), K,
                                      n_predictions, at, metric_engine, diagram);
    const BinnedCalibration& metric = calibrations.metric;
    const BinnedCalibration& bins = calibrations.bins;
    const double nll_score = calibrations.nll_score;
    const double brier_score = calibrations.brier_score;
    const SpreadTerms spread = spread_terms(bins, metric.mce, metric.ace, sample_threshold, "classification");
    const TwoStageRating rating =
        rate_two_stages(task_settings, {"ECE", "NLL"}, {metric.ece, nll_score}, spread.homogeneity, spread.outliers);
    // METRICS and OUTLIERS rest on the metric binning, HOMOGENEITY on the predicted-label one.
    const utils::SnippetFields metric_counts = bin_count_fields(metric, sample_threshold);
    std::string reasons = uncertainty_recommendations(
        config, task_settings, rating, {metric_counts, bin_count_fields(bins, sample_threshold), metric_counts});

    // The figure draws every bin with at least one sample (the diagram's default threshold),
    // so it shows bins the homogeneity term masks.
    const auto& language = *config["language"].as<language::Language>();
    const std::string suffix = K == 2 ? "binary_classification" : "multi_classification";
    std::shared_ptr<plot::Figure> fig;
    {
      const utils::style::mplcontext context(utils::style::histplotenv());
      const orvik::presentation::ReliabilityDiagramPlotArgs plot_args{
          .fig = plot::figure({.figsize = utils::style::dims_reliability_hist})};
      fig = calibrations.figure ? diagram.plot(*calibrations.figure, plot_args)
                                : diagram.plot(confidence, calibrations.target, plot_args);
      plot::Axes& hist = *fig->axes()[0];
      hist.set_title(language.get("uncertainty", "diagrams", "confidence_histogram", "title"));
      hist.set_xlabel(language.get("uncertainty", "diagrams", "confidence_histogram", "xlabel"));
      hist.set_ylabel(language.get("common_diagrams", "sample_percentage"));
      hist.legend(
          {.labels = {language.get("uncertainty", "diagrams", "confidence_histogram", "legend_accuracy_" + suffix),
                      language.get("uncertainty", "diagrams", "confidence_histogram", "legend_confidence"),
                      language.get("uncertainty", "diagrams", "confidence_histogram", "legend_bars_classification")}});
      plot::Axes& rel = *fig->axes()[1];
      rel.set_title(language.get("uncertainty", "diagrams", "reliability_diagram", "title"));
      rel.set_xlabel(language.get("uncertainty", "diagrams", "reliability_diagram", "xlabel"));
      rel.set_ylabel(language.get("uncertainty", "diagrams", "reliability_diagram", "ylabel_" + suffix));
      rel.legend({.labels = {language.get("uncertainty", "diagrams", "reliability_diagram", "legend_perfect"),
                             language.get("uncertainty", "diagrams", "reliability_diagram", "legend_output"),
                             language.get("uncertainty", "diagrams", "reliability_diagram", "legend_gap")}});
    }
    Value histogram_data = utils::get_bar_chart_json(
        *fig->axes()[0], language.get("uncertainty", "diagrams", "confidence_histogram", "xlabel"),
        language.get("common_diagrams", "sample_percentage"));
    // The reliability chart data carries the same y label as its drawn axes.
    Value reliability_data = utils::get_bar_chart_json(
        *fig->axes()[1], language.get("uncertainty", "diagrams", "reliability_diagram", "xlabel"),
        language.get("uncertainty", "diagrams", "reliability_diagram", "ylabel_" + suffix));

    Dict result;
    result.set("ece", rounded(metric.ece * 100.0, 4));
    result.set("mce", rounded(metric.mce * 100.0, 4));
    result.set("nll", rounded(nll_score, 4));
    result.set("brier", rounded(brier_score, 4));
    result.set("uncertainty_reliability_diagram_fig", utils::figure_value(fig));
    result.set("confidence_histogram", std::move(histogram_data));
    result.set("reliability_diagram", std::move(reliability_data));
    result.set("rating_homogeneity", rounded(rating.homogeneity, 2));
    result.set("rating_outliers", rounded(rating.outliers, 2));
    result.set("rating_score", rounded(rating.rating_score, 2));
    result.set("rating_reasons", std::move(reasons));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::uncertainty
