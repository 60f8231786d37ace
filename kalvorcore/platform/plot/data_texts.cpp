#include <algorithm>
#include <cmath>
#include <numeric>

#include "kalvorcore/platform/plot/layout.hpp"

namespace kalvorcore::plot::detail {
namespace {

// The smallest type a chart sets, as for crowded tick labels.
constexpr double kSmallest = 5.0;
// What a cell's text leaves free of the cell's width and height.
constexpr double kCellFill = 0.85;

Rgba with_alpha(Rgba c, std::optional<double> a) {
  if (a) c.a *= *a;
  return c;
}

TextItem placed(const Text& t, const AxesScene& s) {
  const auto p = t.get_position();
  const Box& box = s.box;
  return TextItem{.text = t.get_text(),
                  .x = (t.coords() == Coords::axes ? box.x + p[0] * box.w : s.px(p[0])) + t.offset_points[0],
                  .y = (t.coords() == Coords::axes ? box.bottom() - p[1] * box.h : s.py(p[1])) - t.offset_points[1],
                  .size = t.get_fontsize(),
                  .bold = t.get_fontweight() == "bold",
                  .color = with_alpha(t.get_color().rgba(), t.get_alpha()),
                  .rotation = t.get_rotation(),
                  .ha = t.get_ha(),
                  .va = t.get_va(),
                  .bbox = t.get_bbox(),
                  .center_lines = t.get_ha() == "center"};
}

bool meet(const Box& a, const Box& b, double gap) {
  return a.x < b.right() + gap && b.x < a.right() + gap && a.y < b.bottom() + gap && b.y < a.bottom() + gap;
}

Box px_box(const AxesScene& s, const std::array<double, 4>& r) {
  const double x0 = s.px(r[0]), x1 = s.px(r[0] + r[2]);
  const double y0 = s.py(r[1]), y1 = s.py(r[1] + r[3]);
  return {std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0)};
}

// Value labels of bars: all at one size and angle, the largest that lets none touch
// another label or a bar other than its own; upright once flat ones do not fit even at the
// smallest size. Where some still touch at the smallest upright size, none is drawn: a
// subset of the values would read as the data.
void fit_bar_values(std::vector<DataText>& out, const std::vector<std::size_t>& labels,
                    const std::vector<std::array<double, 4>>& bars, const AxesScene& s) {
  std::vector<Box> bar_px;
  for (const auto& b : bars) bar_px.push_back(px_box(s, b));
  std::vector<double> size0;
  for (std::size_t i : labels) size0.push_back(out[i].item.size);
  const double base = *std::max_element(size0.begin(), size0.end());
  std::vector<Box> boxes(labels.size());
  std::vector<std::size_t> by_x(labels.size());
  auto set = [&](double scale, double rotation) {
    for (std::size_t k = 0; k < labels.size(); ++k) {
      TextItem& t = out[labels[k]].item;
      t.size = std::max(std::min(kSmallest, size0[k]), size0[k] * scale);
      t.rotation = rotation;
      boxes[k] = text_bounds(t);
    }
    std::iota(by_x.begin(), by_x.end(), std::size_t{0});
    std::sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) { return boxes[a].x < boxes[b].x; });
  };
  auto gap = [&](std::size_t k) { return std::max(0.5, 0.1 * out[labels[k]].item.size); };
  // Whether label k touches a bar other than the one it stands on.
  auto on_bar = [&](std::size_t k) {
    const auto& own = *out[labels[k]].artist->value_of_bar;
    for (std::size_t b = 0; b < bars.size(); ++b)
      if (bars[b] != own && bar_px[b].h > 0 && meet(boxes[k], bar_px[b], 0.0)) return true;
    return false;
  };
  // Whether some label touches another or a foreign bar.
  auto touching = [&] {
    for (std::size_t a = 0; a < by_x.size(); ++a) {
      const std::size_t k = by_x[a];
      if (on_bar(k)) return true;
      for (std::size_t b = a + 1; b < by_x.size() && boxes[by_x[b]].x < boxes[k].right() + gap(k); ++b)
        if (meet(boxes[k], boxes[by_x[b]], std::max(gap(k), gap(by_x[b])))) return true;
    }
    return false;
  };
  const double smallest = std::min(1.0, kSmallest / base);
  for (double rotation : {0.0, 90.0}) {
    for (double scale = 1.0;; scale = std::max(smallest, scale - 0.5 / base)) {
      set(scale, rotation);
      if (!touching()) return;
      if (scale <= smallest) break;
    }
  }
  for (std::size_t k : labels) out[k].item.text.clear();
}

