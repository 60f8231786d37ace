#pragma once

// One plot area of a figure and the drawing operations on it, named as the well-known
// charting API names them (`bar`, `hist`, `boxplot`, `scatter`, `plot`, `imshow`, …).
// Keyword arguments are argument structs used with designated initialisers:
//   ax.bar(x, h, {.width = 0.35, .align = "edge", .label = "recall"});
// Every operation appends artists to the axes in drawing order; read them back with
// `get_lines()`, `patches()`, `collections()`, `images()`, `texts()`, `containers()`.
// Invalid arguments (mismatched lengths, unknown styles) raise ValueError.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/artists.hpp"
#include "kalvorcore/platform/plot/colors.hpp"
#include "kalvorcore/platform/plot/rc.hpp"

namespace kalvorcore::plot {

class Figure;
class GridSpec;

struct BarArgs {
  std::vector<double> width{0.8};   // one value for all bars, or one per bar
  std::vector<double> bottom{0.0};  // one value, or one per bar
  std::string align = "center";     // "center" or "edge" (x is the left edge)
  // none: the next colour of the cycle; from the cycle's second turn on, the bars also take
  // a hatch of that turn (white lines on a dark colour, black on a light one) unless `hatch`
  // is given, so that series past the cycle's length stay apart.
  std::optional<Color> color{};
  std::optional<Color> edgecolor{};   // none: "patch.edgecolor" when forced, else none
  std::optional<double> linewidth{};
  std::optional<double> alpha{};
  std::string hatch{};
  std::string label{};
  std::vector<double> yerr{};         // symmetric error bars (one value, or one per bar)
  std::optional<double> capsize{};    // half the cap length in points (4 draws an 8 pt cap)
  std::optional<Color> ecolor{};      // error bar colour (default black)
  std::optional<double> zorder{};
};

struct BarLabelArgs {
  std::vector<std::string> labels{};  // one per bar; empty: format the values with `fmt`
  std::string fmt = "%g";           // printf format with one floating conversion
  double padding = 0.0;             // points between bar end and label
  std::optional<double> fontsize{};
  std::optional<Color> color{};
  std::optional<TextBox> bbox{};
};

struct HistArgs {
  int bins = 10;
  std::optional<std::pair<double, double>> range{};
  std::vector<double> weights{};  // one per value; empty: each value counts `weight`
  std::optional<Color> color{};
  std::optional<Color> edgecolor{};
  std::optional<double> alpha{};
  std::string label{};
  double weight = 1.0;            // what every value weighs when `weights` is empty
  // The values' counts per bin already made by the rule e_k <= v < e_(k+1), the last bin
  // closed, over `count_edges`: when those are this histogram's own edges bit for bit,
  // `weights` is empty and every value the pass could meet would land in its bin by that
  // rule (hist checks both), the bars are made from them without a pass over x, each the
  // sum of `weight` added value by value as the pass adds it (stats::repeated_sums).
  std::span<const double> counts{};
  std::span<const double> count_edges{};
};

struct HistResult {
  std::vector<double> counts{};
  std::vector<double> edges{};
  std::shared_ptr<BarContainer> bars{};
};

struct LineProps {
  std::optional<Color> color{};
  std::optional<double> linewidth{};
  std::optional<std::string> linestyle{};
};

struct BoxplotArgs {
  std::optional<bool> vert{};       // none: "boxplot.vertical"
  std::optional<bool> notch{};      // none: "boxplot.notch"
  // Whisker reach: (low, high) percentiles; none: 1.5 × IQR ("boxplot.whiskers").
  std::optional<std::pair<double, double>> whis{};
  std::optional<bool> showfliers{};  // none: "boxplot.showfliers"
  // The values are given in ascending order without NaN: read in place, the quartiles and
  // whiskers taken at their positions instead of selected from a copy. Without fliers only
  // the ranks ⌊h⌋ and ⌊h⌋ + 1, h = (n − 1) p, of those levels p need to hold their order
  // statistics (stats::select_ranks): the whiskers end at the extremes inside their reach,
  // read at those ranks too; only when a level falls outside its two order statistics
  // (rounding) or the end is a zero (whose sign the first zero in `x` decides) are the
  // values scanned, in any order.
  bool ascending = false;
  double position = 1.0;
  double width = 0.5;
  LineProps boxprops{}, whiskerprops{}, capprops{}, medianprops{};
};

// The lines of one box plot, each also appended to the axes' lines in the order
// box, whisker low, whisker high, cap low, cap high, median, fliers.
struct BoxplotResult {
  std::vector<std::shared_ptr<Line2D>> boxes{}, whiskers{}, caps{}, medians{}, fliers{};
};

struct ScatterArgs {
  std::vector<double> c{};             // values mapped through cmap/norm (one per point)
  std::optional<Color> color{};        // fixed colour when `c` is empty
  std::vector<double> s{};             // marker areas in points² (one, or one per point)
  std::optional<std::string> cmap{};   // none: "image.cmap"
  std::optional<Colormap> colormap{};  // takes precedence over `cmap`
  std::optional<double> vmin{}, vmax{};
  std::string marker{};                // empty: "scatter.marker"
  std::optional<Color> edgecolors{};
  std::optional<double> linewidths{};
  std::optional<double> alpha{};
  std::string label{};
};

struct PlotArgs {
  std::optional<Color> color{};
  std::optional<std::string> linestyle{};
  std::optional<std::string> marker{};
  std::optional<double> linewidth{};
  std::optional<double> markersize{};
  std::optional<double> alpha{};
  std::string label{};
  std::optional<double> zorder{};
};

struct RefLineArgs {
  double min = 0.0;  // extent along the other axis, as a fraction of the plot area
  double max = 1.0;
  std::optional<Color> color{};
  std::optional<std::string> linestyle{};
  std::optional<double> linewidth{};
  std::optional<double> alpha{};
  std::string label{};
  std::optional<double> zorder{};
};

struct ImshowArgs {
  std::optional<std::string> cmap{};  // none: "image.cmap"
  std::optional<Colormap> colormap{};
  std::optional<double> vmin{}, vmax{};
  std::optional<std::string> origin{};         // "upper" (default) or "lower"
  std::optional<std::string> interpolation{};  // "nearest" (default), "bilinear", "gaussian"
  std::optional<std::string> aspect{};         // "equal" (default) or "auto"
  std::optional<std::array<double, 4>> extent{};
  std::optional<double> alpha{};
  bool integer_valued = false;  // the data are integers (kept for read-back)
};

struct TextArgs {
  std::string ha = "left";
  std::string va = "baseline";
  std::optional<double> fontsize{};
  std::optional<Color> color{};
  std::string fontweight = "normal";
  double rotation = 0.0;
  Coords coords = Coords::data;
  std::optional<TextBox> bbox{};
  std::optional<double> zorder{};
};

struct TitleArgs {
  std::string loc{};  // "left", "center", "right"; empty: "axes.titlelocation"
  std::optional<double> pad{};
  std::optional<double> fontsize{};
  std::optional<Color> color{};
  std::string fontweight = "normal";
};

struct LabelArgs {
  std::optional<double> labelpad{};
  std::optional<double> fontsize{};
  std::optional<Color> color{};
};

struct TickLabelArgs {
  std::optional<double> rotation{};
  std::string ha{};  // "left", "center", "right"; empty: centred (x), right of the tick (y)
  std::optional<std::string> fontweight{};
  std::optional<double> fontsize{};
  std::optional<Color> color{};
};

struct TickParams {
  std::string axis = "both";  // "x", "y" or "both"
  std::optional<std::string> direction{};  // "in", "out", "inout"
  std::optional<double> length{}, width{}, pad{}, labelsize{}, labelrotation{};
  std::optional<Color> color{}, labelcolor{};
  std::optional<bool> bottom{}, top{}, left{}, right{};
  std::optional<bool> labelbottom{}, labeltop{}, labelleft{}, labelright{};
};

struct GridArgs {
  std::string axis = "both";
  std::optional<Color> color{};
  std::optional<double> alpha{};
  std::optional<std::string> linestyle{};
  std::optional<double> linewidth{};
};

struct LegendArgs {
  std::vector<std::string> labels{};                  // bound to the axes' handles in order
  std::vector<std::shared_ptr<Artist>> handles{};     // explicit handles (labels from them
                                                    // unless `labels` is given)
  std::string loc{};                                  // empty: "legend.loc"
  std::optional<std::array<double, 2>> bbox_to_anchor{};  // in plot-area fractions
  std::optional<double> borderaxespad{};              // in font-size units
  std::optional<double> fontsize{};
  std::optional<bool> frameon{};
  std::string title{};
  int ncols = 1;
  // With "best": when every place inside the plot area would hide drawn data, the legend
  // stands beside it instead (right of it, vertically centred).
  bool beside_when_crowded = false;
};

// Frame line of one side of the plot area.
struct Spine {
  bool visible = true;
  Color color = "black";
  double linewidth = 0.8;
};

// Ticks, tick labels and label of one axis.
struct KALVOR_API AxisState {
  std::optional<std::vector<double>> fixed_ticks{};
  std::vector<std::shared_ptr<Text>> fixed_labels{};  // parallel to fixed_ticks when set
  Text label;
  double labelpad = 4.0;
  std::string label_position{};  // "bottom"/"top" (x) or "left"/"right" (y)
  // Tick marks and labels per side: index 0 = bottom/left, 1 = top/right.
  std::array<bool, 2> ticks_on{true, false};
  std::array<bool, 2> labels_on{true, false};
  std::string direction = "out";
  double tick_length = 3.5, tick_width = 0.8, tick_pad = 3.5;
  Color tick_color = "black";
  Color labelcolor = "black";
  double labelsize = 10.0;
  double labelrotation = 0.0;
  std::string label_ha{};
  std::string label_weight = "normal";
  bool grid = false;
  Color grid_color = "#b0b0b0";
  double grid_alpha = 1.0, grid_linewidth = 0.8;
  std::string grid_linestyle = "-";
  std::optional<std::pair<double, double>> limits{};  // set by the caller
  double margin = 0.05;
  bool visible = true;
};

class KALVOR_API Axes : public std::enable_shared_from_this<Axes> {
 public:
  // Axes are created by their figure (`Figure::add_subplot`, `add_axes`, `subplots`).
  // They take a snapshot of the current settings.
  Axes(const std::shared_ptr<Figure>& figure, std::array<double, 4> rect);
  Axes(const Axes&);
  ~Axes();

