#pragma once

// The drawable elements of an axes, as the model keeps them. What the drawing calls of
// `Axes` create, and what callers read back: lines, rectangles, point collections,
// images, texts, containers of bars, legends and colour bars. Styles are resolved
// against the settings in force when an artist is created.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/plot/colors.hpp"

namespace kalvorcore::plot {

class Axes;
class Colorbar;
namespace detail {
class CloneMap;

// Style fields that many artists of one drawing call share (the bars of a series, their
// value labels, the tick labels of an axis): held once and copied on the first change to
// one of the artists, so that a chart of 10^5 bars keeps one copy of their colours, not
// 10^5. Copies of an artist (a cloned figure) share the block the same way.
template <class T>
class SharedStyle {
 public:
  SharedStyle() : p_(defaults()) {}
  const T& get() const { return *p_; }
  // The block of this artist alone, copied first while others hold it too. The defaults
  // are always held by `defaults()` as well, so they are never changed in place.
  T& edit() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

 private:
  static const std::shared_ptr<T>& defaults() {
    static const std::shared_ptr<T> d = std::make_shared<T>();
    return d;
  }
  std::shared_ptr<T> p_;
};
}  // namespace detail

// Which coordinates an artist's x and y are in.
enum class Coords {
  data,         // data coordinates of both axes
  axes,         // 0..1 fractions of the plot area
  xaxes_ydata,  // x as a fraction of the plot area, y in data (axhline)
  xdata_yaxes,  // x in data, y as a fraction (axvline)
};

class KALVOR_API Artist {
 public:
  enum class Kind { line, rectangle, path_collection, line_collection, image, text, container };
  virtual ~Artist();
  virtual Kind kind() const = 0;

  const std::string& get_label() const { return label_.get(); }
  void set_label(std::string label) {
    if (label_.get() != label) label_.edit() = std::move(label);
  }
  double get_zorder() const { return zorder_; }
  void set_zorder(double z) { zorder_ = z; }
  bool get_visible() const { return visible_; }
  void set_visible(bool v) { visible_ = v; }
  std::optional<double> get_alpha() const { return alpha_; }
  void set_alpha(std::optional<double> a) { alpha_ = a; }

  // Deep copy support: a copy of this object whose pointers still refer to the old graph;
  // `remap` then points them at the copies.
  virtual std::shared_ptr<Artist> copy() const = 0;
  virtual void remap(detail::CloneMap&) {}

 protected:
  // Shared as the styles are: the bars and labels of one call all carry "_nolegend_".
  detail::SharedStyle<std::string> label_;
  double zorder_ = 2.0;
  bool visible_ = true;
  std::optional<double> alpha_;
};

// A polyline with optional markers.
class KALVOR_API Line2D : public Artist {
 public:
  Kind kind() const override { return Kind::line; }
  // The points never change once set, so copies of the line share them.
  using Points = std::shared_ptr<const std::vector<double>>;
  const std::vector<double>& get_xdata() const { return x_ ? *x_ : no_points(); }
  const std::vector<double>& get_ydata() const { return y_ ? *y_ : no_points(); }
  // ValueError when x and y differ in length.
  void set_data(std::vector<double> x, std::vector<double> y);
  // Points held by others as well (the chart data of the same curve): shared, not copied.
  // They must not change afterwards; a null pointer is no points.
  void set_data(Points x, Points y);
  // The colour as it was set (a text such as "#0A2A46", or an RGBA).
  const Color& get_color() const { return color_; }
  void set_color(Color c) { color_ = std::move(c); }
  // Marker code: "o", "s", "^", "v", "D", "x", "+", "." or "None".
  const std::string& get_marker() const { return marker_; }
  void set_marker(std::string m);
  // "-", "--", ":", "-." or "None". Setting it drops an own dash pattern.
  const std::string& get_linestyle() const { return linestyle_; }
  void set_linestyle(std::string ls);
  // An own dash pattern: lengths on and off, in line widths, in turn (empty: the
  // linestyle's). Setting one makes the linestyle "--"; ValueError for an odd count or a
  // length not above 0.
  const std::vector<double>& get_dashes() const { return dashes_; }
  void set_dashes(std::vector<double> on_off);
  double get_linewidth() const { return linewidth_; }
  void set_linewidth(double w) { linewidth_ = w; }
  double get_markersize() const { return markersize_; }
  void set_markersize(double s) { markersize_ = s; }
  Coords coords() const { return coords_; }
  void set_coords(Coords c) { coords_ = c; }
  std::shared_ptr<Artist> copy() const override { return std::make_shared<Line2D>(*this); }

