#pragma once

// A free-standing figure: its size, its axes in creation order, colour bars, an optional
// figure title, a layout engine, and output to PNG, SVG and PDF.
//
// Figures are owned by whoever holds the `std::shared_ptr`; nothing registers them
// anywhere. `clone()` makes an independent deep copy. A figure keeps the settings that
// were in force when it was created, so it renders the same way whenever it is saved.
//
// Layout engines: "none" (fixed subplot parameters), "constrained" (plot areas, titles,
// tick labels, axis labels, outside legends and colour bars are fitted so nothing
// overlaps or is cut off; the layout's `hspace`/`wspace`, unless the grid gives its own,
// leave that fraction of the mean cell height/width, figure height/width over rows/columns,
// between neighbouring cells), "compressed" (constrained, and colour bars hug plot areas of fixed
// aspect) and "tight" (constrained with padding of about one font size).

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Axes.hpp"
#include "kalvorcore/platform/plot/artists.hpp"
#include "kalvorcore/platform/plot/colors.hpp"
#include "kalvorcore/platform/plot/rc.hpp"

namespace kalvorcore::plot {

class Figure;

struct FigureArgs {
  std::optional<std::pair<double, double>> figsize{};  // inches; none: "figure.figsize"
  std::optional<double> dpi{};                         // none: "figure.dpi"
  std::optional<Color> facecolor{};                    // none: "figure.facecolor"
  // "constrained", "compressed", "tight" or "none"; none: "constrained" when
  // "figure.constrained_layout.use" is set, else "none".
  std::optional<std::string> layout{};
};

struct GridSpecArgs {
  std::vector<double> height_ratios{};
  std::vector<double> width_ratios{};
  std::optional<double> hspace{};  // gap between rows, as a fraction of the mean row height
  std::optional<double> wspace{};  // gap between columns, as a fraction of the mean column width
};

// A grid of cells on a figure.
class KALVOR_API GridSpec {
 public:
  GridSpec(int nrows, int ncols, GridSpecArgs args);
  int nrows() const { return nrows_; }
  int ncols() const { return ncols_; }
  const GridSpecArgs& args() const { return args_; }

 private:
  int nrows_, ncols_;
  GridSpecArgs args_{};
};

struct SubplotArgs {
  std::shared_ptr<Axes> sharex{};
};

struct SubplotsArgs {
  FigureArgs figure{};
  GridSpecArgs gridspec{};
  bool sharex = false;
};

struct ColorbarArgs {
  std::shared_ptr<Axes> ax{};   // host whose room the bar takes (default: the mappable's axes)
  std::shared_ptr<Axes> cax{};  // axes the bar fills (takes precedence over `ax`)
  std::string orientation = "vertical";  // or "horizontal"
  std::string label{};
  std::optional<std::vector<double>> ticks{};
  double fraction = 0.05;  // thickness as a fraction of the host's long side
  double pad = 0.03;       // gap to the host as a fraction of the figure size
};

// A colour bar for an image or a scalar-mapped collection. It draws into its own axes
// (`ax()`), which the figure lists after the host.
class KALVOR_API Colorbar {
 public:
  std::shared_ptr<Axes> ax() const { return cax_; }
  const std::string& orientation() const { return orientation_; }
  void set_label(std::string label);
  std::string get_label() const;
  // Fixed ticks (in value units) and, optionally, their labels (as many; ValueError).
  void set_ticks(std::vector<double> ticks, std::vector<std::string> labels = {});
  std::vector<double> get_ticks() const;
  ScalarMappable* mappable() const { return mappable_; }
  std::shared_ptr<Axes> host() const { return host_.lock(); }
  bool fills_cax() const { return fills_cax_; }
  double fraction() const { return fraction_; }
  double pad() const { return pad_; }
  void remap(detail::CloneMap& map);

 private:
  friend class Figure;
  std::shared_ptr<Axes> cax_{};
  std::weak_ptr<Axes> host_;
  ScalarMappable* mappable_ = nullptr;
  std::shared_ptr<Artist> mappable_owner_{};
  std::string orientation_ = "vertical";
  bool fills_cax_ = false;
  double fraction_ = 0.05;
  double pad_ = 0.03;
};

struct SaveArgs {
  std::string format{};          // "png", "svg", "pdf"; empty: from the path's extension
  std::optional<double> dpi{};   // PNG only; none: the figure's dpi
};

class KALVOR_API Figure : public std::enable_shared_from_this<Figure> {
 public:
  // Use `figure()` or `subplots()`.
  struct Private {};
  Figure(Private, const FigureArgs& args);
  ~Figure();

