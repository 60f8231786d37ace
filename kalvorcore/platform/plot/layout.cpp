/*
 * Computes where a figure's axes, colour bars and decorations go, in points with y growing
 * downward. compute_layout places axes at fixed rectangles or in grid cells. Under a layout engine
 * it runs three passes; each pass measures every axes' decorations through build_scene and widens
 * the column and row margins of the next pass by them. build_scene turns one axes and its plot box
 * into spines, tick marks, texts and a legend, and grows an extent box from which the layout reads
 * decoration sizes. legend_geom arranges and places legends, text_bounds, text_corners and
 * texts_overlap give the geometry of rotated text, and axis_ticks and axis_tick_texts lay out the
 * whole figure to learn an axis' length.
 */
#include "kalvorcore/platform/plot/layout.hpp"

#include "kalvorcore/platform/plot/tick_labels.hpp"

#include <algorithm>
#include <cmath>

namespace kalvorcore::plot::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
// How far a category axis' tick labels may reach across it, as a share of the room the
// figure gives the axes that way: the plot keeps most of the figure.
constexpr double kCategoryReach = 0.3;

// The smallest box holding both. A zero-size box still stretches the result to include its point,
// which is how tick ends and label starts grow an extent.
Box unite(const Box& a, const Box& b) {
  double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  double x1 = std::max(a.right(), b.right()), y1 = std::max(a.bottom(), b.bottom());
  return {x0, y0, x1 - x0, y1 - y0};
}

// Lays out the whole figure only to read this axes' box width or height; 350 by 250 points are
// used when there is no figure or the axes got no box.
double length_of(const Axes& ax, bool x) {
  auto fig = ax.get_figure();
  if (fig) {
    FigureLayout l = compute_layout(*fig);
    auto it = l.boxes.find(&ax);
    if (it != l.boxes.end()) return x ? it->second.w : it->second.h;
  }
  return x ? 350.0 : 250.0;
}

AxisView axis_view(const Axes& ax, bool is_x, double length) {
  const AxisState& a = is_x ? ax.xaxis() : ax.yaxis();
  // Reversed limits are swapped, so the in-view test and the tick search both run from low to
  // high.
  auto [lo, hi] = is_x ? ax.get_xlim() : ax.get_ylim();
  if (lo > hi) std::swap(lo, hi);
  // A relative tolerance, never below 1e-9, so a fixed tick that equals a limit up to rounding
  // stays in view.
  const double tol = 1e-9 * std::max(1.0, hi - lo);
  AxisView v;
  if (a.fixed_ticks) {
    const auto& t = *a.fixed_ticks;
    std::vector<double> in_view;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] < lo - tol || t[i] > hi + tol) continue;
      v.ticks.push_back(t[i]);
      // A fixed label is taken from the same index as its tick, so non-empty fixed labels must
      // cover every fixed tick; each kept label's Text also supplies its style.
      if (!a.fixed_labels.empty()) {
        v.labels.push_back(a.fixed_labels[i]->get_text());
        v.label_styles.push_back(a.fixed_labels[i].get());
      }
    }
    if (a.fixed_labels.empty()) {
      auto f = format_ticks(v.ticks);
      v.labels = f.labels;
      v.offset_text = f.offset_text;
      v.label_styles.assign(v.ticks.size(), nullptr);
    }
    return v;
  }
  const double per = a.labelsize * (is_x ? 3.0 : 2.0);
  // Roughly one interval per three label sizes of length on x and per two on y, between 1 and 9: a
  // 300-point x axis with 10-point labels gives floor(300 / 30) = 10, clamped to 9, and a
  // 100-point one gives 3.
  int bins = std::clamp(static_cast<int>(std::floor(length / per)), 1, 9);
  v.ticks = nice_ticks(lo, hi, bins);
  auto f = format_ticks(v.ticks);
  v.labels = f.labels;
  v.offset_text = f.offset_text;
  v.label_styles.assign(v.ticks.size(), nullptr);
  return v;
}

bool outward(const std::string& dir) { return dir == "out" || dir == "inout"; }

// Index 0 ("best") is never placed directly, because the search tries indices 1 to 10. A
// horizontal 0 aligns the legend's left edge and 1 its right edge; a vertical 1 aligns its top.
const double kLocs[][2] = {
    // (h, v) alignment fractions, v measured upwards; index = position in the loc list.
    {1, 1}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 0.5}, {0, 0.5}, {1, 0.5}, {0.5, 0}, {0.5, 1}, {0.5, 0.5}};
const char* kLocNames[] = {"best",        "upper right", "upper left",   "lower left",   "lower right", "right",
                           "center left", "center right", "lower center", "upper center", "center"};

// Unknown names fall back to index 0, "best".
int loc_index(const std::string& loc) {
  for (int i = 0; i < 11; ++i)
    if (loc == kLocNames[i]) return i;
  return 0;
}

// Whether the segment (x0, y0)–(x1, y1) meets the rectangle r (Liang–Barsky clipping).
bool segment_hits(double x0, double y0, double x1, double y1, const Box& r) {
  // Example: the segment (0,5)–(10,5) against x 2..4 and y 0..10. The left edge gives t0 = 0.2 and
  // the right edge t1 = 0.4; the horizontal edges are parallel with q ≥ 0, and 0.2 ≤ 0.4 means a
  // hit.
  double t0 = 0, t1 = 1;
  const double dx = x1 - x0, dy = y1 - y0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - r.x, r.right() - x0, y0 - r.y, r.bottom() - y0};
  for (int i = 0; i < 4; ++i) {
    // A segment parallel to an edge misses only when it lies wholly outside that edge's side.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// How much drawn data a legend at `r` would hide: vertices and line segments inside it,
// scatter points, and bars it overlaps ("best" picks the emptiest candidate). Twins
// drawn over the same plot area count too.
double badness_of(const Axes& ax, const AxesScene& own, const Box& r) {
  double n = 0;
  auto inside = [&](double x, double y) { return x >= r.x && x <= r.right() && y >= r.y && y <= r.bottom(); };
  // The scene is copied with this axes' own limits, so a twin's data is mapped through its own
  // scales onto the shared plot box.
  AxesScene s = own;
  s.xlim = ax.get_xlim();
  s.ylim = ax.get_ylim();
  // The same widening as build_scene, so px and py never divide by a zero span.
  if (s.ylim.first == s.ylim.second) s.ylim.second += 1;
  if (s.xlim.first == s.xlim.second) s.xlim.second += 1;
  for (const auto& c : ax.get_children()) {
    switch (c->kind()) {
      case Artist::Kind::line: {
        auto& l = static_cast<const Line2D&>(*c);
        const auto &xs = l.get_xdata(), &ys = l.get_ydata();
        double px0 = 0, py0 = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          // Where a line mixes axes fractions and data, each axis is mapped in its own coordinate
          // system when placing the vertex.
          double px = l.coords() == Coords::xaxes_ydata ? s.box.x + xs[i] * s.box.w : s.px(xs[i]);
          double py = l.coords() == Coords::xdata_yaxes ? s.box.bottom() - ys[i] * s.box.h : s.py(ys[i]);
          // Each vertex adds at most one. A vertex inside the box counts; otherwise the segment
          // from the previous vertex counts when it crosses the box, unless the line has no line
          // style.
          if (inside(px, py)) n += 1;
          else if (i > 0 && l.get_linestyle() != "None" && segment_hits(px0, py0, px, py, r)) n += 1;
          px0 = px, py0 = py;
        }
        break;
      }
      case Artist::Kind::path_collection:
        for (auto& o : static_cast<const PathCollection&>(*c).get_offsets())
          if (inside(s.px(o[0]), s.py(o[1]))) n += 1;
        break;
      case Artist::Kind::rectangle: {
        auto& b = static_cast<const Rectangle&>(*c);
        double x0 = s.px(b.get_x()), x1 = s.px(b.get_x() + b.get_width());
        double y0 = s.py(b.get_y()), y1 = s.py(b.get_y() + b.get_height());
        // A bar counts once when its pixel rectangle overlaps the candidate with positive area;
        // touching edges do not count.
        if (std::min(x0, x1) < r.right() && std::max(x0, x1) > r.x && std::min(y0, y1) < r.bottom() &&
            std::max(y0, y1) > r.y)
          n += 1;
        break;
      }
      default:
        break;
    }
  }
  return n;
}

