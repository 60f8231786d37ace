#pragma once

// Colours, colour maps and normalisation of the charting facility.
//
// A colour is given as a text ("#RRGGBB", "#RRGGBBAA", a named colour such as "white",
// "black", "none", "orange", "tab:blue", a grey level "0.8", a cycle reference "C0" … "C9")
// or as an RGBA quadruple with channels in 0..1. `Color` keeps the form it was given in:
// artists report the colour "as set" and resolve it to RGBA only for drawing.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"

namespace kalvorcore::plot {

struct Rgba {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 1.0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

class KALVOR_API Color {
 public:
  Color() : spec_(std::string("none")) {}
  Color(const char* text) : spec_(std::string(text)) {}  // NOLINT: implicit by design
  Color(std::string text) : spec_(std::move(text)) {}    // NOLINT
  Color(Rgba rgba) : spec_(rgba) {}                      // NOLINT

  bool is_text() const { return std::holds_alternative<std::string>(spec_); }
  // The text as given; precondition: is_text().
  const std::string& text() const { return std::get<std::string>(spec_); }
  // Raises ValueError for a text that names no colour. "C<n>" resolves against the
  // property cycle of the current settings.
  Rgba rgba() const;
  bool is_none() const;
  friend bool operator==(const Color&, const Color&) = default;

 private:
  std::variant<std::string, Rgba> spec_;
};

// The RGBA of `color`; `alpha`, when given, replaces its alpha channel.
// Raises ValueError for an unknown colour text.
KALVOR_API Rgba to_rgba(const Color& color, std::optional<double> alpha = std::nullopt);
// "#RRGGBB" in upper case (alpha dropped), or "#RRGGBBAA" when `keep_alpha`.
KALVOR_API std::string to_hex(const Rgba& rgba, bool keep_alpha = false);
// True when `text` names a colour this facility knows.
KALVOR_API bool is_color_like(std::string_view text);

// A colour map: `N` equally spaced entries over 0..1. A value x in [0, 1] takes entry
// floor(x · N) (clamped to N − 1); values below 0 or above 1 take the first or last
// entry; NaN takes the transparent "bad" colour.
class KALVOR_API Colormap {
 public:
  Colormap(std::string name, std::vector<Rgba> lut);
  // A map interpolated linearly, channel by channel, between (position, colour) nodes;
  // entry i holds the colour at p = i / (N − 1). Positions must start at 0, end at 1 and
  // never decrease (ValueError otherwise); at least two nodes.
  static Colormap from_list(std::string name, const std::vector<std::pair<double, Color>>& nodes,
                            int N = 256);
  // A map interpolated evenly over `colors` (first at 0, last at 1).
  static Colormap from_list(std::string name, const std::vector<Color>& colors, int N = 256);

  const std::string& name() const { return name_; }
  int N() const { return static_cast<int>(lut_.size()); }
  Rgba operator()(double x) const;
  const std::vector<Rgba>& lut() const { return lut_; }
  friend bool operator==(const Colormap&, const Colormap&) = default;

 private:
  std::string name_;
  std::vector<Rgba> lut_;
};

// The built-in maps by name: "viridis" and "Blues" (each also reversed as "_r").
// Raises ValueError "'<name>' is not a valid value for cmap".
KALVOR_API const Colormap& get_cmap(std::string_view name);

// Linear scaling of [vmin, vmax] onto [0, 1]; an unset end is filled from the data by
// `autoscale_none`. vmin == vmax maps every value to 0.
struct KALVOR_API Normalize {
  std::optional<double> vmin;
  std::optional<double> vmax;
  double operator()(double value) const;
  void autoscale_none(std::span<const double> data);
  friend bool operator==(const Normalize&, const Normalize&) = default;
};

}  // namespace kalvorcore::plot