  std::pair<double, double> get_size_inches() const { return size_; }
  void set_size_inches(double width, double height);
  double get_dpi() const { return dpi_; }
  void set_dpi(double dpi);
  const Color& get_facecolor() const { return facecolor_; }

  // "constrained", "compressed", "tight" or "none"; ValueError otherwise.
  void set_layout_engine(const std::string& layout, std::optional<double> hspace = std::nullopt,
                         std::optional<double> wspace = std::nullopt);
  const std::string& get_layout_engine() const { return layout_; }
  std::pair<double, double> layout_spacing() const { return {hspace_, wspace_}; }
  // Switches to the tight engine (kept for later renders).
  void tight_layout() { set_layout_engine("tight"); }

  std::shared_ptr<GridSpec> add_gridspec(int nrows, int ncols, const GridSpecArgs& args = {});
  // The axes in cell `index` (1-based, row-major) of a nrows × ncols grid. Raises
  // ValueError for an index outside 1..nrows·ncols.
  std::shared_ptr<Axes> add_subplot(int nrows = 1, int ncols = 1, int index = 1, const SubplotArgs& args = {});
  // The axes over rows row0..row1 and columns col0..col1 (inclusive) of `gs`.
  std::shared_ptr<Axes> add_subplot(const std::shared_ptr<GridSpec>& gs, int row, int col,
                                    const SubplotArgs& args = {}, int row_span = 1, int col_span = 1);
  // An axes at a fixed rectangle (left, bottom, width, height in figure fractions); the
  // layout engines leave it where it is.
  std::shared_ptr<Axes> add_axes(std::array<double, 4> rect);
  const std::vector<std::shared_ptr<Axes>>& axes() const { return axes_; }

  std::shared_ptr<Colorbar> colorbar(ScalarMappable& mappable, const ColorbarArgs& args = {});
  const std::vector<std::shared_ptr<Colorbar>>& colorbars() const { return colorbars_; }

  void suptitle(std::string title, std::optional<double> fontsize = std::nullopt);
  const Text* get_suptitle() const { return suptitle_ ? &*suptitle_ : nullptr; }

  // ---- output (one drawing routine for all formats)
  // Raises ValueError for an unknown format, OSError subkinds when the file cannot be written.
  void savefig(const std::filesystem::path& path, const SaveArgs& args = {}) const;
  void save(const std::filesystem::path& path, const std::string& format = "") const {
    savefig(path, {.format = format});
  }
  std::string to_png(std::optional<double> dpi = std::nullopt) const;
  std::string to_svg() const;
  std::string to_pdf() const;

  // An independent deep copy: axes, artists, legends and colour bars are copied and
  // wired to each other as in the original.
  std::shared_ptr<Figure> clone() const;

  const RcParams& settings() const { return rc_; }
  // Internal: adds an axes created elsewhere (twins, colour bars).
  void adopt(const std::shared_ptr<Axes>& ax) { axes_.push_back(ax); }
  void adopt_after(const std::shared_ptr<Axes>& ax, const Axes* after);

 private:
  RcParams rc_;
  std::pair<double, double> size_;
  double dpi_;
  Color facecolor_;
  std::string layout_{};
  double hspace_ = 0.02, wspace_ = 0.02;
  std::vector<std::shared_ptr<GridSpec>> gridspecs_{};
  std::vector<std::shared_ptr<Axes>> axes_{};
  std::vector<std::shared_ptr<Colorbar>> colorbars_{};
  std::optional<Text> suptitle_{};
};

KALVOR_API std::shared_ptr<Figure> figure(const FigureArgs& args = {});

struct SubplotsResult {
  std::shared_ptr<Figure> fig{};
  std::vector<std::shared_ptr<Axes>> axes{};  // row-major
};
// A new figure with a grid of nrows × ncols axes (ValueError unless both ≥ 1).
KALVOR_API SubplotsResult subplots(int nrows = 1, int ncols = 1, const SubplotsArgs& args = {});

}  // namespace kalvorcore::plot
