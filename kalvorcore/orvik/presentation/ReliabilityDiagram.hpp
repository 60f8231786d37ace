#pragma once

// The reliability diagram of confidence estimates. The samples are sorted into bins by
// their confidence and, for object detection, by up to two box features in [0, 1]; per
// bin the observed accuracy is set against the mean confidence. One of three layouts is
// drawn, chosen by the number of features (the confidence included):
//   1  a confidence histogram (axes 0) above a reliability diagram (axes 1);
//   2  accuracy, confidence and the miscalibration as curves over the one further feature
//      (a main axes and its twin with the miscalibration on the right);
//   3  a heat map of the miscalibration over the two further features (axes 0, one image)
//      with a colour bar (the next axes).
// Batches are combined by unweighted element-wise means: every batch counts once.
//
// Input refusals are raised marked expected, like the rest of the calibration package,
// and always before a figure is created or drawn into: the caller's figure is left as it
// was, and no figure is made. Errors of the save pass unchanged (the figure is drawn by
// then).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"

namespace kalvorcore::orvik::presentation {

struct ReliabilityDiagramArgs {
  // One bin count for every feature, or one per feature, confidence first.
  metrics::Bins bins = std::int64_t{10};
  bool equal_intervals = true;        // false: inner edges at the quantiles of each batch
  bool detection = false;             // y holds match flags; X may hold box features after the confidence
  std::int64_t sample_threshold = 1;  // bins with fewer samples count as empty (means 0)
  std::optional<double> fmin{};       // ends of the miscalibration scale (layouts 2 and 3);
  std::optional<double> fmax{};       // none: automatic
  std::string metric = "ECE";         // "ECE", "ACE" or "MCE" in any letter case; checked by plot
  std::optional<std::vector<std::string>> feature_names{};  // default of plot's feature_names
  std::optional<std::string> title_suffix{};                // default of plot's title_suffix
};

struct ReliabilityDiagramPlotArgs {
  // How a leading axis of R forward passes is reduced: "mean", "median", "mode", "flatten".
  std::optional<std::string> uncertainty{};
  std::optional<std::filesystem::path> filename{};  // save the finished figure there
  bool tikz = false;                                // refused: NotImplementedError
  std::optional<std::string> title_suffix{};        // none: the diagram's own
  // Names of the further features (the confidence has none), for the axis labels of
  // layouts 2 and 3; none: the diagram's own.
  std::optional<std::vector<std::string>> feature_names{};
  std::shared_ptr<plot::Figure> fig{};  // draw into it; none: a new figure
  plot::SaveArgs save_args{};           // options of the save
};

class KALVOR_API ReliabilityDiagram {
 public:
  // Builds the binning engine from bins, equal_intervals, detection and sample_threshold;
  // the engine's own errors (bins or sample_threshold out of range) pass unchanged.
  explicit ReliabilityDiagram(ReliabilityDiagramArgs args = {});

  const metrics::Bins& bins() const noexcept { return engine_.bins(); }
  bool detection() const noexcept { return engine_.detection(); }
  std::int64_t sample_threshold() const noexcept { return engine_.sample_threshold(); }
  std::optional<double> fmin() const noexcept { return fmin_; }
  std::optional<double> fmax() const noexcept { return fmax_; }
  // As given to the constructor until the first plot, which lower-cases it.
  const std::string& metric() const noexcept { return metric_; }
  const std::optional<std::vector<std::string>>& feature_names() const noexcept { return feature_names_; }
  const std::optional<std::string>& title_suffix() const noexcept { return title_suffix_; }

