#include "kalvorcore/platform/plot/render.hpp"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/page_advice.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"

namespace kalvorcore::plot::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The large blocks of one drawing (rasters and images) are pages mapped for it alone and
// unmapped when it is done. Had they come from malloc, each drawing thread would keep them
// in its own arena once freed (glibc maps blocks of its own only above a threshold that
// rises to 32 MB as large blocks are freed), where no other thread reuses them: with a few
// drawing threads that is most of the report's memory. Smaller blocks stay with malloc,
// whose warm pages are cheaper than a mapping's first faults.
constexpr std::size_t map_from_bytes = std::size_t{4} << 20;

// The library's own mapping (huge pages asked for on it alone: a raster is written whole).
unsigned char* map_pages(std::size_t bytes) { return static_cast<unsigned char*>(memory::map_pages(bytes)); }
void unmap_pages(unsigned char* p, std::size_t bytes) { memory::unmap_pages(p, bytes); }

// A new ARGB32 image surface, all zero, as cairo_image_surface_create makes it; from
// map_from_bytes on its pixels are mapped pages, unmapped when cairo finalises the surface.
cairo_surface_t* new_image_surface(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  const std::size_t bytes = stride > 0 && height > 0 ? static_cast<std::size_t>(stride) * height : 0;
  unsigned char* pixels = bytes >= map_from_bytes ? map_pages(bytes) : nullptr;
  if (pixels == nullptr) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  struct Block {
    unsigned char* pixels;
    std::size_t bytes;
  };
  static const cairo_user_data_key_t key{};
  cairo_surface_t* surf = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  auto* block = new (std::nothrow) Block{pixels, bytes};
  const auto drop = [](void* b) {
    auto* block = static_cast<Block*>(b);
    unmap_pages(block->pixels, block->bytes);
    delete block;
  };
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS || block == nullptr ||
      cairo_surface_set_user_data(surf, &key, block, drop) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surf);
    delete block;
    unmap_pages(pixels, bytes);
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  }
  return surf;
}

PangoLayout* make_layout(PangoContext* ctx, const std::string& text, double size, bool bold, bool center) {
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family_static(desc, fallback_families);
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  if (center) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  const FontLookupName naming;  // laying the text out looks its fonts up
  warn_missing_glyphs(layout);
  return layout;
}

// Each thread that draws charts measures text with a context of its own font map.
PangoContext* measure_context() { return thread_text_context(); }

// Without the charts' face the facility cannot work, which is reported as an import
// failure; checked before every drawing (the font is cached after the first check).
void check_chart_face() {
  PangoFontMap* map = thread_font_map();
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family_static(desc, fallback_families);
  pango_font_description_set_absolute_size(desc, 10 * PANGO_SCALE);
  PangoFont* font = nullptr;
  {
    const FontLookupName naming;
    font = pango_font_map_load_font(map, measure_context(), desc);
  }
  pango_font_description_free(desc);
  if (font == nullptr) throw ImportError("The charting facility found no font for 'sans-serif' (fontconfig, pango).");
  g_object_unref(font);
}