double badness(const Axes& ax, const AxesScene& s, const Box& r) {
  double n = badness_of(ax, s, r);
  if (auto fig = ax.get_figure()) {
    // The twin family is the twin's parent, or the axes itself, plus every axes whose twin parent
    // that is; the axes in hand is not counted twice.
    const Axes* root = ax.twin_parent() ? ax.twin_parent().get() : &ax;
    for (const auto& other : fig->axes())
      if (other.get() != &ax && (other.get() == root || other->twin_parent().get() == root))
        n += badness_of(*other, s, r);
  }
  return n;
}

// Room for a text that belongs to `ax`: across its share of the figure's columns (along
// its share of the rows for a rotated label), less the layout's pad at both ends; and, for
// axes spanning every column, the figure's inner edges, between which a centred text may
// shift sideways instead of pushing the layout.
struct TextRoom {
  // Infinite defaults mean no limit, which is what an axes without a figure gets.
  double width = INFINITY, height = INFINITY;
  double left = -INFINITY, right = INFINITY;
};

TextRoom text_room(const Axes& ax) {
  TextRoom room;
  auto fig = ax.get_figure();
  if (!fig) return room;
  const auto [wi, hi] = fig->get_size_inches();
  const double W = wi * 72.0, H = hi * 72.0;
  const RcParams& p = fig->settings();
  const bool tight = fig->get_layout_engine() == "tight";
  // Tight layout pads by 1.08 × font.size points; otherwise the constrained-layout pads, given in
  // inches, are scaled by 72.
  const double w_pad =
      tight ? 1.08 * p.get_double("font.size") : p.get_double("figure.constrained_layout.w_pad") * 72.0;
  const double h_pad =
      tight ? 1.08 * p.get_double("font.size") : p.get_double("figure.constrained_layout.h_pad") * 72.0;
  double wshare = 1, hshare = 1;
  bool spans_all = true;
  // An axes without a grid cell keeps the whole figure as its share and counts as spanning every
  // column.
  if (ax.cell && ax.cell->gridspec) {
    const auto& c = *ax.cell;
    const int C = ax.cell->gridspec->ncols(), R = ax.cell->gridspec->nrows();
    wshare = static_cast<double>(c.col1 - c.col0 + 1) / C;
    hshare = static_cast<double>(c.row1 - c.row0 + 1) / R;
    spans_all = c.col0 == 0 && c.col1 == C - 1;
  }
  // Example: a 6.4-inch figure is 460.8 points wide, so an axes in one of two columns with a
  // 10.8-point pad gets 230.4 − 21.6 = 208.8 points.
  room.width = std::max(0.0, W * wshare - 2 * w_pad);
  room.height = std::max(0.0, H * hshare - 2 * h_pad);
  if (spans_all) room.left = w_pad, room.right = W - w_pad;
  return room;
}

// `text` broken at spaces into lines at most `limit` wide; a word wider than that on its
// own is shortened with an ellipsis. Lines that fit, and the text's own line breaks, stay.
std::string fitted(const std::string& text, double size, bool bold, double limit) {
  // Text that already fits is returned untouched; only overwide text is rebuilt.
  if (text.empty() || measure_text(text, size, bold).w <= limit) return text;
  std::string out;
  std::size_t start = 0;
  // The <= bound turns a trailing newline into a final empty line, so the text's own breaks
  // survive.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!out.empty() || start > 0) out += '\n';
    if (measure_text(line, size, bold).w <= limit) {
      out += line;
    } else {
      std::string current;
      std::size_t pos = 0;
      // An overwide single word is shortened. A newline goes before each flushed piece unless the
      // output is empty or already ends in one.
      auto flush = [&] {
        if (current.empty()) return;
        if (measure_text(current, size, bold).w > limit) current = shortened(current, size, bold, limit);
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += current;
        current.clear();
      };
      while (pos <= line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string::npos) space = line.size();
        const std::string word = line.substr(pos, space - pos);
        pos = space + 1;
        // Runs of spaces give empty words, which are dropped, so such runs collapse to single
        // spaces.
        if (word.empty()) continue;
        const std::string joined = current.empty() ? word : current + " " + word;
        // The first word of a line is always taken, even when too wide, and flush shortens it.
        // With room for "alpha beta" but not "alpha beta gamma", the result is "alpha beta", a
        // newline, then "gamma".
        if (current.empty() || measure_text(joined, size, bold).w <= limit)
          current = joined;
        else
          flush(), current = word;
      }
      flush();
    }
    start = end + 1;
  }
  return out;
}