  // Prepares and bins one batch (X, y) as the engine does and draws the layout for its
  // number of features; returns `args.fig` with the new axes, or a new figure.
  //
  // One feature (classification always, detection with a single confidence column):
  //   axes 0 "Confidence Histogram": B bars at the bin centres, one bin wide, of height
  //   100 × the bin's share of samples (house blue, white edges), then a dashed grey line
  //   at the mean accuracy and a dotted blue one at the mean confidence, both from 0 to
  //   100; limits [0, 1] × [0, 100]; labels "Confidence", "% of Samples"; legend
  //   "Avg. Accuracy", "Avg. Confidence", "Relative Amount of Samples".
  //   axes 1 "Reliability Diagram": B accuracy bars (house blue), with error bars of
  //   1.959963984540054 × sqrt(mean sample variance) and caps when any is non-zero; then
  //   B gap bars from the accuracy to the mean confidence (house red, alpha 0.5); then the
  //   dashed grey diagonal; limits [0, 1]²; labels "Confidence", "Accuracy"; legend
  //   "Perfect Calibration", "Output", "Gap". An empty bin stands at its centre (no gap).
  //   Titles get " - <suffix>" with a title suffix. A new figure is 7 × 6 inches.
  // Two features: accuracy ("-.", black) and confidence ("--", tab:blue) on the main axes
  //   over [0, 1]², the metric ("-", tab:red) on its twin (limits [fmin, fmax] when both
  //   are set), each a not-a-knot cubic spline through the bin midpoints of the further
  //   feature sampled at 1000 points; legend "accuracy", "confidence", "<METRIC>" on the
  //   main axes; title "Accuracy, confidence and <METRIC>[\n- <suffix> -]"; x label the
  //   first feature name; tight layout.
  // Three features: the miscalibration per cell of the two further features (rows: the
  //   second, columns: the first), an image with origin lower left, Gaussian display
  //   interpolation, aspect 1 and scale [fmin, fmax] (automatic ends where none); cells
  //   without samples are masked (NaN: drawn as background); five ticks per axis from the
  //   first to the last cell centre, labelled with the feature value there read off the
  //   bin edges (0.0, 0.25, 0.5, 0.75, 1.0 for equal bins); the view ends at the border
  //   cells' centres (a single bin: the whole cell); axis labels the feature names;
  //   no title; a colour bar taking its room from the map's axes.
  //
  // Refusals, all before drawing: AttributeError "Parameter 'metric' must be string with
  // either 'ece', 'ace' or 'mce'."; NotImplementedError "Conversion to tikz code not
  // supported in this fork of 'orvik'."; AttributeError "Diagram is not defined for more
  // than 2 additional feature dimensions."; IndexError "list index out of range" when
  // fewer feature names are given than the layout labels; the errors of the engine's
  // preparation and binning; ValueError from the cubic spline (fewer than four bins of
  // the further feature, or repeated midpoints).
  std::shared_ptr<plot::Figure> plot(const NdArray<double>& X, const NdArray<double>& y,
                                     const ReliabilityDiagramPlotArgs& args = {});
  // Batched: pair i is (X[i], y[i]), each batch with its own bin edges.
  std::shared_ptr<plot::Figure> plot(const std::vector<NdArray<double>>& X, const std::vector<NdArray<double>>& y,
                                     const ReliabilityDiagramPlotArgs& args = {});
  // The figure plot() draws for an input whose batches `binned` holds as engine().binned_in_place
  // gives them (a caller that needs the binning too bins once); args.uncertainty is not read.
  // The refusals of plot() apart from those of the input's preparation.
  std::shared_ptr<plot::Figure> plot(const metrics::Miscalibration::BatchBinnings& binned,
                                     const ReliabilityDiagramPlotArgs& args = {});
  // The calibration engine with this diagram's bins, interval mode, detection flag and threshold.
  const metrics::Miscalibration& engine() const noexcept { return engine_; }

  // Fills the NaN cells of a 1-D or 2-D map in place and returns it. The valid cells keep
  // their values. 2-D: the Clough–Tocher interpolant (piecewise cubic, C1) over a Delaunay
  // triangulation of the valid cells' index positions, with gradients estimated by
  // minimising the curvature of the interpolant over the triangulation; 1-D: a not-a-knot
  // cubic spline through the valid cells. NaN cells outside the convex hull (1-D: the
  // range) of the valid cells get the mean of the valid cells. The result with too few
  // valid cells to build the interpolant (2-D: fewer than three not on one line; 1-D:
  // fewer than four) is every NaN cell set to that mean (NaN when no cell is valid).
  // ValueError for a map of another rank.
  static NdArray<double>& interpolate_grid_(NdArray<double>& metric_map);

 private:
  struct Binned;
  // The batches as the engine bins them in one pass over the caller's arrays, or as it
  // prepares them (which raises the input's errors) and then bins them.
  static Binned binned_of(metrics::Miscalibration::BatchBinnings in_place);
  Binned binned_of(metrics::Miscalibration::Prepared prepared) const;
  std::shared_ptr<plot::Figure> draw(const Binned& binned, const ReliabilityDiagramPlotArgs& args);
  std::shared_ptr<plot::Figure> plot_confidence_histogram_(const Binned& binned,
                                                           const std::optional<std::string>& title_suffix,
                                                           std::shared_ptr<plot::Figure> fig) const;
  std::shared_ptr<plot::Figure> plot_1d_(const Binned& binned, const std::optional<std::string>& title_suffix,
                                         const std::optional<std::vector<std::string>>& feature_names,
                                         std::shared_ptr<plot::Figure> fig) const;
  std::shared_ptr<plot::Figure> plot_2d_(const Binned& binned,
                                         const std::optional<std::vector<std::string>>& feature_names,
                                         std::shared_ptr<plot::Figure> fig) const;
  void check_metric();

  metrics::Miscalibration engine_;
  std::optional<double> fmin_, fmax_;
  std::string metric_;
  std::optional<std::vector<std::string>> feature_names_;
  std::optional<std::string> title_suffix_;
};

}  // namespace kalvorcore::orvik::presentation
