/*
 * Implements the artist setters that validate or normalise their input. Aliases are first mapped
 * to canonical codes, then check_choice throws ValueError for anything else. The Rectangle and
 * Text style setters compare before calling edit, so an unchanged value keeps sharing its style
 * block. ScalarMappable colours values as cmap(norm(value)). The remap methods redirect pointers
 * after CloneMap has copied an artist, and CloneMap::artist copies each old artist only once.
 */
#include "kalvorcore/platform/plot/artists.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/clone_map.hpp"

namespace kalvorcore::plot {
namespace {
// Scans the list linearly. On failure it quotes every choice, e.g. set_origin("middle") gives
// "'middle' is not a valid value for origin; supported values are 'upper', 'lower'".
void check_choice(const std::string& value, std::initializer_list<const char*> allowed, const char* what) {
  for (const char* a : allowed)
    if (value == a) return;
  std::string list;
  for (const char* a : allowed) list += (list.empty() ? "'" : ", '") + std::string(a) + "'";
  throw ValueError(fmt::format("'{}' is not a valid value for {}; supported values are {}", value, what, list));
}
}  // namespace

Artist::~Artist() = default;
ScalarMappable::~ScalarMappable() = default;

void Line2D::set_data(std::vector<double> x, std::vector<double> y) {
  set_data(std::make_shared<const std::vector<double>>(std::move(x)),
           std::make_shared<const std::vector<double>>(std::move(y)));
}

void Line2D::set_data(Points x, Points y) {
  // A null pointer counts as zero points, so two nulls make a valid empty line. The check runs
  // before assignment, so a rejected call keeps the old data.
  const std::size_t nx = x ? x->size() : 0, ny = y ? y->size() : 0;
  if (nx != ny)
    throw ValueError(fmt::format("x and y must have same first dimension, but have shapes ({},) and ({},)", nx, ny));
  x_ = std::move(x);
  y_ = std::move(y);
}

const std::vector<double>& Line2D::no_points() noexcept {
  // A function-local static outlives every line, so the getters can return a reference to it when
  // a pointer is null.
  static const std::vector<double> none;
  return none;
}

void Line2D::set_marker(std::string m) {
  // Spellings of "no marker" collapse to "None" before validation, so the stored value is always
  // canonical.
  if (m.empty() || m == "none" || m == "None") m = "None";
  check_choice(m, {"None", "o", "s", "^", "v", "D", "x", "+", "."}, "marker");
  marker_ = std::move(m);
}

void Line2D::set_linestyle(std::string ls) {
  if (ls.empty() || ls == "none" || ls == "None" || ls == " ") ls = "None";
  if (ls == "solid") ls = "-";
  if (ls == "dashed") ls = "--";
  if (ls == "dotted") ls = ":";
  if (ls == "dashdot") ls = "-.";
  check_choice(ls, {"-", "--", ":", "-.", "None"}, "linestyle");
  linestyle_ = std::move(ls);
  // A named style overrides any pattern set earlier through set_dashes.
  dashes_.clear();
}

void Line2D::set_dashes(std::vector<double> on_off) {
  if (on_off.size() % 2 != 0)
    throw ValueError(fmt::format("a dash pattern needs lengths on and off in pairs, not {}", on_off.size()));
  for (double d : on_off)
    if (!(d > 0)) throw ValueError(fmt::format("a dash length must be above 0, not {}", d));
  // An empty pattern means solid; set_linestyle also clears dashes_.
  if (on_off.empty()) return set_linestyle("-");
  // Assigned directly, because going through set_linestyle would clear the dashes stored next.
  linestyle_ = "--";
  dashes_ = std::move(on_off);
}

void set_cycle_round(Line2D& line, std::size_t round) {
  static const char* const named[] = {"-", "--", ":", "-."};
  if (round < std::size(named)) return line.set_linestyle(named[round]);
  // A dash and ever more dots: every round its own pattern.
  std::vector<double> on_off = {6.4, 1.6};
  // Round 4 runs the loop for dot 0 and 1 and gives {6.4, 1.6, 1, 1.6, 1, 1.6}: a dash and two
  // dots. Round 5 adds a third dot.
  for (std::size_t dot = 0; dot + 2 < round; ++dot) on_off.insert(on_off.end(), {1.0, 1.6});
  line.set_dashes(std::move(on_off));
}

Rectangle::Rectangle(std::array<double, 2> xy, double width, double height)
    : x_(xy[0]), y_(xy[1]), width_(width), height_(height) {
  // Zorder 1 draws rectangles beneath lines, which keep the default of 2.
  zorder_ = 1.0;
}

void Rectangle::set_bounds(double x, double y, double width, double height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
}

Rgba Rectangle::get_facecolor() const { return to_rgba(style_.get().facecolor, alpha_); }
Rgba Rectangle::get_edgecolor() const { return to_rgba(style_.get().edgecolor, alpha_); }

void Rectangle::set_hatch(std::string h) {
  for (char c : h)
    if (std::string("/\\|-+xX.").find(c) == std::string::npos)
      throw ValueError(fmt::format("Unknown hatch symbol(s): {{'{}'}}", c));
  // Characters are checked one by one, and the first unknown one is reported. The comparison
  // avoids copying a shared style block for a no-op.
  if (style_.get().hatch != h) style_.edit().hatch = std::move(h);
}

void ScalarMappable::set_clim(std::optional<double> vmin, std::optional<double> vmax) {
  // Only the limits given are overwritten; a nullopt keeps the earlier limit.
  if (vmin) norm_.vmin = vmin;
  if (vmax) norm_.vmax = vmax;
}

std::pair<double, double> ScalarMappable::get_clim() const {
  // Unset limits read back as 0 and 1.
  return {norm_.vmin.value_or(0.0), norm_.vmax.value_or(1.0)};
}

Rgba ScalarMappable::to_rgba(double value, std::optional<double> alpha) const {
  Rgba c = cmap_(norm_(value));
  // Colours with alpha 0 stay transparent even when an alpha is given.
  if (alpha && c.a > 0) c.a = *alpha;
  return c;
}

// If the colour bar was not cloned, CloneMap::find keeps pointing at the old one.
void ScalarMappable::remap_mappable(detail::CloneMap& map) { colorbar_ = map.find(colorbar_); }

std::vector<Rgba> PathCollection::get_facecolors() const {
  std::vector<Rgba> out;
  // Mapped values give one colour per value. Otherwise the fixed colour is repeated once per
  // offset, so no offsets give an empty result.
  if (!values_.empty()) {
    for (double v : values_) out.push_back(to_rgba(v, alpha_));
  } else {
    Rgba c = to_rgba_fixed();
    out.assign(offsets_.size(), c);
  }
  return out;
}

Rgba PathCollection::to_rgba_fixed() const { return plot::to_rgba(facecolor_, alpha_); }

void AxesImage::set_data(std::vector<std::vector<double>> data) {
  // Empty and ragged input is rejected before assignment; cols() relies on every row matching row
  // 0.
  if (data.empty() || data[0].empty()) throw ValueError("Image data must hold at least one cell.");
  for (const auto& row : data)
    if (row.size() != data[0].size()) throw ValueError("Image rows must all have the same length.");
  data_ = std::move(data);
}

void AxesImage::set_origin(std::string o) {
  check_choice(o, {"upper", "lower"}, "origin");
  origin_ = std::move(o);
}

void AxesImage::set_interpolation(std::string i) {
  // Both aliases are stored as "nearest".
  if (i == "none" || i == "antialiased") i = "nearest";
  check_choice(i, {"nearest", "bilinear", "gaussian"}, "interpolation");
  interpolation_ = std::move(i);
}

void Text::set_fontweight(std::string w) {
  check_choice(w, {"normal", "bold"}, "fontweight");
  // An unchanged value keeps the shared style.
  if (style_.get().fontweight != w) style_.edit().fontweight = std::move(w);
}

void Text::set_ha(std::string ha) {
  check_choice(ha, {"left", "center", "right"}, "horizontalalignment");
  if (style_.get().ha != ha) style_.edit().ha = std::move(ha);
}

void Text::set_va(std::string va) {
  check_choice(va, {"top", "center", "bottom", "baseline", "center_baseline"}, "verticalalignment");
  if (style_.get().va != va) style_.edit().va = std::move(va);
}

void BarContainer::remap(detail::CloneMap& map) {
  // map.artist returns the existing copy when a bar was already reached elsewhere in the graph, so
  // each bar is copied once.
  for (auto& p : patches_) p = map.artist(p);
  errorbar_ = map.artist(errorbar_);
}

std::vector<std::string> Legend::get_texts() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.label);
  return out;
}

void Legend::remap(detail::CloneMap& map) {
  // Handles are copied on first request, so a handle shared with the axes maps to the same copy.
  for (auto& e : entries_) e.handle = map.artist(e.handle);
}

}  // namespace kalvorcore::plot