// Legends of more entries than one column holds take several, filled column by column.
// One beside the plot (anchored right of it, or put there as crowded) stands within the
// figure's height and takes no height from the plot; where `legend_below` says so, whatever
// its height, it goes below the plot instead, in as many columns as the figure's width
// holds, and in smaller type (5 points at least) should it otherwise leave the data less
// than half the figure's height.
LegendGeom legend_geom(const Axes& ax, const Legend& lg, const AxesScene& s) {
  LegendGeom g;
  const RcParams& p = ax.settings();
  double fs = lg.fontsize();
  double borderpad = 0, spacing = 0, hl = 0, hh = 0, textpad = 0, colgap = 0;
  // Every spacing is an rc factor times the font size, so calling this again after a size change
  // rescales the whole legend.
  auto scale_to = [&](double size) {
    fs = size;
    borderpad = p.get_double("legend.borderpad") * fs;
    spacing = p.get_double("legend.labelspacing") * fs;
    hl = p.get_double("legend.handlelength") * fs;
    hh = p.get_double("legend.handleheight") * fs;
    textpad = p.get_double("legend.handletextpad") * fs;
    colgap = p.get_double("legend.columnspacing") * fs;
  };
  scale_to(fs);
  std::vector<std::string> labels;
  for (const auto& e : lg.entries()) labels.push_back(e.label);
  std::vector<TextSize> sizes;
  std::optional<TextSize> title_size;
  double fw = 0, fh = 0;
  std::size_t ncols = 1, nrows = labels.size();
  std::vector<double> col_x, row_y;  // offsets from the first entry's top-left
  double title_h = 0;
  // Fills column by column: entry i goes to column i / nrows and row i % nrows. The column count
  // is recomputed from the row count so that no column is empty: 5 entries asked for 4 columns
  // take 2 rows, hence only 3 columns.
  auto arrange = [&](std::size_t cols) {
    const std::size_t n = sizes.size();
    ncols = std::clamp<std::size_t>(cols, 1, std::max<std::size_t>(n, 1));
    nrows = n == 0 ? 0 : (n + ncols - 1) / ncols;
    if (nrows > 0) ncols = (n + nrows - 1) / nrows;
    col_x.assign(ncols + 1, 0);
    row_y.assign(nrows + 1, 0);
    // Each row is at least the handle height tall; each column holds handle, text pad and its
    // widest label.
    std::vector<double> col_w(ncols, 0), row_h(nrows, hh);
    for (std::size_t i = 0; i < n; ++i) {
      col_w[i / std::max<std::size_t>(nrows, 1)] =
          std::max(col_w[i / std::max<std::size_t>(nrows, 1)], hl + textpad + sizes[i].w);
      row_h[i % nrows] = std::max(row_h[i % nrows], sizes[i].h);
    }
    for (std::size_t c = 0; c < ncols; ++c) col_x[c + 1] = col_x[c] + col_w[c] + (c + 1 < ncols ? colgap : 0);
    for (std::size_t r = 0; r < nrows; ++r) row_y[r + 1] = row_y[r] + row_h[r] + (r + 1 < nrows ? spacing : 0);
    double w = col_x[ncols];
    title_h = 0;
    if (title_size) {
      w = std::max(w, title_size->w);
      title_h = title_size->h + spacing;
    }
    // fw and fh include the border pad on both sides and the title, which can also widen the
    // frame.
    fw = w + 2 * borderpad, fh = title_h + row_y[nrows] + 2 * borderpad;
  };
  auto measure = [&] {
    sizes.clear();
    for (const auto& l : labels) sizes.push_back(measure_text(l, fs, false));
    title_size.reset();
    if (!lg.title().empty()) title_size = measure_text(lg.title(), fs, false);
    // Keeps the current column count, so measuring after scale_to or relabelling does not reset
    // the arrangement.
    arrange(ncols);
  };
  measure();
  auto fig = ax.get_figure();
  // Without a figure both sizes are infinite, so every fit against them passes.
  const double W = fig ? fig->get_size_inches().first * 72.0 : INFINITY;
  const double H = fig ? fig->get_size_inches().second * 72.0 : INFINITY;
  const double w_pad = p.get_double("figure.constrained_layout.w_pad") * 72.0;
  const double h_pad = p.get_double("figure.constrained_layout.h_pad") * 72.0;
  // The fewest columns that keep the legend at most `height` tall.
  auto columns_for = [&](double height) {
    // Tries 1, 2, … columns and stops at the first that fits; when none fits, the legend is left
    // as a single row of all entries.
    for (std::size_t c = 1; c <= std::max<std::size_t>(sizes.size(), 1); ++c) {
      arrange(c);
      if (fh <= height) return;
    }
  };
  const double pad = lg.borderaxespad() * fs;
  int li = loc_index(lg.loc());
  // With bbox_to_anchor the anchor shrinks to a zero-size point in axes fractions, and the pad
  // then pushes the legend away from that point: an "upper left" legend anchored at (1.02, 0.5)
  // puts its top-left corner pad points right of and below the point.
  auto place = [&](int idx) {
    double hfrac = kLocs[idx][0], vfrac = kLocs[idx][1];
    Box anchor = s.box;
    if (lg.bbox_to_anchor()) {
      auto a = *lg.bbox_to_anchor();
      anchor = {s.box.x + a[0] * s.box.w, s.box.bottom() - a[1] * s.box.h, 0, 0};
    }
    // Inside the anchor box shrunk by the pad; the legend's (h, v) point on the box's (h, v) point.
    double ax0 = anchor.x + pad, ax1 = anchor.right() - pad;
    double ay0 = anchor.y + pad, ay1 = anchor.bottom() - pad;  // top, bottom (y down)
    // Centred positions ignore the pad.
    double x = hfrac == 0 ? ax0 : hfrac == 1 ? ax1 - fw : (anchor.x + anchor.w / 2) - fw / 2;
    double y = vfrac == 1 ? ay0 : vfrac == 0 ? ay1 - fh : (anchor.y + anchor.h / 2) - fh / 2;
    return Box{x, y, fw, fh};
  };
  // Beside the plot, within the figure's height: as many columns as that asks for, centred
  // on the plot's height as far as the figure lets it.
  auto beside = [&](double x, double centre) {
    columns_for(H - 2 * h_pad);
    g.beside = true;
    // The max keeps the clamp's range valid when the legend is taller than the figure's inner
    // height; the legend then starts at the top pad.
    return Box{x, std::clamp(centre - fh / 2, h_pad, std::max(h_pad, H - h_pad - fh)), fw, fh};
  };
  Box frame;
  if (li == 0 && !lg.bbox_to_anchor()) {
    double best = INFINITY;
    // Only a strictly smaller badness replaces the best, so ties keep the earlier candidate and
    // "upper right" wins among equally empty places.
    for (int idx = 1; idx <= 10; ++idx) {
      Box cand = place(idx);
      double b = badness(ax, s, cand);
      if (b < best) best = b, frame = cand;
    }
    // Beside the plot area as the house style's outside legend stands: its left-centre
    // point 1.02 plot widths right of the left edge, at half the height, with no pad. Its
    // texts wrap at a quarter of the figure's width, so that long ones leave the plot room.
    // Should the layout have left somewhat less room than that (a legend that only now, in
    // a narrower plot, found its place crowded), they wrap tighter, to end at the figure's
    // pad; in the layout's first passes, which leave no room yet, they keep that width.
    if (best > 0 && lg.beside_when_crowded()) {
      const double x = s.box.x + 1.02 * s.box.w;
      if (fig) {
        const double frame_pad = hl + textpad + 2 * borderpad;
        const double room = W - w_pad - x;
        const std::vector<std::string> given = labels;
        // Each limit rewraps the original labels, so wrapping never compounds. For W = 460.8 the
        // first limit is 115.2 points; if the frame is still wider than the room, the labels wrap
        // at the room less the frame's own pads, unless that limit is below 57.6.
        for (double limit : {W / 4, room - frame_pad}) {
          if (limit < W / 8) break;
          labels = given;
          for (auto& l : labels) l = fitted(l, fs, false, limit);
          measure();
          if (fw <= room) break;
        }
      }
      frame = beside(x, s.box.y + s.box.h / 2);
    } else if (fh > s.box.h - 2 * pad) {
      columns_for(s.box.h - 2 * pad);
      best = INFINITY;
      for (int idx = 1; idx <= 10; ++idx) {
        const Box cand = place(idx);
        const double b = badness(ax, s, cand);
        if (b < best) best = b, frame = cand;
      }
    }
  } else {
    // "best" with an anchor is placed as "upper right".
    const int idx = li == 0 ? 1 : li;
    // An anchor at or beyond the plot's right edge, with the legend's left edge on it, counts as
    // beside: the legend then follows the figure-height column rule instead of the plot's.
    const bool right_of_plot = lg.bbox_to_anchor() && (*lg.bbox_to_anchor())[0] >= 1.0 && kLocs[idx][0] == 0;
    if (right_of_plot) {
      const Box at = place(idx);
      frame = beside(at.x, at.y + at.h / 2);
    } else {
      // Anchored legends keep their column count; unanchored ones take more columns to fit within
      // the plot's height.
      if (!lg.bbox_to_anchor() && fh > s.box.h - 2 * pad) columns_for(s.box.h - 2 * pad);
      frame = place(idx);
    }
  }
  // Too wide beside the plot: below it, across the figure. The plot's width is what the
  // figure leaves beside its left decorations and the legend, which stands `anchor` plot
  // widths right of the plot's left edge.
  const double anchor = lg.bbox_to_anchor() ? (*lg.bbox_to_anchor())[0] : 1.02;
  if (g.beside && fig && legend_below(frame.w, (W - 2 * w_pad - (s.box.x - s.extent.x) - frame.w) / anchor, W)) {
    g.beside = false;
    const double room_w = W - 2 * w_pad;
    // The decorations above and below the plot, besides the legend.
    const double gap = std::max(pad, h_pad);
    // What the figure's height must hold besides the legend: the decorations above and below the
    // plot, the pads at both ends and the gap to the legend.
    const double others = (s.box.y - s.extent.y) + (s.extent.bottom() - s.box.bottom()) + 2 * h_pad + gap;
    // Goes from one column per entry down to one and takes the first arrangement within the
    // figure's inner width; the final arrange also covers the loop ending at one column without
    // having tried it.
    auto most_columns = [&] {
      std::size_t c = std::max<std::size_t>(sizes.size(), 1);
      for (; c > 1; --c) {
        arrange(c);
        if (fw <= room_w) break;
      }
      arrange(c);
    };
    // Shrinks the type half a point per step until the legend needs at most half the figure's
    // height less the other decorations; at 5 points it stops there whatever the height.
    for (double size = lg.fontsize();; size = std::max(5.0, size - 0.5)) {
      scale_to(size);
      measure();
      most_columns();
      if (fh <= 0.5 * H - others) break;
      if (size <= 5.0) {
        // Last, shorter handles and narrower gaps between the columns, for one more column.
        hl = 1.5 * fs, colgap = fs;
        most_columns();
        break;
      }
    }
    const double x = std::clamp(s.box.x + s.box.w / 2 - fw / 2, w_pad, std::max(w_pad, W - w_pad - fw));
    // Centred horizontally on the plot within the pads, a gap below everything else the axes
    // draws.
    frame = {x, s.extent.bottom() + gap, fw, fh};
  }
  g.frame = frame;
  double y = frame.y + borderpad;
  if (title_size) {
    TextItem t;
    t.text = lg.title();
    t.size = fs;
    t.color = lg.labelcolor().rgba();
    t.x = frame.x + frame.w / 2;
    t.y = y;
    t.ha = "center";
    t.va = "top";
    g.title = t;
    y += title_h;
  }
  for (std::size_t i = 0; i < lg.entries().size(); ++i) {
    const auto& e = lg.entries()[i];
    // The same column-major order as arrange, so entry i uses the offsets computed there;
    // labels[i] holds the text as wrapped, if it was.
    const std::size_t col = i / nrows, row = i % nrows;
    // A row's height is its offset span less the spacing after it; the last row has no spacing
    // after it.
    const double top = y + row_y[row], rh = row_y[row + 1] - row_y[row] - (row + 1 < nrows ? spacing : 0);
    const double left = frame.x + borderpad + col_x[col];
    LegendEntryGeom eg;
    eg.handle = e.handle.get();
    // The handle is centred vertically in its row; the label starts after the handle and the text
    // pad.
    eg.handle_box = {left, top + (rh - hh) / 2, hl, hh};
    eg.label.text = labels[i];
    eg.label.size = fs;
    eg.label.color = lg.labelcolor().rgba();
    eg.label.x = left + hl + textpad;
    eg.label.y = top + rh / 2;
    eg.label.ha = "left";
    eg.label.va = "center";
    g.entries.push_back(eg);
  }
  g.frameon = lg.frameon();
  return g;
}

