/*
 * Holds the artists of one chart and the state of its two axes. Defaults come from the rc
 * parameters snapshotted at construction (rc_), while each drawing call reads rc() as it stands at
 * that moment. The drawing methods build lines, rectangles, collections, images and texts. They
 * append these to children_ (bar groups also to containers_) and record sticky edges. view_limits
 * later derives the shown range from children_, the sticky edges and the x-shared group. Unstyled
 * plots and patches advance line_cycle_ or patch_cycle_, and "C<n>" colours resolve through the
 * colour cycle. Tick, label, legend and twin settings edit AxisState and links held by weak
 * pointers, which remap rewires after a figure is cloned.
 */
#include "kalvorcore/platform/plot/Axes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/clone_map.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "kalvorcore/platform/plot/ticker.hpp"
#include "kalvorcore/platform/stats/repeated_sum.hpp"

namespace kalvorcore::plot {
namespace {

// Serves as the result of a quantile over no values and as the "nothing found yet" start of the
// whisker scan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "C<n>" refers to the cycle in force now; every other colour stays as given.
Color resolve(const Color& c, const RcParams& params) {
  // A colour that is not text is returned as it is, without validation.
  if (!c.is_text()) return c;
  const std::string& s = c.text();
  // A lone "C" is not a cycle reference. Longer references wrap: "C12" on a ten-colour cycle gives
  // cycle[2].
  if (s.size() >= 2 && (s[0] == 'C') && std::all_of(s.begin() + 1, s.end(), ::isdigit)) {
    const auto& cycle = params.color_cycle();
    // With an empty cycle, "C<n>" falls through to the rgba() validation below.
    if (!cycle.empty()) return Color(cycle[std::stoul(s.substr(1)) % cycle.size()]);
  }
  (void)c.rgba();  // validates
  return c;
}

// Resolves against the parameters in force at call time, not against the axes' construction-time
// rc_.
Color resolve_now(const Color& c) { return resolve(c, rc()); }

// A length-1 vector broadcasts to every bar; any other length must equal n. For example, width
// {0.8} for five bars gives 0.8 each, and a width of length 3 throws.
double pick(const std::vector<double>& v, std::size_t i, const char* what, std::size_t n) {
  if (v.size() == 1) return v[0];
  if (v.size() != n)
    throw ValueError(fmt::format("shape mismatch: {} of length {} cannot be broadcast to {} bars", what,
                                 v.size(), n));
  return v[i];
}

// Linear quantile (h = (n − 1)p) of unsorted data, from the order statistics s(lo) and s(lo+1)
// selected in linear time; s is reordered.
double quantile_selected(memory::PooledVector<double>& s, double p) {
  // No values give NaN, not an exception.
  if (s.empty()) return kNaN;
  // For example, with 5 values and p = 0.3, h = 1.2 and lo = 1, so the result is s(1) + 0.2·(s(2)
  // − s(1)); p = 0.25 gives exactly s(1). For p in [0, 1], lo stays within [0, size − 1].
  double h = (static_cast<double>(s.size()) - 1.0) * p;
  auto lo = static_cast<std::size_t>(std::floor(h));
  // After this call, position lo holds s(lo), with nothing larger before it and nothing smaller
  // after it.
  std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(lo), s.end());
  // Everything after position lo is at least s(lo); its smallest is s(lo+1).
  const double a = s[lo];
  // At p = 1, lo is the last index and there is no upper neighbour, so b = a.
  const double b = lo + 1 < s.size() ? *std::min_element(s.begin() + static_cast<std::ptrdiff_t>(lo) + 1, s.end()) : a;
  return a + (h - static_cast<double>(lo)) * (b - a);
}

// The same from values in ascending order: the order statistics are where they stand.
double quantile_sorted(std::span<const double> s, double p) {
  // Reads the same order statistics by index without reordering, so s must already be ascending.
  if (s.empty()) return kNaN;
  double h = (static_cast<double>(s.size()) - 1.0) * p;
  auto lo = static_cast<std::size_t>(std::floor(h));
  const double a = s[lo];
  const double b = lo + 1 < s.size() ? s[lo + 1] : a;
  return a + (h - static_cast<double>(lo)) * (b - a);
}

// Checks a printf format with exactly one floating-point conversion.
void check_float_format(const std::string& fmt_text) {
  // Counts conversions; "%%" is skipped as a literal percent sign and counts as none.
  int conversions = 0;
  for (std::size_t i = 0; i < fmt_text.size(); ++i) {
    if (fmt_text[i] != '%') continue;
    if (i + 1 < fmt_text.size() && fmt_text[i + 1] == '%') {
      ++i;
      continue;
    }
    // Walks the optional flags, the width and the precision, then requires one of e E f F g G.
    // "%.2f" passes, "%d" and "%lf" throw, and "%.1f%%" passes with one conversion.
    std::size_t j = i + 1;
    while (j < fmt_text.size() && std::string("-+ #0").find(fmt_text[j]) != std::string::npos) ++j;
    while (j < fmt_text.size() && std::isdigit(static_cast<unsigned char>(fmt_text[j]))) ++j;
    if (j < fmt_text.size() && fmt_text[j] == '.') {
      ++j;
      while (j < fmt_text.size() && std::isdigit(static_cast<unsigned char>(fmt_text[j]))) ++j;
    }
    if (j >= fmt_text.size() || std::string("eEfFgG").find(fmt_text[j]) == std::string::npos)
      throw ValueError(fmt::format("Label format '{}' needs one floating-point conversion.", fmt_text));
    ++conversions;
    // Setting i = j lets the loop's ++i move past the conversion character.
    i = j;
  }
  if (conversions != 1)
    throw ValueError(fmt::format("Label format '{}' needs one floating-point conversion.", fmt_text));
}

// The valid legend locations; the same order is used to list them in the error message.
const std::vector<std::string> kLegendLocs = {"best",        "upper right",  "upper left",   "lower left",
                                              "lower right", "right",        "center left",  "center right",
                                              "lower center", "upper center", "center"};

}  // namespace

// Snapshots rc() into rc_. titles_ has three slots (left, center, right), each with its own pad.
Axes::Axes(const std::shared_ptr<Figure>& figure, std::array<double, 4> rect)
    : figure_(figure), rc_(rc()), rect_(rect), titles_(3), title_pads_(3, rc().get_double("axes.titlepad")) {
  const RcParams& p = rc_;
  // The prefix is "xtick" or "ytick". Index 0 of ticks_on and labels_on is bottom or left, and
  // index 1 is top or right.
  auto init_axis = [&](AxisState& a, const std::string& t, bool is_x) {
    a.ticks_on = {p.get_bool(t + (is_x ? ".bottom" : ".left")), p.get_bool(t + (is_x ? ".top" : ".right"))};
    a.labels_on = {p.get_bool(t + (is_x ? ".labelbottom" : ".labelleft")),
                   p.get_bool(t + (is_x ? ".labeltop" : ".labelright"))};
    a.direction = p.get_text(t + ".direction");
    a.tick_length = p.get_double(t + ".major.size");
    a.tick_width = p.get_double(t + ".major.width");
    a.tick_pad = p.get_double(t + ".major.pad");
    a.tick_color = resolve(p.get_color(t + ".color"), p);
    Color lc = p.get_color(t + ".labelcolor");
    // The value "inherit" copies the already resolved tick colour instead of naming a colour of
    // its own.
    a.labelcolor = (lc.is_text() && lc.text() == "inherit") ? a.tick_color : resolve(lc, p);
    a.labelsize = p.get_double(t + ".labelsize");
    const std::string& grid_axis = p.get_text("axes.grid.axis");
    // The grid is on only when axes.grid is set and axes.grid.axis is "both" or names this axis.
    a.grid = p.get_bool("axes.grid") && (grid_axis == "both" || grid_axis == (is_x ? "x" : "y"));
    a.grid_color = resolve(p.get_color("grid.color"), p);
    a.grid_alpha = p.get_double("grid.alpha");
    a.grid_linestyle = p.get_text("grid.linestyle");
    a.grid_linewidth = p.get_double("grid.linewidth");
    a.margin = p.get_double(is_x ? "axes.xmargin" : "axes.ymargin");
    a.labelpad = p.get_double("axes.labelpad");
    a.label_position = is_x ? "bottom" : "left";
    a.label.set_fontsize(p.get_double("axes.labelsize"));
    a.label.set_color(resolve(p.get_color("axes.labelcolor"), p));
    a.label.set_fontweight(p.get_text("axes.labelweight"));
  };
  init_axis(x_, "xtick", true);
  init_axis(y_, "ytick", false);
  // The order left, right, bottom, top must match the indices used by spine().
  const char* sides[] = {"left", "right", "bottom", "top"};
  for (int i = 0; i < 4; ++i) {
    spines_[i].visible = p.get_bool(std::string("axes.spines.") + sides[i]);
    spines_[i].color = resolve(p.get_color("axes.edgecolor"), p);
    spines_[i].linewidth = p.get_double("axes.linewidth");
  }
  facecolor_ = resolve(p.get_color("axes.facecolor"), p);
  // axes.axisbelow may be a bool or text. true gives 0.5, false gives 2.5, "line" gives 1.5, and
  // any other text gives 2.5.
  const RcValue& below = p.at("axes.axisbelow");
  if (below.is<bool>())
    axisbelow_ = below.as_bool("axes.axisbelow") ? 0.5 : 2.5;
  else
    axisbelow_ = below.as_text("axes.axisbelow") == "line" ? 1.5 : 2.5;
  for (auto& t : titles_) {
    t.set_fontsize(p.get_double("axes.titlesize"));
    Color tc = p.get_color("axes.titlecolor");
    // A title colour of "auto" falls back to text.color.
    t.set_color(tc.is_text() && tc.text() == "auto" ? resolve(p.get_color("text.color"), p) : resolve(tc, p));
  }
}