void set_source(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

Rgba with_alpha(Rgba c, std::optional<double> a) {
  if (a) c.a *= *a;
  return c;
}

void set_dash(cairo_t* cr, const std::string& ls, double lw, const std::vector<double>& own = {}) {
  lw = std::max(lw, 0.5);
  if (!own.empty()) {
    std::vector<double> d;
    for (double v : own) d.push_back(v * lw);
    cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0);
  } else if (ls == "--") {
    double d[] = {3.7 * lw, 1.6 * lw};
    cairo_set_dash(cr, d, 2, 0);
  } else if (ls == ":") {
    double d[] = {1.0 * lw, 1.65 * lw};
    cairo_set_dash(cr, d, 2, 0);
  } else if (ls == "-.") {
    double d[] = {6.4 * lw, 1.6 * lw, 1.0 * lw, 1.6 * lw};
    cairo_set_dash(cr, d, 4, 0);
  } else {
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

class Painter {
 public:
  Painter(cairo_t* cr, bool svg_text) : cr_(cr), svg_text_(svg_text) {}

  void text(const TextItem& t) {
    if (t.text.empty()) return;
    Box b = text_bounds(t);
    if (t.bbox && !t.bbox->facecolor.is_none()) {
      cairo_rectangle(cr_, b.x - t.bbox->pad, b.y - t.bbox->pad, b.w + 2 * t.bbox->pad, b.h + 2 * t.bbox->pad);
      set_source(cr_, t.bbox->facecolor.rgba());
      cairo_fill(cr_);
    }
    const TextSize size = measure_text(t.text, t.size, t.bold);
    const double w = size.w, h = size.h;
    const double th = t.rotation * kPi / 180.0;
    // The unrotated box's top-left corner so that its rotated box lands on `b`; pango
    // draws from the top of the full line box, `size.top` above it.
    const double c = std::cos(th), s = std::sin(th);
    double xs[4], ys[4];
    const double cx[4] = {0, w, 0, w}, cy[4] = {0, 0, h, h};
    for (int i = 0; i < 4; ++i) xs[i] = cx[i] * c + cy[i] * s, ys[i] = -cx[i] * s + cy[i] * c;
    const double ox = b.x - *std::min_element(xs, xs + 4), oy = b.y - *std::min_element(ys, ys + 4);
    // Laid out as it was measured, in points (unhinted, at fractional positions), and drawn
    // through cairo's transformation to the raster: the fonts of a size are looked up once
    // per thread, whatever the resolution or the angle.
    PangoLayout* layout = make_layout(measure_context(), t.text, t.size, t.bold, t.center_lines);
    if (svg_text_) {
      record_svg(t, layout, ox, oy, size.top);
    } else {
      cairo_save(cr_);
      cairo_translate(cr_, ox, oy);
      cairo_rotate(cr_, -th);
      cairo_translate(cr_, 0, -size.top);
      set_source(cr_, t.color);
      pango_cairo_show_layout(cr_, layout);
      cairo_restore(cr_);
    }
    g_object_unref(layout);
  }

  const std::string& svg_texts() const { return svg_; }

 private:
  void record_svg(const TextItem& t, PangoLayout* layout, double ox, double oy, double top) {
    std::string transform = fmt::format("translate({:.3f} {:.3f})", ox, oy);
    if (t.rotation != 0) transform += fmt::format(" rotate({:.3f})", -t.rotation);
    if (top != 0) transform += fmt::format(" translate(0 {:.3f})", -top);
    svg_ += fmt::format(
        "<text transform=\"{}\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"{:.2f}\"{} fill=\"{}\"{}>",
        transform, t.size, t.bold ? " font-weight=\"bold\"" : "", to_hex(t.color),
        t.color.a < 1 ? fmt::format(" fill-opacity=\"{:.3f}\"", t.color.a) : "");
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      PangoRectangle lr;
      pango_layout_iter_get_line_extents(it, nullptr, &lr);
      double baseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
      std::string part = t.text.substr(static_cast<std::size_t>(line->start_index), static_cast<std::size_t>(line->length));
      svg_ += fmt::format("<tspan x=\"{:.3f}\" y=\"{:.3f}\">{}</tspan>", lr.x / double(PANGO_SCALE), baseline,
                          xml_escape(part));
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    svg_ += "</text>\n";
  }

  cairo_t* cr_;
  bool svg_text_;
  std::string svg_;
};

void marker_path(cairo_t* cr, const std::string& m, double x, double y, double size) {
  const double r = size / 2;
  if (m == "o" || m == ".") {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, m == "." ? r * 0.5 : r, 0, 2 * kPi);
  } else if (m == "s") {
    cairo_rectangle(cr, x - r, y - r, 2 * r, 2 * r);
  } else if (m == "^" || m == "v") {
    double d = m == "^" ? -1 : 1;
    cairo_move_to(cr, x, y + d * r);
    cairo_line_to(cr, x - r, y - d * r);
    cairo_line_to(cr, x + r, y - d * r);
    cairo_close_path(cr);
  } else if (m == "D") {
    cairo_move_to(cr, x, y - r);
    cairo_line_to(cr, x + r, y);
    cairo_line_to(cr, x, y + r);
    cairo_line_to(cr, x - r, y);
    cairo_close_path(cr);
  } else if (m == "x") {
    cairo_move_to(cr, x - r, y - r);
    cairo_line_to(cr, x + r, y + r);
    cairo_move_to(cr, x - r, y + r);
    cairo_line_to(cr, x + r, y - r);
  } else if (m == "+") {
    cairo_move_to(cr, x - r, y);
    cairo_line_to(cr, x + r, y);
    cairo_move_to(cr, x, y - r);
    cairo_line_to(cr, x, y + r);
  }
}

bool filled_marker(const std::string& m) { return m != "x" && m != "+"; }

void hatch_rect(cairo_t* cr, double x0, double y0, double x1, double y1, const std::string& hatch, const Rgba& color,
                double lw) {
  if (hatch.empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_clip(cr);
  set_source(cr, color);
  cairo_set_line_width(cr, lw);
  cairo_set_dash(cr, nullptr, 0, 0);
  auto count = [&](char c) { return static_cast<double>(std::count(hatch.begin(), hatch.end(), c)); };
  // Density as usual: each repetition of a symbol adds six lines per inch, counted across
  // the inch for "|" and "-" and along both edges of the inch square for the diagonals, so
  // diagonal lines are 2/(6n) inch apart along x.
  auto draw = [&](double n, int dir) {
    if (n <= 0) return;
    const double step = 72.0 / (6.0 * n) * (dir < 2 ? 2.0 : 1.0);
    const double span = (x1 - x0) + (y1 - y0);
    for (double o = -span; o <= span; o += step) {
      if (dir == 0) {  // "/": up to the right (y down on screen)
        double bx = std::floor(x0 / step) * step + o;
        cairo_move_to(cr, bx, y1);
        cairo_line_to(cr, bx + (y1 - y0), y0);
      } else if (dir == 1) {  // "\"
        double bx = std::floor(x0 / step) * step + o;
        cairo_move_to(cr, bx, y0);
        cairo_line_to(cr, bx + (y1 - y0), y1);
      }
    }
    if (dir == 2)
      for (double x = std::floor(x0 / step) * step; x <= x1; x += step) cairo_move_to(cr, x, y0), cairo_line_to(cr, x, y1);
    if (dir == 3)
      for (double y = std::floor(y0 / step) * step; y <= y1; y += step) cairo_move_to(cr, x0, y), cairo_line_to(cr, x1, y);
    cairo_stroke(cr);
  };
  draw(count('/') + count('x') + count('X'), 0);
  draw(count('\\') + count('x') + count('X'), 1);
  draw(count('|') + count('+'), 2);
  draw(count('-') + count('+'), 3);
  cairo_restore(cr);
}

void draw_line(cairo_t* cr, const Line2D& l, const AxesScene& s) {
  const auto &xs = l.get_xdata(), &ys = l.get_ydata();
  auto px = [&](std::size_t i) { return l.coords() == Coords::xaxes_ydata || l.coords() == Coords::axes ? s.box.x + xs[i] * s.box.w : s.px(xs[i]); };
  auto py = [&](std::size_t i) { return l.coords() == Coords::xdata_yaxes || l.coords() == Coords::axes ? s.box.bottom() - ys[i] * s.box.h : s.py(ys[i]); };
  const Rgba c = with_alpha(l.get_color().rgba(), l.get_alpha());
  if (l.get_linestyle() != "None" && xs.size() > 1) {
    bool pen = false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
        pen = false;
        continue;
      }
      if (pen) cairo_line_to(cr, px(i), py(i));
      else cairo_move_to(cr, px(i), py(i)), pen = true;
    }
    set_source(cr, c);
    cairo_set_line_width(cr, l.get_linewidth());
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, l.get_linestyle() == "-" ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
    set_dash(cr, l.get_linestyle(), l.get_linewidth(), l.get_dashes());
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  }
  if (l.get_marker() != "None") {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
      marker_path(cr, l.get_marker(), px(i), py(i), l.get_markersize());
    }
    set_source(cr, c);
    if (filled_marker(l.get_marker())) cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
  }
}

void draw_rect(cairo_t* cr, const Rectangle& r, const AxesScene& s) {
  double x0 = s.px(r.get_x()), x1 = s.px(r.get_x() + r.get_width());
  double y0 = s.py(r.get_y()), y1 = s.py(r.get_y() + r.get_height());
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return;
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  Rgba face = r.get_facecolor();
  if (face.a > 0) {
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    set_source(cr, face);
    cairo_fill(cr);
  }
  hatch_rect(cr, x0, y0, x1, y1, r.get_hatch(),
             r.get_edgecolor().a > 0 ? r.get_edgecolor() : with_alpha(r.hatch_color().rgba(), r.get_alpha()), 1.0);
  Rgba edge = r.get_edgecolor();
  if (edge.a > 0 && r.get_linewidth() > 0) {
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    set_source(cr, edge);
    cairo_set_line_width(cr, r.get_linewidth());
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
  }
}