// The top of the y axis' offset text ("1e−5" above the plot area), or `box.y`.
double offset_text_top(const Axes& ax, const Box& box) {
  // Mirrors where build_scene puts the y offset text, bottom-aligned 3 points above the plot top,
  // so that titles can stand above it. Returns box.y when the axes or its y axis is hidden, draws
  // no tick labels, or has no offset text.
  const AxisState& a = ax.yaxis();
  if (!ax.get_visible() || !ax.axis_on() || !a.visible || !(a.labels_on[0] || a.labels_on[1])) return box.y;
  AxisView v = axis_view(ax, false, box.h);
  if (v.offset_text.empty()) return box.y;
  return box.y - 3 - measure_text(v.offset_text, a.labelsize, false).h;
}

}  // namespace

// Example: on a 460.8-point figure a 200-point legend exceeds 0.4 × 460.8 ≈ 184 and goes below, as
// does any legend that leaves the plot less than 230.4 points.
bool legend_below(double legend_w, double plot_w, double figure_w) {
  return legend_w > 0.4 * figure_w || plot_w < 0.5 * figure_w;
}

Box text_bounds(const TextItem& t) {
  TextSize s = measure_text(t.text, t.size, t.bold);
  // At 90 degrees c = 0 and sn = 1, so the corners become x = {0, 0, h, h} and y = {0, −w, 0, −w}:
  // a w × h text occupies a box h wide and w tall.
  const double th = t.rotation * kPi / 180.0;
  const double c = std::cos(th), sn = std::sin(th);
  // Corners of the unrotated layout (origin top-left, y down) rotated counter-clockwise on screen.
  double xs[4], ys[4];
  const double cx[4] = {0, s.w, 0, s.w}, cy[4] = {0, 0, s.h, s.h};
  for (int i = 0; i < 4; ++i) {
    xs[i] = cx[i] * c + cy[i] * sn;
    ys[i] = -cx[i] * sn + cy[i] * c;
  }
  double minx = *std::min_element(xs, xs + 4), maxx = *std::max_element(xs, xs + 4);
  double miny = *std::min_element(ys, ys + 4), maxy = *std::max_element(ys, ys + 4);
  double bw = maxx - minx, bh = maxy - miny;
  // Horizontal alignment refers to the rotated bounding box, not to the text's own direction.
  double left = t.ha == "left" ? t.x : t.ha == "right" ? t.x - bw : t.x - bw / 2;
  double top;
  // "baseline" uses the font ascent only for unrotated text; rotated text aligns its bounding
  // box's bottom instead, and any alignment other than top or bottom centres.
  if (t.va == "top")
    top = t.y;
  else if (t.va == "bottom")
    top = t.y - bh;
  else if (t.va == "baseline" && t.rotation == 0)
    top = t.y - s.ascent;
  else if (t.va == "baseline")
    top = t.y - bh;
  else
    top = t.y - bh / 2;
  return {left, top, bw, bh};
}

