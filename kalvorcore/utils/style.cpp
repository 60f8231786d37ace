/*
 * Defines the house chart style as lazily built, read-only Value lists and dicts, and converts
 * them into the charting facility's settings. Each accessor owns a function-local static, so the
 * first call builds it and later calls return the same object. defaultplotenv lists "default" and
 * the general mapping, and each specialised environment copies that list and appends its own small
 * override mapping. to_rc_environment and to_rc_value translate such an environment into
 * plot::RcEnvironmentItem entries, which mplcontext hands to plot::rc_context.
 */
#include "kalvorcore/utils/style.hpp"

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::utils::style {
namespace {

Value text(std::string_view s) { return Value(std::string(s)); }

// Holds only the changed settings. The general ones come from the environment that extended
// appends it to.
Dict with_overrides(std::initializer_list<Dict::value_type> items) { return Dict(items); }

}  // namespace

const List& color_cycle() {
  // Series take these colours in turn, in this order. The same list is the colour list of
  // axes.prop_cycle in plotrc_general.
  static const List cycle = {text(veskoblue), text(veskopurple),     text(veskogreen),
                             text(veskored),  text(veskogray),       text(veskoorange),
                             text(veskoblue_alt), text(veskopurple_alt), text(veskoobsidian)};
  return cycle;
}

const Dict& plotrc_general() {
  static const Dict d = {
      {"figure.figsize", Value::list({textwidth, textwidth * 0.6})},
      {"figure.constrained_layout.use", true},
      {"figure.constrained_layout.hspace", 0.1},
      {"figure.constrained_layout.wspace", 0.1},
      {"axes.titlelocation", "center"},
      {"font.family", "sans-serif"},
      {"font.size", 10},
      {"axes.titlesize", 12},
      {"figure.titlesize", 12},
      {"xtick.labelsize", 8},
      {"ytick.labelsize", 8},
      {"axes.labelpad", 12},
      {"axes.titlepad", 12},
      {"axes.spines.bottom", false},
      {"axes.spines.left", false},
      {"axes.spines.right", false},
      {"axes.spines.top", false},
      {"axes.grid", true},
      {"axes.grid.axis", "both"},
      {"axes.axisbelow", true},
      {"grid.color", text(veskolightgray)},
      {"grid.alpha", 1.0},
      {"grid.linestyle", "--"},
      {"xtick.bottom", false},
      {"ytick.left", false},
      {"text.color", text(veskoobsidian)},
      {"axes.edgecolor", text(veskoobsidian)},
      {"axes.labelcolor", text(veskoobsidian)},
      {"xtick.color", text(veskoobsidian)},
      {"ytick.color", text(veskoobsidian)},
      {"xtick.labelcolor", text(veskoobsidian)},
      {"ytick.labelcolor", text(veskoobsidian)},
      {"legend.labelcolor", text(veskoobsidian)},
      {"axes.prop_cycle", Value::dict({{"color", Value(color_cycle())}})},
      {"image.cmap", "viridis"},
  };
  return d;
}

const Dict& plotrc_bar() {
  static const Dict d = with_overrides({{"axes.grid.axis", "y"}});
  return d;
}

const Dict& plotrc_hist() {
  static const Dict d = with_overrides({{"axes.grid.axis", "y"},
                                        {"xtick.bottom", true},
                                        {"patch.edgecolor", "white"},
                                        {"patch.force_edgecolor", true}});
  return d;
}

const Dict& plotrc_matrix() {
  static const Dict d = with_overrides({{"axes.grid", false},
                                        {"axes.spines.bottom", true},
                                        {"axes.spines.left", true},
                                        {"axes.spines.right", true},
                                        {"axes.spines.top", true},
                                        {"image.cmap", "Blues"}});
  return d;
}

const Dict& plotrc_heat() {
  static const Dict d = with_overrides({{"axes.grid", false},
                                        {"axes.spines.bottom", true},
                                        {"axes.spines.left", true},
                                        {"axes.spines.right", true},
                                        {"axes.spines.top", true},
                                        {"xtick.bottom", true},
                                        {"ytick.left", true}});
  return d;
}

const List& defaultplotenv() {
  // Copied by extended as the first two entries of every specialised environment.
  static const List env = {"default", Value(plotrc_general())};
  return env;
}

namespace {
List extended(const Dict& overrides) {
  // A fresh copy on each call, so appending never alters the list that defaultplotenv holds.
  List env = defaultplotenv();
  env.push_back(Value(overrides));
  return env;
}
}  // namespace

const List& barplotenv() {
  // Like the other environments, built once from the default entries plus the bar overrides, which
  // come last.
  static const List env = extended(plotrc_bar());
  return env;
}
const List& histplotenv() {
  static const List env = extended(plotrc_hist());
  return env;
}
const List& matrixplotenv() {
  static const List env = extended(plotrc_matrix());
  return env;
}
const List& heatplotenv() {
  static const List env = extended(plotrc_heat());
  return env;
}

const Dict& legend_outsidepos() {
  // Puts the legend's left-centre point just right of the axes (x = 1.02) at half their height.
  static const Dict d = {{"bbox_to_anchor", Value::list({1.02, 0.5})}, {"borderaxespad", 0}, {"loc", "center left"}};
  return d;
}

bool should_labels_rotate(const List& labels) {
  if (labels.empty()) return false;
  std::size_t longest = 0;
  for (const Value& label : labels) {
    // The first label that is neither text nor integer raises, even if later labels would be fine.
    if (!label.is_str() && !label.is_int())
      throw TypeError(fmt::format("Tick labels must be texts or integers, not {}", label.type_name()));
    // An integer label is measured by the length of its str form.
    longest = std::max(longest, label.is_str() ? label.size() : str(label).size());
  }
  // Example: 6 labels with a longest of 5 characters give 30, which is not over 30, so no
  // rotation. A 7th label gives 35, which rotates.
  return longest * labels.size() > 30;
}

plot::RcValue to_rc_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return plot::RcValue(v.as_bool());
    case Value::Kind::Int:
    case Value::Kind::Float:
      // Integers become doubles as well, so 10 and 10.0 yield the same setting.
      return plot::RcValue(v.as_float());
    case Value::Kind::Str:
      return plot::RcValue(v.as_str());
    case Value::Kind::List: {
      const List& l = v.as_list();
      // Both flags start false for an empty list, so [] falls through to the TypeError. So does a
      // list that mixes numbers and texts or holds other kinds.
      bool numbers = !l.empty(), texts = !l.empty();
      for (const Value& x : l) {
        numbers = numbers && x.is_number();
        texts = texts && x.is_str();
      }
      if (numbers) {
        std::vector<double> out;
        for (const Value& x : l) out.push_back(x.as_float());
        return plot::RcValue(std::move(out));
      }
      if (texts) {
        std::vector<std::string> out;
        for (const Value& x : l) out.push_back(x.as_str());
        return plot::RcValue(std::move(out));
      }
      break;
    }
    case Value::Kind::Dict: {
      const Dict& d = v.as_dict();
      // Recursing on the "color" entry turns the property cycle into its list of colours. A dict
      // with other or extra keys is rejected.
      if (d.size() == 1 && d.contains("color")) return to_rc_value(d.at("color"));
      break;
    }
    default:
      break;
  }
  throw TypeError(fmt::format("{} is not a chart setting value", repr(v)));
}

