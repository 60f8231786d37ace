#pragma once

// The house chart style: the palette, the colour cycle, sizes, the settings mappings of
// the charting facility, the five style environments, the outside legend placement and
// the crowding test for tick labels. Built once on first use and only read afterwards.
//
// Settings mappings are `Value` dicts keyed by the charting facility's setting names;
// an environment is a `Value` list: the text "default" followed by mappings.
// `mplcontext` applies an environment to the charting facility for its lifetime.

#include <string_view>
#include <utility>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils::style {

inline constexpr std::string_view veskoblue = "#0A2A46";
inline constexpr std::string_view veskoblue_alt = "#21557E";
inline constexpr std::string_view veskopurple = "#8E0F58";
inline constexpr std::string_view veskopurple_alt = "#DF1B69";
inline constexpr std::string_view veskored = "#E63241";
inline constexpr std::string_view veskogreen = "#09A603";
inline constexpr std::string_view veskoorange = "#F18029";
inline constexpr std::string_view veskogray = "#7B838C";
inline constexpr std::string_view veskolightgray = "#D2D2D2";
inline constexpr std::string_view veskowhite = "#EAEEF7";
inline constexpr std::string_view veskoobsidian = "#121212";

// Standard chart width in inches; the default figure is textwidth × 0.6·textwidth.
inline constexpr double textwidth = 6.7;
// Points at which a smooth curve (a density) is sampled.
inline constexpr int curve_points = 300;
// (width, height) in inches of the square reliability figures.
inline constexpr std::pair<double, double> dims_reliability_hist{textwidth, textwidth};
// Angle by which crowded x tick labels are turned.
inline constexpr double xtick_rotation_degrees = 45;

// The nine colours successive series take, as a list of texts.
KALVOR_API const List& color_cycle();

KALVOR_API const Dict& plotrc_general();
KALVOR_API const Dict& plotrc_bar();
KALVOR_API const Dict& plotrc_hist();
KALVOR_API const Dict& plotrc_matrix();
KALVOR_API const Dict& plotrc_heat();

KALVOR_API const List& defaultplotenv();
KALVOR_API const List& barplotenv();
KALVOR_API const List& histplotenv();
KALVOR_API const List& matrixplotenv();
KALVOR_API const List& heatplotenv();

// {"bbox_to_anchor": (1.02, 0.5), "borderaxespad": 0, "loc": "center left"}.
KALVOR_API const Dict& legend_outsidepos();

// True when the labels are too crowded to stand upright: the longest label's character
// count (an integer label counts its decimal digits) times the number of labels exceeds
// 30. An empty sequence is not crowded. Labels must be texts or integers (TypeError).
KALVOR_API bool should_labels_rotate(const List& labels);

// One setting value for the charting facility: a truth value, a number, a text, a list
// of numbers (sizes, anchors), a list of texts, or a property cycle {"color": [texts]}.
// TypeError for anything else.
KALVOR_API plot::RcValue to_rc_value(const Value& value);
// The charting facility's form of an environment: "default" and settings mappings.
// ValueError for a text other than "default", TypeError for an entry of another kind.
KALVOR_API std::vector<plot::RcEnvironmentItem> to_rc_environment(const List& environment);

// The style context: applies `environment` (a list of "default" and settings mappings,
// or a single mapping) while it lives and restores every setting when it ends, also on
// an error. Contexts nest.
class KALVOR_API mplcontext {
 public:
  explicit mplcontext(const List& environment);
  explicit mplcontext(const Dict& settings);
  mplcontext(const mplcontext&) = delete;
  mplcontext& operator=(const mplcontext&) = delete;

 private:
  plot::rc_context context_;
};

}  // namespace kalvorcore::utils::style