// Returns the four corners in the unrotated order top-left, top-right, bottom-left, bottom-right,
// rotated and shifted so that their bounding box is exactly text_bounds; corners 1 and 2 end the
// two edges that leave corner 0.
std::array<std::array<double, 2>, 4> text_corners(const TextItem& t) {
  const TextSize s = measure_text(t.text, t.size, t.bold);
  const Box b = text_bounds(t);
  const double th = t.rotation * kPi / 180.0;
  const double c = std::cos(th), sn = std::sin(th);
  const double cx[4] = {0, s.w, 0, s.w}, cy[4] = {0, 0, s.h, s.h};
  double xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    xs[i] = cx[i] * c + cy[i] * sn;
    ys[i] = -cx[i] * sn + cy[i] * c;
  }
  const double minx = *std::min_element(xs, xs + 4), miny = *std::min_element(ys, ys + 4);
  std::array<std::array<double, 2>, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = {b.x + xs[i] - minx, b.y + ys[i] - miny};
  return out;
}

bool texts_overlap(const TextItem& a, const TextItem& b, double gap) {
  if (a.text.empty() || b.text.empty()) return false;
  const auto ca = text_corners(a), cb = text_corners(b);
  // Two convex boxes are apart when, along the normal of one of their edges, their
  // projections are (separating axes).
  for (const auto* box : {&ca, &cb}) {
    for (std::size_t e : {1u, 2u}) {
      double nx = (*box)[e][0] - (*box)[0][0], ny = (*box)[e][1] - (*box)[0][1];
      const double len = std::hypot(nx, ny);
      // Zero-length edges, from text measured as zero size, give no axis.
      if (len == 0) continue;
      nx /= len, ny /= len;
      double a0 = INFINITY, a1 = -INFINITY, b0 = INFINITY, b1 = -INFINITY;
      for (std::size_t i = 0; i < 4; ++i) {
        const double pa = ca[i][0] * nx + ca[i][1] * ny, pb = cb[i][0] * nx + cb[i][1] * ny;
        a0 = std::min(a0, pa), a1 = std::max(a1, pa), b0 = std::min(b0, pb), b1 = std::max(b1, pb);
      }
      // Projections must be at least `gap` apart to separate the boxes, so boxes closer than that
      // on every axis count as overlapping.
      if (a1 + gap <= b0 || b1 + gap <= a0) return false;
    }
  }
  return true;
}

namespace {

// A text moved sideways, as little as needed, to lie between the room's edges.
void keep_inside(TextItem& t, const TextRoom& room) {
  const Box b = text_bounds(t);
  // Text wider than the room stays where it is; an infinite room never moves it.
  if (b.w > room.right - room.left) return;
  if (b.x < room.left)
    t.x += room.left - b.x;
  else if (b.right() > room.right)
    t.x -= b.right() - room.right;
}

}  // namespace