// The copy is memberwise; remap below replaces the copied pointers with those of a cloned figure.
Axes::Axes(const Axes&) = default;
Axes::~Axes() = default;

// Uses the cycle of rc_, not rc(). Each call advances line_cycle_; an empty cycle gives black and
// leaves the counter alone.
Color Axes::next_line_color() {
  const auto& cycle = rc_.color_cycle();
  if (cycle.empty()) return Color("black");
  return Color(cycle[line_cycle_++ % cycle.size()]);
}

// Patches have their own counter, so bars and scatters cycle independently of lines.
Color Axes::next_patch_color() {
  const auto& cycle = rc_.color_cycle();
  if (cycle.empty()) return Color("black");
  return Color(cycle[patch_cycle_++ % cycle.size()]);
}

// default_z is ignored; the artist is appended with whatever z-order it already has.
void Axes::add_child(std::shared_ptr<Artist> a, double default_z) {
  (void)default_z;
  children_.push_back(std::move(a));
}

// ------------------------------------------------------------------ drawing

std::shared_ptr<BarContainer> Axes::bar(const std::vector<double>& x, const std::vector<double>& height,
                                        const BarArgs& args) {
  // x and height must match exactly; only width, bottom and yerr broadcast from length 1.
  const std::size_t n = height.size();
  if (x.size() != n)
    throw ValueError(fmt::format("shape mismatch: objects cannot be broadcast to a single shape.  Mismatch "
                                 "is between arg 0 with shape ({},) and arg 1 with shape ({},).",
                                 x.size(), n));
  if (args.align != "center" && args.align != "edge")
    throw ValueError(fmt::format("'{}' is not a valid value for align; supported values are 'center', 'edge'",
                                 args.align));
  // now is read at call time and is distinct from the construction-time rc_.
  const RcParams& now = rc();
  // Series drawn in the colour cycle's colours get, from its second turn on, a hatch per
  // turn, so that the tenth series of a nine-colour cycle does not read as the first.
  const std::size_t turn = args.color || rc_.color_cycle().empty() ? 0 : patch_cycle_ / rc_.color_cycle().size();
  // turn must be read before next_patch_color advances patch_cycle_. For example, with nine
  // colours and patch_cycle_ = 9, turn is 1 and the hatch is "///", and then the face becomes
  // cycle[0] again.
  Color face = args.color ? resolve_now(*args.color) : next_patch_color();
  std::string hatch = args.hatch;
  std::optional<Color> hatch_color;
  // An explicit hatch always wins; the cycle hatch and its colour apply only from turn 1 on.
  if (hatch.empty() && turn > 0) {
    static const char* const turn_hatches[] = {"///", "\\\\\\", "xx", "|||", "---", "++"};
    hatch = turn_hatches[(turn - 1) % std::size(turn_hatches)];
    // Light lines on a dark fill, dark ones on a light fill.
    const Rgba f = face.rgba();
    // The weights are Rec. 709 luminance. Pure blue gives 0.0722, below 0.5, so the hatch is
    // white; yellow gives 0.9278, so it is black.
    hatch_color = Color(0.2126 * f.r + 0.7152 * f.g + 0.0722 * f.b < 0.5 ? "white" : "black");
  }
  // The edge colour comes from the argument first, then patch.edgecolor when patch.force_edgecolor
  // is set, and otherwise is "none".
  Color edge = args.edgecolor ? resolve_now(*args.edgecolor)
                              : (now.get_bool("patch.force_edgecolor") ? resolve_now(now.get_color("patch.edgecolor"))
                                                                        : Color("none"));
  double lw = args.linewidth.value_or(now.get_double("patch.linewidth"));
  auto container = std::make_shared<BarContainer>();
  // An empty label becomes "_nolegend_", which legend()'s own_label rejects.
  container->set_label(args.label.empty() ? "_nolegend_" : args.label);
  // Keeps the raw heights for bar_label's number formatting.
  container->datavalues_ = height;
  std::vector<LineCollection::Segment> err;
  // Every bar of the call is a copy of this one, sharing its style.
  Rectangle style;
  style.set_facecolor(face);
  style.set_edgecolor(edge);
  style.set_linewidth(lw);
  style.set_alpha(args.alpha);
  if (!hatch.empty()) style.set_hatch(hatch);
  style.set_hatch_color(hatch_color ? *hatch_color : resolve_now(now.get_color("hatch.color")));
  style.set_label("_nolegend_");
  if (args.zorder) style.set_zorder(*args.zorder);
  container->patches_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double w = pick(args.width, i, "width", n);
    double b = pick(args.bottom, i, "bottom", n);
    double left = args.align == "edge" ? x[i] : x[i] - w / 2.0;
    // Each bar copies the shared style and then takes its own bounds.
    auto r = std::make_shared<Rectangle>(style);
    r->set_bounds(left, b, w, height[i]);
    // The bar base is recorded as a sticky y edge, so view_limits adds no margin below, for
    // example, a base of 0.
    sticky_y_.push_back(b);
    container->patches_.push_back(r);
    // Each bar goes both into the container and into children_, so patches(), data limits and
    // legends see it individually.
    children_.push_back(r);
    if (!args.yerr.empty()) {
      double e = pick(args.yerr, i, "yerr", n);
      double cx = left + w / 2.0, top = b + height[i];
      // The error segment is centred on the bar top. For example, left 1, w 0.8, b 0, height 3 and
      // e 0.5 give (1.4, 2.5) to (1.4, 3.5).
      err.push_back({{cx, top - e}, {cx, top + e}});
    }
  }
  if (!err.empty()) {
    auto lc = std::make_shared<LineCollection>();
    lc->set_segments(std::move(err));
    lc->set_color(args.ecolor ? resolve_now(*args.ecolor) : Color("black"));
    lc->set_linewidth(now.get_double("lines.linewidth"));
    lc->cap_halfwidth = args.capsize.value_or(now.get_double("errorbar.capsize"));
    lc->set_label("_nolegend_");
    // Error bars get z-order 2, whatever the bars' own z-order.
    lc->set_zorder(2.0);
    container->errorbar_ = lc;
    children_.push_back(lc);
  }
  // The container is kept apart from children_ so that legend() can show a whole bar call as one
  // entry.
  containers_.push_back(container);
  return container;
}

