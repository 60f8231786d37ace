/*
 * Holds the chart settings of the process: a table of defaults built once, a live copy that starts
 * out equal to it, and typed reads and checked writes on both. Each write is checked against the
 * default for its key, so the default table decides which keys exist and what kind of value each
 * one takes. rc_context copies the live settings when it is built, then applies its environment
 * items in order. It copies the settings back when it is destroyed, or at once if applying an item
 * throws.
 */
#include "kalvorcore/platform/plot/rc.hpp"

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::plot {
namespace {

// Shared failure path of every typed read; `wanted` completes the message, e.g. "Setting
// 'font.size' is not a number."
[[noreturn]] void wrong_kind(std::string_view key, const char* wanted) {
  throw TypeError(fmt::format("Setting '{}' is not {}.", key, wanted));
}

RcParams make_defaults() {
  using V = RcValue;
  using T = std::vector<std::string>;
  // The transparent comparator lets at(), set() and contains() find a key by string_view without
  // building a std::string.
  std::map<std::string, RcValue, std::less<>> d = {
      {"figure.figsize", V{6.4, 4.8}},
      {"figure.dpi", V(100.0)},
      {"figure.facecolor", V("white")},
      {"figure.titlesize", V(12.0)},
      {"figure.titleweight", V("normal")},
      {"figure.constrained_layout.use", V(false)},
      {"figure.constrained_layout.hspace", V(0.02)},
      {"figure.constrained_layout.wspace", V(0.02)},
      {"figure.constrained_layout.h_pad", V(0.04167)},
      {"figure.constrained_layout.w_pad", V(0.04167)},
      {"figure.autolayout", V(false)},
      {"figure.max_open_warning", V(20.0)},
      {"figure.subplot.left", V(0.125)},
      {"figure.subplot.right", V(0.9)},
      {"figure.subplot.bottom", V(0.11)},
      {"figure.subplot.top", V(0.88)},
      {"figure.subplot.wspace", V(0.2)},
      {"figure.subplot.hspace", V(0.2)},
      {"font.family", V("sans-serif")},
      {"font.size", V(10.0)},
      {"text.color", V("black")},
      {"axes.facecolor", V("white")},
      {"axes.edgecolor", V("black")},
      {"axes.linewidth", V(0.8)},
      {"axes.grid", V(false)},
      {"axes.grid.axis", V("both")},
      {"axes.grid.which", V("major")},
      {"axes.axisbelow", V("line")},
      {"axes.titlesize", V(12.0)},
      {"axes.titleweight", V("normal")},
      {"axes.titlelocation", V("center")},
      {"axes.titlepad", V(6.0)},
      {"axes.titlecolor", V("auto")},
      {"axes.labelsize", V(10.0)},
      {"axes.labelpad", V(4.0)},
      {"axes.labelcolor", V("black")},
      {"axes.labelweight", V("normal")},
      {"axes.spines.left", V(true)},
      {"axes.spines.right", V(true)},
      {"axes.spines.bottom", V(true)},
      {"axes.spines.top", V(true)},
      {"axes.prop_cycle", V(T{"#1F77B4", "#FF7F0E", "#2CA02C", "#D62728", "#9467BD", "#8C564B",
                              "#E377C2", "#7F7F7F", "#BCBD22", "#17BECF"})},
      {"axes.xmargin", V(0.05)},
      {"axes.ymargin", V(0.05)},
      {"grid.color", V("#B0B0B0")},
      {"grid.alpha", V(1.0)},
      {"grid.linestyle", V("-")},
      {"grid.linewidth", V(0.8)},
      {"lines.linewidth", V(1.5)},
      {"lines.linestyle", V("-")},
      {"lines.color", V("C0")},
      {"lines.marker", V("None")},
      {"lines.markersize", V(6.0)},
      {"patch.linewidth", V(1.0)},
      {"patch.facecolor", V("C0")},
      {"patch.edgecolor", V("black")},
      {"patch.force_edgecolor", V(false)},
      {"hatch.color", V("black")},
      {"hatch.linewidth", V(1.0)},
      {"image.cmap", V("viridis")},
      {"image.interpolation", V("nearest")},
      {"image.aspect", V("equal")},
      {"image.origin", V("upper")},
      {"scatter.marker", V("o")},
      {"scatter.edgecolors", V("face")},
      {"errorbar.capsize", V(0.0)},
      {"legend.loc", V("best")},
      {"legend.frameon", V(true)},
      {"legend.framealpha", V(0.8)},
      {"legend.facecolor", V("inherit")},
      {"legend.edgecolor", V("0.8")},
      {"legend.fontsize", V(10.0)},
      {"legend.labelcolor", V("None")},
      {"legend.borderpad", V(0.4)},
      {"legend.labelspacing", V(0.5)},
      {"legend.handlelength", V(2.0)},
      {"legend.handleheight", V(0.7)},
      {"legend.handletextpad", V(0.8)},
      {"legend.borderaxespad", V(0.5)},
      {"legend.columnspacing", V(2.0)},
      {"boxplot.notch", V(false)},
      {"boxplot.vertical", V(true)},
      {"boxplot.showfliers", V(true)},
      {"boxplot.showcaps", V(true)},
      {"boxplot.whiskers", V(1.5)},
      {"boxplot.boxprops.color", V("black")},
      {"boxplot.boxprops.linewidth", V(1.0)},
      {"boxplot.boxprops.linestyle", V("-")},
      {"boxplot.whiskerprops.color", V("black")},
      {"boxplot.whiskerprops.linewidth", V(1.0)},
      {"boxplot.whiskerprops.linestyle", V("-")},
      {"boxplot.capprops.color", V("black")},
      {"boxplot.capprops.linewidth", V(1.0)},
      {"boxplot.capprops.linestyle", V("-")},
      {"boxplot.medianprops.color", V("#FF7F0E")},
      {"boxplot.medianprops.linewidth", V(1.0)},
      {"boxplot.medianprops.linestyle", V("-")},
      {"boxplot.flierprops.marker", V("o")},
      {"boxplot.flierprops.color", V("black")},
  };
  // The tick keys differ between axes only in side names: xtick uses bottom/top and ytick uses
  // left/right. The first side is drawn and labelled, the second is not. For "ytick" this gives
  // "ytick.left" = true and "ytick.right" = false.
  for (const char* ax : {"xtick", "ytick"}) {
    std::string a(ax);
    bool x = a == "xtick";
    d[a + ".major.size"] = V(3.5);
    d[a + ".major.width"] = V(0.8);
    d[a + ".major.pad"] = V(3.5);
    d[a + ".color"] = V("black");
    d[a + ".labelcolor"] = V("inherit");
    d[a + ".labelsize"] = V(10.0);
    d[a + ".direction"] = V("out");
    d[a + (x ? ".bottom" : ".left")] = V(true);
    d[a + (x ? ".top" : ".right")] = V(false);
    d[a + (x ? ".labelbottom" : ".labelleft")] = V(true);
    d[a + (x ? ".labeltop" : ".labelright")] = V(false);
  }
  return RcParams(std::move(d));
}

}  // namespace

// Each read returns only the alternative it names and never converts between kinds, so a value
// holding 1.0 read through as_bool throws TypeError.
bool RcValue::as_bool(std::string_view key) const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind(key, "a truth value");
}
double RcValue::as_double(std::string_view key) const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  wrong_kind(key, "a number");
}
const std::string& RcValue::as_text(std::string_view key) const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(key, "a text");
}
// The one read that accepts two alternatives: a text is handed to Color to interpret, and an Rgba
// is wrapped as it is.
Color RcValue::as_color(std::string_view key) const {
  if (const auto* s = std::get_if<std::string>(&v_)) return Color(*s);
  if (const auto* c = std::get_if<Rgba>(&v_)) return Color(*c);
  wrong_kind(key, "a colour");
}
const std::vector<double>& RcValue::as_doubles(std::string_view key) const {
  if (const auto* v = std::get_if<std::vector<double>>(&v_)) return *v;
  wrong_kind(key, "a list of numbers");
}
const std::vector<std::string>& RcValue::as_texts(std::string_view key) const {
  if (const auto* v = std::get_if<std::vector<std::string>>(&v_)) return *v;
  wrong_kind(key, "a list of texts");
}