AxesScene build_scene(const Axes& ax, const Box& box) {
  AxesScene s;
  s.box = box;
  // The extent starts as the plot box and grows with every mark and text; compute_layout reads
  // decoration sizes from it.
  s.extent = box;
  s.xlim = ax.get_xlim();
  s.ylim = ax.get_ylim();
  // Equal limits are widened by one, so s.px and s.py never divide by a zero span.
  if (s.xlim.first == s.xlim.second) s.xlim.second += 1;
  if (s.ylim.first == s.ylim.second) s.ylim.second += 1;
  // A hidden axes keeps only its box and limits, so it reserves no decoration space.
  if (!ax.get_visible()) return s;
  const bool on = ax.axis_on();
  const TextRoom room = text_room(ax);
  // Spines.
  const auto& sp = ax.spines();
  if (on) {
    // Spines in the order left, right, bottom, top.
    if (sp[0].visible) s.spines.push_back({box.x, box.y, box.x, box.bottom(), sp[0].color.rgba(), sp[0].linewidth});
    if (sp[1].visible) s.spines.push_back({box.right(), box.y, box.right(), box.bottom(), sp[1].color.rgba(), sp[1].linewidth});
    if (sp[2].visible) s.spines.push_back({box.x, box.bottom(), box.right(), box.bottom(), sp[2].color.rgba(), sp[2].linewidth});
    if (sp[3].visible) s.spines.push_back({box.x, box.y, box.right(), box.y, sp[3].color.rgba(), sp[3].linewidth});
  }
  // Per side (index 0 bottom or left, 1 top or right), the outer edge of the tick labels. It
  // starts as a point on the spine, so an axis label has a reference even without tick labels.
  std::array<Box, 2> xlabel_ext{Box{box.x, box.bottom(), 0, 0}, Box{box.x, box.y, 0, 0}};
  std::array<Box, 2> ylabel_ext{Box{box.x, box.y, 0, 0}, Box{box.right(), box.y, 0, 0}};
  auto add_text = [&](const TextItem& t) {
    Box b = text_bounds(t);
    s.texts.push_back(t);
    s.extent = unite(s.extent, b);
    return b;
  };
  // X axis.
  if (on && ax.xaxis().visible) {
    const AxisState& a = ax.xaxis();
    s.xview = axis_view(ax, true, box.w);
    for (int side = 0; side < 2; ++side) {
      const double edge = side == 0 ? box.bottom() : box.y;
      const double sgn = side == 0 ? 1 : -1;
      const double out_len = outward(a.direction) ? a.tick_length : 0;
      if (a.ticks_on[side]) {
        for (double t : s.xview.ticks) {
          double x = s.px(t);
          // "out" ticks run from the spine outward, "in" ticks inward, and "inout" half each way;
          // sgn makes outward point down on the bottom side and up on the top side. A bottom inout
          // tick of length 4 spans edge − 2 to edge + 2.
          double y0 = a.direction == "out" ? edge : edge - sgn * a.tick_length * (a.direction == "in" ? 1 : 0.5);
          double y1 = a.direction == "in" ? edge : edge + sgn * a.tick_length * (a.direction == "out" ? 1 : 0.5);
          s.tick_marks.push_back({x, y0, x, y1, a.tick_color.rgba(), a.tick_width});
          s.extent = unite(s.extent, Box{x, std::min(y0, y1), 0, std::fabs(y1 - y0)});
        }
      }
      // The label extent starts beyond the outward part of the ticks, but only on a side where
      // those ticks are drawn.
      Box ext{box.x, edge + (side == 0 ? (a.ticks_on[side] ? out_len : 0) : -(a.ticks_on[side] ? out_len : 0)), 0, 0};
      if (a.labels_on[side]) {
        std::vector<TextItem> labels;
        for (std::size_t i = 0; i < s.xview.ticks.size(); ++i) {
          TextItem t;
          const Text* st = s.xview.label_styles[i];
          t.text = s.xview.labels[i];
          t.size = st ? st->get_fontsize() : a.labelsize;
          t.bold = st && st->get_fontweight() == "bold";
          t.color = (st ? st->get_color() : a.labelcolor).rgba();
          t.rotation = st ? st->get_rotation() : a.labelrotation;
          t.ha = st ? st->get_ha() : (a.label_ha.empty() ? "center" : a.label_ha);
          t.x = s.px(s.xview.ticks[i]);
          t.y = edge + sgn * (out_len + a.tick_pad);
          t.va = side == 0 ? "top" : "bottom";
          labels.push_back(std::move(t));
        }
        // Only category labels, given as fixed texts, are passed to fit_category_labels, with 0.3
        // of the room's height as their reach across the axis.
        if (!a.fixed_labels.empty()) fit_category_labels(labels, true, side, kCategoryReach * room.height, room.width);
        for (const TextItem& t : labels)
          if (!t.text.empty()) ext = unite(ext, add_text(t));
        // The offset text goes right-aligned under the bottom labels only.
        if (!s.xview.offset_text.empty() && side == 0) {
          TextItem t{.text = s.xview.offset_text, .x = box.right(), .y = ext.bottom() + 2, .size = a.labelsize,
                     .color = a.labelcolor.rgba(), .ha = "right", .va = "top"};
          ext = unite(ext, add_text(t));
        }
      }
      xlabel_ext[static_cast<std::size_t>(side)] = ext;
    }
    if (!a.label.get_text().empty()) {
      // Any label position other than "top" puts the label below.
      bool bottom = a.label_position != "top";
      const Box& ext = xlabel_ext[bottom ? 0 : 1];
      const bool bold = a.label.get_fontweight() == "bold";
      // Wrapped to the room's width and centred under the plot; keep_inside shifts it only when
      // the axes spans every column and the label would cross the figure's inner edges.
      TextItem t{.text = fitted(a.label.get_text(), a.label.get_fontsize(), bold, room.width),
                 .x = box.x + box.w / 2,
                 .y = bottom ? ext.bottom() + a.labelpad : ext.y - a.labelpad,
                 .size = a.label.get_fontsize(),
                 .bold = bold,
                 .color = a.label.get_color().rgba(),
                 .ha = "center",
                 .va = bottom ? "top" : "bottom",
                 .center_lines = true};
      keep_inside(t, room);
      add_text(t);
    }
  }
  // Y axis.
  if (on && ax.yaxis().visible) {
    const AxisState& a = ax.yaxis();
    s.yview = axis_view(ax, false, box.h);
    for (int side = 0; side < 2; ++side) {
      const double edge = side == 0 ? box.x : box.right();
      // sgn is −1 so that outward means leftward on the left side.
      const double sgn = side == 0 ? -1 : 1;
      const double out_len = outward(a.direction) ? a.tick_length : 0;
      if (a.ticks_on[side]) {
        for (double t : s.yview.ticks) {
          double y = s.py(t);
          double x0 = a.direction == "out" ? edge : edge - sgn * a.tick_length * (a.direction == "in" ? 1 : 0.5);
          double x1 = a.direction == "in" ? edge : edge + sgn * a.tick_length * (a.direction == "out" ? 1 : 0.5);
          s.tick_marks.push_back({x0, y, x1, y, a.tick_color.rgba(), a.tick_width});
          s.extent = unite(s.extent, Box{std::min(x0, x1), y, std::fabs(x1 - x0), 0});
        }
      }
      Box ext{edge + sgn * (a.ticks_on[side] ? out_len : 0), box.y, 0, 0};
      if (a.labels_on[side]) {
        std::vector<TextItem> labels;
        for (std::size_t i = 0; i < s.yview.ticks.size(); ++i) {
          TextItem t;
          const Text* st = s.yview.label_styles[i];
          t.text = s.yview.labels[i];
          t.size = st ? st->get_fontsize() : a.labelsize;
          t.bold = st && st->get_fontweight() == "bold";
          t.color = (st ? st->get_color() : a.labelcolor).rgba();
          t.rotation = st ? st->get_rotation() : a.labelrotation;
          t.x = edge + sgn * (out_len + a.tick_pad);
          t.y = s.py(s.yview.ticks[i]);
          t.ha = side == 0 ? "right" : "left";
          t.va = "center";
          labels.push_back(std::move(t));
        }
        if (!a.fixed_labels.empty()) fit_category_labels(labels, false, side, kCategoryReach * room.width, room.width);
        for (const TextItem& t : labels)
          if (!t.text.empty()) ext = unite(ext, add_text(t));
        // The y offset text joins the scene's extent but not `ext`, so the y label's position
        // ignores it; on colour bar axes it sits at the left edge whichever side it belongs to.
        if (!s.yview.offset_text.empty()) {
          TextItem t{.text = s.yview.offset_text, .x = side == 0 ? box.x : box.right(), .y = box.y - 3,
                     .size = a.labelsize, .color = a.labelcolor.rgba(), .ha = side == 0 ? "left" : "right",
                     .va = "bottom"};
          if (ax.colorbar_of.lock()) t.ha = "left", t.x = box.x;
          add_text(t);
        }
      }
      ylabel_ext[static_cast<std::size_t>(side)] = ext;
    }
    if (!a.label.get_text().empty()) {
      bool left = a.label_position != "right";
      const Box& ext = ylabel_ext[left ? 0 : 1];
      const bool bold = a.label.get_fontweight() == "bold";
      // Rotated 90 degrees, so it wraps at the room's height.
      TextItem t{.text = fitted(a.label.get_text(), a.label.get_fontsize(), bold, room.height),
                 .x = left ? ext.x - a.labelpad : ext.right() + a.labelpad,
                 .y = box.y + box.h / 2,
                 .size = a.label.get_fontsize(),
                 .bold = bold,
                 .color = a.label.get_color().rgba(),
                 .rotation = 90,
                 .ha = left ? "right" : "left",
                 .va = "center",
                 .center_lines = true};
      add_text(t);
    }
  }
  // Titles above the top decorations, those of twins drawn over the same area included.
  double top = std::min({box.y, xlabel_ext[1].y, offset_text_top(ax, box)});
  if (auto fig = ax.get_figure()) {
    const Axes* root = ax.twin_parent() ? ax.twin_parent().get() : &ax;
    for (const auto& other : fig->axes())
      if (other.get() != &ax && (other.get() == root || other->twin_parent().get() == root))
        top = std::min(top, offset_text_top(*other, box));
  }
  for (const char* loc : {"left", "center", "right"}) {
    const Text* t = ax.title_text(loc);
    if (!t || t->get_text().empty()) continue;
    // Index 0, 1 or 2 selects the matching title pad.
    std::size_t i = std::string(loc) == "left" ? 0 : std::string(loc) == "center" ? 1 : 2;
    // The pad runs to the baseline of a one-line title (its descenders reach into it), to the
    // bottom of a longer one.
    const bool bold = t->get_fontweight() == "bold";
    const std::string text = fitted(t->get_text(), t->get_fontsize(), bold, room.width);
    const bool one_line = text.find('\n') == std::string::npos;
    TextItem it{.text = text,
                .x = i == 0   ? box.x
                     : i == 1 ? box.x + box.w / 2
                              : box.right(),
                .y = top - ax.title_pad(i),
                .size = t->get_fontsize(),
                .bold = bold,
                .color = t->get_color().rgba(),
                .ha = i == 0   ? "left"
                      : i == 1 ? "center"
                               : "right",
                .va = one_line ? "baseline" : "bottom",
                .center_lines = true};
    keep_inside(it, room);
    add_text(it);
  }
  // A legend with neither entries nor a title is not laid out.
  if (auto lg = ax.get_legend(); lg && (!lg->entries().empty() || !lg->title().empty())) {
    s.legend = legend_geom(ax, *lg, s);
    // One beside the plot takes width only: the figure's height is its own to use.
    const Box& f = s.legend->frame;
    s.extent = unite(s.extent, s.legend->beside ? Box{f.x, box.y, f.w, 0} : f);
  }
  return s;
}

