#pragma once

// Chart data: the JSON twins of drawn charts, read back from finished axes.
//
// Each operation builds a new dict whose first key is "type" and whose last two keys
// are "xlabel" and "ylabel"; the lists between them run parallel, one entry per drawn
// element in drawing order. Values are texts, numbers, lists and none only, so the
// dict can be written as JSON as it is: a non-finite number is written as none.
// The axes are only read. Every operation runs under the error wrapper.

#include <string>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Axes.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

// "type" "line"; "x", "y": per line its points; "rgb": its colour as set (a text, or an
// RGBA list); "marker": its marker code ("None" without markers).
KALVOR_API Value get_line_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel);
// As the line data, with "type" "box" (a box plot is drawn as lines).
KALVOR_API Value get_box_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel);
// "type" "bar"; per rectangle its anchor "x", "y", its "width", signed "height" and fill
// "rgba" (four numbers in 0..1).
KALVOR_API Value get_bar_chart_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel);
// "type" "scatter"; the first drawn element must be a point collection (AttributeError
// otherwise): per point "x", "y" and "rgba", the colour its scale gives to `densities[i]`
// (IndexError when `densities` is shorter than the points); "marker" "o".
KALVOR_API Value get_scatter_plot_json(const plot::Axes& axis, const std::string& xlabel, const std::string& ylabel,
                                       const std::vector<double>& densities);
// "type" "image"; "values": the first image's cells row by row (IndexError when the axes
// hold no image); "xticks", "yticks", "xticklabels", "yticklabels"; the axes' own labels.
KALVOR_API Value get_images_json(const plot::Axes& axis);

}  // namespace kalvorcore::utils