// Looks the key up only in this object's own map, so a default-constructed RcParams reports every
// key as unknown.
const RcValue& RcParams::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    throw KeyError(fmt::format("'{}' is not a valid rc parameter", key));
  return it->second;
}

void RcParams::set(std::string_view key, RcValue value) {
  // The key is checked against the defaults, not against this object; an unknown key throws
  // KeyError here, before any kind check.
  const RcValue& def = rc_defaults().at(key);
  // Kinds match when the variant indices are equal. RcValue(12) already stores 12.0 as a double,
  // so an integer passes for a number setting such as "font.size".
  bool ok = def.variant().index() == value.variant().index();
  // A colour setting takes a text or an RGBA; a text-or-truth setting ("axes.axisbelow")
  // takes either.
  if (!ok && (def.is<std::string>() || def.is<Rgba>()) && (value.is<std::string>() || value.is<Rgba>())) ok = true;
  // "axes.axisbelow" defaults to the text "line" but also takes true or false.
  if (!ok && key == "axes.axisbelow" && value.is<bool>()) ok = true;
  // An empty list of texts passes for a number-list setting such as "figure.figsize"; the value is
  // then stored exactly as given.
  if (!ok && def.is<std::vector<double>>() && value.is<std::vector<std::string>>() &&
      value.as_texts(key).empty())
    ok = true;
  if (!ok)
    throw TypeError(fmt::format("Setting '{}' got a value of the wrong kind.", key));
  // Adds the key if this map lacks it, which happens when this object did not start as a copy of
  // the defaults.
  auto it = values_.find(key);
  if (it == values_.end())
    values_.emplace(std::string(key), std::move(value));
  else
    it->second = std::move(value);
}