namespace {

struct Deco {
  double l = 0, r = 0, t = 0, b = 0;
};

// How far the extent reaches past the box on each side, never negative.
Deco deco_of(const Box& box, const Box& ext) {
  return {std::max(0.0, box.x - ext.x), std::max(0.0, ext.right() - box.right()), std::max(0.0, box.y - ext.y),
          std::max(0.0, ext.bottom() - box.bottom())};
}

// Shrinks `box` to the data aspect of `ax`, centred.
Box apply_aspect(const Axes& ax, Box box) {
  auto aspect = ax.get_aspect();
  if (!aspect) return box;
  auto [x0, x1] = ax.get_xlim();
  auto [y0, y1] = ax.get_ylim();
  double dx = std::fabs(x1 - x0), dy = std::fabs(y1 - y0);
  if (dx <= 0 || dy <= 0 || box.w <= 0 || box.h <= 0) return box;
  // Example: aspect 1 with x limits 0..10 and y limits 0..5 asks height/width 0.5. A 300 × 200 box
  // is too tall at 0.667, so its height becomes 150 and it moves down 25 to stay centred.
  double want = *aspect * dy / dx;  // height / width
  if (box.h / box.w > want) {
    double h = box.w * want;
    box.y += (box.h - h) / 2;
    box.h = h;
  } else {
    double w = box.h / want;
    box.x += (box.w - w) / 2;
    box.w = w;
  }
  return box;
}

Box colorbar_box(const Colorbar& cb, const Box& host, const Deco& host_deco, double W, double H) {
  const bool vertical = cb.orientation() == "vertical";
  if (vertical) {
    // A vertical bar is as tall as its host and a fraction of the host's height thick, at least 6
    // points. Its gap clears the host's right decorations by at least 4 points. A horizontal bar
    // mirrors this below the host.
    double thick = std::max(6.0, cb.fraction() * host.h);
    double gap = std::max(cb.pad() * W, host_deco.r + 4.0);
    return {host.right() + gap, host.y, thick, host.h};
  }
  double thick = std::max(6.0, cb.fraction() * host.w);
  double gap = std::max(cb.pad() * H, host_deco.b + 4.0);
  return {host.x, host.bottom() + gap, host.w, thick};
}

}  // namespace