 private:
  static const std::vector<double>& no_points() noexcept;
  Points x_, y_;
  Color color_ = "black";
  std::string marker_ = "None";
  std::string linestyle_ = "-";
  std::vector<double> dashes_{};
  double linewidth_ = 1.5;
  double markersize_ = 6.0;
  Coords coords_ = Coords::data;
};

// Gives `line` the dash pattern of the colour cycle's `round`-th turn (0 the first): solid,
// dashed, dotted, dash-dot, then a dash with two dots, three, and so on; with its colour,
// no two curves of a chart then look alike, however many turns they take.
KALVOR_API void set_cycle_round(Line2D& line, std::size_t round);

// A rectangle anchored at (x, y) with a signed width and height (a bar, a histogram bin,
// a legend handle made by the caller). A copy shares the style (colours, line width,
// hatch) until one of them changes it: the bars of one call are made as copies of one.
class KALVOR_API Rectangle : public Artist {
 public:
  Rectangle() { zorder_ = 1.0; }
  Rectangle(std::array<double, 2> xy, double width, double height);
  Kind kind() const override { return Kind::rectangle; }
  double get_x() const { return x_; }
  double get_y() const { return y_; }
  double get_width() const { return width_; }
  double get_height() const { return height_; }
  void set_bounds(double x, double y, double width, double height);
  // Fill colour as RGBA with the artist's alpha applied.
  Rgba get_facecolor() const;
  const Color& facecolor() const { return style_.get().facecolor; }
  // Setting the colour a rectangle has keeps the style it shares.
  void set_facecolor(Color c) {
    if (!(style_.get().facecolor == c)) style_.edit().facecolor = std::move(c);
  }
  Rgba get_edgecolor() const;
  void set_edgecolor(Color c) { style_.edit().edgecolor = std::move(c); }
  double get_linewidth() const { return style_.get().linewidth; }
  void set_linewidth(double w) { style_.edit().linewidth = w; }
  // Hatch pattern: any mix of "/", "\\", "|", "-", "x", "+"; repeating a character
  // makes it denser. Empty: none.
  const std::string& get_hatch() const { return style_.get().hatch; }
  void set_hatch(std::string h);
  const Color& hatch_color() const { return style_.get().hatch_color; }
  void set_hatch_color(Color c) { style_.edit().hatch_color = std::move(c); }
  // Takes the style of `like`, shared with it (bars restyled in a few looks share them).
  void set_style_of(const Rectangle& like) { style_ = like.style_; }
  std::shared_ptr<Artist> copy() const override { return std::make_shared<Rectangle>(*this); }

 private:
  struct Style {
    Color facecolor = "C0";
    Color edgecolor = "none";
    Color hatch_color = "black";
    double linewidth = 1.0;
    std::string hatch;
  };
  double x_ = 0, y_ = 0, width_ = 1, height_ = 1;
  detail::SharedStyle<Style> style_;
};

// Something that maps values to colours through a colour map and a norm (an image, a
// scatter coloured by value). It knows the colour bar drawn for it, if any.
class KALVOR_API ScalarMappable {
 public:
  virtual ~ScalarMappable();
  const Colormap& get_cmap() const { return cmap_; }
  void set_cmap(Colormap c) { cmap_ = std::move(c); }
  const Normalize& norm() const { return norm_; }
  void set_clim(std::optional<double> vmin, std::optional<double> vmax);
  std::pair<double, double> get_clim() const;
  // cmap(norm(value)), alpha applied when given.
  Rgba to_rgba(double value, std::optional<double> alpha = std::nullopt) const;
  std::shared_ptr<Colorbar> colorbar() const { return colorbar_.lock(); }
  void set_colorbar(const std::shared_ptr<Colorbar>& cb) { colorbar_ = cb; }