bool vector_target(cairo_t* cr) { return cairo_surface_get_type(cairo_get_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE; }

// A marker's outline centred on the origin, built once and appended at each point: no
// trigonometry per point.
// `v` to the nearest multiple of `grain`; unchanged for a grain of 0.
double snap(double v, double grain) { return grain > 0 ? std::round(v / grain) * grain : v; }

class PreparedMarker {
 public:
  // The outline of `marker` at `size`, its points snapped to `grain` (0: exact).
  void build(const std::string& marker, double size, double grain = 0) {
    data_.clear();
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    marker_path(cr, marker, 0, 0, size);
    cairo_path_t* path = cairo_copy_path(cr);
    if (path->status == CAIRO_STATUS_SUCCESS) data_.assign(path->data, path->data + path->num_data);
    for (std::size_t i = 0; i < data_.size(); i += static_cast<std::size_t>(data_[i].header.length))
      for (int k = 1; k < data_[i].header.length; ++k) {
        data_[i + static_cast<std::size_t>(k)].point.x = snap(data_[i + static_cast<std::size_t>(k)].point.x, grain);
        data_[i + static_cast<std::size_t>(k)].point.y = snap(data_[i + static_cast<std::size_t>(k)].point.y, grain);
      }
    cairo_path_destroy(path);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
  }
  void append(cairo_t* cr, double x, double y) const {
    for (std::size_t i = 0; i < data_.size(); i += static_cast<std::size_t>(data_[i].header.length)) {
      const cairo_path_data_t* p = &data_[i];
      switch (p->header.type) {
        case CAIRO_PATH_MOVE_TO:
          cairo_move_to(cr, x + p[1].point.x, y + p[1].point.y);
          break;
        case CAIRO_PATH_LINE_TO:
          cairo_line_to(cr, x + p[1].point.x, y + p[1].point.y);
          break;
        case CAIRO_PATH_CURVE_TO:
          cairo_curve_to(cr, x + p[1].point.x, y + p[1].point.y, x + p[2].point.x, y + p[2].point.y, x + p[3].point.x,
                         y + p[3].point.y);
          break;
        case CAIRO_PATH_CLOSE_PATH:
          cairo_close_path(cr);
          break;
      }
    }
  }

 private:
  std::vector<cairo_path_data_t> data_;
};

bool same_rgba(const Rgba& a, const Rgba& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// On a raster, each marker is its coverage mask rendered once per size and stamped at
// the whole device pixel nearest to its point (as raster chart back ends do), which costs
// a small blit per point instead of rasterising its outline. Only when the edge is none
// or the face colour (one mask); otherwise returns false and nothing is drawn.
bool stamp_collection(cairo_t* cr, const PathCollection& pc, const AxesScene& s, const std::vector<Rgba>& colors,
                      bool edge_is_face, const Rgba& fixed_edge) {
  const auto& sizes = pc.get_sizes();
  const auto& off = pc.get_offsets();
  const bool filled = filled_marker(pc.get_marker()), stroke = pc.get_linewidth() > 0;
  if (!edge_is_face && stroke && fixed_edge.a > 0) return false;
  double kx = 1, ky = 0;
  cairo_user_to_device_distance(cr, &kx, &ky);
  const double k = std::hypot(kx, ky);
  cairo_matrix_t to_device;
  cairo_get_matrix(cr, &to_device);
  cairo_surface_t* mask = nullptr;
  double mask_size = NAN;
  int half = 0;
  cairo_save(cr);
  for (std::size_t i = 0; i < off.size(); ++i) {
    const double d = std::sqrt(std::max(sizes.size() == 1 ? sizes[0] : sizes[i], 0.0));
    if (!std::isfinite(d)) continue;
    if (!(d == mask_size)) {
      if (mask) cairo_surface_destroy(mask);
      half = static_cast<int>(std::ceil((d / 2 + pc.get_linewidth()) * k)) + 1;
      mask = cairo_image_surface_create(CAIRO_FORMAT_A8, 2 * half + 1, 2 * half + 1);
      cairo_t* m = cairo_create(mask);
      cairo_translate(m, half + 0.5, half + 0.5);
      cairo_scale(m, k, k);
      marker_path(m, pc.get_marker(), 0, 0, d);
      if (filled) cairo_fill_preserve(m);
      if (edge_is_face && stroke) {
        cairo_set_line_width(m, pc.get_linewidth());
        cairo_stroke(m);
      }
      cairo_destroy(m);
      mask_size = d;
    }
    double x = s.px(off[i][0]), y = s.py(off[i][1]);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    cairo_matrix_transform_point(&to_device, &x, &y);
    if (!(std::fabs(x) < 1e7 && std::fabs(y) < 1e7)) continue;
    if (i == 0 || !same_rgba(colors[i], colors[i - 1])) set_source(cr, colors[i]);
    cairo_identity_matrix(cr);
    cairo_mask_surface(cr, mask, std::floor(x) - half, std::floor(y) - half);
  }
  if (mask) cairo_surface_destroy(mask);
  cairo_restore(cr);
  return true;
}

// Points are drawn in order, each filled and then outlined. Consecutive opaque points of
// one colour, size and edge (none, or the face colour) look the same when they are filled
// as one path, so they are: a density scatter sorted by density turns into a few hundred
// fills instead of one per point, and vector output into as many path elements.
void draw_collection(cairo_t* cr, const PathCollection& pc, const AxesScene& s) {
  auto colors = pc.get_facecolors();
  const auto& sizes = pc.get_sizes();
  const auto& off = pc.get_offsets();
  const std::string& marker = pc.get_marker();
  const bool filled = filled_marker(marker), edge_is_face = pc.edgecolor().is_text() && pc.edgecolor().text() == "face";
  const Rgba fixed_edge = edge_is_face ? Rgba{} : with_alpha(pc.edgecolor().rgba(), pc.get_alpha());
  PreparedMarker prepared;
  double prepared_size = NAN;
  cairo_set_line_width(cr, pc.get_linewidth());
  if (!vector_target(cr) && stamp_collection(cr, pc, s, colors, edge_is_face, fixed_edge)) return;
  // Vector outlines at 1/8 pt (at most 1/16 pt off, half a pixel at 600 dpi) keep SVG and
  // PDF short: cairo keeps path points at 1/256 pt and writes each with as few decimals as
  // it needs, at most three for eighths, where 1/100 pt would take six. (A marker drawn once
  // and placed at each point is what cairo 1.16 handles badly: its SVG surface leaks memory
  // for every recording it writes, its PDF surface names the drawing in the page's resources
  // once per point.)
  const double grain = vector_target(cr) ? 0.125 : 0.0;
  std::size_t i = 0;
  while (i < off.size()) {
    const double d = std::sqrt(std::max(sizes.size() == 1 ? sizes[0] : sizes[i], 0.0));
    const Rgba face = colors[i];
    const Rgba edge = edge_is_face ? face : fixed_edge;
    const bool stroke = edge.a > 0 && pc.get_linewidth() > 0;
    const bool groupable = face.a >= 1 && (!stroke || same_rgba(edge, face));
    if (!(d == prepared_size)) prepared.build(marker, d, grain), prepared_size = d;
    std::size_t j = i;
    do {
      const double x = snap(s.px(off[j][0]), grain), y = snap(s.py(off[j][1]), grain);
      if (std::isfinite(x) && std::isfinite(y) && std::isfinite(d)) prepared.append(cr, x, y);
      ++j;
    } while (groupable && j < off.size() && same_rgba(colors[j], face) && (sizes.size() == 1 || sizes[j] == sizes[i]));
    set_source(cr, face);
    if (filled) {
      if (stroke)
        cairo_fill_preserve(cr);
      else
        cairo_fill(cr);
    }
    if (stroke) {
      set_source(cr, edge);
      cairo_stroke(cr);
    } else {
      cairo_new_path(cr);
    }
    i = j;
  }
}

void draw_segments(cairo_t* cr, const LineCollection& lc, const AxesScene& s) {
  set_source(cr, with_alpha(lc.get_color().rgba(), lc.get_alpha()));
  cairo_set_line_width(cr, lc.get_linewidth());
  for (const auto& seg : lc.segments()) {
    double x0 = s.px(seg.p0[0]), y0 = s.py(seg.p0[1]), x1 = s.px(seg.p1[0]), y1 = s.py(seg.p1[1]);
    if (!std::isfinite(x0 + y0 + x1 + y1)) continue;
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    if (lc.cap_halfwidth > 0) {
      const double c = lc.cap_halfwidth;
      cairo_move_to(cr, x0 - c, y0);
      cairo_line_to(cr, x0 + c, y0);
      cairo_move_to(cr, x1 - c, y1);
      cairo_line_to(cr, x1 + c, y1);
    }
  }
  cairo_stroke(cr);
}

// The cells of `data` through the colour map, each repeated to kx × ky pixels.
// One value as cairo's premultiplied ARGB pixel.
std::uint32_t premultiplied(const ScalarMappable& m, double value, std::optional<double> alpha) {
  Rgba v = m.to_rgba(value);
  if (alpha) v.a *= *alpha;
  auto q = [&](double ch) { return static_cast<std::uint32_t>(std::lround(std::clamp(ch * v.a, 0.0, 1.0) * 255)); };
  std::uint32_t a = static_cast<std::uint32_t>(std::lround(std::clamp(v.a, 0.0, 1.0) * 255));
  return (a << 24) | (q(v.r) << 16) | (q(v.g) << 8) | q(v.b);
}

cairo_surface_t* image_surface(const ScalarMappable& m, const std::vector<std::vector<double>>& data,
                               std::optional<double> alpha, int kx = 1, int ky = 1) {
  const int rows = static_cast<int>(data.size()), cols = static_cast<int>(data[0].size());
  cairo_surface_t* img = new_image_surface(cols * kx, rows * ky);
  cairo_surface_flush(img);
  unsigned char* px = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  for (int r = 0; r < rows; ++r) {
    auto* line = reinterpret_cast<std::uint32_t*>(px + r * ky * stride);
    for (int c = 0; c < cols; ++c) {
      std::fill_n(line + c * kx, kx,
                  premultiplied(m, data[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], alpha));
    }
    for (int k = 1; k < ky; ++k) std::copy_n(px + r * ky * stride, stride, px + (r * ky + k) * stride);
  }
  cairo_surface_mark_dirty(img);
  return img;
}

void paint_surface(cairo_t* cr, cairo_surface_t* img, double x0, double y0, double x1, double y1, int cols, int rows,
                   bool smooth) {
  cairo_save(cr);
  cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
  cairo_clip(cr);
  cairo_translate(cr, x0, y0);
  cairo_scale(cr, (x1 - x0) / cols, (y1 - y0) / rows);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_pattern_t* pat = cairo_get_source(cr);
  cairo_pattern_set_filter(pat, smooth ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Output pixels of a span of `len` user units: device pixels on a raster, one per point
// in vector output (as the images of vector output are usually resampled).
int pixels_of(cairo_t* cr, double len, bool along_x) {
  double dx = along_x ? len : 0, dy = along_x ? 0 : len;
  if (!vector_target(cr)) cairo_user_to_device_distance(cr, &dx, &dy);
  return std::clamp(static_cast<int>(std::ceil(std::hypot(dx, dy) - 1e-9)), 1, 1 << 14);
}

// Gaussian resampling as the common image filter defines it: weight exp(−2d²) at source
// distance d (σ = ½ cell), cut off at |d| = 2, the kernel widened by the reduction factor
// when the image shrinks; weights normalised per output pixel, edges extended. Separable:
// along rows, then along columns. Values are resampled before the colour map. NaN cells
// carry no weight; a pixel that gets less than half its weight from finite cells is NaN.
// The resampled image goes straight into the surface: at a chart's resolution its values
// would take twice the surface's memory.
cairo_surface_t* gaussian_surface(const ScalarMappable& m, const std::vector<std::vector<double>>& data, int nx, int ny,
                                  std::optional<double> alpha) {
  struct Tap {
    int i;
    double w;
  };
  auto taps = [](int n_in, int n_out) {
    std::vector<std::vector<Tap>> all(static_cast<std::size_t>(n_out));
    const double scale = double(n_in) / n_out, f = std::max(1.0, scale), radius = 2.0 * f;
    for (int j = 0; j < n_out; ++j) {
      const double u = (j + 0.5) * scale - 0.5;
      for (int i = static_cast<int>(std::ceil(u - radius)); i <= static_cast<int>(std::floor(u + radius)); ++i) {
        const double d = (i - u) / f;
        all[static_cast<std::size_t>(j)].push_back({std::clamp(i, 0, n_in - 1), std::exp(-2.0 * d * d)});
      }
    }
    return all;
  };
  const int rows = static_cast<int>(data.size()), cols = static_cast<int>(data[0].size());
  const auto tx = taps(cols, nx), ty = taps(rows, ny);
  cairo_surface_t* img = new_image_surface(nx, ny);
  cairo_surface_flush(img);
  unsigned char* px = cairo_image_surface_get_data(img);
  if (px == nullptr) return img;  // an error surface, reported by the caller's drawing
  const int stride = cairo_image_surface_get_stride(img);
  // A strip of output columns at a time: the sums of pass 1 for that strip alone stay in a
  // few hundred kB (and in the cache) whatever the image's size; every value is the same sum
  // of the same terms as over the whole width.
  const int strip = std::min(nx, std::max(16, (1 << 15) / std::max(rows, 1)));
  const std::size_t cells = static_cast<std::size_t>(rows) * strip;
  std::vector<double> sum(cells), wf(cells), wall(cells);
  for (int j0 = 0; j0 < nx; j0 += strip) {
    const int w = std::min(strip, nx - j0);
    // Pass 1 along x: weighted sums of finite values and their weights, and all weights.
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < w; ++j) {
        double s = 0, f = 0, a = 0;
        for (const Tap& t : tx[static_cast<std::size_t>(j0 + j)]) {
          const double v = data[static_cast<std::size_t>(r)][static_cast<std::size_t>(t.i)];
          a += t.w;
          if (std::isfinite(v)) s += t.w * v, f += t.w;
        }
        const std::size_t k = static_cast<std::size_t>(r) * w + j;
        sum[k] = s, wf[k] = f, wall[k] = a;
      }
    // Pass 2 along y, into the strip's pixels.
    for (int i = 0; i < ny; ++i) {
      auto* line = reinterpret_cast<std::uint32_t*>(px + static_cast<std::ptrdiff_t>(i) * stride) + j0;
      for (int j = 0; j < w; ++j) {
        double s = 0, f = 0, a = 0;
        for (const Tap& t : ty[static_cast<std::size_t>(i)]) {
          const std::size_t k = static_cast<std::size_t>(t.i) * w + j;
          s += t.w * sum[k], f += t.w * wf[k], a += t.w * wall[k];
        }
        line[j] = premultiplied(m, f >= 0.5 * a && f > 0 ? s / f : NAN, alpha);
      }
    }
  }
  cairo_surface_mark_dirty(img);
  return img;
}

void draw_image(cairo_t* cr, const AxesImage& im, const AxesScene& s) {
  auto e = im.get_extent();
  // Row 0 sits at the extent's top edge for origin "upper", at its bottom edge for "lower".
  double yrow0 = im.get_origin() == "upper" ? e[3] : e[2];
  double yrowN = im.get_origin() == "upper" ? e[2] : e[3];
  const double x0 = s.px(e[0]), y0 = s.py(yrow0), x1 = s.px(e[1]), y1 = s.py(yrowN);
  if (!std::isfinite(x0 + y0 + x1 + y1)) return;
  const int cols = static_cast<int>(im.cols()), rows = static_cast<int>(im.rows());
  const std::string& interpolation = im.get_interpolation();
  cairo_surface_t* img = nullptr;
  int nx = cols, ny = rows;
  if (interpolation == "gaussian") {
    nx = pixels_of(cr, std::fabs(x1 - x0), true);
    ny = pixels_of(cr, std::fabs(y1 - y0), false);
    img = gaussian_surface(im, im.get_array(), nx, ny, im.get_alpha());
  } else if (interpolation == "nearest" && vector_target(cr)) {
    // Vector viewers smooth an embedded image as they scale it up, which blurs the cells
    // of a small image (a confusion matrix) into a gradient; each cell is embedded as a
    // block at least as large as it is drawn, at one pixel per point.
    const int kx = std::clamp(static_cast<int>(std::ceil(std::fabs(x1 - x0) / cols)), 1, 4096 / cols + 1);
    const int ky = std::clamp(static_cast<int>(std::ceil(std::fabs(y1 - y0) / rows)), 1, 4096 / rows + 1);
    nx = cols * kx, ny = rows * ky;
    img = image_surface(im, im.get_array(), im.get_alpha(), kx, ky);
  } else {
    img = image_surface(im, im.get_array(), im.get_alpha());
  }
  paint_surface(cr, img, x0, y0, x1, y1, nx, ny, interpolation != "nearest");
  cairo_surface_destroy(img);
}

void draw_colorbar_solid(cairo_t* cr, const Colorbar& cb, const AxesScene& s) {
  const ScalarMappable* m = cb.mappable();
  if (!m) return;
  const int n = std::max(2, m->get_cmap().N());
  auto [vmin, vmax] = m->get_clim();
  std::vector<std::vector<double>> strip;
  const bool vertical = cb.orientation() == "vertical";
  std::vector<double> values;
  for (int i = 0; i < n; ++i) values.push_back(vmin + (vmax - vmin) * (i + 0.5) / n);
  if (vertical) {
    for (int i = n - 1; i >= 0; --i) strip.push_back({values[static_cast<std::size_t>(i)]});
  } else {
    strip.push_back(values);
  }
  cairo_surface_t* img = image_surface(*m, strip, std::nullopt);
  const Box& b = s.box;
  paint_surface(cr, img, b.x, b.y, b.right(), b.bottom(), vertical ? 1 : n, vertical ? n : 1, false);
  cairo_surface_destroy(img);
}

void draw_legend_handle(cairo_t* cr, const Artist* h, const Box& b) {
  if (!h) return;
  const double cy = b.y + b.h / 2;
  if (h->kind() == Artist::Kind::line) {
    auto& l = static_cast<const Line2D&>(*h);
    Rgba c = with_alpha(l.get_color().rgba(), l.get_alpha());
    set_source(cr, c);
    if (l.get_linestyle() != "None") {
      cairo_move_to(cr, b.x, cy);
      cairo_line_to(cr, b.right(), cy);
      cairo_set_line_width(cr, l.get_linewidth());
      set_dash(cr, l.get_linestyle(), l.get_linewidth(), l.get_dashes());
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    if (l.get_marker() != "None") {
      marker_path(cr, l.get_marker(), b.x + b.w / 2, cy, l.get_markersize());
      if (filled_marker(l.get_marker())) cairo_fill_preserve(cr);
      cairo_set_line_width(cr, 1.0);
      cairo_stroke(cr);
    }
    return;
  }
  const Rectangle* r = nullptr;
  if (h->kind() == Artist::Kind::rectangle) r = static_cast<const Rectangle*>(h);
  if (h->kind() == Artist::Kind::container) {
    auto& bc = static_cast<const BarContainer&>(*h);
    if (bc.size() > 0) r = bc.patches()[0].get();
  }
  if (r) {
    Rgba face = r->get_facecolor();
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    set_source(cr, face);
    cairo_fill(cr);
    hatch_rect(cr, b.x, b.y, b.right(), b.bottom(), r->get_hatch(),
               r->get_edgecolor().a > 0 ? r->get_edgecolor() : r->hatch_color().rgba(), 1.0);
    Rgba edge = r->get_edgecolor();
    if (edge.a > 0 && r->get_linewidth() > 0) {
      cairo_rectangle(cr, b.x, b.y, b.w, b.h);
      set_source(cr, edge);
      cairo_set_line_width(cr, r->get_linewidth());
      cairo_stroke(cr);
    }
    return;
  }
  if (h->kind() == Artist::Kind::path_collection) {
    auto& pc = static_cast<const PathCollection&>(*h);
    auto colors = pc.get_facecolors();
    Rgba c = colors.empty() ? pc.get_cmap()(0.5) : colors[colors.size() / 2];
    double d = std::sqrt(pc.get_sizes().empty() ? 36.0 : pc.get_sizes()[0]);
    marker_path(cr, pc.get_marker(), b.x + b.w / 2, cy, d);
    set_source(cr, c);
    cairo_fill(cr);
  }
}

void rounded_rect(cairo_t* cr, const Box& b, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, b.right() - r, b.y + r, r, -kPi / 2, 0);
  cairo_arc(cr, b.right() - r, b.bottom() - r, r, 0, kPi / 2);
  cairo_arc(cr, b.x + r, b.bottom() - r, r, kPi / 2, kPi);
  cairo_arc(cr, b.x + r, b.y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void draw_axes(cairo_t* cr, Painter& painter, const Figure& fig, const Axes& ax, const Box& box) {
  if (!ax.get_visible()) return;
  AxesScene s = build_scene(ax, box);
  const bool on = ax.axis_on();
  if (on) {
    Rgba face = ax.get_facecolor().rgba();
    if (face.a > 0) {
      cairo_rectangle(cr, box.x, box.y, box.w, box.h);
      set_source(cr, face);
      cairo_fill(cr);
    }
  }
  std::shared_ptr<Colorbar> cb = ax.colorbar_of.lock();
  // Children and grid in z order (stable: equal z keeps drawing order).
  struct Item {
    double z;
    std::size_t order;
    const Artist* artist;  // null: the grid
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < ax.get_children().size(); ++i) {
    const auto& c = ax.get_children()[i];
    if (c->get_visible()) items.push_back({c->get_zorder(), i + 1, c.get()});
  }
  if (on) items.push_back({ax.axisbelow_z(), 0, nullptr});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.z < b.z; });
  if (cb) draw_colorbar_solid(cr, *cb, s);
  const std::vector<DataText> texts = data_texts(ax, s);
  std::unordered_map<const Artist*, const TextItem*> placed_texts;
  for (const DataText& t : texts) placed_texts[t.artist] = &t.item;
  for (const Item& it : items) {
    if (!it.artist) {
      for (int axis = 0; axis < 2; ++axis) {
        const AxisState& a = axis == 0 ? ax.xaxis() : ax.yaxis();
        if (!a.grid || !a.visible) continue;
        Rgba gc = a.grid_color.rgba();
        gc.a *= a.grid_alpha;
        set_source(cr, gc);
        cairo_set_line_width(cr, a.grid_linewidth);
        set_dash(cr, a.grid_linestyle, a.grid_linewidth);
        const auto& ticks = axis == 0 ? s.xview.ticks : s.yview.ticks;
        for (double t : ticks) {
          if (axis == 0) cairo_move_to(cr, s.px(t), box.y), cairo_line_to(cr, s.px(t), box.bottom());
          else cairo_move_to(cr, box.x, s.py(t)), cairo_line_to(cr, box.right(), s.py(t));
        }
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
      }
      continue;
    }
    const Artist& a = *it.artist;
    if (a.kind() == Artist::Kind::text) {
      if (auto t = placed_texts.find(&a); t != placed_texts.end()) painter.text(*t->second);
      continue;
    }
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.w, box.h);
    cairo_clip(cr);
    switch (a.kind()) {
      case Artist::Kind::line: draw_line(cr, static_cast<const Line2D&>(a), s); break;
      case Artist::Kind::rectangle: draw_rect(cr, static_cast<const Rectangle&>(a), s); break;
      case Artist::Kind::path_collection: draw_collection(cr, static_cast<const PathCollection&>(a), s); break;
      case Artist::Kind::line_collection: draw_segments(cr, static_cast<const LineCollection&>(a), s); break;
      case Artist::Kind::image: draw_image(cr, static_cast<const AxesImage&>(a), s); break;
      default: break;
    }
    cairo_restore(cr);
  }
  if (cb) {
    const RcParams& p = ax.settings();
    cairo_rectangle(cr, box.x, box.y, box.w, box.h);
    set_source(cr, p.get_color("axes.edgecolor").rgba());
    cairo_set_line_width(cr, p.get_double("axes.linewidth"));
    cairo_stroke(cr);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  for (const auto& sp : s.spines) {
    set_source(cr, sp.color);
    cairo_set_line_width(cr, sp.width);
    cairo_move_to(cr, sp.x0, sp.y0);
    cairo_line_to(cr, sp.x1, sp.y1);
    cairo_stroke(cr);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (const auto& tm : s.tick_marks) {
    set_source(cr, tm.color);
    cairo_set_line_width(cr, tm.width);
    cairo_move_to(cr, tm.x0, tm.y0);
    cairo_line_to(cr, tm.x1, tm.y1);
    cairo_stroke(cr);
  }
  for (const auto& t : s.texts) painter.text(t);
  if (s.legend) {
    const LegendGeom& g = *s.legend;
    auto lg = ax.get_legend();
    const RcParams& p = ax.settings();
    if (g.frameon) {
      rounded_rect(cr, g.frame, 0.2 * lg->fontsize());
      Rgba face = ax.get_facecolor().rgba();
      if (face.a == 0) face = fig.get_facecolor().rgba();
      face.a = p.get_double("legend.framealpha");
      set_source(cr, face);
      cairo_fill_preserve(cr);
      Rgba edge = p.get_color("legend.edgecolor").rgba();
      edge.a *= p.get_double("legend.framealpha");
      set_source(cr, edge);
      cairo_set_line_width(cr, 1.0);
      cairo_stroke(cr);
    }
    if (g.title) painter.text(*g.title);
    for (const auto& e : g.entries) {
      draw_legend_handle(cr, e.handle, e.handle_box);
      painter.text(e.label);
    }
  }
}

struct MeasureKey {
  std::string text;
  double size;
  bool bold;
  bool operator==(const MeasureKey&) const = default;
};
struct MeasureHash {
  std::size_t operator()(const MeasureKey& k) const {
    return std::hash<std::string>()(k.text) ^ (std::hash<double>()(k.size) * 31u) ^ (k.bold ? 0x9e3779b9u : 0u);
  }
};
using MeasureCache = std::unordered_map<MeasureKey, TextSize, MeasureHash>;

// The measures of the figure being drawn on this thread (none outside a drawing): kept for
// the whole drawing, so that the layout's many passes over the labels measure each once.
thread_local MeasureCache* drawing_measures = nullptr;

// Opens the drawing's measure cache; an inner drawing uses the outer one's.
class DrawingMeasures {
 public:
  DrawingMeasures() : outer_(drawing_measures != nullptr) {
    if (!outer_) drawing_measures = &own_;
  }
  ~DrawingMeasures() {
    if (!outer_) drawing_measures = nullptr;
  }
  DrawingMeasures(const DrawingMeasures&) = delete;
  DrawingMeasures& operator=(const DrawingMeasures&) = delete;

 private:
  MeasureCache own_;
  bool outer_;
};

void draw_figure(cairo_t* cr, Painter& painter, const Figure& fig) {
  const DrawingMeasures measures;
  FigureLayout L = compute_layout(fig);
  Rgba face = fig.get_facecolor().rgba();
  cairo_rectangle(cr, 0, 0, L.width, L.height);
  set_source(cr, face);
  cairo_fill(cr);
  for (const auto& ax : fig.axes()) {
    auto it = L.boxes.find(ax.get());
    if (it == L.boxes.end()) continue;
    draw_axes(cr, painter, fig, *ax, it->second);
  }
  if (L.suptitle) painter.text(*L.suptitle);
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void check(cairo_status_t st, const char* what) {
  if (st != CAIRO_STATUS_SUCCESS)
    throw RuntimeError(fmt::format("Rendering the figure as {} failed: {}", what, cairo_status_to_string(st)));
}

// A PNG chunk: length, type, data, and the CRC of type and data.
void append_chunk(std::string& out, std::string_view type, const unsigned char* data, std::size_t size) {
  const auto append_be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xffu);
  };
  append_be32(static_cast<std::uint32_t>(size));
  const std::size_t typed = out.size();
  out.append(type);
  out.append(reinterpret_cast<const char*>(data), size);
  append_be32(static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + typed, size + 4)));
}

// libdeflate's level for the charts' pixels, measured on the report's charts: 2 % larger
// than zlib's level 8 in under 40 % of its time; level 8 saves 1.6 % more at 1.6 times
// the time, levels 1 to 4 are both larger and no faster.
constexpr int deflate_level = 6;
// The largest IDAT chunk written; well inside the format's 2^31 - 1.
constexpr std::size_t max_idat_bytes = std::size_t{1} << 30;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor a thread: the report draws its charts side by side.
libdeflate_compressor& compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(deflate_level));
  if (!c) throw std::bad_alloc();
  return *c;
}