  std::shared_ptr<Figure> get_figure() const { return figure_.lock(); }

  // ---- drawing
  std::shared_ptr<BarContainer> bar(const std::vector<double>& x, const std::vector<double>& height,
                                    const BarArgs& args = {});
  // Labels each bar of `bars` at its outer end (above a bar of height ≥ 0, below one of
  // negative height), `padding` points away. Returns the texts in bar order.
  std::vector<std::shared_ptr<Text>> bar_label(const BarContainer& bars, const BarLabelArgs& args = {});
  // Equal-width bins over `range` (default: the data's min..max); each bin holds
  // [left, right) except the last, which is closed; values outside are not counted.
  HistResult hist(std::span<const double> x, const HistArgs& args = {});
  HistResult hist(const std::vector<double>& x, const HistArgs& args = {}) { return hist(std::span(x), args); }
  // One box plot of `x` (quartiles by linear interpolation, type 7). Fliers are the
  // values beyond the whiskers.
  BoxplotResult boxplot(std::span<const double> x, const BoxplotArgs& args = {});
  BoxplotResult boxplot(const std::vector<double>& x, const BoxplotArgs& args = {}) {
    return boxplot(std::span(x), args);
  }
  std::shared_ptr<PathCollection> scatter(const std::vector<double>& x, const std::vector<double>& y,
                                          const ScatterArgs& args = {});
  // The same for points already laid out as the collection keeps them: `offsets` and the
  // mapped values `c` (when `args.c` is empty) are taken over, not copied (what a chart of
  // millions of points needs).
  std::shared_ptr<PathCollection> scatter_points(memory::PooledVector<std::array<double, 2>> offsets,
                                                 const ScatterArgs& args);
  std::shared_ptr<PathCollection> scatter_points(memory::PooledVector<std::array<double, 2>> offsets,
                                                 memory::PooledVector<double> c, const ScatterArgs& args);
  std::shared_ptr<Line2D> plot(const std::vector<double>& x, const std::vector<double>& y,
                               const PlotArgs& args = {});
  std::shared_ptr<Line2D> axhline(double y, const RefLineArgs& args = {});
  std::shared_ptr<Line2D> axvline(double x, const RefLineArgs& args = {});
  // `data` is row-major, every row as long as the first (ValueError otherwise); at least
  // one cell. Cell (r, c) is centred on (c, r).
  std::shared_ptr<AxesImage> imshow(const std::vector<std::vector<double>>& data, const ImshowArgs& args = {});
  std::shared_ptr<Text> text(double x, double y, std::string s, const TextArgs& args = {});
  // Adds an artist made by the caller (a patch or a line) to the axes.
  void add_patch(const std::shared_ptr<Rectangle>& patch);
  void add_line(const std::shared_ptr<Line2D>& line);