const RcParams& rc_defaults() {
  // Built on the first call only; later calls return the same object.
  static const RcParams defaults = make_defaults();
  return defaults;
}

RcParams& rc() {
  // Starts as a copy of the defaults, taken on the first call.
  static RcParams live = rc_defaults();
  return live;
}

// Replaces the whole live map with a copy of the defaults.
void rcdefaults() { rc() = rc_defaults(); }

RcEnvironmentItem::RcEnvironmentItem(const char* style) : RcEnvironmentItem(std::string(style)) {}
// "default" is the only style name known; any other name throws ValueError.
RcEnvironmentItem::RcEnvironmentItem(std::string style) {
  if (style != "default")
    throw ValueError(fmt::format("'{}' is not a known style.", style));
  is_default_ = true;
}
RcEnvironmentItem::RcEnvironmentItem(Mapping settings) : settings_(std::move(settings)) {}

rc_context::rc_context(const std::vector<RcEnvironmentItem>& environment) : saved_(rc()) {
  try {
    for (const auto& item : environment) {
      if (item.is_default()) {
        rcdefaults();
        continue;
      }
      for (const auto& [key, value] : item.settings()) rc().set(key, value);
    }
  } catch (...) {
    // A constructor that throws never reaches its destructor, so the snapshot is restored here
    // before the error is rethrown.
    rc() = saved_;
    throw;
  }
}

// Restores the whole snapshot, so rc().set calls made inside the scope are undone as well; nested
// contexts restore in reverse order of construction.
rc_context::~rc_context() { rc() = saved_; }

}  // namespace kalvorcore::plot