// The raster as an 8-bit PNG: RGB when every pixel is opaque, else RGBA with the colours
// taken out of cairo's premultiplied form (as cairo's own writer does, to the same values).
// Rows unfiltered, deflated whole by libdeflate: for charts (flat areas, antialiased curves
// and text) that is smaller than the PDF's own compression of the raw pixels, and about a
// third of zlib's time for the same size; the PDF takes the file's compressed data as it is.
// The surface's pixels are used up: opaque rows are laid out in place (each shorter than
// the stride), so that no second raster is held.
std::string encode_png(cairo_surface_t* surf) {
  cairo_surface_flush(surf);
  unsigned char* const data = cairo_image_surface_get_data(surf);
  const int stride = cairo_image_surface_get_stride(surf);
  const int w = cairo_image_surface_get_width(surf), h = cairo_image_surface_get_height(surf);
  bool opaque = true;
  for (int y = 0; y < h && opaque; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      if ((row[x] >> 24) != 0xffu) {
        opaque = false;
        break;
      }
    }
  }
  const std::size_t samples = static_cast<std::size_t>(w) * (opaque ? 3u : 4u);
  const std::size_t row_bytes = 1 + samples;  // the filter type, then the samples
  const std::size_t raw_size = row_bytes * static_cast<std::size_t>(h);
  std::vector<unsigned char> separate;  // RGBA rows may be longer than the stride
  if (!opaque) separate.resize(raw_size);
  unsigned char* const raw = opaque ? data : separate.data();
  std::vector<unsigned char> line(samples);
  for (int y = 0; y < h; ++y) {
    // The row is read whole before it is written: in place, its new bytes overlap it.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* o = line.data();
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = row[x], a = p >> 24;
      std::uint32_t r = (p >> 16) & 0xffu, g = (p >> 8) & 0xffu, b = p & 0xffu;
      if (!opaque && a != 0xffu) {
        if (a == 0) {
          r = g = b = 0;
        } else {
          r = (r * 255 + a / 2) / a;
          g = (g * 255 + a / 2) / a;
          b = (b * 255 + a / 2) / a;
        }
      }
      *o++ = static_cast<unsigned char>(r);
      *o++ = static_cast<unsigned char>(g);
      *o++ = static_cast<unsigned char>(b);
      if (!opaque) *o++ = static_cast<unsigned char>(a);
    }
    unsigned char* const out_row = raw + row_bytes * static_cast<std::size_t>(y);
    out_row[0] = 0;  // filter type none
    std::memmove(out_row + 1, line.data(), samples);
  }

  libdeflate_compressor& c = compressor();
  // Room for the worst case, about the raw size, left uninitialised: only the pages the
  // output reaches (a few percent of them) are ever touched.
  const std::size_t bound = libdeflate_zlib_compress_bound(&c, raw_size);
  const auto zlib = std::make_unique_for_overwrite<unsigned char[]>(bound);
  const std::size_t zlib_size = libdeflate_zlib_compress(&c, raw, raw_size, zlib.get(), bound);
  if (zlib_size == 0) throw RuntimeError("Rendering the figure as PNG failed: the pixels did not compress");

  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.reserve(8 + 25 + zlib_size + 12 * (1 + zlib_size / max_idat_bytes) + 12);
  unsigned char header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(w) >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(h) >> (24 - 8 * i));
  }
  header[8] = 8;                 // bits a sample
  header[9] = opaque ? 2 : 6;    // RGB, RGBA; compression, filter and interlace methods 0
  append_chunk(out, "IHDR", header, sizeof header);
  for (std::size_t at = 0; at < zlib_size; at += max_idat_bytes)
    append_chunk(out, "IDAT", zlib.get() + at, std::min(max_idat_bytes, zlib_size - at));
  append_chunk(out, "IEND", nullptr, 0);
  return out;
}