  // ---- texts
  void set_title(std::string title, const TitleArgs& args = {});
  std::string get_title(const std::string& loc = "center") const;
  // Sets an axis label. Its size, colour, weight and pad are those in force when the axes
  // were created unless `args` gives them; the title, by contrast, takes the settings in
  // force when it is set.
  void set_xlabel(std::string label, const LabelArgs& args = {});
  void set_ylabel(std::string label, const LabelArgs& args = {});
  const std::string& get_xlabel() const { return x_.label.get_text(); }
  const std::string& get_ylabel() const { return y_.label.get_text(); }
  AxisState& xaxis() { return x_; }
  AxisState& yaxis() { return y_; }
  const AxisState& xaxis() const { return x_; }
  const AxisState& yaxis() const { return y_; }

  // ---- ticks
  // Fixes the tick positions; `labels`, when given, must be as many (ValueError).
  // Labels given here make a category axis: where they would overlap when drawn, the
  // drawing turns the x axis' labels (45°, then 90°), shortens any that would reach further
  // than 30 % of the figure across the axis with an ellipsis, sets them smaller (to 60 % of
  // their size, 5 points at least) and at last draws only every n-th. The axes keep the
  // labels as given (angle, size and text).
  void set_xticks(std::vector<double> ticks, std::vector<std::string> labels = {},
                  const TickLabelArgs& args = {});
  void set_yticks(std::vector<double> ticks, std::vector<std::string> labels = {},
                  const TickLabelArgs& args = {});
  // Requires fixed ticks and one label per tick (ValueError otherwise).
  void set_xticklabels(std::vector<std::string> labels, const TickLabelArgs& args = {});
  void set_yticklabels(std::vector<std::string> labels, const TickLabelArgs& args = {});
  // The major tick positions within the view (fixed, or from the automatic locator).
  std::vector<double> get_xticks() const;
  std::vector<double> get_yticks() const;
  // The tick-label texts in axis order. For fixed ticks these are the labels themselves
  // (restyle them in place, e.g. bold); for automatic ticks fresh texts.
  std::vector<std::shared_ptr<Text>> get_xticklabels() const;
  std::vector<std::shared_ptr<Text>> get_yticklabels() const;
  void tick_params(const TickParams& params);