std::vector<std::shared_ptr<Text>> Axes::bar_label(const BarContainer& bars, const BarLabelArgs& args) {
  const std::size_t n = bars.size();
  // Explicit labels must match the bar count. Without them, fmt is checked because it goes to
  // snprintf with exactly one double.
  if (!args.labels.empty() && args.labels.size() != n)
    throw ValueError(fmt::format("bar_label got {} labels for {} bars", args.labels.size(), n));
  if (args.labels.empty()) check_float_format(args.fmt);
  const RcParams& now = rc();
  // Every label is a copy of one of these, sharing its style: labels of bars of height
  // below 0 hang under their bars, the others stand on them.
  Text style;
  style.set_fontsize(args.fontsize.value_or(now.get_double("font.size")));
  style.set_color(args.color ? resolve_now(*args.color) : resolve_now(now.get_color("text.color")));
  if (args.bbox) {
    TextBox box = *args.bbox;
    box.facecolor = resolve_now(box.facecolor);
    box.edgecolor = resolve_now(box.edgecolor);
    style.set_bbox(std::move(box));
  }
  style.set_label("_nolegend_");
  Text above = style, below = style;
  // Horizontal bars keep the shared style's alignment and get no offset.
  if (bars.vertical()) {
    above.set_ha("center");
    above.set_va("bottom");
    above.offset_points = {0.0, args.padding};
    below.set_ha("center");
    below.set_va("top");
    below.offset_points = {0.0, -args.padding};
  }
  std::vector<std::shared_ptr<Text>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Rectangle& r = bars[i];
    std::string s;
    if (!args.labels.empty()) {
      s = args.labels[i];
    } else {
      char buf[128];
      // The output is cut at 127 characters by the buffer size.
      std::snprintf(buf, sizeof buf, args.fmt.c_str(), bars.datavalues()[i]);
      s = buf;
    }
    double h = r.get_height();
    // A NaN height compares false, so its label takes the upward style.
    bool down = h < 0;
    auto t = std::make_shared<Text>(down ? below : above);
    t->set_text(std::move(s));
    if (bars.vertical()) {
      // A non-finite height places the label at the bar base. Only upward labels record the bar's
      // box in value_of_bar.
      t->set_position({r.get_x() + r.get_width() / 2.0, r.get_y() + (std::isfinite(h) ? h : 0.0)});
      if (!down) t->value_of_bar = std::array<double, 4>{r.get_x(), r.get_y(), r.get_width(), std::isfinite(h) ? h : 0.0};
    }
    // Labels join children_, so texts() returns them.
    children_.push_back(t);
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Whether hist may take args.counts for its bars: no weights per value, counts of every bin
// over exactly its edges, and the one-step rule of the pass giving every value the bin
// e_k <= v < e_(k+1) the counts were made by. The guess is monotone in v and so is that bin,
// so it is enough that the guess of each bin's smallest and largest double is at most one
// bin away.
template <class Guess>
bool known_counts_apply(const HistArgs& args, const std::vector<double>& edges, const Guess& guess) {
  // The guess is checked only at each bin's two extreme doubles, not per value, so the check costs
  // O(bins) and never reads x.
  const std::size_t nb = edges.size() - 1;
  if (!args.weights.empty() || args.counts.size() != nb || args.count_edges.size() != edges.size()) return false;
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (std::bit_cast<std::uint64_t>(edges[i]) != std::bit_cast<std::uint64_t>(args.count_edges[i])) return false;
  if (!std::is_sorted(edges.begin(), edges.end())) return false;
  for (std::size_t k = 0; k < nb; ++k) {
    const double c = args.counts[k];
    // Each count must be a whole number in [0, 2^53], where doubles are exact, so the later cast
    // to size_t loses nothing.
    if (!(c >= 0.0 && c <= 0x1p53 && c == std::floor(c))) return false;
    const bool last = k + 1 == nb;
    const double first = edges[k];
    // Bins are half-open except the last. With edges 0, 1, 2, bin 0 ends at the largest double
    // below 1, and bin 1 ends at 2 itself.
    const double end = last ? edges[k + 1] : std::nextafter(edges[k + 1], -INFINITY);
    // Two equal adjacent edges leave the bin empty; the comparison also skips NaN edges.
    if (!(first <= end)) continue;  // no double falls in the bin
    const auto bin = static_cast<long>(k);
    // If the guess were two bins off, the single-step correction in hist could not reach the true
    // bin, so the counts would not match a real pass.
    if (guess(first) < bin - 1 || guess(end) > bin + 1) return false;
  }
  return true;
}

}  // namespace

HistResult Axes::hist(std::span<const double> x, const HistArgs& args) {
  // The bins check comes before any edge is built, so nb is at least 1 and edges has at least two
  // entries.
  if (args.bins < 1) throw ValueError("`bins` must be positive, when an integer");
  if (!args.weights.empty() && args.weights.size() != x.size())
    throw ValueError("weights should have the same shape as x");
  double lo, hi;
  if (args.range) {
    std::tie(lo, hi) = *args.range;
    if (lo > hi) throw ValueError("max must be larger than min in range parameter.");
    if (!std::isfinite(lo) || !std::isfinite(hi))
      throw ValueError(fmt::format("supplied range of [{}, {}] is not finite", lo, hi));
  } else {
    lo = INFINITY;
    hi = -INFINITY;
    // Without a range, only finite values set the span. Empty or all-non-finite input falls back
    // to [0, 1].
    for (double v : x)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    if (!std::isfinite(lo)) lo = 0.0, hi = 1.0;
  }
  // A zero-width span is widened by half a unit each side: all values 3 give [2.5, 3.5].
  if (lo == hi) lo -= 0.5, hi += 0.5;
  const int nb = args.bins;
  // Edges as numpy's linspace: lo + i·(hi − lo)/n, the last one exactly hi.
  std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
  const double step = (hi - lo) / nb;
  // For example, lo 0, hi 1 and nb 4 give step 0.25 and edges 0, 0.25, 0.5, 0.75, 1.
  for (int i = 0; i <= nb; ++i) edges[static_cast<std::size_t>(i)] = lo + i * step;
  // Overwrites the last edge with hi exactly, in case lo + nb·step rounds away from it.
  edges.back() = hi;
  // The bin of a value in [lo, hi]: the guess from its position, settled by one step at
  // the edges (bins are [e_i, e_{i+1}), the last one closed).
  const auto guess = [&](double v) {
    // For example, v = 0.6 with lo 0, hi 1 and nb 4 gives 2.4, so bin 2. v = hi gives 4, which is
    // clamped to bin 3.
    return std::clamp(static_cast<long>((v - lo) / (hi - lo) * nb), 0L, static_cast<long>(nb) - 1);
  };
  std::vector<double> counts;
  // When the pre-made counts match these edges, each bin's total comes from stats::repeated_sums
  // over the single weight, and x is not read.
  if (known_counts_apply(args, edges, guess)) {
    std::vector<std::size_t> k(static_cast<std::size_t>(nb));
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::size_t>(args.counts[i]);
    counts = stats::repeated_sums(args.weight, k);
  } else {
    counts.assign(static_cast<std::size_t>(nb), 0.0);
    for (std::size_t k = 0; k < x.size(); ++k) {
      double v = x[k];
      // Written as !(…) so that NaN is skipped along with values outside [lo, hi].
      if (!(v >= lo && v <= hi)) continue;
      long i = guess(v);
      // Rounding in guess can land one bin off at an edge; one step fixes it. A value equal to
      // edges[i + 1] moves up a bin, except in the last bin, which is closed at hi.
      if (v < edges[static_cast<std::size_t>(i)]) --i;
      else if (i != nb - 1 && v >= edges[static_cast<std::size_t>(i) + 1]) ++i;
      // A per-value weight is used when weights are given; otherwise every value adds the single
      // weight.
      counts[static_cast<std::size_t>(i)] += args.weights.empty() ? args.weight : args.weights[k];
    }
  }
  // Bars are drawn edge-aligned from each left edge with the bin's own width and a bottom of 0
  // broadcast to all of them.
  std::vector<double> lefts(edges.begin(), edges.end() - 1), widths;
  for (int i = 0; i < nb; ++i) widths.push_back(edges[static_cast<std::size_t>(i) + 1] - edges[static_cast<std::size_t>(i)]);
  BarArgs b{.width = widths, .bottom = {0.0}, .align = "edge", .color = args.color, .edgecolor = args.edgecolor,
            .alpha = args.alpha, .label = args.label};
  // bar() does the colour cycling, the sticky base at 0 and the legend label; the counts and edges
  // are also returned raw.
  auto bars = bar(lefts, counts, b);
  return {counts, edges, bars};
}