FigureLayout compute_layout(const Figure& fig) {
  FigureLayout L;
  const auto [wi, hi] = fig.get_size_inches();
  const double W = wi * 72.0, H = hi * 72.0;
  L.width = W;
  L.height = H;
  const RcParams& p = fig.settings();
  const std::string& engine = fig.get_layout_engine();
  const double fs = p.get_double("font.size");
  const bool tight = engine == "tight";
  const double pad = tight ? 1.08 * fs : p.get_double("figure.constrained_layout.w_pad") * 72.0;
  double top_reserved = 0;
  if (const Text* st = fig.get_suptitle()) {
    // Without a layout engine the suptitle hangs 2% of the height below the top edge; with one it
    // hangs a pad below, and grids start a pad below its bottom.
    TextItem t{.text = st->get_text(), .x = W / 2, .y = engine == "none" ? 0.02 * H : pad, .size = st->get_fontsize(),
               .bold = st->get_fontweight() == "bold", .color = st->get_color().rgba(), .ha = "center", .va = "top",
               .center_lines = true};
    L.suptitle = t;
    top_reserved = text_bounds(t).bottom();
  }
  // Colour bars attached to a host, by host.
  std::unordered_map<const Axes*, std::vector<const Colorbar*>> attached;
  std::unordered_map<const Axes*, bool> is_attached_cax;
  for (const auto& cb : fig.colorbars())
    if (!cb->fills_cax())
      if (auto h = cb->host()) {
        attached[h.get()].push_back(cb.get());
        is_attached_cax[cb->ax().get()] = true;
      }
  // Axes at fixed rectangles.
  for (const auto& ax : fig.axes()) {
    if (ax->cell || is_attached_cax.count(ax.get())) continue;
    auto r = ax->get_position();
    // Positions are fractions measured from the bottom-left, flipped here to y-down points: r =
    // {0.1, 0.1, 0.8, 0.8} on a 480-point-tall figure gives y = 48 and h = 384.
    L.boxes[ax.get()] = apply_aspect(*ax, {r[0] * W, (1 - r[1] - r[3]) * H, r[2] * W, r[3] * H});
  }
  // Grid cells, per grid.
  std::vector<std::shared_ptr<GridSpec>> grids;
  // Each grid once, in the order its first axes appears.
  for (const auto& ax : fig.axes())
    if (ax->cell && std::find(grids.begin(), grids.end(), ax->cell->gridspec) == grids.end())
      grids.push_back(ax->cell->gridspec);
  std::unordered_map<const Axes*, Deco> decos;
  // Places every bar of `host` and returns the host's decorations, widened side by side by what
  // the bars reach past the host box.
  auto place_attached = [&](const Axes* host, const Box& hbox, const Deco& own) {
    Deco total = own;
    for (const Colorbar* cb : attached[host]) {
      Box cbox = colorbar_box(*cb, hbox, own, W, H);
      L.boxes[cb->ax().get()] = cbox;
      AxesScene cs = build_scene(*cb->ax(), cbox);
      Deco d = deco_of(hbox, unite(hbox, cs.extent));
      total.l = std::max(total.l, d.l);
      total.r = std::max(total.r, d.r);
      total.t = std::max(total.t, d.t);
      total.b = std::max(total.b, d.b);
    }
    return total;
  };
  for (const auto& gs : grids) {
    const int R = gs->nrows(), C = gs->ncols();
    std::vector<double> wr = gs->args().width_ratios, hr = gs->args().height_ratios;
    // Ratios of the wrong count are replaced by equal ones.
    if (wr.size() != static_cast<std::size_t>(C)) wr.assign(static_cast<std::size_t>(C), 1.0);
    if (hr.size() != static_cast<std::size_t>(R)) hr.assign(static_cast<std::size_t>(R), 1.0);
    double swr = 0, shr = 0;
    for (double v : wr) swr += v;
    for (double v : hr) shr += v;
    std::vector<std::shared_ptr<Axes>> members;
    for (const auto& ax : fig.axes())
      if (ax->cell && ax->cell->gridspec == gs) members.push_back(ax);
    // In the first pass decos has no entry for these axes, so margins are zero; each later pass
    // sizes the margins by what the previous pass measured. The pass count is fixed, not a
    // convergence test.
    const int passes = engine == "none" ? 1 : 3;
    for (int pass = 0; pass < passes; ++pass) {
      std::vector<double> colL(static_cast<std::size_t>(C), 0), colR(static_cast<std::size_t>(C), 0);
      std::vector<double> rowT(static_cast<std::size_t>(R), 0), rowB(static_cast<std::size_t>(R), 0);
      double left, right, topy, bottomy, wgap_extra, hgap_extra;
      if (engine == "none") {
        left = p.get_double("figure.subplot.left") * W;
        right = p.get_double("figure.subplot.right") * W;
        bottomy = (1 - p.get_double("figure.subplot.bottom")) * H;
        topy = (1 - p.get_double("figure.subplot.top")) * H;
        double ws = gs->args().wspace.value_or(p.get_double("figure.subplot.wspace"));
        double hs = gs->args().hspace.value_or(p.get_double("figure.subplot.hspace"));
        // Cells and gaps share the span as C cells plus ws × (C − 1) gap units: with 400 points, C
        // = 2 and ws = 0.2, a cell is 400 / 2.2 ≈ 181.8 points and the gap ≈ 36.4.
        wgap_extra = (right - left) / (C + ws * (C - 1)) * ws;
        hgap_extra = (bottomy - topy) / (R + hs * (R - 1)) * hs;
      } else {
        // A column's left margin comes from axes starting in it and its right margin from axes
        // ending in it, so spanning axes widen only their outer columns.
        for (const auto& ax : members) {
          Deco d = decos.count(ax.get()) ? decos[ax.get()] : Deco{};
          auto& c = *ax->cell;
          colL[static_cast<std::size_t>(c.col0)] = std::max(colL[static_cast<std::size_t>(c.col0)], d.l);
          colR[static_cast<std::size_t>(c.col1)] = std::max(colR[static_cast<std::size_t>(c.col1)], d.r);
          rowT[static_cast<std::size_t>(c.row0)] = std::max(rowT[static_cast<std::size_t>(c.row0)], d.t);
          rowB[static_cast<std::size_t>(c.row1)] = std::max(rowB[static_cast<std::size_t>(c.row1)], d.b);
        }
        left = pad;
        right = W - pad;
        topy = pad + (top_reserved > 0 ? top_reserved : 0);
        bottomy = H - pad;
        const auto [fh, fw] = fig.layout_spacing();
        // A gap between neighbouring cells is `hspace` (`wspace`) of the mean cell height
        // (width), H / R (W / C), half of it on either side, and never less than the pad on
        // either side. The grid's own spacing takes precedence over the layout's.
        const double w_pad = p.get_double("figure.constrained_layout.w_pad") * 72.0;
        const double h_pad = p.get_double("figure.constrained_layout.h_pad") * 72.0;
        const std::optional<double> ws = gs->args().wspace ? gs->args().wspace
                                         : tight           ? std::nullopt
                                                           : std::optional(fw);
        const std::optional<double> hs = gs->args().hspace ? gs->args().hspace
                                         : tight           ? std::nullopt
                                                           : std::optional(fh);
        // Example: ws = 0.2 on a 460.8-point two-column figure asks 0.2 × 230.4 / 2 = 23.04 per
        // side, 46.08 in all, unless w_pad is larger. With no spacing (tight, without the grid's
        // own), the gap is one pad.
        wgap_extra = ws ? 2 * std::max(w_pad, *ws * W / C / 2) : pad;
        hgap_extra = hs ? 2 * std::max(h_pad, *hs * H / R / 2) : pad;
      }
      // What is left for the plot boxes after the outer margins and, between columns, the right
      // margin, the gap and the left margin.
      double inner_w = right - left - colL[0] - colR[static_cast<std::size_t>(C) - 1];
      for (int c = 0; c + 1 < C; ++c) inner_w -= colR[static_cast<std::size_t>(c)] + colL[static_cast<std::size_t>(c) + 1] + wgap_extra;
      double inner_h = bottomy - topy - rowT[0] - rowB[static_cast<std::size_t>(R) - 1];
      for (int r = 0; r + 1 < R; ++r) inner_h -= rowB[static_cast<std::size_t>(r)] + rowT[static_cast<std::size_t>(r) + 1] + hgap_extra;
      // Never below a tenth of the figure, so boxes keep a size even when decorations use up the
      // room; the grid then runs past the far pad.
      inner_w = std::max(inner_w, 0.1 * W);
      inner_h = std::max(inner_h, 0.1 * H);
      std::vector<double> cx0(static_cast<std::size_t>(C)), cx1(static_cast<std::size_t>(C));
      double x = left + colL[0];
      for (int c = 0; c < C; ++c) {
        // Each column starts after the previous column's right margin, the gap and its own left
        // margin; the width ratios split inner_w among the columns.
        if (c > 0) x += colR[static_cast<std::size_t>(c) - 1] + wgap_extra + colL[static_cast<std::size_t>(c)];
        cx0[static_cast<std::size_t>(c)] = x;
        x += inner_w * wr[static_cast<std::size_t>(c)] / swr;
        cx1[static_cast<std::size_t>(c)] = x;
      }
      std::vector<double> ry0(static_cast<std::size_t>(R)), ry1(static_cast<std::size_t>(R));
      double y = topy + rowT[0];
      for (int r = 0; r < R; ++r) {
        if (r > 0) y += rowB[static_cast<std::size_t>(r) - 1] + hgap_extra + rowT[static_cast<std::size_t>(r)];
        ry0[static_cast<std::size_t>(r)] = y;
        y += inner_h * hr[static_cast<std::size_t>(r)] / shr;
        ry1[static_cast<std::size_t>(r)] = y;
      }
      for (const auto& ax : members) {
        auto& c = *ax->cell;
        // A spanning cell includes the gaps and inner margins between its columns and rows.
        Box cellbox{cx0[static_cast<std::size_t>(c.col0)], ry0[static_cast<std::size_t>(c.row0)],
                    cx1[static_cast<std::size_t>(c.col1)] - cx0[static_cast<std::size_t>(c.col0)],
                    ry1[static_cast<std::size_t>(c.row1)] - ry0[static_cast<std::size_t>(c.row0)]};
        Box b = apply_aspect(*ax, cellbox);
        // Aspect-fixed axes report their decorations relative to the cell.
        L.boxes[ax.get()] = b;
        AxesScene sc = build_scene(*ax, b);
        Deco own = deco_of(b, sc.extent);
        Deco total = place_attached(ax.get(), b, own);
        Box ext{b.x - total.l, b.y - total.t, b.w + total.l + total.r, b.h + total.t + total.b};
        // Decorations are stored against the cell, not the aspect-shrunk box, so any room an
        // aspect box leaves inside its cell absorbs them.
        decos[ax.get()] = deco_of(cellbox, unite(cellbox, ext));
      }
    }
  }
  // Colour bars of hosts at fixed rectangles.
  for (const auto& [host, cbs] : attached) {
    auto it = L.boxes.find(host);
    // Hosts in grid cells already had their bars placed during the passes.
    if (it == L.boxes.end() || host->cell) continue;
    AxesScene sc = build_scene(*host, it->second);
    // The returned decorations go unused: fixed rectangles do not move.
    place_attached(host, it->second, deco_of(it->second, sc.extent));
  }
  return L;
}

std::vector<double> axis_ticks(const Axes& ax, bool x) {
  // Fixed ticks are returned whole, including those outside the limits that axis_view drops.
  if (const auto& fixed = (x ? ax.xaxis() : ax.yaxis()).fixed_ticks) return *fixed;
  return axis_view(ax, x, length_of(ax, x)).ticks;
}

TickTexts axis_tick_texts(const Axes& ax, bool x) {
  // Formatted from all fixed ticks; any fixed labels are ignored.
  if (const auto& fixed = (x ? ax.xaxis() : ax.yaxis()).fixed_ticks) return format_ticks(*fixed);
  // Otherwise the ticks follow the axis' laid-out length, as in build_scene.
  AxisView v = (x ? ax.xaxis() : ax.yaxis()).fixed_ticks ? axis_view(ax, x, 1.0) : axis_view(ax, x, length_of(ax, x));
  return {v.labels, v.offset_text};
}

}  // namespace kalvorcore::plot::detail
