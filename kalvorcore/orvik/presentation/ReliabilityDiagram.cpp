/*
 * Draws reliability diagrams from binned accuracy, confidence and confidence variance. Each plot
 * overload collects per-batch binning results into a Binned record. It takes them directly from
 * the engine's in-place binning when one is returned, or else prepares the inputs and bins them
 * here. draw then picks a layout by feature count: a confidence histogram with a reliability bar
 * chart for one feature, spline curves over the first further feature for two, and a heat map over
 * two further features for three. check_metric runs first in every plot overload, and batches are
 * averaged with equal weight.
 */
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/stats/CubicSpline.hpp"
#include "kalvorcore/platform/stats/clough_tocher.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::orvik::presentation {

namespace {

using D = NdArray<double>;
// NaN marks empty means and masked cells.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// The two-sided 95 % point of the standard normal distribution, its quantile at 0.975.
constexpr double z_score = 1.959963984540054;

// The diagrams' refusals are plain errors: an enclosing error wrapper reports them as
// internal faults of the caller, since the evaluation never hands a diagram such arguments.
template <class E>
[[noreturn]] void fail(std::string message) {
  // E must be constructible from a string; the message is moved into it.
  throw E(std::move(message));
}

// Copies column k of an (n, c) array, or all of a rank-1 array (where k must be 0).
std::vector<double> column(const D& a, std::size_t k) {
  const std::size_t n = a.shape(0);
  const std::size_t c = a.ndim() == 2 ? a.shape(1) : 1;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a.flat(i * c + k);
  return out;
}

double mean_of(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  // An empty span yields NaN instead of a division by zero.
  return v.empty() ? nan_value : s / static_cast<double>(v.size());
}

// Element-wise unweighted mean over the batches; all of one length.
std::vector<double> mean_over(const std::vector<std::vector<double>>& per_batch) {
  // The first batch fixes the length, and any later batch of another length raises ValueError.
  const std::size_t n = per_batch.front().size();
  std::vector<double> out(n, 0.0);
  for (const auto& b : per_batch) {
    if (b.size() != n) fail<ValueError>("All batches must have the same number of bins.");
    for (std::size_t i = 0; i < n; ++i) out[i] += b[i];
  }
  // The mean is unweighted: batch values 0.2 and 0.4 give 0.3 whatever the batches' sample counts.
  for (double& v : out) v /= static_cast<double>(per_batch.size());
  return out;
}

std::vector<double> midpoints(const D& edges) {
  std::vector<double> m;
  // n + 1 edges give n centres; for example, edges 0, 0.5, 1 give 0.25 and 0.75.
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) m.push_back((edges.flat(i) + edges.flat(i + 1)) * 0.5);
  return m;
}