  // ---- limits and scaling
  void set_xlim(double left, double right);
  void set_ylim(double bottom, double top);
  // The view limits now in force (given or automatic: data limits with margins, clamped
  // at sticky edges such as the base of bars and the edges of images).
  std::pair<double, double> get_xlim() const;
  std::pair<double, double> get_ylim() const;
  void margins(std::optional<double> x, std::optional<double> y);
  // "equal" (one data unit as long on both axes), "auto", or a number (y unit / x unit).
  void set_aspect(const std::string& aspect);
  void set_aspect(double ratio);
  std::optional<double> get_aspect() const { return aspect_; }

  // ---- look
  void grid(bool visible, const GridArgs& args = {});
  void set_axisbelow(bool below) { axisbelow_ = below ? 0.5 : 2.5; }
  Spine& spine(const std::string& side);  // "left", "right", "top", "bottom"
  void set_facecolor(Color c) { facecolor_ = std::move(c); }
  const Color& get_facecolor() const { return facecolor_; }
  // Hides or shows the whole axes (nothing of it is drawn when hidden).
  void set_visible(bool v) { visible_ = v; }
  bool get_visible() const { return visible_; }
  // "off" hides frame, ticks and labels but keeps the drawn data; "on" restores them.
  void axis(const std::string& mode);