std::vector<plot::RcEnvironmentItem> to_rc_environment(const List& environment) {
  std::vector<plot::RcEnvironmentItem> items;
  for (const Value& entry : environment) {
    if (entry.is_str()) {
      // Only texts and dicts are accepted as environment entries. Texts are passed on as they are
      // here.
      items.emplace_back(entry.as_str());
    } else if (entry.is_dict()) {
      plot::RcEnvironmentItem::Mapping m;
      // Settings keep the dict's iteration order, and each value is converted by to_rc_value, so
      // one bad value raises TypeError for the whole environment.
      for (const auto& [key, value] : entry.as_dict()) m.emplace_back(key, to_rc_value(value));
      items.emplace_back(std::move(m));
    } else {
      throw TypeError(fmt::format("A style environment holds \"default\" and mappings, not {}", entry.type_name()));
    }
  }
  return items;
}

// The conversion runs before context_ is constructed, so a TypeError leaves every setting
// untouched.
mplcontext::mplcontext(const List& environment) : context_(to_rc_environment(environment)) {}
// A single mapping is wrapped as a one-entry environment that has no "default" entry.
mplcontext::mplcontext(const Dict& settings) : context_(to_rc_environment(List{Value(settings)})) {}

}  // namespace kalvorcore::utils::style