std::string metric_label(const std::string& metric) {
  std::string upper = metric;
  // Upper-cases byte by byte through unsigned char, so toupper never sees a negative value. "ace"
  // becomes "ACE" for the legend and title.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

// Per-batch binned statistics, as the layouts read them.
struct ReliabilityDiagram::Binned {
  // per batch: mean accuracy, mean confidence, mean confidence variance per bin; bins
  // below the sample threshold hold 0 in all three
  std::vector<std::vector<D>> histograms;
  std::vector<D> num_samples_hist;  // per batch: samples per bin, never blanked
  metrics::Miscalibration::BinBounds bin_bounds;
  std::vector<double> mean_matched;     // per batch: the mean outcome over its samples
  std::vector<double> mean_confidence;  // per batch: the mean prepared confidence
  // Counts the confidence axis plus the further features, and selects the layout in draw.
  int num_features = 0;
};

// The binning settings go to the engine. fmin and fmax bound the metric's colour or axis scale,
// and the title suffix and feature names are defaults that the per-plot arguments can override.
ReliabilityDiagram::ReliabilityDiagram(ReliabilityDiagramArgs args)
    : engine_(metrics::MiscalibrationSettings{.bins = std::move(args.bins),
                                              .equal_intervals = args.equal_intervals,
                                              .detection = args.detection,
                                              .sample_threshold = args.sample_threshold}),
      fmin_(args.fmin),
      fmax_(args.fmax),
      metric_(std::move(args.metric)),
      feature_names_(std::move(args.feature_names)),
      title_suffix_(std::move(args.title_suffix)) {}

void ReliabilityDiagram::check_metric() {
  std::string lower = metric_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The comparison is case-insensitive. metric_ is stored lowered, and the layouts compare and
  // pass it in that form to engine_.process.
  if (lower != "ece" && lower != "ace" && lower != "mce")
    fail<AttributeError>("Parameter 'metric' must be string with either 'ece', 'ace' or 'mce'.");
  metric_ = std::move(lower);
}

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot(const NdArray<double>& X, const NdArray<double>& y,
                                                       const ReliabilityDiagramPlotArgs& args) {
  check_metric();
  if (args.tikz) fail<NotImplementedError>("Conversion to tikz code not supported in this fork of 'orvik'.");
  // binned_in_place may return nothing, in which case the inputs are prepared and binned here.
  if (auto in_place = engine_.binned_in_place({&X}, {&y}, args.uncertainty)) {
    return draw(binned_of(std::move(*in_place)), args);
  }
  return draw(binned_of(engine_.prepare(X, y, args.uncertainty)), args);
}

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot(const std::vector<NdArray<double>>& X,
                                                       const std::vector<NdArray<double>>& y,
                                                       const ReliabilityDiagramPlotArgs& args) {
  check_metric();
  if (args.tikz) fail<NotImplementedError>("Conversion to tikz code not supported in this fork of 'orvik'.");
  // When the batch counts differ, the in-place path is skipped and the inputs go straight to
  // prepare.
  if (X.size() == y.size()) {
    if (auto in_place =
            engine_.binned_in_place(metrics::batch_pointers(X), metrics::batch_pointers(y), args.uncertainty)) {
      return draw(binned_of(std::move(*in_place)), args);
    }
  }
  return draw(binned_of(engine_.prepare(X, y, args.uncertainty)), args);
}

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot(const metrics::Miscalibration::BatchBinnings& binned,
                                                       const ReliabilityDiagramPlotArgs& args) {
  check_metric();
  if (args.tikz) fail<NotImplementedError>("Conversion to tikz code not supported in this fork of 'orvik'.");
  // the per-bin arrays are copied: they are small
  return draw(binned_of(binned), args);
}

ReliabilityDiagram::Binned ReliabilityDiagram::binned_of(metrics::Miscalibration::BatchBinnings in_place) {
  Binned binned;
  for (auto& batch : in_place.batches) {
    // The in-place binnings are taken by value, so their arrays are moved out rather than copied.
    binned.histograms.push_back(std::move(batch.binning.histograms));
    binned.num_samples_hist.push_back(std::move(batch.binning.num_samples_hist));
    binned.bin_bounds.push_back(std::move(batch.binning.edges));
    binned.mean_matched.push_back(batch.mean_matched);
    binned.mean_confidence.push_back(batch.mean_confidence);
  }
  binned.num_features = in_place.num_features;
  return binned;
}

ReliabilityDiagram::Binned ReliabilityDiagram::binned_of(metrics::Miscalibration::Prepared prepared) const {
  Binned binned;
  // The prepared batches are this call's own: their arrays move into the binning.
  for (std::size_t b = 0; b < prepared.X.size(); ++b) {
    const D& Xb = prepared.X[b];
    // Column 0 of each prepared batch is the confidence; binning receives the whole Xb together
    // with the batch's bounds.
    std::vector<double> confidence = column(Xb, 0);
    // The batch means are taken before matched and confidence are moved into values.
    binned.mean_matched.push_back(mean_of(prepared.matched[b].values()));
    binned.mean_confidence.push_back(mean_of(confidence));
    std::vector<D> values;
    values.reserve(3);
    values.push_back(std::move(prepared.matched[b]));
    values.push_back(D(std::move(confidence)));
    values.push_back(std::move(prepared.confidence_uncertainty[b]));
    // The order of values is what the layouts rely on: histograms[0] is read as accuracy, [1] as
    // confidence and [2] as variance.
    metrics::Miscalibration::BinningResult r = engine_.binning(prepared.bin_bounds[b], Xb, values, 0.0);
    binned.histograms.push_back(std::move(r.histograms));
    binned.num_samples_hist.push_back(std::move(r.num_samples_hist));
  }
  binned.bin_bounds = std::move(prepared.bin_bounds);
  binned.num_features = prepared.num_features;
  return binned;
}

std::shared_ptr<plot::Figure> ReliabilityDiagram::draw(const Binned& binned, const ReliabilityDiagramPlotArgs& args) {
  // num_features counts the confidence axis too, so 3 (two further features) is the largest
  // accepted.
  if (binned.num_features > 3)
    fail<AttributeError>("Diagram is not defined for more than 2 additional feature dimensions.");
  // With no batches there is nothing to draw.
  if (binned.histograms.empty()) fail<IndexError>("list index out of range");
  // A per-call title suffix or feature names override the constructor's defaults when set.
  const auto& title_suffix = args.title_suffix ? args.title_suffix : title_suffix_;
  const auto& feature_names = args.feature_names ? args.feature_names : feature_names_;
  // The layouts label one (two features) or two (three features) axes with the names.
  if (feature_names && feature_names->size() + 1 < static_cast<std::size_t>(binned.num_features))
    fail<IndexError>("list index out of range");

  std::shared_ptr<plot::Figure> fig;
  switch (binned.num_features) {
    case 1:
      fig = plot_confidence_histogram_(binned, title_suffix, args.fig);
      break;
    case 2:
      fig = plot_1d_(binned, title_suffix, feature_names, args.fig);
      break;
    case 3:
      fig = plot_2d_(binned, feature_names, args.fig);
      break;
    default:
      fail<AttributeError>("Diagram is not defined for more than 2 additional feature dimensions.");
  }
  // Saving writes the same figure that is returned, after the layout is complete.
  if (args.filename) fig->savefig(*args.filename, args.save_args);
  return fig;
}

// ------------------------------------------------------------------ one feature

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot_confidence_histogram_(
    const Binned& binned, const std::optional<std::string>& title_suffix, std::shared_ptr<plot::Figure> fig) const {
  const std::size_t K = binned.histograms.size();
  std::vector<std::vector<double>> centres, widths, accs, confs, uncs, shares;
  std::vector<double> batch_acc, batch_conf;
  for (std::size_t b = 0; b < K; ++b) {
    // Only the confidence axis is binned here, so bounds[0] holds its edges.
    const D& e = binned.bin_bounds[b][0];
    std::vector<double> centre = midpoints(e), width;
    for (std::size_t i = 0; i + 1 < e.size(); ++i) width.push_back(e.flat(i + 1) - e.flat(i));
    std::vector<double> acc = binned.histograms[b][0].to_vector();
    std::vector<double> conf = binned.histograms[b][1].to_vector();
    std::vector<double> unc = binned.histograms[b][2].to_vector();
    std::vector<double> count = binned.num_samples_hist[b].to_vector();
    batch_acc.push_back(binned.mean_matched[b]);
    batch_conf.push_back(binned.mean_confidence[b]);
    // An empty bin stands at its centre, on the diagonal, so that it shows no gap.
    double total = 0.0;
    for (std::size_t i = 0; i < count.size(); ++i) {
      total += count[i];
      // Example: an empty bin [0.4, 0.5] gets accuracy and confidence 0.45, its centre.
      if (count[i] == 0.0) acc[i] = conf[i] = centre[i];
    }
    // Counts become shares of the batch's samples, so batches of different sizes weigh alike in
    // the means below.
    for (double& c : count) c /= total;
    centres.push_back(std::move(centre));
    widths.push_back(std::move(width));
    accs.push_back(std::move(acc));
    confs.push_back(std::move(conf));
    uncs.push_back(std::move(unc));
    shares.push_back(std::move(count));
  }
  // The edges, widths and per-bin values are averaged bin by bin across batches, so all batches
  // must share the bin count.
  const std::vector<double> median_confidence = mean_over(centres);
  const std::vector<double> bar_width = mean_over(widths);
  const std::vector<double> acc = mean_over(accs);
  const std::vector<double> conf = mean_over(confs);
  const std::vector<double> num_samples = mean_over(shares);
  std::vector<double> uncertainty = mean_over(uncs);
  bool any_uncertainty = false;
  for (double& u : uncertainty) {
    // The variance becomes a 95 % half-width: a variance of 0.01 gives 1.96 · 0.1 ≈ 0.196.
    u = z_score * std::sqrt(u);
    any_uncertainty = any_uncertainty || u != 0.0;
  }
  const double mean_acc = mean_of(batch_acc);
  const double mean_conf = mean_of(batch_conf);
  std::vector<double> deviation(acc.size());
  // Each gap bar starts at the accuracy and spans up or down to the confidence.
  for (std::size_t i = 0; i < acc.size(); ++i) deviation[i] = conf[i] - acc[i];
  std::vector<double> percent = num_samples;
  for (double& p : percent) p *= 100.0;

  std::vector<std::shared_ptr<plot::Axes>> axes;
  if (!fig) {
    // Without a given figure, a 7 × 6 figure with two stacked axes is created; otherwise two
    // subplots are added to the given figure.
    auto made = plot::subplots(2, 1, {.figure = {.figsize = std::make_pair(7.0, 6.0)}});
    fig = made.fig;
    axes = made.axes;
  } else {
    axes.push_back(fig->add_subplot(2, 1, 1));
    axes.push_back(fig->add_subplot(2, 1, 2));
  }
  const std::string blue(utils::style::veskoblue), gray(utils::style::veskogray), red(utils::style::veskored);

  plot::Axes& hist = *axes[0];
  hist.set_title(title_suffix ? "Confidence Histogram - " + *title_suffix : std::string("Confidence Histogram"));
  hist.bar(median_confidence, percent, {.width = bar_width, .color = blue, .edgecolor = "white"});
  // Vertical lines mark the batch-averaged accuracy and confidence across the full 0–100 height.
  hist.plot({mean_acc, mean_acc}, {0.0, 100.0}, {.color = gray, .linestyle = "--"});
  hist.plot({mean_conf, mean_conf}, {0.0, 100.0}, {.color = blue, .linestyle = ":"});
  hist.set_xlim(0.0, 1.0);
  hist.set_ylim(0.0, 100.0);
  hist.set_xlabel("Confidence");
  hist.set_ylabel("% of Samples");
  // Bars fill the plot areas up to varying heights: a legend that finds no empty place
  // inside stands beside them rather than over the bars (also once the texts are replaced).
  hist.legend({.labels = {"Avg. Accuracy", "Avg. Confidence", "Relative Amount of Samples"},
               .loc = "best",
               .beside_when_crowded = true});

  plot::Axes& rel = *axes[1];
  rel.set_title(title_suffix ? "Reliability Diagram - " + *title_suffix : std::string("Reliability Diagram"));
  plot::BarArgs acc_bars{.width = bar_width, .color = blue, .edgecolor = "white"};
  // Error bars appear only when some bin has nonzero variance.
  if (any_uncertainty) {
    acc_bars.yerr = uncertainty;
    acc_bars.capsize = 4.0;
  }
  rel.bar(median_confidence, acc, acc_bars);
  // The gaps are stacked on the accuracy bars in translucent red.
  rel.bar(median_confidence, deviation,
          {.width = bar_width, .bottom = acc, .color = red, .edgecolor = "white", .alpha = 0.5});
  rel.plot({0.0, 1.0}, {0.0, 1.0}, {.color = gray, .linestyle = "--"});
  rel.set_xlim(0.0, 1.0);
  rel.set_ylim(0.0, 1.0);
  rel.set_xlabel("Confidence");
  rel.set_ylabel("Accuracy");
  rel.legend({.labels = {"Perfect Calibration", "Output", "Gap"}, .loc = "best", .beside_when_crowded = true});
  return fig;
}

// ------------------------------------------------------------------ two features

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot_1d_(const Binned& binned,
                                                           const std::optional<std::string>& title_suffix,
                                                           const std::optional<std::vector<std::string>>& feature_names,
                                                           std::shared_ptr<plot::Figure> fig) const {
  // numpy's linspace(0, 1, 1000): i / 999, the last point exactly 1.
  constexpr std::size_t n_grid = 1000;
  std::vector<double> grid(n_grid);
  // Each point is i times 1/999, and the last point is then set to exactly 1 against rounding.
  for (std::size_t i = 0; i < n_grid; ++i) grid[i] = static_cast<double>(i) * (1.0 / static_cast<double>(n_grid - 1));
  grid.back() = 1.0;

  std::vector<std::vector<double>> miscal_curves, acc_curves, conf_curves;
  for (std::size_t b = 0; b < binned.histograms.size(); ++b) {
    const auto& h = binned.histograms[b];
    // engine_.process turns the batch's three histograms and counts, under the chosen metric, into
    // the bin map and the accuracy and confidence values per bin of the further feature.
    const metrics::Miscalibration::ProcessResult r =
        engine_.process(metric_, h[0], h[1], h[2], binned.num_samples_hist[b]);
    // The last bounds entry holds the further feature's edges, and their centres become the
    // spline's knots.
    const std::vector<double> bin_median = midpoints(binned.bin_bounds[b].back());
    auto curve = [&](const D& values) {
      const stats::CubicSpline spline(bin_median, values.to_vector());
      std::vector<double> out(n_grid);
      // The spline is evaluated over all of [0, 1], which includes the stretches outside the first
      // and last centre.
      for (std::size_t i = 0; i < n_grid; ++i) out[i] = spline(grid[i]);
      return out;
    };
    miscal_curves.push_back(curve(r.bin_map));
    acc_curves.push_back(curve(r.acc));
    conf_curves.push_back(curve(r.conf));
  }
  // The curves are averaged point by point across batches.
  const std::vector<double> miscalibration = mean_over(miscal_curves);
  const std::vector<double> accuracy = mean_over(acc_curves);
  const std::vector<double> confidence = mean_over(conf_curves);

  std::shared_ptr<plot::Axes> ax1;
  if (!fig) fig = plot::figure();
  ax1 = fig->add_subplot(1, 1, 1);
  if (feature_names) ax1->set_xlabel(feature_names->at(0));
  ax1->set_xlim(0.0, 1.0);
  ax1->set_ylim(0.0, 1.0);
  ax1->set_ylabel("accuracy/confidence", {.color = "tab:blue"});
  auto line1 = ax1->plot(grid, accuracy, {.color = "black", .linestyle = "-."});
  auto line2 = ax1->plot(grid, confidence, {.color = "tab:blue", .linestyle = "--"});
  ax1->tick_params({.axis = "y", .labelcolor = "tab:blue"});
  // A twin axis on the right carries the metric on its own scale.
  auto ax11 = ax1->twinx();
  auto line3 = ax11->plot(grid, miscalibration, {.color = "tab:red", .linestyle = "-"});
  if (metric_ == "ace")
    ax11->set_ylabel("Average Calibration Error (ACE)", {.color = "tab:red"});
  else if (metric_ == "ece")
    ax11->set_ylabel("Expected Calibration Error (ECE)", {.color = "tab:red"});
  else if (metric_ == "mce")
    ax11->set_ylabel("Maximum Calibration Error (MCE)", {.color = "tab:red"});
  ax11->tick_params({.axis = "y", .labelcolor = "tab:red"});
  // The metric's limits are fixed only when both fmin and fmax are set.
  if (fmin_ && fmax_) ax11->set_ylim(*fmin_, *fmax_);
  const std::string name = metric_label(metric_);
  // Explicit handles are needed because the three lines sit on two different axes.
  ax1->legend({.labels = {"accuracy", "confidence", name}, .handles = {line1, line2, line3}, .loc = "best"});
  ax1->set_title(title_suffix ? fmt::format("Accuracy, confidence and {}\n- {} -", name, *title_suffix)
                              : fmt::format("Accuracy, confidence and {}", name));
  ax1->grid(true);
  fig->tight_layout();
  return fig;
}

// ------------------------------------------------------------------ three features

std::shared_ptr<plot::Figure> ReliabilityDiagram::plot_2d_(const Binned& binned,
                                                           const std::optional<std::vector<std::string>>& feature_names,
                                                           std::shared_ptr<plot::Figure> fig) const {
  // Per cell of the two further features (B1 × B2): the mean of the batch values over the
  // batches in which the cell holds a counted confidence bin (at least the sample threshold);
  // a cell without one in every batch is masked, so that no data -- or only bins whose gaps
  // were blanked to 0 -- does not read as perfect calibration.
  std::size_t B1 = 0, B2 = 0;
  std::vector<double> sum, count;
  for (std::size_t b = 0; b < binned.histograms.size(); ++b) {
    const auto& h = binned.histograms[b];
    const metrics::Miscalibration::ProcessResult r =
        engine_.process(metric_, h[0], h[1], h[2], binned.num_samples_hist[b]);
    // The first batch fixes B1 × B2, and any later batch with a different map shape raises
    // ValueError.
    if (b == 0) {
      B1 = r.bin_map.shape(0);
      B2 = r.bin_map.shape(1);
      sum.assign(B1 * B2, 0.0);
      count.assign(B1 * B2, 0.0);
    } else if (r.bin_map.shape(0) != B1 || r.bin_map.shape(1) != B2) {
      fail<ValueError>("All batches must have the same number of bins.");
    }
    const D& counts = binned.num_samples_hist[b];  // Bc × B1 × B2
    const std::size_t Bc = counts.shape(0);
    // A cell counts for this batch when any confidence bin inside it passes the engine's
    // counted_bin test.
    for (std::size_t i = 0; i < B1 * B2; ++i) {
      bool counted = false;
      for (std::size_t k = 0; k < Bc && !counted; ++k) counted = engine_.counted_bin(counts.flat(k * B1 * B2 + i));
      if (counted) {
        sum[i] += r.bin_map.flat(i);
        count[i] += 1.0;
      }
    }
  }
  // Rows follow the second further feature, columns the first.
  std::vector<std::vector<double>> metric_map(B2, std::vector<double>(B1, nan_value));
  // The accumulators are indexed c * B2 + r (first feature major) and transposed here into rows of
  // the second feature. Cells never counted stay NaN.
  for (std::size_t c = 0; c < B1; ++c)
    for (std::size_t r = 0; r < B2; ++r)
      if (count[c * B2 + r] > 0.0) metric_map[r][c] = sum[c * B2 + r] / count[c * B2 + r];

  // Five ticks from the first to the last cell centre: the view [0, B - 1] spans the
  // feature's range from its first to its last edge, so a tick at position p reads the
  // edges at fractional index p · B / (B − 1) = i · B / 4 (the batches' mean edges). A
  // single bin has no such span; its view is the whole cell, [-0.5, 0.5].
  auto view = [](std::size_t B) {
    return B == 1 ? std::make_pair(-0.5, 0.5) : std::make_pair(0.0, static_cast<double>(B) - 1.0);
  };
  auto ticks = [&](std::size_t feature, std::size_t B) {
    std::vector<std::vector<double>> edges_per_batch;
    for (const auto& bounds : binned.bin_bounds) edges_per_batch.push_back(bounds[feature].to_vector());
    const std::vector<double> edges = mean_over(edges_per_batch);
    const auto [lo, hi] = view(B);
    std::vector<double> positions;
    std::vector<std::string> labels;
    for (int i = 0; i < 5; ++i) {
      positions.push_back(lo + static_cast<double>(i) * (hi - lo) / 4.0);
      // Example with B 10: tick 2 sits at position 4.5 and reads index 5, which is edge 5 exactly.
      // Tick 4 reads index 10, which std::min clamps to k 9 with fraction 1, so it reads the last
      // edge.
      const double index = static_cast<double>(i) * static_cast<double>(B) / 4.0;
      const auto k = std::min(static_cast<std::size_t>(index), B - 1);
      const double value = edges[k] + (index - static_cast<double>(k)) * (edges[k + 1] - edges[k]);
      // Labels are rounded to two decimals.
      labels.push_back(repr_float(py_round(value, 2)));
    }
    // The last position is set to hi exactly against rounding.
    positions.back() = hi;
    return std::make_pair(positions, labels);
  };
  // Bounds entries 1 and 2 are the two further features; entry 0 is the confidence.
  const auto [xticks, xlabels] = ticks(1, B1);
  const auto [yticks, ylabels] = ticks(2, B2);

  if (!fig) fig = plot::figure();
  auto ax = fig->add_subplot(1, 1, 1);
  auto image = ax->imshow(
      metric_map, {.vmin = fmin_, .vmax = fmax_, .origin = "lower", .interpolation = "gaussian", .aspect = "equal"});
  ax->set_xticks(xticks, xlabels);
  ax->set_yticks(yticks, ylabels);
  // The limits match the view used for the tick positions, so the first and last ticks sit at the
  // edges of the image.
  ax->set_xlim(view(B1).first, view(B1).second);
  ax->set_ylim(view(B2).first, view(B2).second);
  if (feature_names) {
    ax->set_xlabel((*feature_names)[0]);
    ax->set_ylabel((*feature_names)[1]);
  }
  fig->colorbar(*image, {.ax = ax});
  return fig;
}

// ------------------------------------------------------------------ grid interpolation

NdArray<double>& ReliabilityDiagram::interpolate_grid_(NdArray<double>& metric_map) {
  // Fills the NaN cells of a 1-D or 2-D metric map in place and returns the same map; other ranks
  // raise ValueError.
  if (metric_map.ndim() != 1 && metric_map.ndim() != 2)
    fail<ValueError>(fmt::format("Grid interpolation needs a map of one or two axes, got {}.", metric_map.ndim()));
  std::vector<std::size_t> valid, missing;
  double total = 0.0;
  for (std::size_t i = 0; i < metric_map.size(); ++i) {
    if (std::isnan(metric_map.flat(i))) {
      missing.push_back(i);
    } else {
      valid.push_back(i);
      total += metric_map.flat(i);
    }
  }
  // A map without NaN is returned untouched.
  if (missing.empty()) return metric_map;
  // fill is the mean of the valid cells, or NaN when no cell is valid.
  const double fill = valid.empty() ? nan_value : total / static_cast<double>(valid.size());

  if (metric_map.ndim() == 1) {
    std::vector<double> x, v;
    for (std::size_t i : valid) {
      x.push_back(static_cast<double>(i));
      v.push_back(metric_map.flat(i));
    }
    // With fewer than four known points every gap takes the flat fill; for example, [0.1, NaN,
    // 0.3] becomes [0.1, 0.2, 0.3].
    if (valid.size() < 4) {
      for (std::size_t i : missing) metric_map.flat(i) = fill;
      return metric_map;
    }
    const stats::CubicSpline spline(x, v);
    for (std::size_t i : missing) {
      const double t = static_cast<double>(i);
      // Only gaps between the first and last known index are interpolated by the spline; leading
      // and trailing gaps take fill.
      metric_map.flat(i) = t < x.front() || t > x.back() ? fill : spline(t);
    }
    return metric_map;
  }

  const std::size_t cols = metric_map.shape(1);
  std::vector<std::array<double, 2>> points;
  std::vector<double> values;
  for (std::size_t i : valid) {
    // Each cell's (row, column) index serves as its coordinate.
    points.push_back({static_cast<double>(i / cols), static_cast<double>(i % cols)});
    values.push_back(metric_map.flat(i));
  }
  std::vector<std::array<double, 2>> at;
  for (std::size_t i : missing) at.push_back({static_cast<double>(i / cols), static_cast<double>(i % cols)});
  // fill is passed as the fallback value for the missing cells.
  const std::vector<double> filled = stats::clough_tocher_interpolate(points, values, at, fill);
  for (std::size_t k = 0; k < missing.size(); ++k) metric_map.flat(missing[k]) = filled[k];
  return metric_map;
}

}  // namespace kalvorcore::orvik::presentation
