/*
 * Computes calibration scores, diagrams and a two-stage rating for a detector's predicted boxes,
 * once per IoU threshold in the record, treating all boxes of all classes as one population. For
 * each threshold the boxes are binned three ways: by confidence alone, jointly with centre x/y,
 * and jointly with width/height. Those binnings give ECE/MCE, the two DECE values and the figures,
 * while NLL and Brier come from one direct pass over the boxes. Figures are drawn before the
 * rating and labelled after it under the default style. The threshold equal to rating.iou supplies
 * the overall rating and reasons once the loop ends.
 */
#include "kalvorcore/evaluation/uncertainty/detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/uncertainty/calibration_rating.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/orvik/metrics/confidence/ECE.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation::uncertainty {

namespace {

// The three columns of one matrix row per box.
NdArray<double> stacked(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& c) {
  // n comes from a alone; b and c are read at the same flat indices, so they need at least n
  // elements. Example: a=[0.9,0.4], b=[10,20], c=[5,6] gives rows [0.9,10,5] and [0.4,20,6].
  const std::size_t n = a.size();
  NdArray<double> out(Shape{n, 3});
  for (std::size_t i = 0; i < n; ++i) {
    out.flat(3 * i) = a.flat(i);
    out.flat(3 * i + 1) = b.flat(i);
    out.flat(3 * i + 2) = c.flat(i);
  }
  return out;
}

// The texts of the three figures of one threshold, from the language object.
void label_figures(const language::Language& language, plot::Figure& standard, plot::Figure& xy, plot::Figure& wh) {
  // Looks up a text under uncertainty, diagrams, the given diagram, then the given key.
  const auto snippet = [&](const char* diagram, const char* key) {
    return language.get("uncertainty", "diagrams", diagram, key);
  };
  // The standard figure needs two axes: the first takes the histogram texts, the second the
  // reliability texts.
  plot::Axes& hist = *standard.axes()[0];
  hist.set_title(snippet("confidence_histogram", "title"));
  hist.set_xlabel(snippet("confidence_histogram", "xlabel"));
  hist.set_ylabel(language.get("common_diagrams", "sample_percentage"));
  hist.legend({.labels = {snippet("confidence_histogram", "legend_accuracy_detection"),
                          snippet("confidence_histogram", "legend_confidence"),
                          snippet("confidence_histogram", "legend_bars_detection")}});
  plot::Axes& rel = *standard.axes()[1];
  rel.set_title(snippet("reliability_diagram", "title"));
  rel.set_xlabel(snippet("reliability_diagram", "xlabel"));
  rel.set_ylabel(snippet("reliability_diagram", "ylabel_detection"));
  rel.legend(
      {.labels = {snippet("reliability_diagram", "legend_perfect"), snippet("reliability_diagram", "legend_output"),
                  snippet("reliability_diagram", "legend_gap")}});
  // Both heat maps share one key scheme, told apart only by the diagram name. Each one labels its
  // first axes and the colorbar of that axes' first image.
  for (const auto& [fig, diagram] : {std::pair<plot::Figure*, const char*>{&xy, "reliability_diagram_xy"},
                                     std::pair<plot::Figure*, const char*>{&wh, "reliability_diagram_wh"}}) {
    plot::Axes& map = *fig->axes()[0];
    map.set_title(snippet(diagram, "title"));
    map.set_xlabel(snippet(diagram, "xlabel"));
    map.set_ylabel(snippet(diagram, "ylabel"));
    // This needs the heat map to have drawn an image carrying a colorbar.
    map.images()[0]->colorbar()->set_label(snippet(diagram, "zlabel"));
  }
}

// Always throws. The threshold is read only when task_settings exists and is a dict, so the
// message can still be built from a sparse config.
[[noreturn]] void no_predicted_box(const Value& config) {
  const Value* threshold = nullptr;
  if (config.contains("task_settings") && config["task_settings"].is_dict()) {
    threshold = config["task_settings"].as_dict().find("detection_confidence_thr");
  }
  // With no threshold key the suffix is empty and the sentence reads on without the parenthesis.
  const std::string shown = threshold ? " (task_settings.detection_confidence_thr: " + repr(*threshold) + ")" : "";
  throw _expected_error(ValueError(
      "The uncertainty evaluation needs at least one predicted box with a confidence at or above the confidence "
      "threshold" +
      shown +
      ", but there is none. Provide predicted boxes or lower the threshold, or switch the uncertainty aspect off "
      "with 'uncertainty: {examine: false}' in the configuration."));
}

}  // namespace

