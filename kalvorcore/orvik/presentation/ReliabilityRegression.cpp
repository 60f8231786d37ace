/*
 * Draws reliability diagrams for regression: for each quantile level, the share of samples inside
 * the predicted quantile is plotted against the level, with one axes per output dimension and the
 * diagonal as perfect calibration. Levels are fixed at construction, either as a count spread
 * evenly over [0, 1] or as a given list, and are clamped to [eps, 1 − eps]. The plot overloads
 * check the kind and the tikz flag, count samples per level through count_in_quantile and pass the
 * counts to plot_counts, which turns them into frequencies, draws them and optionally saves.
 */
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/Decorator.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::orvik::presentation {

namespace {

// The diagrams' refusals are plain errors: an enclosing error wrapper reports them as
// internal faults of the caller, since the evaluation never hands a diagram such arguments.
template <class E>
[[noreturn]] void fail(std::string message) {
  throw E(std::move(message));
}

// Clamps each level into [eps, 1 − eps], so 0 becomes eps and 1 becomes 1 − eps, while inner
// levels pass unchanged.
std::vector<double> clipped(std::vector<double> q) {
  for (double& v : q) v = std::clamp(v, ReliabilityRegression::eps, 1.0 - ReliabilityRegression::eps);
  return q;
}

// Only these three kinds pass; any other string raises AssertionError before any distribution or
// figure is made.
void check_kind(const std::string& kind) {
  if (kind != "meanstd" && kind != "cauchy" && kind != "cumulative")
    fail<AssertionError>("Parameter 'kind' must be either 'meanstd', or 'cumulative'.");
}

}  // namespace

ReliabilityRegression::ReliabilityRegression(std::int64_t quantiles) {
  if (quantiles < 1) fail<ValueError>("No quantile levels provided.");
  // numpy's linspace(0, 1, Q): i * (1 / (Q - 1)), the last point exactly 1.
  const auto n = static_cast<std::size_t>(quantiles);
  std::vector<double> q(n, 0.0);
  // With a single level the vector stays {0.0}, which clamping turns into eps. For example, Q = 5
  // gives step 0.25 and levels 0, 0.25, 0.5, 0.75, 1.
  if (n > 1) {
    const double step = 1.0 / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<double>(i) * step;
    // i * step for the last index may round to just below 1, so the last point is set exactly.
    q[n - 1] = 1.0;
  }
  quantiles_ = clipped(std::move(q));
}

ReliabilityRegression::ReliabilityRegression(std::vector<double> quantiles) {
  if (quantiles.empty()) fail<ValueError>("No quantile levels provided.");
  // `!(v >= 0)` also catches NaN, as the comparison in the first test does.
  if (std::any_of(quantiles.begin(), quantiles.end(), [](double v) { return !(v >= 0.0); }))
    fail<AssertionError>("Found quantiles <= 0.");
  // NaN is already refused by the first test, so this one only catches values above 1; levels of
  // exactly 0 or 1 are accepted and clamped later.
  if (std::any_of(quantiles.begin(), quantiles.end(), [](double v) { return !(v <= 1.0); }))
    fail<AssertionError>("Found quantiles >= 1.");
  quantiles_ = clipped(std::move(quantiles));
}

ReliabilityRegression ReliabilityRegression::from_value(const Value& quantiles) {
  // An integer is a level count and a list holds explicit levels; each element must be a number,
  // and the error names that element's type rather than the list's.
  if (quantiles.is_int()) return ReliabilityRegression(quantiles.as_int());
  if (quantiles.is_list()) {
    std::vector<double> levels;
    for (const Value& v : quantiles.as_list()) {
      if (!v.is_number())
        fail<AttributeError>(fmt::format("Unknown type '{}' for param 'quantiles'.", type_text(v.type_name())));
      levels.push_back(v.as_float());
    }
    return ReliabilityRegression(std::move(levels));
  }
  fail<AttributeError>(fmt::format("Unknown type '{}' for param 'quantiles'.", type_text(quantiles.type_name())));
}

std::shared_ptr<plot::Figure> ReliabilityRegression::plot(const NdArray<double>& first, const NdArray<double>& second,
                                                          const NdArray<double>& y,
                                                          const ReliabilityRegressionPlotArgs& args) const {
  // The kind is checked before make_distribution, so a bad kind fails before the arrays are used.
  check_kind(args.kind);
  return plot(make_distribution(args.kind, first, second), y, args);
}

std::shared_ptr<plot::Figure> ReliabilityRegression::plot(const Distribution& X, const NdArray<double>& y,
                                                          const ReliabilityRegressionPlotArgs& args) const {
  check_kind(args.kind);
  if (args.tikz) fail<NotImplementedError>("Conversion to tikz code not supported in this fork of 'orvik'.");

  return plot_counts(count_in_quantile(X, y, quantiles_), args);
}

std::shared_ptr<plot::Figure> ReliabilityRegression::plot_counts(const QuantileCounts& counts,
                                                                 const ReliabilityRegressionPlotArgs& args) const {
  // Checked here too, so callers passing precomputed counts get the same refusal.
  if (args.tikz) fail<NotImplementedError>("Conversion to tikz code not supported in this fork of 'orvik'.");
  // frequency (Q, D): the share of covered samples per level and dimension; covariance
  // input has one joint flag per sample and counts as one dimension.
  const std::size_t Q = quantiles_.size();
  // inside is level-major: the count for level k and dimension d sits at k * D + d.
  if (counts.inside.size() != Q * counts.dims) fail<ValueError>("One count per level and dimension is needed.");
  const std::size_t N = counts.samples;
  const std::size_t D = counts.dims;
  std::vector<std::vector<double>> frequency(D, std::vector<double>(Q, 0.0));
  for (std::size_t k = 0; k < Q; ++k)
    for (std::size_t d = 0; d < D; ++d) {
      // For example, 150 of N = 200 samples inside at one level gives 0.75; with no samples every
      // frequency is NaN.
      frequency[d][k] = N == 0 ? std::nan("") : static_cast<double>(counts.inside[k * D + d]) / static_cast<double>(N);
    }

  if (args.feature_names && args.feature_names->size() != D)
    fail<AssertionError>(
        "Length of parameter 'feature_names' must be equal to the amount of dimensions. Input with full covariance "
        "matrices is interpreted as n_features=1.");

  std::shared_ptr<plot::Figure> fig = args.fig;
  std::vector<std::shared_ptr<plot::Axes>> axes;
  const int rows = static_cast<int>(D);
  if (!fig) {
    // A new figure stacks D rows, 7 inches wide and 3 inches tall per dimension; a given figure
    // instead gets D subplots added in a D × 1 grid.
    auto made = plot::subplots(rows, 1, {.figure = {.figsize = std::make_pair(7.0, 3.0 * static_cast<double>(D))}});
    fig = made.fig;
    axes = made.axes;
  } else {
    for (int d = 0; d < rows; ++d) axes.push_back(fig->add_subplot(rows, 1, d + 1));
  }

  // The curve joins the levels in ascending order, so that levels given unsorted do not
  // draw a zigzag; equal levels keep their given order.
  std::vector<std::size_t> order(Q);
  for (std::size_t k = 0; k < Q; ++k) order[k] = k;
  // For example, levels {0.9, 0.1, 0.5} give order {1, 2, 0}, so points are drawn at 0.1, 0.5, 0.9
  // with their matching frequencies.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return quantiles_[a] < quantiles_[b]; });
  std::vector<double> levels(Q);
  for (std::size_t k = 0; k < Q; ++k) levels[k] = quantiles_[order[k]];

  const std::string gray(utils::style::veskogray);
  for (std::size_t d = 0; d < D; ++d) {
    plot::Axes& ax = *axes[d];
    std::vector<double> observed(Q);
    for (std::size_t k = 0; k < Q; ++k) observed[k] = frequency[d][order[k]];
    ax.plot(levels, observed, {.linestyle = "-", .marker = "o"});
    ax.plot({0.0, 1.0}, {0.0, 1.0}, {.color = gray, .linestyle = "--"});
    ax.set_xlim(0.0, 1.0);
    ax.set_ylim(0.0, 1.0);
    ax.set_xlabel("Expected quantile");
    ax.set_ylabel("Observed frequency");
    ax.legend({.labels = {"Output", "Perfect Calibration"}});
    ax.grid(true);
    std::string title = "Reliability Regression Diagram";
    if (args.title_suffix) title += " - " + *args.title_suffix;
    // Without names, each title ends in the zero-padded dimension index, such as " - dim 03".
    title += args.feature_names ? " - " + (*args.feature_names)[d] : fmt::format(" - dim {:02d}", d);
    ax.set_title(std::move(title));
  }
  fig->tight_layout();
  // Saving follows tight_layout, so the file has the final layout of the returned figure.
  if (args.filename) fig->savefig(*args.filename, args.save_args);
  return fig;
}

}  // namespace kalvorcore::orvik::presentation