BoxplotResult Axes::boxplot(std::span<const double> data, const BoxplotArgs& args) {
  const RcParams& now = rc();
  // Values in any order are copied without their NaN and reordered to select the order
  // statistics; ascending ones are read where they are.
  memory::PooledVector<double> copy;
  // Only the unordered path drops NaN. Ascending data is read as given, so NaN there is left in s.
  if (!args.ascending) {
    copy.reserve(data.size());
    for (double v : data)
      if (!std::isnan(v)) copy.push_back(v);
  }
  const std::span<const double> s = args.ascending ? data : std::span<const double>(copy);
  // This throws also when every value was NaN.
  if (s.empty()) throw ValueError("boxplot needs at least one value");
  // quantile_selected reorders copy on each call; this is harmless because nth_element accepts any
  // order.
  const auto quantile = [&](double p) { return args.ascending ? quantile_sorted(s, p) : quantile_selected(copy, p); };
  const bool vert = args.vert.value_or(now.get_bool("boxplot.vertical"));
  const bool notch = args.notch.value_or(now.get_bool("boxplot.notch"));
  const bool fliers = args.showfliers.value_or(now.get_bool("boxplot.showfliers"));
  // For example, the values 1 to 5 give q1 = 2, med = 3, q3 = 4 and iqr = 2.
  const double q1 = quantile(0.25), med = quantile(0.5), q3 = quantile(0.75);
  const double iqr = q3 - q1;
  double loval, hival;
  // With ordered values and percentile whiskers, the order statistics a = x(j) <= b = x(j+1)
  // at each level's ⌊h⌋: no value lies strictly between them, so a level from a to b has its
  // whisker end at one of them; any other level (neighbours more than the largest double
  // apart) leaves it to the scan.
  std::optional<double> inner_lo_at_ranks, inner_hi_at_ranks;
  if (args.whis) {
    // Whisker levels are given as percentiles, so (5, 95) selects p = 0.05 and p = 0.95.
    loval = quantile(args.whis->first / 100.0);
    hival = quantile(args.whis->second / 100.0);
    if (args.ascending) {
      const auto neighbours = [&](double p) {
        // Uses the same j = ⌊(n − 1)p⌋ as quantile_sorted, so a and b are exactly the order
        // statistics the level was interpolated between.
        const auto j = static_cast<std::size_t>(std::floor((static_cast<double>(s.size()) - 1.0) * p));
        return std::pair(s[j], j + 1 < s.size() ? s[j + 1] : s[j]);
      };
      // The smallest value >= loval: a when loval is a, b when a < loval <= b.
      const auto [la, lb] = neighbours(args.whis->first / 100.0);
      if (loval == la) inner_lo_at_ranks = la;
      else if (la < loval && loval <= lb) inner_lo_at_ranks = lb;
      // The largest value <= hival: a when a <= hival < b, b when hival is b.
      const auto [ha, hb] = neighbours(args.whis->second / 100.0);
      if (ha <= hival && hival < hb) inner_hi_at_ranks = ha;
      else if (hival == hb) inner_hi_at_ranks = hb;
      // Equal values have the same bits, but for zeros: the scan keeps the first it meets.
      if (inner_lo_at_ranks == 0.0) inner_lo_at_ranks.reset();
      if (inner_hi_at_ranks == 0.0) inner_hi_at_ranks.reset();
    }
  } else {
    double w = now.get_double("boxplot.whiskers");
    // For example, with w = 1.5, q1 = 2 and q3 = 4, the fences are [-1, 7].
    loval = q1 - w * iqr;
    hival = q3 + w * iqr;
  }
  // Whiskers end at the most extreme data values inside [loval, hival].
  double inner_lo = kNaN, inner_hi = kNaN;
  // Both ends must come from the ranks to skip the scan, since the scan sets both ends at once.
  if (inner_lo_at_ranks && inner_hi_at_ranks) {
    inner_lo = *inner_lo_at_ranks;
    inner_hi = *inner_hi_at_ranks;
  } else {
    for (double v : s) {
      // Starting from NaN, !(v >= inner_lo) accepts the first candidate. The low end keeps the
      // smallest value ≥ loval and the high end the largest ≤ hival; for 1 to 5 with [-1, 7] they
      // are 1 and 5.
      if (v >= loval && !(v >= inner_lo)) inner_lo = v;
      if (v <= hival && !(v <= inner_hi)) inner_hi = v;
    }
  }
  // With no value inside the fences, the whisker collapses to the quartile, and it never ends
  // inside the box.
  const double whislo = std::isnan(inner_lo) ? q1 : std::min(inner_lo, q1);
  const double whishi = std::isnan(inner_hi) ? q3 : std::max(inner_hi, q3);
  // Only the fliers need the values in order.
  if (fliers && !args.ascending) std::sort(copy.begin(), copy.end());
  // Notch: median ± 1.57·IQR/√n.
  const double ci = 1.57 * iqr / std::sqrt(static_cast<double>(s.size()));
  const double p = args.position, w = args.width;
  // For example, p = 1 and w = 0.5 give L 0.75, R 1.25, cl 0.875 and cr 1.125. The box spans L to
  // R, while the caps and the notch waist use cl to cr.
  const double L = p - w / 2, R = p + w / 2, cl = p - w / 4, cr = p + w / 4;
  BoxplotResult out;
  // Coordinates are passed as (position, value) for vertical boxes and swapped for horizontal
  // ones. Unset properties come from the rc keys "boxplot.<part>props.*".
  auto make = [&](std::vector<double> a, std::vector<double> b, const LineProps& props, const std::string& part) {
    auto line = std::make_shared<Line2D>();
    if (!vert) std::swap(a, b);
    line->set_data(std::move(a), std::move(b));
    std::string base = "boxplot." + part + "props.";
    line->set_color(props.color ? resolve_now(*props.color) : resolve_now(now.get_color(base + "color")));
    line->set_linewidth(props.linewidth.value_or(now.get_double(base + "linewidth")));
    line->set_linestyle(props.linestyle.value_or(now.get_text(base + "linestyle")));
    line->set_label("_nolegend_");
    children_.push_back(line);
    return line;
  };
  if (notch)
    out.boxes.push_back(make({L, R, R, cr, R, R, L, L, cl, L, L},
                             {q1, q1, med - ci, med, med + ci, q3, q3, med + ci, med, med - ci, q1}, args.boxprops,
                             "box"));
  else
    out.boxes.push_back(make({L, R, R, L, L}, {q1, q1, q3, q3, q1}, args.boxprops, "box"));
  out.whiskers.push_back(make({p, p}, {q1, whislo}, args.whiskerprops, "whisker"));
  out.whiskers.push_back(make({p, p}, {q3, whishi}, args.whiskerprops, "whisker"));
  if (now.get_bool("boxplot.showcaps")) {
    out.caps.push_back(make({cl, cr}, {whislo, whislo}, args.capprops, "cap"));
    out.caps.push_back(make({cl, cr}, {whishi, whishi}, args.capprops, "cap"));
  }
  if (notch)
    out.medians.push_back(make({cl, cr}, {med, med}, args.medianprops, "median"));
  else
    out.medians.push_back(make({L, R}, {med, med}, args.medianprops, "median"));
  if (fliers) {
    std::vector<double> fv, fp;
    for (double v : s)
      if (v < whislo || v > whishi) fv.push_back(v), fp.push_back(p);
    if (!fv.empty()) {
      // The fliers take the whisker defaults and are then turned into markers with no connecting
      // line.
      auto f = make(fp, fv, {}, "whisker");
      f->set_linestyle("None");
      f->set_marker(now.get_text("boxplot.flierprops.marker"));
      f->set_color(resolve_now(now.get_color("boxplot.flierprops.color")));
      out.fliers.push_back(f);
    }
  }
  // The position becomes the only fixed tick, labelled with {:g} (1.0 gives "1"), and replaces any
  // earlier fixed ticks on that axis.
  std::string tick = fmt::format("{:g}", p);
  if (vert)
    set_xticks({p}, {tick});
  else
    set_yticks({p}, {tick});
  return out;
}

std::shared_ptr<PathCollection> Axes::scatter(const std::vector<double>& x, const std::vector<double>& y,
                                              const ScatterArgs& args) {
  if (x.size() != y.size()) throw ValueError("x and y must be the same size");
  // Pairs x[i] with y[i] into one offset per point.
  memory::PooledVector<std::array<double, 2>> offsets(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) offsets[i] = {x[i], y[i]};
  return scatter_points(std::move(offsets), {}, args);
}

std::shared_ptr<PathCollection> Axes::scatter_points(memory::PooledVector<std::array<double, 2>> offsets,
                                                     const ScatterArgs& args) {
  return scatter_points(std::move(offsets), {}, args);
}