// The largest size, at most the text's own, at which `t` fits a cell of w x h points; 0 when
// not even the smallest does.
double cell_size(const TextItem& t, double w, double h) {
  const double floor = std::min(kSmallest, t.size);
  auto fits = [&](double size) {
    const TextSize m = measure_text(t.text, size, t.bold);
    return m.w <= kCellFill * w && m.h <= kCellFill * h;
  };
  if (fits(t.size)) return t.size;
  const TextSize m = measure_text(t.text, t.size, t.bold);
  double size = std::clamp(t.size * std::min(kCellFill * w / m.w, kCellFill * h / m.h), floor, t.size);
  while (size > floor && !fits(size)) size = std::max(floor, size * 0.95);
  return fits(size) ? size : 0.0;
}

// Texts centred on the cells of `image`: one size for all, the largest at which every cell
// holds its text, not below the smallest type. Where some cell cannot hold its text even
// then, none is drawn (the image's colour bar carries the values): blank cells among
// written ones would read as empty.
void fit_cells(std::vector<DataText>& out, const std::vector<std::size_t>& texts, const AxesImage& image,
               const AxesScene& s) {
  const auto& data = image.get_array();
  if (data.empty() || data.front().empty()) return;
  const auto e = image.get_extent();
  const double rows = static_cast<double>(data.size()), cols = static_cast<double>(data.front().size());
  const double cw = (e[1] - e[0]) / cols, ch = (e[3] - e[2]) / rows;
  const double w = std::fabs(s.px(e[0] + cw) - s.px(e[0])), h = std::fabs(s.py(e[2] + ch) - s.py(e[2]));
  std::vector<std::size_t> in_cells;
  for (std::size_t i : texts) {
    const Text& t = *out[i].artist;
    if (t.coords() != Coords::data || t.get_ha() != "center" || t.get_va() != "center" || t.get_rotation() != 0)
      continue;
    const auto p = t.get_position();
    const double col = (p[0] - e[0]) / cw - 0.5, row = (p[1] - e[2]) / ch - 0.5;
    if (std::fabs(col - std::round(col)) > 1e-6 || std::fabs(row - std::round(row)) > 1e-6) continue;
    if (col < -0.5 || col > cols - 0.5 || row < -0.5 || row > rows - 0.5) continue;
    in_cells.push_back(i);
  }
  if (in_cells.empty()) return;
  double size = INFINITY;
  for (std::size_t i : in_cells) size = std::min(size, cell_size(out[i].item, w, h));
  for (std::size_t i : in_cells) {
    TextItem& t = out[i].item;
    if (size > 0) t.size = size;
    else t.text.clear();
  }
}

}  // namespace

std::vector<DataText> data_texts(const Axes& ax, const AxesScene& s) {
  std::vector<DataText> out;
  std::vector<std::size_t> values;
  std::vector<std::array<double, 4>> bars;
  std::vector<const AxesImage*> images;
  for (const auto& c : ax.get_children()) {
    if (!c->get_visible()) continue;
    if (c->kind() == Artist::Kind::rectangle) {
      const auto& r = static_cast<const Rectangle&>(*c);
      bars.push_back({r.get_x(), r.get_y(), r.get_width(), r.get_height()});
    } else if (c->kind() == Artist::Kind::image) {
      images.push_back(static_cast<const AxesImage*>(c.get()));
    } else if (c->kind() == Artist::Kind::text) {
      const auto& t = static_cast<const Text&>(*c);
      DataText d{&t, placed(t, s)};
      if (!std::isfinite(d.item.x) || !std::isfinite(d.item.y)) d.item.text.clear();
      out.push_back(std::move(d));
      if (t.value_of_bar && !out.back().item.text.empty() && t.coords() == Coords::data) values.push_back(out.size() - 1);
    }
  }
  if (!values.empty()) fit_bar_values(out, values, bars, s);
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!out[i].artist->value_of_bar && !out[i].item.text.empty()) others.push_back(i);
  for (const AxesImage* image : images) fit_cells(out, others, *image, s);
  return out;
}

}  // namespace kalvorcore::plot::detail
