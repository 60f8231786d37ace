/*
 * Builds figures and what they hold: grids of cells, axes placed in those cells or at fixed
 * rectangles, colour bars, a title and the rendered output. A figure takes a snapshot of the
 * current settings when it is created and reads its defaults from that snapshot. Subplots are
 * placed through a GridSpec that the figure registers, and colour bars get an axes that is listed
 * just after their host. `clone()` copies grids, axes and colour bars, records each original→copy
 * pair in a CloneMap, and only then remaps the copies' cross-references.
 */
#include "kalvorcore/platform/plot/Figure.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/plot/clone_map.hpp"
#include "kalvorcore/platform/plot/render.hpp"

namespace kalvorcore::plot {

// Empty ratio vectors skip the count checks; a non-empty one must have exactly one entry per row
// or column.
GridSpec::GridSpec(int nrows, int ncols, GridSpecArgs args) : nrows_(nrows), ncols_(ncols), args_(std::move(args)) {
  if (nrows < 1 || ncols < 1)
    throw ValueError(fmt::format("Number of rows and columns must be positive, not {} and {}", nrows, ncols));
  if (!args_.height_ratios.empty() && args_.height_ratios.size() != static_cast<std::size_t>(nrows))
    throw ValueError("Expected the given number of height ratios to match the number of rows of the grid");
  if (!args_.width_ratios.empty() && args_.width_ratios.size() != static_cast<std::size_t>(ncols))
    throw ValueError("Expected the given number of width ratios to match the number of columns of the grid");
}

// `rc_` is a copy of the settings at this moment, so later changes to the global settings do not
// affect this figure.
Figure::Figure(Private, const FigureArgs& args) : rc_(rc()) {
  const auto& fs = rc_.get_doubles("figure.figsize");
  // The fallback uses the first two entries of "figure.figsize"; `at()` throws if that setting has
  // fewer than two.
  size_ = args.figsize.value_or(std::make_pair(fs.at(0), fs.at(1)));
  // The negated comparisons reject NaN as well as zero and negative sizes.
  if (!(size_.first > 0) || !(size_.second > 0))
    throw ValueError(fmt::format("figure size must be positive finite not ({}, {})", size_.first, size_.second));
  dpi_ = args.dpi.value_or(rc_.get_double("figure.dpi"));
  facecolor_ = args.facecolor.value_or(rc_.get_color("figure.facecolor"));
  (void)facecolor_.rgba();
  // The default is "constrained" if that setting is on, else "tight" if "figure.autolayout" is on,
  // else "none".
  std::string layout = args.layout.value_or(
      rc_.get_bool("figure.constrained_layout.use") ? "constrained" : rc_.get_bool("figure.autolayout") ? "tight" : "none");
  // The spacing from the settings is always passed, so it replaces the member defaults of 0.02.
  set_layout_engine(layout, rc_.get_double("figure.constrained_layout.hspace"),
                    rc_.get_double("figure.constrained_layout.wspace"));
}

Figure::~Figure() = default;

void Figure::set_size_inches(double width, double height) {
  // Like the constructor, this rejects NaN along with non-positive values.
  if (!(width > 0) || !(height > 0)) throw ValueError("figure size must be positive finite");
  size_ = {width, height};
}

void Figure::set_dpi(double dpi) {
  if (!(dpi > 0)) throw ValueError("dpi must be positive");
  dpi_ = dpi;
}

// An unknown name throws before any member changes; a spacing left as nullopt keeps its current
// value.
void Figure::set_layout_engine(const std::string& layout, std::optional<double> hspace, std::optional<double> wspace) {
  if (layout != "constrained" && layout != "compressed" && layout != "tight" && layout != "none")
    throw ValueError(fmt::format(
        "Invalid value for 'layout': {} (supported values are 'constrained', 'compressed', 'tight', 'none')", layout));
  layout_ = layout;
  if (hspace) hspace_ = *hspace;
  if (wspace) wspace_ = *wspace;
}

// Registering the grid lets the numbered `add_subplot` overload find it again and lets `clone()`
// copy it.
std::shared_ptr<GridSpec> Figure::add_gridspec(int nrows, int ncols, const GridSpecArgs& args) {
  auto gs = std::make_shared<GridSpec>(nrows, ncols, args);
  gridspecs_.push_back(gs);
  return gs;
}

std::shared_ptr<Axes> Figure::add_subplot(int nrows, int ncols, int index, const SubplotArgs& args) {
  if (nrows < 1 || ncols < 1)
    throw ValueError(fmt::format("Number of rows and columns must be positive, not {} and {}", nrows, ncols));
  // For a 2 × 3 grid, index must be 1..6.
  if (index < 1 || index > nrows * ncols)
    throw ValueError(fmt::format("num must be an integer with 1 <= num <= {}, not {}", nrows * ncols, index));
  // A grid of the same shape made by an earlier call is reused, so its cells line up.
  std::shared_ptr<GridSpec> gs;
  // There is no break, so if several plain grids of this shape exist, the last one added wins.
  // Grids with ratios or their own spacing are never reused.
  for (const auto& g : gridspecs_)
    if (g->nrows() == nrows && g->ncols() == ncols && g->args().height_ratios.empty() &&
        g->args().width_ratios.empty() && !g->args().hspace && !g->args().wspace)
      gs = g;
  if (!gs) gs = add_gridspec(nrows, ncols);
  // The index is converted to a row-major cell: with ncols 3, index 5 gives row 1, column 1.
  return add_subplot(gs, (index - 1) / ncols, (index - 1) % ncols, args);
}

std::shared_ptr<Axes> Figure::add_subplot(const std::shared_ptr<GridSpec>& gs, int row, int col,
                                          const SubplotArgs& args, int row_span, int col_span) {
  if (!gs) throw ValueError("add_subplot needs a grid");
  // The whole span must fit inside the grid: for a 2-row grid, row 1 with row_span 2 is rejected.
  if (row < 0 || col < 0 || row_span < 1 || col_span < 1 || row + row_span > gs->nrows() ||
      col + col_span > gs->ncols())
    throw IndexError(fmt::format("index ({}, {}) is out of bounds for a grid of {} × {}", row, col, gs->nrows(),
                                 gs->ncols()));
  // A grid made outside this figure is registered once, so it is also copied by `clone()`.
  if (std::find(gridspecs_.begin(), gridspecs_.end(), gs) == gridspecs_.end()) gridspecs_.push_back(gs);
  // A placeholder rectangle in figure fractions (what the fixed subplot parameters give).
  const double w = 0.775 / gs->ncols(), h = 0.77 / gs->nrows();
  // Rows count from the top while `bottom` counts from the figure's bottom, hence the flip. For a
  // 2 × 2 grid at row 0, column 1: w = 0.3875, h = 0.385, so the rectangle is {0.5125, 0.495,
  // 0.3875, 0.385}.
  auto ax = std::make_shared<Axes>(shared_from_this(),
                                   std::array<double, 4>{0.125 + col * w, 0.11 + (gs->nrows() - row - row_span) * h,
                                                         w * col_span, h * row_span});
  // The cell stores inclusive last row and column, so a single cell has start == end.
  ax->cell = Axes::Cell{gs, row, row + row_span - 1, col, col + col_span - 1};
  if (args.sharex) ax->sharex(args.sharex);
  axes_.push_back(ax);
  return ax;
}

// Any NaN or infinite component is rejected, and so is a zero or negative width or height. No cell
// is set on this axes.
std::shared_ptr<Axes> Figure::add_axes(std::array<double, 4> rect) {
  for (double v : rect)
    if (!std::isfinite(v)) throw ValueError("add_axes needs a finite rectangle");
  if (rect[2] <= 0 || rect[3] <= 0) throw ValueError("add_axes needs a rectangle of positive size");
  auto ax = std::make_shared<Axes>(shared_from_this(), rect);
  axes_.push_back(ax);
  return ax;
}

// Inserts `ax` after `after` and after any axes already following it whose twin parent is `after`.
// If `after` is not in the list (including null), `ax` is appended.
void Figure::adopt_after(const std::shared_ptr<Axes>& ax, const Axes* after) {
  auto it = std::find_if(axes_.begin(), axes_.end(), [&](const auto& a) { return a.get() == after; });
  if (it == axes_.end()) {
    axes_.push_back(ax);
    return;
  }
  ++it;
  while (it != axes_.end() && (*it)->twin_parent().get() == after) ++it;
  axes_.insert(it, ax);
}

std::shared_ptr<Colorbar> Figure::colorbar(ScalarMappable& mappable, const ColorbarArgs& args) {
  // The orientation is checked before any state is created.
  if (args.orientation != "vertical" && args.orientation != "horizontal")
    throw ValueError(fmt::format("'{}' is not a valid value for orientation; supported values are 'vertical', 'horizontal'",
                                 args.orientation));
  // Find the axes and the artist that draw the mappable.
  std::shared_ptr<Axes> owner_axes;
  std::shared_ptr<Artist> owner;
  // Every axes' children are scanned and the last match wins. If the mappable is not a child of
  // any axes, both stay null.
  for (const auto& ax : axes_)
    for (const auto& c : ax->get_children())
      if (dynamic_cast<ScalarMappable*>(c.get()) == &mappable) owner_axes = ax, owner = c;
  auto cb = std::make_shared<Colorbar>();
  cb->mappable_ = &mappable;
  cb->mappable_owner_ = owner;
  cb->orientation_ = args.orientation;
  cb->fraction_ = args.fraction;
  cb->pad_ = args.pad;
  // `host` may be null when `cax` is given; it is only required when the figure has to create the
  // bar's axes.
  std::shared_ptr<Axes> host = args.ax ? args.ax : owner_axes;
  if (args.cax) {
    cb->cax_ = args.cax;
    cb->fills_cax_ = true;
  } else {
    if (!host) throw ValueError("Unable to determine Axes to steal space for Colorbar.");
    // The new axes starts at the host's rectangle and is listed right after the host and its
    // twins.
    cb->cax_ = std::make_shared<Axes>(shared_from_this(), host->get_position());
    adopt_after(cb->cax_, host.get());
  }
  cb->host_ = host;
  Axes& cax = *cb->cax_;
  const bool vertical = args.orientation == "vertical";
  auto [vmin, vmax] = mappable.get_clim();
  // Equal limits are widened so the value axis has a range: a clim of (3, 3) becomes (3, 4).
  if (vmin == vmax) vmax = vmin + 1;
  cax.grid(false);
  for (auto& s : {"left", "right", "bottom", "top"}) cax.spine(s).visible = false;
  // The bar's value axis runs along its length, and the cross axis is fixed to 0..1 and hidden.
  if (vertical) {
    cax.set_xlim(0, 1);
    cax.set_ylim(vmin, vmax);
    cax.xaxis().visible = false;
    cax.yaxis().ticks_on = {false, true};
    cax.yaxis().labels_on = {false, true};
    cax.yaxis().label_position = "right";
  } else {
    cax.set_xlim(vmin, vmax);
    cax.set_ylim(0, 1);
    cax.yaxis().visible = false;
    cax.xaxis().ticks_on = {true, false};
    cax.xaxis().labels_on = {true, false};
  }
  // This back link from the axes to its bar is set before ticks and label, which go through
  // `cax_`.
  cax.colorbar_of = cb;
  if (args.ticks) cb->set_ticks(*args.ticks);
  if (!args.label.empty()) cb->set_label(args.label);
  // The mappable also keeps a link to its bar.
  mappable.set_colorbar(cb);
  colorbars_.push_back(cb);
  return cb;
}

// Label and ticks belong to the value axis: y for a vertical bar, x for a horizontal one.
void Colorbar::set_label(std::string label) {
  if (orientation_ == "vertical")
    cax_->set_ylabel(std::move(label));
  else
    cax_->set_xlabel(std::move(label));
}

std::string Colorbar::get_label() const {
  return orientation_ == "vertical" ? cax_->get_ylabel() : cax_->get_xlabel();
}

void Colorbar::set_ticks(std::vector<double> ticks, std::vector<std::string> labels) {
  if (orientation_ == "vertical")
    cax_->set_yticks(std::move(ticks), std::move(labels));
  else
    cax_->set_xticks(std::move(ticks), std::move(labels));
}

std::vector<double> Colorbar::get_ticks() const {
  return orientation_ == "vertical" ? cax_->get_yticks() : cax_->get_xticks();
}

// Points the copied bar at the cloned axes and host. When an owning artist is known, the mappable
// pointer is taken again from the cloned artist.
void Colorbar::remap(detail::CloneMap& map) {
  cax_ = map.find(cax_);
  host_ = map.find(host_);
  if (mappable_owner_) {
    mappable_owner_ = map.artist(mappable_owner_);
    mappable_ = dynamic_cast<ScalarMappable*>(mappable_owner_.get());
  }
}

// Each call replaces any earlier title, and styles it from the settings' title size, weight and
// text colour.
void Figure::suptitle(std::string title, std::optional<double> fontsize) {
  Text t;
  t.set_text(std::move(title));
  t.set_fontsize(fontsize.value_or(rc().get_double("figure.titlesize")));
  t.set_fontweight(rc().get_text("figure.titleweight"));
  t.set_color(rc().get_color("text.color"));
  suptitle_ = t;
}

// The constructor reads the current global settings, so `rc_` and the spacing are overwritten
// afterwards with this figure's own values.
std::shared_ptr<Figure> Figure::clone() const {
  auto copy = std::make_shared<Figure>(Private{}, FigureArgs{.figsize = size_, .dpi = dpi_, .facecolor = facecolor_,
                                                             .layout = layout_});
  copy->rc_ = rc_;
  copy->hspace_ = hspace_;
  copy->wspace_ = wspace_;
  copy->suptitle_ = suptitle_;
  // The figure itself is mapped too, so copied axes can find their new owner.
  detail::CloneMap map;
  map.add(this, copy);
  for (const auto& gs : gridspecs_) {
    auto g = std::make_shared<GridSpec>(*gs);
    map.add(gs.get(), g);
    copy->gridspecs_.push_back(g);
  }
  for (const auto& ax : axes_) {
    auto a = std::make_shared<Axes>(*ax);
    map.add(ax.get(), a);
    copy->axes_.push_back(a);
  }
  for (const auto& cb : colorbars_) {
    auto c = std::make_shared<Colorbar>(*cb);
    map.add(cb.get(), c);
    copy->colorbars_.push_back(c);
  }
  // Remapping starts only after every copy is in the map, so references between axes, and from
  // bars to axes, resolve regardless of list order.
  for (auto& a : copy->axes_) a->remap(map);
  for (auto& c : copy->colorbars_) {
    c->remap(map);
    // Links the cloned mappable to the cloned bar rather than the original.
    if (c->mappable_) c->mappable_->set_colorbar(c);
  }
  return copy;
}

// The only public way to build a figure, as the Private token keeps the constructor out of reach.
std::shared_ptr<Figure> figure(const FigureArgs& args) { return std::make_shared<Figure>(Figure::Private{}, args); }

// Axes are added row by row. With sharex, every axes after the first shares x with `r.axes[0]`.
SubplotsResult subplots(int nrows, int ncols, const SubplotsArgs& args) {
  SubplotsResult r;
  r.fig = figure(args.figure);
  auto gs = r.fig->add_gridspec(nrows, ncols, args.gridspec);
  for (int i = 0; i < nrows; ++i)
    for (int j = 0; j < ncols; ++j)
      r.axes.push_back(r.fig->add_subplot(gs, i, j, {.sharex = args.sharex && !r.axes.empty() ? r.axes[0] : nullptr}));
  return r;
}

// ------------------------------------------------------------------ output

std::string Figure::to_png(std::optional<double> dpi) const { return detail::render(*this, "png", dpi.value_or(dpi_)); }
// SVG and PDF always render at 72 dpi; only PNG follows the dpi argument or the figure's dpi.
std::string Figure::to_svg() const { return detail::render(*this, "svg", 72.0); }
std::string Figure::to_pdf() const { return detail::render(*this, "pdf", 72.0); }

// An explicit format wins; otherwise the extension without its dot is used. Lower-casing accepts
// "x.PNG", and a path with no extension ends in ValueError.
void Figure::savefig(const std::filesystem::path& path, const SaveArgs& args) const {
  std::string format = args.format;
  if (format.empty()) {
    format = path.extension().string();
    if (!format.empty() && format[0] == '.') format = format.substr(1);
  }
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
  if (format != "png" && format != "svg" && format != "pdf")
    throw ValueError(fmt::format("Format '{}' is not supported (supported formats: pdf, png, svg)", format));
  // The caller's path: written through it as every file the library replaces.
  files::write_file(path.string(), format == "png" ? to_png(args.dpi) : format == "svg" ? to_svg() : to_pdf());
}

namespace detail {

// Raises the OS error for a file that cannot be opened, written in full or closed, naming the
// path.
void write_figure_file(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) errors::raise_os_error(errno, path.string());
  std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // The reason of a short write (a full disk) as the system gives it, else that of the close.
  int e = written == bytes.size() ? 0 : errno;
  if (std::fclose(f) != 0 && e == 0) e = errno;
  // A short write that left errno at 0 is still reported, as EIO.
  if (written != bytes.size() && e == 0) e = EIO;
  if (e != 0) errors::raise_os_error(e, path.string());
}

}  // namespace detail

}  // namespace kalvorcore::plot