std::shared_ptr<PathCollection> Axes::scatter_points(memory::PooledVector<std::array<double, 2>> offsets,
                                                     memory::PooledVector<double> c, const ScatterArgs& args) {
  if (!args.c.empty()) {
    // The mapped values may come from the parameter or from args.c, but not from both.
    if (!c.empty()) throw ValueError("scatter_points takes the mapped values either as 'c' or in the arguments");
    c.assign(args.c.begin(), args.c.end());
  }
  const RcParams& now = rc();
  auto pc = std::make_shared<PathCollection>();
  const std::size_t n = offsets.size();
  pc->set_offsets(std::move(offsets));
  if (!c.empty()) {
    // With mapped values, there must be one per point; the flat face colour is not set.
    if (c.size() != n)
      throw ValueError(fmt::format("'c' argument has {} elements, which is inconsistent with 'x' and 'y' with size {}.",
                                   c.size(), n));
    Normalize norm{args.vmin, args.vmax};
    norm.autoscale_none(c);
    pc->set_array(std::move(c));
    pc->set_cmap(args.colormap ? *args.colormap : get_cmap(args.cmap.value_or(now.get_text("image.cmap"))));
    pc->set_clim(norm.vmin, norm.vmax);
  } else {
    // Without mapped values, the face comes from color or from the patch cycle that bar() also
    // advances. A cmap is still recorded when one is given.
    pc->set_facecolor(args.color ? resolve_now(*args.color) : next_patch_color());
    if (args.colormap || args.cmap)
      pc->set_cmap(args.colormap ? *args.colormap : get_cmap(*args.cmap));
  }
  double ms = now.get_double("lines.markersize");
  // The default marker area is lines.markersize squared; for example, 6 gives 36.
  if (args.s.empty())
    pc->set_sizes({ms * ms});
  else if (args.s.size() == 1 || args.s.size() == n)
    pc->set_sizes(std::move(args.s));
  else
    throw ValueError("s must be a scalar, or float array-like with the same size as x and y");
  // An empty marker argument falls back to scatter.marker.
  pc->set_marker(args.marker.empty() ? now.get_text("scatter.marker") : args.marker);
  // The rc edge colour is used as text without resolve_now, so "C<n>" is not looked up in the
  // cycle here.
  pc->set_edgecolor(args.edgecolors ? resolve_now(*args.edgecolors) : Color(now.get_text("scatter.edgecolors")));
  // The default edge width is 1.0, not an rc value.
  pc->set_linewidth(args.linewidths.value_or(1.0));
  pc->set_alpha(args.alpha);
  pc->set_label(args.label);
  children_.push_back(pc);
  return pc;
}

std::shared_ptr<Line2D> Axes::plot(const std::vector<double>& x, const std::vector<double>& y, const PlotArgs& args) {
  const RcParams& now = rc();
  auto line = std::make_shared<Line2D>();
  line->set_data(x, y);
  // A line in the colour cycle's colour takes, from its second turn on, the turn's dashes.
  const std::size_t round = args.color || rc_.color_cycle().empty() ? 0 : line_cycle_ / rc_.color_cycle().size();
  line->set_color(args.color ? resolve_now(*args.color) : next_line_color());
  line->set_linestyle(args.linestyle.value_or(now.get_text("lines.linestyle")));
  if (!args.linestyle && round > 0) set_cycle_round(*line, round);
  line->set_marker(args.marker.value_or(now.get_text("lines.marker")));
  line->set_linewidth(args.linewidth.value_or(now.get_double("lines.linewidth")));
  line->set_markersize(args.markersize.value_or(now.get_double("lines.markersize")));
  line->set_alpha(args.alpha);
  line->set_label(args.label);
  if (args.zorder) line->set_zorder(*args.zorder);
  children_.push_back(line);
  return line;
}

std::shared_ptr<Line2D> Axes::axhline(double y, const RefLineArgs& args) {
  const RcParams& now = rc();
  auto line = std::make_shared<Line2D>();
  // The x pair is args.min and args.max under Coords::xaxes_ydata, so data_xlim skips this line
  // and only its y counts toward the limits.
  line->set_data({args.min, args.max}, {y, y});
  line->set_coords(Coords::xaxes_ydata);
  line->set_color(resolve_now(args.color.value_or(now.get_color("lines.color"))));
  line->set_linestyle(args.linestyle.value_or(now.get_text("lines.linestyle")));
  line->set_linewidth(args.linewidth.value_or(now.get_double("lines.linewidth")));
  line->set_alpha(args.alpha);
  line->set_label(args.label);
  if (args.zorder) line->set_zorder(*args.zorder);
  children_.push_back(line);
  return line;
}

std::shared_ptr<Line2D> Axes::axvline(double x, const RefLineArgs& args) {
  // Reuses axhline for all styling; the placeholder y of 0.0 is replaced right after.
  auto line = axhline(0.0, args);
  line->set_data({x, x}, {args.min, args.max});
  line->set_coords(Coords::xdata_yaxes);
  return line;
}

std::shared_ptr<AxesImage> Axes::imshow(const std::vector<std::vector<double>>& data, const ImshowArgs& args) {
  const RcParams& now = rc();
  auto im = std::make_shared<AxesImage>();
  im->set_data(data);
  im->set_origin(args.origin.value_or(now.get_text("image.origin")));
  im->set_interpolation(args.interpolation.value_or(now.get_text("image.interpolation")));
  im->set_cmap(args.colormap ? *args.colormap : get_cmap(args.cmap.value_or(now.get_text("image.cmap"))));
  std::vector<double> flat;
  // All rows are flattened so that the colour limits see every value.
  for (const auto& row : data) flat.insert(flat.end(), row.begin(), row.end());
  Normalize n{args.vmin, args.vmax};
  n.autoscale_none(flat);
  im->set_clim(n.vmin, n.vmax);
  im->set_alpha(args.alpha);
  im->set_integer_valued(args.integer_valued);
  const double r = static_cast<double>(im->rows()), c = static_cast<double>(im->cols());
  // Without an extent, pixel centres fall on integers. A 2×3 image with origin "upper" gets {-0.5,
  // 2.5, 1.5, -0.5}, which puts row 0 at the top.
  if (args.extent)
    im->set_extent(*args.extent);
  else if (im->get_origin() == "upper")
    im->set_extent({-0.5, c - 0.5, r - 0.5, -0.5});
  else
    im->set_extent({-0.5, c - 0.5, -0.5, r - 0.5});
  auto e = im->get_extent();
  // The image edges are sticky, so view_limits adds no margin beyond them.
  sticky_x_.insert(sticky_x_.end(), {e[0], e[1]});
  sticky_y_.insert(sticky_y_.end(), {e[2], e[3]});
  // Only the default upper-origin extent inverts y; view_limits then swaps the y range. An
  // explicit extent never sets this.
  if (im->get_origin() == "upper" && !args.extent) yinverted_ = true;
  std::string aspect = args.aspect.value_or(now.get_text("image.aspect"));
  // The rc aspect may be "auto" or "equal"; anything else throws here, after the image has been
  // configured but before it is added.
  set_aspect(aspect);
  children_.push_back(im);
  return im;
}

std::shared_ptr<Text> Axes::text(double x, double y, std::string s, const TextArgs& args) {
  const RcParams& now = rc();
  auto t = std::make_shared<Text>();
  t->set_text(std::move(s));
  t->set_position({x, y});
  t->set_ha(args.ha);
  t->set_va(args.va);
  t->set_fontsize(args.fontsize.value_or(now.get_double("font.size")));
  t->set_color(args.color ? resolve_now(*args.color) : resolve_now(now.get_color("text.color")));
  t->set_fontweight(args.fontweight);
  t->set_rotation(args.rotation);
  t->set_coords(args.coords);
  t->set_bbox(args.bbox);
  if (args.zorder) t->set_zorder(*args.zorder);
  // Texts are children but are skipped by data_xlim and data_ylim, so they never widen the limits.
  children_.push_back(t);
  return t;
}

void Axes::add_patch(const std::shared_ptr<Rectangle>& patch) {
  // A null pointer is rejected before it reaches children_, which the limit and read-back loops
  // dereference.
  if (!patch) throw ValueError("add_patch needs a patch");
  children_.push_back(patch);
}

void Axes::add_line(const std::shared_ptr<Line2D>& line) {
  if (!line) throw ValueError("add_line needs a line");
  children_.push_back(line);
}

// ------------------------------------------------------------------ texts