  // ---- legend
  // Binds entries: with `handles`, those handles (labelled by `labels` when given, else
  // by their own labels); with `labels` only, the axes' own handles in order: first the
  // lines, rectangles and collections drawn with labels of their own or all lines, in
  // drawing order, then the bar containers; error-bar pieces and single bars never count.
  // Without either, every artist whose label is set and does not start with "_".
  // Replaces an existing legend; one that names no place of its own (no `loc`, anchor or
  // pad) stands where the one it replaces stood, so relabelling never moves a legend. A
  // `loc` that is not a known place raises ValueError.
  std::shared_ptr<Legend> legend(const LegendArgs& args = {});
  std::shared_ptr<Legend> get_legend() const { return legend_; }

  // ---- twins and sharing
  // A new axes at the same place sharing this x axis, with its y axis on the right.
  std::shared_ptr<Axes> twinx();
  // Makes this axes share the x axis (limits and ticks) of `other`.
  void sharex(const std::shared_ptr<Axes>& other);
  std::shared_ptr<Axes> twin_parent() const { return twin_of_.lock(); }

  // ---- read-back
  std::vector<std::shared_ptr<Line2D>> get_lines() const;
  std::vector<std::shared_ptr<Rectangle>> patches() const;
  std::vector<std::shared_ptr<Artist>> collections() const;  // PathCollection, LineCollection
  std::vector<std::shared_ptr<AxesImage>> images() const;
  std::vector<std::shared_ptr<Text>> texts() const;
  const std::vector<std::shared_ptr<BarContainer>>& containers() const { return containers_; }
  // Every artist in drawing order.
  const std::vector<std::shared_ptr<Artist>>& get_children() const { return children_; }

  // Placement: the requested rectangle (figure fractions) and, for a grid cell, the cell.
  std::array<double, 4> get_position() const { return rect_; }
  void set_position(std::array<double, 4> rect);
  const RcParams& settings() const { return rc_; }
  const Text* title_text(const std::string& loc) const;

  // Internal wiring (figure, layout, renderer, deep copy).
  struct Cell {
    std::shared_ptr<GridSpec> gridspec{};
    int row0 = 0, row1 = 0, col0 = 0, col1 = 0;  // inclusive spans
  };
  std::optional<Cell> cell{};
  std::weak_ptr<Colorbar> colorbar_of;  // set on the axes that draws a colour bar
  void remap(detail::CloneMap& map);
  void set_figure(const std::shared_ptr<Figure>& f) { figure_ = f; }
  double axisbelow_z() const { return axisbelow_; }
  std::pair<double, double> data_xlim() const;  // of this axes alone (NaN when empty)
  std::pair<double, double> data_ylim() const;
  std::vector<std::weak_ptr<Axes>> xshared{};     // other axes sharing x
  bool axis_on() const { return axis_on_; }
  const std::array<Spine, 4>& spines() const { return spines_; }  // left, right, bottom, top
  const std::vector<Text>& titles() const { return titles_; }

 private:
  std::weak_ptr<Figure> figure_;
  RcParams rc_;
  std::array<double, 4> rect_{};
  std::vector<std::shared_ptr<Artist>> children_{};
  std::vector<std::shared_ptr<BarContainer>> containers_{};
  std::shared_ptr<Legend> legend_{};
  std::weak_ptr<Axes> twin_of_;
  AxisState x_, y_;
  std::array<Spine, 4> spines_{};
  std::vector<Text> titles_{};  // left, center, right
  std::vector<double> title_pads_{};
  Color facecolor_ = "white";
  std::optional<double> aspect_{};
  double axisbelow_ = 1.5;
  bool visible_ = true;
  bool axis_on_ = true;
  std::size_t line_cycle_ = 0;
  std::size_t patch_cycle_ = 0;
  std::vector<double> sticky_x_{}, sticky_y_{};
  bool yinverted_ = false;

  Color next_line_color();
  Color next_patch_color();
  void add_child(std::shared_ptr<Artist> a, double default_z);
  std::pair<double, double> view_limits(bool x) const;
  friend class Figure;
 public:
  double title_pad(std::size_t i) const { return title_pads_.at(i); }
};

}  // namespace kalvorcore::plot
