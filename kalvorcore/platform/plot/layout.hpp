#pragma once

// Layout and scene building shared by the renderer and the read-back (internal).
// Coordinates are points (1/72 inch) from the figure's top-left corner, y downwards.

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/ticker.hpp"

namespace kalvorcore::plot::detail {

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

// Text extents in points, unrotated, as charts lay text out: the logical width, and a
// height from the ink top of the first line to the ink bottom of the last, where each
// reaches at least as far as the ink of "lp" in the same font (so that texts of one size
// line up whatever their letters). `ascent` is the first baseline's distance from the
// box's top, `top` the box's top below the top of the font's full line box, where pango
// draws from. Implemented with pango.
struct TextSize {
  double w = 0, h = 0, ascent = 0, top = 0;
};
TextSize measure_text(const std::string& text, double size, bool bold);

// A text placed on the figure: its rotated bounding box is aligned to (x, y) by ha/va
// (va "baseline" aligns the first line's baseline for unrotated text).
struct TextItem {
  std::string text{};
  double x = 0, y = 0;
  double size = 10;
  bool bold = false;
  Rgba color{};
  double rotation = 0;  // degrees, counter-clockwise
  std::string ha = "left", va = "baseline";
  std::optional<TextBox> bbox{};
  bool center_lines = false;  // multi-line texts centred line by line
};
// The item's rotated, aligned bounding box, and the top-left origin of the unrotated
// layout before rotation about (x, y).
Box text_bounds(const TextItem& t);
// The corners of the item's rotated text box on the figure (those of the unrotated text's
// top-left, top-right, bottom-left and bottom-right, in this order).
std::array<std::array<double, 2>, 4> text_corners(const TextItem& t);
// Whether the rotated text boxes of `a` and `b` come closer than `gap` points to each
// other (tested along the four edge directions of the two boxes; an empty text is no box).
bool texts_overlap(const TextItem& a, const TextItem& b, double gap = 0.0);

struct Segment {
  double x0, y0, x1, y1;
  Rgba color{};
  double width;
};

struct LegendEntryGeom {
  const Artist* handle = nullptr;
  Box handle_box{};
  TextItem label{};
};

// Whether a legend `legend_w` points wide goes below the plot rather than beside it: it
// does, whatever its height, when wider than 40 % of the figure's `figure_w`, or when the
// plot beside it would be less than half that wide (`plot_w`, what the figure leaves the
// plot between its left decorations and the legend).
bool legend_below(double legend_w, double plot_w, double figure_w);

struct LegendGeom {
  Box frame{};
  std::vector<LegendEntryGeom> entries{};
  std::optional<TextItem> title{};
  Rgba facecolor{}, edgecolor{};
  bool frameon = true;
  bool beside = false;  // right of the plot, within the figure's height
};

struct AxisView {
  std::vector<double> ticks{};      // in view, axis order
  std::vector<std::string> labels{};  // parallel
  std::vector<const Text*> label_styles{};  // fixed labels' own style, or null
  std::string offset_text{};
};

struct AxesScene {
  Box box{};
  std::pair<double, double> xlim, ylim;
  AxisView xview, yview;
  std::vector<Segment> tick_marks{};
  std::vector<Segment> spines{};
  std::vector<TextItem> texts{};  // tick labels, offset texts, axis labels, titles
  std::optional<LegendGeom> legend{};
  Box extent{};  // union of the box and every decoration
  double px(double x) const { return box.x + (x - xlim.first) / (xlim.second - xlim.first) * box.w; }
  double py(double y) const { return box.y + box.h - (y - ylim.first) / (ylim.second - ylim.first) * box.h; }
};

struct FigureLayout {
  double width = 0, height = 0;  // points
  std::unordered_map<const Axes*, Box> boxes;
  std::optional<TextItem> suptitle{};
};

FigureLayout compute_layout(const Figure& fig);
AxesScene build_scene(const Axes& ax, const Box& box);

// The texts `ax` holds (its `text` and `bar_label` texts) as drawn in `s`: the value labels
// of bars take one size and angle, set smaller (down to 5 points), then upright, should any
// touch a neighbouring label or bar, and are all left out where neither helps; texts centred
// on the cells of an image take one size, the largest at which every cell holds its text (at
// most their own size, at least 5 points), and are all left out where some cell is too small
// even then. In the order of the axes' children; texts outside the view or left out stay in
// with an empty text.
struct DataText {
  const Text* artist = nullptr;
  TextItem item{};
};
std::vector<DataText> data_texts(const Axes& ax, const AxesScene& s);

// Ticks of an axis of `ax` as its figure would draw them now.
std::vector<double> axis_ticks(const Axes& ax, bool x);
TickTexts axis_tick_texts(const Axes& ax, bool x);

}  // namespace kalvorcore::plot::detail