void Axes::set_title(std::string title, const TitleArgs& args) {
  const RcParams& now = rc();
  std::string loc = args.loc.empty() ? now.get_text("axes.titlelocation") : args.loc;
  // Maps left, center and right to slots 0, 1 and 2; anything else becomes 3 and throws.
  std::size_t i = loc == "left" ? 0 : loc == "center" ? 1 : loc == "right" ? 2 : 3;
  if (i == 3)
    throw ValueError(fmt::format("'{}' is not a valid value for loc; supported values are 'left', 'center', 'right'", loc));
  Text& t = titles_[i];
  t.set_text(std::move(title));
  t.set_fontsize(args.fontsize.value_or(now.get_double("axes.titlesize")));
  Color tc = now.get_color("axes.titlecolor");
  // A title colour of "auto" resolves to text.color.
  Color def = tc.is_text() && tc.text() == "auto" ? now.get_color("text.color") : tc;
  t.set_color(resolve_now(args.color.value_or(def)));
  // "normal" is treated as unset and takes axes.titleweight.
  t.set_fontweight(args.fontweight == "normal" ? now.get_text("axes.titleweight") : args.fontweight);
  title_pads_[i] = args.pad.value_or(now.get_double("axes.titlepad"));
}

std::string Axes::get_title(const std::string& loc) const {
  // Any location other than "left" or "right" reads the center title.
  std::size_t i = loc == "left" ? 0 : loc == "right" ? 2 : 1;
  return titles_[i].get_text();
}

const Text* Axes::title_text(const std::string& loc) const {
  std::size_t i = loc == "left" ? 0 : loc == "right" ? 2 : 1;
  return &titles_[i];
}

namespace {
// The label keeps the size, colour, weight and pad its axes were created with: charts
// are often labelled after the style they were drawn in has been left.
void set_label(AxisState& a, std::string label, const LabelArgs& args) {
  // Only the fields given in args change; the rest keep the values set at construction.
  a.label.set_text(std::move(label));
  if (args.fontsize) a.label.set_fontsize(*args.fontsize);
  if (args.color) a.label.set_color(resolve_now(*args.color));
  if (args.labelpad) a.labelpad = *args.labelpad;
}

std::shared_ptr<Text> make_ticklabel(const AxisState& a, std::string s, const TickLabelArgs& args) {
  auto t = std::make_shared<Text>();
  t->set_text(std::move(s));
  t->set_fontsize(args.fontsize.value_or(a.labelsize));
  // Each field takes the argument when given, otherwise the axis state's value.
  t->set_color(args.color ? resolve_now(*args.color) : a.labelcolor);
  t->set_rotation(args.rotation.value_or(a.labelrotation));
  if (!args.ha.empty()) t->set_ha(args.ha);
  else t->set_ha("center");
  t->set_fontweight(args.fontweight.value_or(a.label_weight));
  return t;
}

void set_ticks(AxisState& a, std::vector<double> ticks, std::vector<std::string> labels, const TickLabelArgs& args,
               const char* name) {
  // Labels are optional, but when given there must be one per tick.
  if (!labels.empty() && labels.size() != ticks.size())
    throw ValueError(fmt::format("The number of {} tick locations ({}) does not match the number of labels ({}).",
                                 name, ticks.size(), labels.size()));
  a.fixed_ticks = std::move(ticks);
  // Old labels are cleared even when only ticks are given; get_xticklabels then falls back to
  // computed texts.
  a.fixed_labels.clear();
  if (!args.ha.empty()) a.label_ha = args.ha;
  if (labels.empty()) return;
  // Every label is a copy of the first, sharing its style.
  const std::shared_ptr<Text> style = make_ticklabel(a, {}, args);
  a.fixed_labels.reserve(labels.size());
  for (auto& s : labels) {
    auto t = std::make_shared<Text>(*style);
    t->set_text(std::move(s));
    a.fixed_labels.push_back(std::move(t));
  }
}

void set_ticklabels(AxisState& a, std::vector<std::string> labels, const TickLabelArgs& args, const char* name) {
  if (!a.fixed_ticks)
    throw ValueError(fmt::format("set_{}ticklabels needs fixed ticks: call set_{}ticks first.", name, name));
  // fixed_ticks is passed by value, so set_ticks gets a copy that it can move back into the same
  // member.
  set_ticks(a, *a.fixed_ticks, std::move(labels), args, name);
}
}  // namespace

void Axes::set_xlabel(std::string label, const LabelArgs& args) { set_label(x_, std::move(label), args); }
void Axes::set_ylabel(std::string label, const LabelArgs& args) { set_label(y_, std::move(label), args); }

void Axes::set_xticks(std::vector<double> ticks, std::vector<std::string> labels, const TickLabelArgs& args) {
  set_ticks(x_, std::move(ticks), std::move(labels), args, "x");
}
void Axes::set_yticks(std::vector<double> ticks, std::vector<std::string> labels, const TickLabelArgs& args) {
  set_ticks(y_, std::move(ticks), std::move(labels), args, "y");
}
void Axes::set_xticklabels(std::vector<std::string> labels, const TickLabelArgs& args) {
  set_ticklabels(x_, std::move(labels), args, "x");
}
void Axes::set_yticklabels(std::vector<std::string> labels, const TickLabelArgs& args) {
  set_ticklabels(y_, std::move(labels), args, "y");
}

std::vector<double> Axes::get_xticks() const { return detail::axis_ticks(*this, true); }
std::vector<double> Axes::get_yticks() const { return detail::axis_ticks(*this, false); }

std::vector<std::shared_ptr<Text>> Axes::get_xticklabels() const {
  // Fixed labels are returned as the same shared Text objects, so edits to them persist. Computed
  // labels are new Text objects on every call.
  if (x_.fixed_ticks && !x_.fixed_labels.empty()) return x_.fixed_labels;
  std::vector<std::shared_ptr<Text>> out;
  for (auto& s : detail::axis_tick_texts(*this, true).labels) out.push_back(make_ticklabel(x_, s, {}));
  return out;
}

std::vector<std::shared_ptr<Text>> Axes::get_yticklabels() const {
  if (y_.fixed_ticks && !y_.fixed_labels.empty()) return y_.fixed_labels;
  std::vector<std::shared_ptr<Text>> out;
  for (auto& s : detail::axis_tick_texts(*this, false).labels) out.push_back(make_ticklabel(y_, s, {}));
  return out;
}

void Axes::tick_params(const TickParams& p) {
  // The axis is validated before any change. The direction is validated as the first step of
  // apply, so a bad direction throws before anything is modified.
  if (p.axis != "x" && p.axis != "y" && p.axis != "both")
    throw ValueError(fmt::format("'{}' is not a valid value for axis; supported values are 'x', 'y', 'both'", p.axis));
  auto apply = [&](AxisState& a, bool is_x) {
    if (p.direction) {
      if (*p.direction != "in" && *p.direction != "out" && *p.direction != "inout")
        throw ValueError(fmt::format("direction must be 'in', 'out' or 'inout', not '{}'", *p.direction));
      a.direction = *p.direction;
    }
    if (p.length) a.tick_length = *p.length;
    if (p.width) a.tick_width = *p.width;
    if (p.pad) a.tick_pad = *p.pad;
    if (p.color) a.tick_color = resolve_now(*p.color);
    if (p.labelsize) a.labelsize = *p.labelsize;
    if (p.labelrotation) a.labelrotation = *p.labelrotation;
    if (p.labelcolor) a.labelcolor = resolve_now(*p.labelcolor);
    // Slot 0 is bottom or left, and slot 1 is top or right; an unset option leaves its slot as it
    // is.
    auto side = [&](const std::optional<bool>& v, std::array<bool, 2>& arr, int i) {
      if (v) arr[static_cast<std::size_t>(i)] = *v;
    };
    side(is_x ? p.bottom : p.left, a.ticks_on, 0);
    side(is_x ? p.top : p.right, a.ticks_on, 1);
    side(is_x ? p.labelbottom : p.labelleft, a.labels_on, 0);
    side(is_x ? p.labeltop : p.labelright, a.labels_on, 1);
    // Fixed tick labels already made are updated too, with the colour just resolved into
    // a.labelcolor.
    for (auto& t : a.fixed_labels) {
      if (p.labelsize) t->set_fontsize(*p.labelsize);
      if (p.labelcolor) t->set_color(a.labelcolor);
      if (p.labelrotation) t->set_rotation(*p.labelrotation);
    }
  };
  // "both" applies to x and then y.
  if (p.axis != "y") apply(x_, true);
  if (p.axis != "x") apply(y_, false);
}

// ------------------------------------------------------------------ limits

void Axes::set_xlim(double left, double right) {
  if (!std::isfinite(left) || !std::isfinite(right))
    throw ValueError(fmt::format("Axis limits cannot be NaN or Inf"));
  x_.limits = std::make_pair(left, right);
  // Explicit x limits are copied to every live x-shared axes; expired links are skipped.
  for (auto& w : xshared)
    if (auto o = w.lock()) o->x_.limits = x_.limits;
}