 protected:
  Colormap cmap_{"viridis", {}};
  Normalize norm_;
  std::weak_ptr<Colorbar> colorbar_;
  void remap_mappable(detail::CloneMap& map);
};

// Scatter points: offsets, a size per point (points²), face colours either fixed or
// mapped from values. The offsets and values of millions of points are made during an
// evaluation, so they are kept in storage of the call's buffer pool.
class KALVOR_API PathCollection : public Artist, public ScalarMappable {
 public:
  PathCollection() { zorder_ = 1.0; }
  Kind kind() const override { return Kind::path_collection; }
  const memory::PooledVector<std::array<double, 2>>& get_offsets() const { return offsets_; }
  void set_offsets(memory::PooledVector<std::array<double, 2>> o) { offsets_ = std::move(o); }
  // Mapped values (empty when the colours are fixed).
  const memory::PooledVector<double>& get_array() const { return values_; }
  void set_array(memory::PooledVector<double> v) { values_ = std::move(v); }
  // One RGBA per point (mapped or fixed).
  std::vector<Rgba> get_facecolors() const;
  void set_facecolor(Color c) { facecolor_ = std::move(c); }
  const std::vector<double>& get_sizes() const { return sizes_; }
  void set_sizes(std::vector<double> s) { sizes_ = std::move(s); }
  const std::string& get_marker() const { return marker_; }
  void set_marker(std::string m) { marker_ = std::move(m); }
  // Edge colour; "face" follows the face colour.
  const Color& edgecolor() const { return edgecolor_; }
  void set_edgecolor(Color c) { edgecolor_ = std::move(c); }
  double get_linewidth() const { return linewidth_; }
  void set_linewidth(double w) { linewidth_ = w; }
  std::shared_ptr<Artist> copy() const override { return std::make_shared<PathCollection>(*this); }
  void remap(detail::CloneMap& map) override { remap_mappable(map); }

 private:
  Rgba to_rgba_fixed() const;
  memory::PooledVector<std::array<double, 2>> offsets_;
  memory::PooledVector<double> values_;
  std::vector<double> sizes_{36.0};
  Color facecolor_ = "C0";
  Color edgecolor_ = "face";
  std::string marker_ = "o";
  double linewidth_ = 1.0;
};

// Independent line segments (error bars).
class KALVOR_API LineCollection : public Artist {
 public:
  struct Segment {
    std::array<double, 2> p0, p1;
  };
  Kind kind() const override { return Kind::line_collection; }
  const std::vector<Segment>& segments() const { return segments_; }
  void set_segments(std::vector<Segment> s) { segments_ = std::move(s); }
  const Color& get_color() const { return color_; }
  void set_color(Color c) { color_ = std::move(c); }
  double get_linewidth() const { return linewidth_; }
  void set_linewidth(double w) { linewidth_ = w; }
  // Caps: half-length in points of a horizontal (or vertical) stroke at each segment end; 0: none.
  double cap_halfwidth = 0.0;
  bool caps_horizontal = true;
  std::shared_ptr<Artist> copy() const override { return std::make_shared<LineCollection>(*this); }

 private:
  std::vector<Segment> segments_;
  Color color_ = "black";
  double linewidth_ = 1.5;
};

// A raster of values drawn over an extent in data coordinates.
class KALVOR_API AxesImage : public Artist, public ScalarMappable {
 public:
  AxesImage() { zorder_ = 0.0; }
  Kind kind() const override { return Kind::image; }
  // The data, row by row (row 0 is the first row of the array, whatever the origin).
  const std::vector<std::vector<double>>& get_array() const { return data_; }
  void set_data(std::vector<std::vector<double>> data);
  std::size_t rows() const { return data_.size(); }
  std::size_t cols() const { return data_.empty() ? 0 : data_[0].size(); }
  // (left, right, bottom, top) in data coordinates.
  std::array<double, 4> get_extent() const { return extent_; }
  void set_extent(std::array<double, 4> e) { extent_ = e; }
  const std::string& get_origin() const { return origin_; }
  void set_origin(std::string o);
  const std::string& get_interpolation() const { return interpolation_; }
  void set_interpolation(std::string i);
  // Whether the cells hold whole numbers that came from integer data (read-back reports
  // them as integers).
  bool integer_valued() const { return integer_valued_; }
  void set_integer_valued(bool v) { integer_valued_ = v; }
  std::shared_ptr<Artist> copy() const override { return std::make_shared<AxesImage>(*this); }
  void remap(detail::CloneMap& map) override { remap_mappable(map); }

