/*
 * Draws a grouped bar chart under the bar style: each series gets one bar per category, shifted
 * within the category by its series index, with one x tick per category. Labels come from
 * format_bar_label. The legend can be moved to the style's outside position. A zero line is added
 * only after the y limits are final.
 */
#include "kalvorcore/utils/get_pyplot_bar.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::utils {

std::string format_bar_label(double value, std::optional<int> decimals) {
  if (std::isnan(value)) return "-";
  if (!decimals) return printf_format("%g", Value(value));
  if (*decimals < 0) throw ValueError(fmt::format("label_decimals must be 0 or more, not {}", *decimals));
  // With one decimal, -0.04 formats as "-0.0", which the next step turns into "0.0".
  std::string s = fmt::format("{:.{}f}", value, *decimals);
  // A value that rounds to zero reads as zero, never minus zero.
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

BarChart get_bar_chart_pyplot(const BarChartArgs& args) {
  return _basic_exception_wrapper([&] {
    style::mplcontext context(style::barplotenv());
    auto fig = plot::figure();
    auto ax = fig->add_subplot(1, 1, 1);
    const std::size_t n_series = args.values.size();
    if (n_series == 0) throw RuntimeError("No series elements given for drawing bar chart.");
    const std::size_t m = args.values[0].size();
    const double inner_gap_ratio = 0.1, outer_gap_ratio = 0.75;
    const double n = static_cast<double>(n_series);
    // With 2 series, width = 1 / (2 + 0.1 + 0.75) ≈ 0.351, inner gap ≈ 0.035 and outer gap ≈
    // 0.263, so the two bars span 0.737 and the outer gap fills the rest of the unit.
    const double width = 1.0 / (n + inner_gap_ratio * (n - 1) + outer_gap_ratio);
    const double inner_gap = width * inner_gap_ratio, outer_gap = width * outer_gap_ratio;
    std::vector<std::shared_ptr<plot::BarContainer>> containers;
    for (std::size_t i = 0; i < n_series; ++i) {
      std::vector<double> x, h;
      for (std::size_t c = 0; c < m; ++c) x.push_back(static_cast<double>(c) + static_cast<double>(i) * (width + inner_gap));
      // A NaN is drawn as a bar of height 0, while its label is made from the original value and
      // reads "-".
      for (double v : args.values[i]) h.push_back(std::isnan(v) ? 0.0 : v);
      auto bars = ax->bar(x, h, {.width = {width}, .align = "edge"});
      if (args.bar_cb) args.bar_cb(i, *bars);
      containers.push_back(bars);
    }
    if (args.ylimits) ax->set_ylim(args.ylimits->first, args.ylimits->second);
    const bool rotate = style::should_labels_rotate(args.category_names);
    std::vector<double> ticks;
    // The tick sits in the middle of the span the bars cover: for 2 series, (1 − 0.263) / 2 ≈
    // 0.368, half of 0.737.
    for (std::size_t c = 0; c < m; ++c) ticks.push_back(static_cast<double>(c) + (1.0 - outer_gap) / 2.0);
    std::vector<std::string> names;
    for (const Value& name : args.category_names) names.push_back(str(name));
    plot::TickLabelArgs tick_style;
    if (rotate) tick_style = {.rotation = style::xtick_rotation_degrees, .ha = "right"};
    ax->set_xticks(ticks, names, tick_style);
    ax->set_xlabel(args.xlabel);
    ax->set_ylabel(args.ylabel);
    ax->set_title(args.title);
    if (!args.hide_bar_labels) {
      // Value labels take the general y tick label size and sit in an edgeless box of the axes'
      // face colour.
      const double size = style::plotrc_general().at("ytick.labelsize").as_float();
      for (std::size_t i = 0; i < containers.size(); ++i) {
        std::vector<std::string> labels;
        for (double v : args.values[i]) labels.push_back(format_bar_label(v, args.label_decimals));
        ax->bar_label(*containers[i], {.labels = labels, .padding = 2, .fontsize = size,
                                       .bbox = plot::TextBox{.facecolor = ax->get_facecolor(), .edgecolor = "none", .pad = 0}});
      }
    }
    if (args.legend_opts) {
      plot::LegendArgs legend = *args.legend_opts;
      if (args.legend_outside) {
        // Options that already set loc, bbox_to_anchor or borderaxespad clash with the outside
        // placement and are reported as a repeated keyword argument, naming the first clash in
        // that order.
        const char* twice = !legend.loc.empty() ? "loc" : legend.bbox_to_anchor ? "bbox_to_anchor"
                            : legend.borderaxespad ? "borderaxespad" : nullptr;
        if (twice) throw TypeError(fmt::format("legend() got multiple values for keyword argument '{}'", twice));
        const Dict& pos = style::legend_outsidepos();
        const List& anchor = pos.at("bbox_to_anchor").as_list();
        legend.bbox_to_anchor = std::array<double, 2>{anchor.at(0).as_float(), anchor.at(1).as_float()};
        legend.borderaxespad = pos.at("borderaxespad").as_float();
        legend.loc = pos.at("loc").as_str();
      }
      ax->legend(legend);
    }
    // The limits are read after set_ylim or after bars are drawn, so the zero line depends on the
    // final range.
    auto [lo, hi] = ax->get_ylim();
    if (std::min(lo, hi) < 0 && std::max(lo, hi) > 0) ax->axhline(0, {.color = std::string(style::veskogray)});
    return BarChart{fig, ax};
  });
}

}  // namespace kalvorcore::utils