void Axes::set_ylim(double bottom, double top) {
  if (!std::isfinite(bottom) || !std::isfinite(top)) throw ValueError("Axis limits cannot be NaN or Inf");
  // y limits are not propagated, because only x is shared.
  y_.limits = std::make_pair(bottom, top);
}

void Axes::margins(std::optional<double> x, std::optional<double> y) {
  // Margins are fractions of the data span, applied in view_limits.
  if (x) x_.margin = *x;
  if (y) y_.margin = *y;
}

void Axes::set_aspect(const std::string& aspect) {
  // "auto" clears the ratio and "equal" sets it to 1.0.
  if (aspect == "auto")
    aspect_.reset();
  else if (aspect == "equal")
    aspect_ = 1.0;
  else
    throw ValueError(fmt::format("aspect must be finite and positive, 'auto' or 'equal', not '{}'", aspect));
}

void Axes::set_aspect(double ratio) {
  // Written as !(ratio > 0) so that NaN is rejected along with zero and negatives.
  if (!(ratio > 0) || !std::isfinite(ratio)) throw ValueError("aspect must be finite and positive");
  aspect_ = ratio;
}

namespace {
void extend(double& lo, double& hi, double v) {
  // Non-finite values are ignored, so NaN gaps in the data never affect the limits.
  if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
}
}  // namespace

std::pair<double, double> Axes::data_xlim() const {
  // With no finite data, the pair stays {inf, -inf}, which view_limits detects.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& c : children_) {
    switch (c->kind()) {
      case Artist::Kind::line: {
        auto& l = static_cast<const Line2D&>(*c);
        // A line counts only when its x is in data coordinates, so axhline's axes-fraction x is
        // excluded.
        if (l.coords() == Coords::data || l.coords() == Coords::xdata_yaxes)
          for (double v : l.get_xdata()) extend(lo, hi, v);
        break;
      }
      case Artist::Kind::rectangle: {
        auto& r = static_cast<const Rectangle&>(*c);
        // Both rectangle edges count, so a negative width or height still spans the right range.
        extend(lo, hi, r.get_x());
        extend(lo, hi, r.get_x() + r.get_width());
        break;
      }
      case Artist::Kind::path_collection:
        for (auto& o : static_cast<const PathCollection&>(*c).get_offsets()) extend(lo, hi, o[0]);
        break;
      case Artist::Kind::line_collection:
        for (auto& s : static_cast<const LineCollection&>(*c).segments()) extend(lo, hi, s.p0[0]), extend(lo, hi, s.p1[0]);
        break;
      case Artist::Kind::image: {
        auto e = static_cast<const AxesImage&>(*c).get_extent();
        extend(lo, hi, e[0]);
        extend(lo, hi, e[1]);
        break;
      }
      default:
        break;
    }
  }
  return {lo, hi};
}

std::pair<double, double> Axes::data_ylim() const {
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& c : children_) {
    switch (c->kind()) {
      case Artist::Kind::line: {
        auto& l = static_cast<const Line2D&>(*c);
        // axvline's axes-fraction y is excluded in the same way.
        if (l.coords() == Coords::data || l.coords() == Coords::xaxes_ydata)
          for (double v : l.get_ydata()) extend(lo, hi, v);
        break;
      }
      case Artist::Kind::rectangle: {
        auto& r = static_cast<const Rectangle&>(*c);
        extend(lo, hi, r.get_y());
        extend(lo, hi, r.get_y() + r.get_height());
        break;
      }
      case Artist::Kind::path_collection:
        for (auto& o : static_cast<const PathCollection&>(*c).get_offsets()) extend(lo, hi, o[1]);
        break;
      case Artist::Kind::line_collection:
        for (auto& s : static_cast<const LineCollection&>(*c).segments()) extend(lo, hi, s.p0[1]), extend(lo, hi, s.p1[1]);
        break;
      case Artist::Kind::image: {
        auto e = static_cast<const AxesImage&>(*c).get_extent();
        extend(lo, hi, e[2]);
        extend(lo, hi, e[3]);
        break;
      }
      default:
        break;
    }
  }
  return {lo, hi};
}

std::pair<double, double> Axes::view_limits(bool is_x) const {
  const AxisState& a = is_x ? x_ : y_;
  // Explicit limits are returned exactly, with no margin and no inversion swap.
  if (a.limits) return *a.limits;
  auto [lo, hi] = is_x ? data_xlim() : data_ylim();
  // sticky is a copy, so that the shared axes' edges can be added without changing this axes.
  std::vector<double> sticky = is_x ? sticky_x_ : sticky_y_;
  // Only x is shared, so only x takes in the partners' data and sticky edges.
  if (is_x) {
    for (const auto& w : xshared)
      if (auto o = w.lock()) {
        auto [l2, h2] = o->data_xlim();
        extend(lo, hi, l2);
        extend(lo, hi, h2);
        sticky.insert(sticky.end(), o->sticky_x_.begin(), o->sticky_x_.end());
      }
  }
  // With no finite data, the range is [0, 1], or [1, 0] on an inverted y-axis.
  if (!std::isfinite(lo)) return is_x || !yinverted_ ? std::make_pair(0.0, 1.0) : std::make_pair(1.0, 0.0);
  if (lo == hi) {
    // A single value is widened by 5 percent: 10 gives [9.5, 10.5], and 0 gives [-0.05, 0.05].
    double d = lo == 0 ? 0.05 : 0.05 * std::fabs(lo);
    lo -= d;
    hi += d;
    return {lo, hi};
  }
  // Margins, never crossing a sticky edge that lies within the data (bar bases, image edges).
  const double delta = (hi - lo) * a.margin;
  // Sticky edges match within 1e-5 of the span; a span of 10 gives a tolerance of 1e-4.
  const double tol = 1e-5 * (hi - lo);
  double lo_bound = -INFINITY, hi_bound = INFINITY;
  for (double s : sticky) {
    if (s >= lo - tol && s <= lo + tol) lo_bound = std::max(lo_bound, s);
    if (s >= hi - tol && s <= hi + tol) hi_bound = std::min(hi_bound, s);
  }
  // For example, bars from 0 to 3 with margin 0.05 and a sticky 0 give delta 0.15 and a view of
  // [0, 3.15].
  double vlo = std::max(lo - delta, lo_bound), vhi = std::min(hi + delta, hi_bound);
  if (!is_x && yinverted_) std::swap(vlo, vhi);
  return {vlo, vhi};
}

std::pair<double, double> Axes::get_xlim() const { return view_limits(true); }
std::pair<double, double> Axes::get_ylim() const { return view_limits(false); }

// ------------------------------------------------------------------ look

void Axes::grid(bool visible, const GridArgs& args) {
  if (args.axis != "x" && args.axis != "y" && args.axis != "both")
    throw ValueError(fmt::format("'{}' is not a valid value for axis; supported values are 'x', 'y', 'both'", args.axis));
  // The loop applies the same settings to whichever of the two axis states args.axis selects.
  for (auto* a : {&x_, &y_}) {
    bool is_x = a == &x_;
    if (args.axis == "both" || args.axis == (is_x ? "x" : "y")) {
      a->grid = visible;
      if (args.color) a->grid_color = resolve_now(*args.color);
      if (args.alpha) a->grid_alpha = *args.alpha;
      if (args.linestyle) a->grid_linestyle = *args.linestyle;
      if (args.linewidth) a->grid_linewidth = *args.linewidth;
    }
  }
}

Spine& Axes::spine(const std::string& side) {
  if (side == "left") return spines_[0];
  if (side == "right") return spines_[1];
  if (side == "bottom") return spines_[2];
  if (side == "top") return spines_[3];
  // An unknown side throws KeyError with the name quoted.
  throw KeyError(fmt::format("'{}'", side));
}

void Axes::axis(const std::string& mode) {
  // Any mode other than "on" or "off" throws.
  if (mode == "off") axis_on_ = false;
  else if (mode == "on") axis_on_ = true;
  else throw ValueError(fmt::format("Unrecognized string '{}' to axis; try 'on' or 'off'", mode));
}

// ------------------------------------------------------------------ legend