Dict _calculate_rating_detection(const Value& config, const Value& task_settings,
                                 const data::DetectionData& application_input) {
  return _basic_exception_wrapper([&] {
    const std::int64_t sample_threshold = config["uncertainty"]["ece_sample_threshold"].as_int();
    const data::DetectionObjects& predictions = application_input.predictions;
    // This guard runs before n is used as the divisor of the NLL and Brier means. A missing
    // confidence array and an empty one both end here.
    if (!predictions.confidence || predictions.confidence->size() == 0) no_predicted_box(config);

    // Clipped on a copy: the record stays as the intake built it.
    constexpr double eps = std::numeric_limits<double>::epsilon();
    // Clipping keeps log2(c) finite: a confidence of 0 contributes log2(eps) = -52 instead of
    // -infinity.
    const NdArray<double> confidence = predictions.confidence->clip(eps, 1.0 - eps);
    const std::size_t n = confidence.size();
    // Each box becomes one row of (confidence, cx, cy), the input for joint binning.
    const NdArray<double> aggregated_xy = stacked(confidence, predictions.centerx, predictions.centery);
    const NdArray<double> aggregated_wh = stacked(confidence, predictions.width, predictions.height);

    const std::int64_t max_bins = task_settings["metrics"]["ECE"]["max_bins"].as_int();
    // The bin count is capped by max_bins; for example ece_bins 20 with max_bins 15 gives 15 bins.
    const std::int64_t n_bins = std::min(config["uncertainty"]["ece_bins"].as_int(), max_bins);
    const std::int64_t n_bins_dece = std::min(config["uncertainty"]["dece_bins"].as_int(), max_bins);
    const double rating_iou = task_settings["rating"]["iou"].as_float();
    // Used only for the two DECE values: it measures raw arrays, or it processes histograms the
    // joint engines have already built.
    const orvik::metrics::confidence::ECE dece(
        {.bins = n_bins_dece, .equal_intervals = true, .detection = true, .sample_threshold = sample_threshold});

    const auto& language = *config["language"].as<language::Language>();
    // The diagrams' engines bin the scores' populations as well.
    orvik::presentation::ReliabilityDiagram diagram(
        {.bins = n_bins, .detection = true, .sample_threshold = sample_threshold});
    orvik::presentation::ReliabilityDiagram diagram_xy(
        {.bins = n_bins_dece, .detection = true, .sample_threshold = sample_threshold});
    orvik::presentation::ReliabilityDiagram diagram_wh(
        {.bins = n_bins_dece, .detection = true, .sample_threshold = sample_threshold});
    // This stays empty until a threshold equals rating_iou; a later equal threshold overwrites it.
    std::optional<TwoStageRating> overall;
    utils::SnippetFields overall_counts;
    Dict result;
    for (const double iou_thr : application_input.iou_scores) {
      log::info(fmt::format("Calculate uncertainty calibration metrics for IoU {:.4f}", iou_thr));
      // These are the per-box match flags at this threshold, aligned with confidence and used as
      // the m values in NLL and Brier.
      const NdArray<double>& matched = predictions.matched.at(iou_thr);

      // Each binning serves both its scores and its diagram: bin once, where the engine can in
      // one pass; otherwise the scores and the diagrams read the arrays themselves.
      const std::vector<const NdArray<double>*> flags{&matched};
      // An empty result sends every consumer of that binning to the path that reads the arrays
      // directly.
      const auto standard_bins = diagram.engine().binned_in_place({&confidence}, flags, std::nullopt);
      const auto xy_bins = diagram_xy.engine().binned_in_place({&aggregated_xy}, flags, std::nullopt);
      const auto wh_bins = diagram_wh.engine().binned_in_place({&aggregated_wh}, flags, std::nullopt);
      const BinnedCalibration binned =
          standard_bins ? binned_calibration(diagram.engine(), standard_bins->batches.front().binning)
                        : binned_calibration(confidence, matched, n_bins, sample_threshold, /*detection=*/true);
      // With a one-pass binning it feeds histograms 0 to 2 and the sample counts to process and
      // keeps the miscalibration. Otherwise it measures X against matched from scratch.
      auto ece_of = [&](const auto& bins, const NdArray<double>& X) {
        if (!bins) return dece.measure(X, matched);
        const auto& h = bins->batches.front().binning;
        return dece.process("ece", h.histograms[0], h.histograms[1], h.histograms[2], h.num_samples_hist)
            .miscalibration;
      };
      const double dece_score_xy = ece_of(xy_bins, aggregated_xy);
      const double dece_score_wh = ece_of(wh_bins, aggregated_wh);

      // Binary NLL in bits, -1/N sum (m log2 c + (1 - m) log2 (1 - c)) with 1 - c clipped like c,
      // and Brier score 1/N sum (c - m)^2: one pass over the boxes.
      double log_likelihood = 0.0;
      double squared_error = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double c = confidence.flat(i);
        const double m = matched.flat(i);
        // After clipping, 1 - c can still fall below eps; this clamp keeps log2 finite on that
        // side too. Example: c=0.8 gives log2 0.8 ≈ -0.32 when m=1, or log2 0.2 ≈ -2.32 when m=0,
        // and a squared error of 0.04 or 0.64.
        const double inv = std::clamp(1.0 - c, eps, 1.0 - eps);
        log_likelihood += m * std::log2(c) + (1.0 - m) * std::log2(inv);
        squared_error += (c - m) * (c - m);
      }
      // Example: those two boxes give (0.32 + 2.32) / 2 ≈ 1.32 bits.
      const double nll_score = -(log_likelihood / static_cast<double>(n));
      const double brier_score = squared_error / static_cast<double>(n);

      // Drawn before the rating, in the order the figures are listed.
      std::shared_ptr<plot::Figure> fig_standard, fig_xy, fig_wh;
      {
        // The style context is scoped, so it applies only while this figure is created and
        // plotted.
        const utils::style::mplcontext context(utils::style::histplotenv());
        const orvik::presentation::ReliabilityDiagramPlotArgs args{
            .fig = plot::figure({.figsize = utils::style::dims_reliability_hist})};
        // Plots from the shared binning when there is one, so the figure and the ECE come from the
        // same bins.
        fig_standard = standard_bins ? diagram.plot(*standard_bins, args) : diagram.plot(confidence, matched, args);
      }
      {
        const utils::style::mplcontext context(utils::style::heatplotenv());
        const orvik::presentation::ReliabilityDiagramPlotArgs args_xy{
            .feature_names = std::vector<std::string>{"cx", "cy"},
            .fig = plot::figure({.layout = std::string("compressed")})};
        fig_xy = xy_bins ? diagram_xy.plot(*xy_bins, args_xy) : diagram_xy.plot(aggregated_xy, matched, args_xy);
        const orvik::presentation::ReliabilityDiagramPlotArgs args_wh{
            .feature_names = std::vector<std::string>{"width", "height"},
            .fig = plot::figure({.layout = std::string("compressed")})};
        fig_wh = wh_bins ? diagram_wh.plot(*wh_bins, args_wh) : diagram_wh.plot(aggregated_wh, matched, args_wh);
      }

      // Example: 0.5 becomes "0.5000" and is used in the key "iou_0.5000" and in the figure names.
      // Two thresholds with the same text share one key, and the later one replaces the earlier.
      const std::string t = fmt::format("{:.4f}", iou_thr);
      // Homogeneity and outliers come from this threshold's bins, MCE and ACE. The context text
      // names the threshold.
      const SpreadTerms spread =
          spread_terms(binned, binned.mce, binned.ace, sample_threshold, "detection at IoU " + t);
      // Stage one rates ECE and NLL; stage two takes the two spread terms.
      const TwoStageRating rating =
          rate_two_stages(task_settings, {"ECE", "NLL"}, {binned.ece, nll_score}, spread.homogeneity, spread.outliers);
      // This is exact floating equality: a threshold stored as 0.5 matches rating.iou 0.5, but
      // 0.5000001 does not.
      if (iou_thr == rating_iou) {
        overall = rating;
        // Bin counts are taken from the same threshold, so the reasons describe the rated bins.
        overall_counts = bin_count_fields(binned, sample_threshold);
      }

      {
        // Labelling happens after plotting and under the default style, so the texts use that
        // style rather than the plotting ones.
        const utils::style::mplcontext context(utils::style::defaultplotenv());
        label_figures(language, *fig_standard, *fig_xy, *fig_wh);
      }
      // Reads the bars back from the labelled axes: the histogram from the first axes, the
      // reliability diagram from the second.
      Value histogram_data = utils::get_bar_chart_json(
          *fig_standard->axes()[0], language.get("uncertainty", "diagrams", "confidence_histogram", "xlabel"),
          language.get("common_diagrams", "sample_percentage"));
      Value reliability_data = utils::get_bar_chart_json(
          *fig_standard->axes()[1], language.get("uncertainty", "diagrams", "reliability_diagram", "xlabel"),
          language.get("uncertainty", "diagrams", "reliability_diagram", "ylabel_detection"));
      Value xy_data = utils::get_images_json(*fig_xy->axes()[0]);
      Value wh_data = utils::get_images_json(*fig_wh->axes()[0]);

      Dict entry;
      entry.set("ece", rounded(binned.ece, 4));
      entry.set("mce", rounded(binned.mce, 4));
      entry.set("nll", rounded(nll_score, 4));
      entry.set("brier", rounded(brier_score, 4));
      entry.set("dece_xy", rounded(dece_score_xy, 4));
      entry.set("dece_wh", rounded(dece_score_wh, 4));
      // Figure keys embed t to stay unique across thresholds; the data keys are fixed within each
      // entry.
      entry.set("uncertainty_reliability_diagram_iou_" + t + "_fig", utils::figure_value(fig_standard));
      entry.set("uncertainty_reliability_diagram_xy_iou_" + t + "_fig", utils::figure_value(fig_xy));
      entry.set("uncertainty_reliability_diagram_wh_iou_" + t + "_fig", utils::figure_value(fig_wh));
      entry.set("confidence_histogram", std::move(histogram_data));
      entry.set("reliability_diagram", std::move(reliability_data));
      entry.set("uncertainty_reliability_diagram_xy", std::move(xy_data));
      entry.set("uncertainty_reliability_diagram_wh", std::move(wh_data));
      entry.set("rating_homogeneity", rounded(rating.homogeneity, 2));
      entry.set("rating_outliers", rounded(rating.outliers, 2));
      entry.set("rating_score", rounded(rating.rating_score, 2));
      result.set("iou_" + t, std::move(entry));
    }

    // Raised only after every threshold has been processed, and also when iou_scores is empty.
    if (!overall) {
      throw RuntimeError("Overall rating score has not been computed due to missing IoU score " +
                         repr_float(rating_iou) + " which is required for rating computation.");
    }
    std::string reasons =
        uncertainty_recommendations(config, task_settings, *overall, {overall_counts, overall_counts, overall_counts});
    result.set("rating_homogeneity", rounded(overall->homogeneity, 2));
    result.set("rating_outliers", rounded(overall->outliers, 2));
    result.set("rating_score", rounded(overall->rating_score, 2));
    result.set("rating_reasons", std::move(reasons));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::uncertainty