// Draws the figure and releases the context; on any failure the surface is released too
// before the error is raised.
void draw_checked(cairo_surface_t* surf, cairo_t* cr, Painter& painter, const Figure& fig, const char* what) {
  try {
    draw_figure(cr, painter, fig);
  } catch (...) {
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    throw;
  }
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (drawn != CAIRO_STATUS_SUCCESS) cairo_surface_destroy(surf);
  check(drawn, what);
}

}  // namespace

void load_fonts() { check_chart_face(); }

namespace {

TextSize measure_uncached(const std::string& text, double size, bool bold) {
  constexpr double unit = 1.0 / PANGO_SCALE;
  // Ink above and below the baseline of "lp", per font: the least a line reaches.
  struct Reach {
    double above, below;
  };
  thread_local std::map<std::pair<double, bool>, Reach> lp_reach;
  auto found = lp_reach.find({size, bold});
  if (found == lp_reach.end()) {
    PangoLayout* lp = make_layout(measure_context(), "lp", size, bold, false);
    PangoRectangle ink;
    pango_layout_get_extents(lp, &ink, nullptr);
    const double baseline = pango_layout_get_baseline(lp) * unit;
    found =
        lp_reach
            .emplace(std::make_pair(size, bold), Reach{baseline - ink.y * unit, (ink.y + ink.height) * unit - baseline})
            .first;
    g_object_unref(lp);
  }
  const Reach lp = found->second;
  PangoLayout* layout = make_layout(measure_context(), text, size, bold, false);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double top = 0, bottom = 0, first_baseline = 0;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  bool first = true;
  do {
    PangoRectangle ink;
    pango_layout_iter_get_line_extents(it, &ink, nullptr);
    const double baseline = pango_layout_iter_get_baseline(it) * unit;
    const bool inked = ink.height > 0;
    if (first) {
      first_baseline = baseline;
      top = baseline - std::max(lp.above, inked ? baseline - ink.y * unit : 0.0);
      first = false;
    }
    bottom = baseline + std::max(lp.below, inked ? (ink.y + ink.height) * unit - baseline : 0.0);
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  g_object_unref(layout);
  return {logical.width * unit, bottom - top, first_baseline - top, top};
}

}  // namespace

TextSize measure_text(const std::string& text, double size, bool bold) {
  if (text.empty()) return {};
  if (MeasureCache* cache = drawing_measures) {
    // Within a drawing the cache holds every text measured: a chart of 10^4 labels tries
    // each at several angles, lengths and sizes, and the fonts never change meanwhile.
    MeasureKey key{text, size, bold};
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    const TextSize measured = measure_uncached(text, size, bold);
    cache->emplace(std::move(key), measured);
    return measured;
  }
  // Outside a drawing a bounded cache of the thread serves the measures asked one by one.
  thread_local MeasureCache cache;
  MeasureKey key{text, size, bold};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (cache.size() >= 8192) cache.clear();
  const TextSize measured = measure_uncached(text, size, bold);
  cache.emplace(std::move(key), measured);
  return measured;
}

unsigned char* RasterMemory::get(std::size_t bytes, bool clear) {
  if (bytes > capacity_ || data_ == nullptr) {
    release();
    if (bytes >= map_from_bytes) {
      data_ = map_pages(bytes);
      if (data_ == nullptr) throw std::bad_alloc();
      mapped_ = true;
      capacity_ = bytes;
      return data_;  // fresh pages are zero
    }
    data_ = new unsigned char[std::max<std::size_t>(bytes, 1)];
    capacity_ = bytes;
  }
  if (clear) std::fill_n(data_, bytes, static_cast<unsigned char>(0));
  return data_;
}

void RasterMemory::release() {
  if (mapped_) {
    unmap_pages(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

std::size_t png_raster_bytes(const Figure& fig, double dpi) {
  const auto [wi, hi] = fig.get_size_inches();
  const int pw = std::max(1, static_cast<int>(std::lround(wi * dpi)));
  const int ph = std::max(1, static_cast<int>(std::lround(hi * dpi)));
  return static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pw)) *
         static_cast<std::size_t>(ph);
}

std::string render(const Figure& fig, const std::string& format, double dpi) {
  return render(fig, format, dpi, nullptr);
}

std::string render(const Figure& fig, const std::string& format, double dpi, RasterMemory* memory) {
  check_chart_face();
  const auto [wi, hi] = fig.get_size_inches();
  const double W = wi * 72.0, H = hi * 72.0;
  std::string out;
  if (format == "png") {
    if (!(dpi > 0)) throw ValueError("dpi must be positive");
    const int pw = std::max(1, static_cast<int>(std::lround(wi * dpi)));
    const int ph = std::max(1, static_cast<int>(std::lround(hi * dpi)));
    cairo_surface_t* surf = nullptr;
    if (memory != nullptr) {
      const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pw);
      // The figure's background covers every pixel whole (the scale maps the page onto the
      // raster exactly); an opaque one leaves nothing of what the memory held before.
      const bool opaque = fig.get_facecolor().rgba().a >= 1.0;
      unsigned char* pixels = memory->get(static_cast<std::size_t>(stride) * static_cast<std::size_t>(ph), !opaque);
      surf = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, pw, ph, stride);
    } else {
      surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    }
    check(cairo_surface_status(surf), "PNG");
    cairo_t* cr = cairo_create(surf);
    cairo_scale(cr, pw / W, ph / H);
    Painter painter(cr, false);
    draw_checked(surf, cr, painter, fig, "PNG");
    try {
      out = encode_png(surf);
    } catch (...) {
      cairo_surface_destroy(surf);
      throw;
    }
    cairo_surface_destroy(surf);
    return out;
  }
  const bool svg = format == "svg";
  if (!svg && format != "pdf") throw ValueError(fmt::format("Format '{}' is not supported", format));
  cairo_surface_t* surf = svg ? cairo_svg_surface_create_for_stream(append, &out, W, H)
                              : cairo_pdf_surface_create_for_stream(append, &out, W, H);
  check(cairo_surface_status(surf), svg ? "SVG" : "PDF");
  if (!svg) cairo_pdf_surface_set_metadata(surf, CAIRO_PDF_METADATA_CREATOR, "kalvorcore");
  cairo_t* cr = cairo_create(surf);
  // SVG text is written as <text> elements so readers can find and select it.
  Painter painter(cr, svg);
  draw_checked(surf, cr, painter, fig, svg ? "SVG" : "PDF");
  cairo_surface_finish(surf);
  cairo_status_t st = cairo_surface_status(surf);
  cairo_surface_destroy(surf);
  check(st, svg ? "SVG" : "PDF");
  if (svg) {
    auto pos = out.rfind("</svg>");
    if (pos == std::string::npos) throw RuntimeError("Rendering the figure as SVG failed: no document end");
    out.insert(pos, "<g id=\"texts\">\n" + painter.svg_texts() + "</g>\n");
  }
  return out;
}

}  // namespace kalvorcore::plot::detail
