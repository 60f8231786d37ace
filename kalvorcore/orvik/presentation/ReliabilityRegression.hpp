#pragma once

// The reliability diagram of regression quantiles: per output dimension, the observed
// share of targets inside the central prediction interval of level q, drawn against q,
// with the diagonal of perfect calibration.
//
// Input refusals are raised marked expected, like the rest of the calibration package,
// and always before a figure is created or drawn into: the caller's figure is left as it
// was, and no figure is made.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::orvik::presentation {

struct ReliabilityRegressionPlotArgs {
  // "meanstd", "cauchy" or "cumulative": how an untyped pair is read.
  std::string kind = "meanstd";
  std::optional<std::filesystem::path> filename{};          // save the finished figure there
  bool tikz = false;                                        // refused: NotImplementedError
  std::optional<std::string> title_suffix{};                // appended to every title after " - "
  std::optional<std::vector<std::string>> feature_names{};  // one per output dimension
  std::shared_ptr<plot::Figure> fig{};                      // draw into it; none: a new figure
  plot::SaveArgs save_args{};                               // options of the save
};

class KALVOR_API ReliabilityRegression {
 public:
  // The clipping margin of the levels: the machine epsilon of 32-bit floats, 2^-23.
  static constexpr double eps = 1.1920928955078125e-07;

  // `quantiles` levels evenly spaced over [0, 1], both ends included, then clipped to
  // [eps, 1 - eps] (the default gives eps, 0.1, …, 0.9, 1 - eps).
  // ValueError "No quantile levels provided." for a count below 1.
  explicit ReliabilityRegression(std::int64_t quantiles = 11);
  // The levels as given (order kept, not made unique), clipped to [eps, 1 - eps].
  // AssertionError "Found quantiles <= 0." when a level is below 0 or NaN (tested first),
  // "Found quantiles >= 1." when a level is above 1; ValueError "No quantile levels
  // provided." for an empty list.
  explicit ReliabilityRegression(std::vector<double> quantiles);
  // From a dynamic value: an integer is a count, a list of numbers the levels (rules above).
  // AttributeError "Unknown type '<class 'tuple'>' for param 'quantiles'." for any other
  // value, and for a list holding something other than numbers.
  static ReliabilityRegression from_value(const Value& quantiles);

  const std::vector<double>& quantiles() const noexcept { return quantiles_; }

  // Draws the diagram of the distribution `X` against the targets `y` (N or N×D) and
  // returns the figure: `args.fig` with D new axes added at the cells of a D×1 grid, or a
  // new figure of 7 × 3·D inches. One axes per dimension (one for covariance input), each
  // holding exactly two lines: the observed frequency over the levels ("o-", colour from
  // the active cycle) and the dashed diagonal in the house grey; limits [0, 1], labels
  // "Expected quantile" / "Observed frequency", legend "Output", "Perfect Calibration",
  // grid on, title "Reliability Regression Diagram[ - suffix] - <name or dim %02d>".
  // The figure gets the tight layout, then is saved when `filename` is given.
  // Refusals, all before drawing: AssertionError "Parameter 'kind' must be either
  // 'meanstd', or 'cumulative'."; NotImplementedError "Conversion to tikz code not
  // supported in this fork of 'orvik'."; AssertionError "Length of parameter
  // 'feature_names' must be equal to the amount of dimensions. Input with full covariance
  // matrices is interpreted as n_features=1."; the errors of is_in_quantile. Errors of the
  // save pass unchanged (the figure is drawn by then).
  std::shared_ptr<plot::Figure> plot(const Distribution& X, const NdArray<double>& y,
                                     const ReliabilityRegressionPlotArgs& args = {}) const;
  // An untyped pair (means and standard deviations or covariances, Cauchy modes and
  // scales, or sampling points and cumulative values), read as `args.kind` says.
  std::shared_ptr<plot::Figure> plot(const NdArray<double>& first, const NdArray<double>& second,
                                     const NdArray<double>& y, const ReliabilityRegressionPlotArgs& args = {}) const;
  // The same diagram from the targets counted inside each of quantiles() already (as
  // count_in_quantile counts them), for a caller that counts them in a pass of its own; the
  // refusals that concern the drawing.
  std::shared_ptr<plot::Figure> plot_counts(const QuantileCounts& counts,
                                            const ReliabilityRegressionPlotArgs& args = {}) const;

 private:
  std::vector<double> quantiles_;
};

}  // namespace kalvorcore::orvik::presentation