 private:
  std::vector<std::vector<double>> data_;
  std::array<double, 4> extent_{-0.5, 0.5, 0.5, -0.5};
  std::string origin_ = "upper";
  std::string interpolation_ = "nearest";
  bool integer_valued_ = false;
};

// A box drawn behind a text.
struct KALVOR_API TextBox {
  Color facecolor = "white";
  Color edgecolor = "none";
  double pad = 0.0;  // points around the text
  friend bool operator==(const TextBox&, const TextBox&) = default;
};

// A text placed at a point, in points-sized font, possibly rotated. A copy shares the
// style (size, weight, colour, angle, alignment, coordinates, box) until one of them
// changes it: the value labels of one call and the tick labels of an axis are made as
// copies of one.
class KALVOR_API Text : public Artist {
 public:
  Text() { zorder_ = 3.0; }
  Kind kind() const override { return Kind::text; }
  const std::string& get_text() const { return text_; }
  void set_text(std::string t) { text_ = std::move(t); }
  std::array<double, 2> get_position() const { return pos_; }
  void set_position(std::array<double, 2> p) { pos_ = p; }
  double get_fontsize() const { return style_.get().fontsize; }
  void set_fontsize(double s) { style_.edit().fontsize = s; }
  // "normal" or "bold".
  const std::string& get_fontweight() const { return style_.get().fontweight; }
  void set_fontweight(std::string w);
  const Color& get_color() const { return style_.get().color; }
  void set_color(Color c) { style_.edit().color = std::move(c); }
  double get_rotation() const { return style_.get().rotation; }
  void set_rotation(double degrees) { style_.edit().rotation = degrees; }
  // "left", "center", "right".
  const std::string& get_ha() const { return style_.get().ha; }
  void set_ha(std::string ha);
  // "top", "center", "bottom", "baseline", "center_baseline".
  const std::string& get_va() const { return style_.get().va; }
  void set_va(std::string va);
  Coords coords() const { return style_.get().coords; }
  void set_coords(Coords c) { style_.edit().coords = c; }
  // The box drawn behind the text; none: no box.
  const std::optional<TextBox>& get_bbox() const { return style_.get().bbox; }
  void set_bbox(std::optional<TextBox> box) { style_.edit().bbox = std::move(box); }
  // Extra offset in points applied after placing (bar labels sit a few points off the bar).
  std::array<double, 2> offset_points{0.0, 0.0};
  // The bar (x, y, width, height in data) a value label stands on: drawing sets such a
  // label smaller, upright or leaves it out where it would touch its neighbours.
  std::optional<std::array<double, 4>> value_of_bar{};
  std::shared_ptr<Artist> copy() const override { return std::make_shared<Text>(*this); }

 private:
  struct Style {
    double fontsize = 10.0;
    std::string fontweight = "normal";
    Color color = "black";
    double rotation = 0.0;
    std::string ha = "left";
    std::string va = "baseline";
    Coords coords = Coords::data;
    std::optional<TextBox> bbox;
  };
  std::string text_;
  std::array<double, 2> pos_{0, 0};
  detail::SharedStyle<Style> style_;
};

// The bars of one `bar` call, one per category in order, with their error bars.
class KALVOR_API BarContainer : public Artist {
 public:
  Kind kind() const override { return Kind::container; }
  const std::vector<std::shared_ptr<Rectangle>>& patches() const { return patches_; }
  std::size_t size() const { return patches_.size(); }
  Rectangle& operator[](std::size_t i) const { return *patches_.at(i); }
  auto begin() const { return patches_.begin(); }
  auto end() const { return patches_.end(); }
  const std::vector<double>& datavalues() const { return datavalues_; }
  bool vertical() const { return vertical_; }
  std::shared_ptr<LineCollection> errorbar() const { return errorbar_; }
  std::shared_ptr<Artist> copy() const override { return std::make_shared<BarContainer>(*this); }
  void remap(detail::CloneMap& map) override;

 private:
  friend class Axes;
  std::vector<std::shared_ptr<Rectangle>> patches_;
  std::vector<double> datavalues_;
  std::shared_ptr<LineCollection> errorbar_;
  bool vertical_ = true;
};

// A legend: entries (handle, label) and their placement.
class KALVOR_API Legend {
 public:
  struct Entry {
    std::shared_ptr<Artist> handle;
    std::string label;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> get_texts() const;
  const std::string& loc() const { return loc_; }
  std::optional<std::array<double, 2>> bbox_to_anchor() const { return anchor_; }
  double borderaxespad() const { return borderaxespad_; }
  double fontsize() const { return fontsize_; }
  const Color& labelcolor() const { return labelcolor_; }
  bool frameon() const { return frameon_; }
  bool beside_when_crowded() const { return beside_when_crowded_; }
  const std::string& title() const { return title_; }
  void remap(detail::CloneMap& map);

 private:
  friend class Axes;
  std::vector<Entry> entries_;
  std::string loc_ = "best";
  std::optional<std::array<double, 2>> anchor_;
  double borderaxespad_ = 0.5;
  double fontsize_ = 10.0;
  Color labelcolor_ = "black";
  Color facecolor_ = "white";
  Color edgecolor_ = "0.8";
  double framealpha_ = 0.8;
  bool frameon_ = true;
  bool beside_when_crowded_ = false;
  std::string title_;
  int ncols_ = 1;
};

}  // namespace kalvorcore::plot