std::shared_ptr<Legend> Axes::legend(const LegendArgs& args) {
  const RcParams& now = rc();
  auto lg = std::make_shared<Legend>();
  std::string loc = args.loc.empty() ? now.get_text("legend.loc") : args.loc;
  // An invalid location throws, and the message lists all valid ones in kLegendLocs order.
  if (std::find(kLegendLocs.begin(), kLegendLocs.end(), loc) == kLegendLocs.end()) {
    std::string list;
    for (auto& l : kLegendLocs) list += (list.empty() ? "'" : ", '") + l + "'";
    throw ValueError(fmt::format("'{}' is not a valid value for loc; supported values are {}", loc, list));
  }
  lg->loc_ = loc;
  lg->anchor_ = args.bbox_to_anchor;
  lg->borderaxespad_ = args.borderaxespad.value_or(now.get_double("legend.borderaxespad"));
  lg->beside_when_crowded_ = args.beside_when_crowded;
  // A call with no placement arguments keeps the previous legend's placement; the other settings
  // are read afresh.
  if (legend_ && args.loc.empty() && !args.bbox_to_anchor && !args.borderaxespad && !args.beside_when_crowded) {
    lg->loc_ = legend_->loc_;
    lg->anchor_ = legend_->anchor_;
    lg->borderaxespad_ = legend_->borderaxespad_;
    lg->beside_when_crowded_ = legend_->beside_when_crowded_;
  }
  lg->fontsize_ = args.fontsize.value_or(now.get_double("legend.fontsize"));
  lg->frameon_ = args.frameon.value_or(now.get_bool("legend.frameon"));
  lg->title_ = args.title;
  // ncols is raised to at least 1.
  lg->ncols_ = std::max(1, args.ncols);
  Color lc = now.get_color("legend.labelcolor");
  // A label colour of "None" or "none" means text.color.
  lg->labelcolor_ = resolve_now(lc.is_text() && (lc.text() == "None" || lc.text() == "none") ? now.get_color("text.color") : lc);
  Color fc = now.get_color("legend.facecolor");
  // "inherit" takes this axes' face colour.
  lg->facecolor_ = fc.is_text() && fc.text() == "inherit" ? facecolor_ : resolve_now(fc);
  lg->edgecolor_ = resolve_now(now.get_color("legend.edgecolor"));
  lg->framealpha_ = now.get_double("legend.framealpha");

  // A label is its own when it is non-empty and does not start with an underscore.
  auto own_label = [](const std::string& l) { return !l.empty() && l[0] != '_'; };
  if (!args.handles.empty()) {
    for (std::size_t i = 0; i < args.handles.size(); ++i) {
      // When labels are given, the shorter of the two lists sets the entry count; without labels,
      // each handle uses its own label.
      if (!args.labels.empty() && i >= args.labels.size()) break;
      lg->entries_.push_back({args.handles[i], args.labels.empty() ? args.handles[i]->get_label() : args.labels[i]});
    }
  } else if (!args.labels.empty()) {
    std::vector<std::shared_ptr<Artist>> handles;
    for (const auto& c : children_) {
      bool take = false;
      // With labels only, lines are taken unless labelled exactly "_nolegend_", so an
      // underscore-prefixed line still pairs. Rectangles and collections need labels of their own.
      if (c->kind() == Artist::Kind::line) take = c->get_label() != "_nolegend_";
      else if (c->kind() == Artist::Kind::rectangle || c->kind() == Artist::Kind::path_collection)
        take = own_label(c->get_label());
      if (take) handles.push_back(c);
    }
    // Containers come after every child, so the labels pair with the children first.
    handles.insert(handles.end(), containers_.begin(), containers_.end());
    for (std::size_t i = 0; i < handles.size() && i < args.labels.size(); ++i)
      lg->entries_.push_back({handles[i], args.labels[i]});
  } else {
    // Bars inside containers are labelled "_nolegend_", so each bar call contributes one entry
    // through its container.
    for (const auto& c : children_)
      if ((c->kind() == Artist::Kind::line || c->kind() == Artist::Kind::rectangle ||
           c->kind() == Artist::Kind::path_collection) && own_label(c->get_label()))
        lg->entries_.push_back({c, c->get_label()});
    for (const auto& c : containers_)
      if (own_label(c->get_label())) lg->entries_.push_back({c, c->get_label()});
  }
  // The new legend replaces the previous one and becomes the source of placement for the next
  // call.
  legend_ = lg;
  return lg;
}

// ------------------------------------------------------------------ twins

std::shared_ptr<Axes> Axes::twinx() {
  auto fig = figure_.lock();
  // figure_ is weak, so the figure must still be alive.
  if (!fig) throw RuntimeError("twinx needs the axes' figure");
  auto twin = std::make_shared<Axes>(fig, rect_);
  twin->cell = cell;
  twin->twin_of_ = weak_from_this();
  twin->facecolor_ = Color("none");
  // The twin shows right-side y ticks only when the original shows y ticks on either side; its y
  // labels sit on the right.
  twin->y_.ticks_on = {false, y_.ticks_on[0] || y_.ticks_on[1]};
  twin->y_.labels_on = {false, true};
  twin->y_.label_position = "right";
  twin->x_.ticks_on = {false, false};
  twin->x_.labels_on = {false, false};
  twin->x_.grid = false;
  // The twin joins this axes' x-sharing group, so set_xlim on either one reaches both.
  twin->sharex(shared_from_this());
  fig->adopt_after(twin, this);
  return twin;
}

void Axes::sharex(const std::shared_ptr<Axes>& other) {
  // A null pointer or this axes itself is ignored.
  if (!other || other.get() == this) return;
  // The group is other plus its live partners, and each gets a mutual weak link with this axes. If
  // A shares with B, then C.sharex(A) links C with both A and B.
  std::vector<std::shared_ptr<Axes>> group{other};
  for (auto& w : other->xshared)
    if (auto o = w.lock()) group.push_back(o);
  for (auto& g : group) {
    if (g.get() == this) continue;
    g->xshared.push_back(weak_from_this());
    xshared.push_back(g);
  }
  // Explicit x limits carry over from other, but never the other way.
  if (other->x_.limits) x_.limits = other->x_.limits;
}

// ------------------------------------------------------------------ read-back

std::vector<std::shared_ptr<Line2D>> Axes::get_lines() const {
  std::vector<std::shared_ptr<Line2D>> out;
  for (const auto& c : children_)
    if (c->kind() == Artist::Kind::line) out.push_back(std::static_pointer_cast<Line2D>(c));
  return out;
}

std::vector<std::shared_ptr<Rectangle>> Axes::patches() const {
  std::vector<std::shared_ptr<Rectangle>> out;
  for (const auto& c : children_)
    if (c->kind() == Artist::Kind::rectangle) out.push_back(std::static_pointer_cast<Rectangle>(c));
  return out;
}

std::vector<std::shared_ptr<Artist>> Axes::collections() const {
  std::vector<std::shared_ptr<Artist>> out;
  for (const auto& c : children_)
    if (c->kind() == Artist::Kind::path_collection || c->kind() == Artist::Kind::line_collection) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<AxesImage>> Axes::images() const {
  std::vector<std::shared_ptr<AxesImage>> out;
  for (const auto& c : children_)
    if (c->kind() == Artist::Kind::image) out.push_back(std::static_pointer_cast<AxesImage>(c));
  return out;
}

std::vector<std::shared_ptr<Text>> Axes::texts() const {
  std::vector<std::shared_ptr<Text>> out;
  for (const auto& c : children_)
    if (c->kind() == Artist::Kind::text) out.push_back(std::static_pointer_cast<Text>(c));
  return out;
}

void Axes::set_position(std::array<double, 4> rect) {
  rect_ = rect;
  // Drops the grid cell, so the explicit rectangle stands as the position.
  cell.reset();
}

void Axes::remap(detail::CloneMap& map) {
  // Every pointer copied from the source is mapped to its counterpart in the clone.
  figure_ = map.find(figure_);
  for (auto& c : children_) c = map.artist(c);
  for (auto& c : containers_) c = map.artist(c);
  if (legend_) {
    // The legend is copied before remapping, so the source figure's legend is left untouched.
    legend_ = std::make_shared<Legend>(*legend_);
    legend_->remap(map);
  }
  twin_of_ = map.find(twin_of_);
  colorbar_of = map.find(colorbar_of);
  for (auto& w : xshared) w = map.find(w);
  if (cell) cell->gridspec = map.find(cell->gridspec);
  for (auto* a : {&x_, &y_})
    for (auto& t : a->fixed_labels) t = std::make_shared<Text>(*t);
}

}  // namespace kalvorcore::plot
