#pragma once

// The grouped bar chart: for every category a group of bars side by side, one per
// series, each labelled with its value, in the house bar style.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

struct BarChartArgs {
  // The series in drawing order, each with one value per category; NaN marks a missing value.
  std::vector<std::vector<double>> values{};
  // One name per category (texts or integers).
  List category_names{};
  std::string title{};
  std::string xlabel{};
  std::string ylabel{};
  std::optional<std::pair<double, double>> ylimits{};
  // Legend options passed on unchanged (`labels` one per series, or `handles`); none: no legend.
  std::optional<plot::LegendArgs> legend_opts{};
  // Adds the placement of `style::legend_outsidepos` (TypeError when `legend_opts`
  // already place the legend).
  bool legend_outside = true;
  bool hide_bar_labels = false;
  // Decimals of the value labels; none: the general format ("%g").
  std::optional<int> label_decimals = 1;
  // Called with (series index, its bars) right after each series is drawn.
  std::function<void(std::size_t, plot::BarContainer&)> bar_cb{};
};

struct BarChart {
  std::shared_ptr<plot::Figure> figure;
  std::shared_ptr<plot::Axes> axes;
};

// Bar geometry in category units: width = 1 / (n + 0.1 (n − 1) + 0.75), inner gap
// 0.1·width, outer gap 0.75·width; series i starts at c + i (width + inner gap) and the
// tick stands at c + (1 − outer gap) / 2. NaN values are drawn as height 0 labelled "-".
// A horizontal `veskogray` line marks 0 when the y range spans both signs.
// Raises RuntimeError "No series elements given for drawing bar chart." for no series;
// series or names of another length than the first series are rejected by the charting
// facility (ValueError). Runs under the error wrapper, inside `barplotenv`.
KALVOR_API BarChart get_bar_chart_pyplot(const BarChartArgs& args);

// The value-label text: `decimals` fixed decimals (half-even on the exact value, never
// "-0.0"), or "%g" when none; "-" for NaN.
KALVOR_API std::string format_bar_label(double value, std::optional<int> decimals);

}  // namespace kalvorcore::utils
