/*
 * Turns colour specifications into RGBA, and builds colour maps and the normalisation that feeds
 * them. Every colour text goes through one parser, which tries in turn "none",
 * "#RRGGBB"/"#RRGGBBAA", a "C<n>" reference into the settings' colour cycle, a named colour and a
 * grey level. Color::rgba, to_rgba and is_color_like all rely on it, so they accept the same
 * texts. A colour map is a fixed table of RGBA entries: from_list fills it by linear
 * interpolation, and get_cmap builds the built-in maps once, on first use. Normalize maps data
 * values onto the 0..1 range a map is indexed by.
 */
#include "kalvorcore/platform/plot/colors.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/colormap_data.hpp"
#include "kalvorcore/platform/plot/rc.hpp"

namespace kalvorcore::plot {
namespace {

// Splits a 24-bit value into bytes, high byte red, and divides each by 255 at full opacity; e.g.
// 0xFF8000 gives (1.0, 0.502, 0.0, 1.0).
Rgba from_hex24(std::uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1.0};
}

const std::map<std::string, std::uint32_t, std::less<>>& named_colors() {
  // CSS colour names and the "tab:" (Tableau 10) colours the charts use.
  static const std::map<std::string, std::uint32_t, std::less<>> names = {
      {"black", 0x000000}, {"white", 0xFFFFFF}, {"red", 0xFF0000}, {"green", 0x008000},
      {"blue", 0x0000FF}, {"orange", 0xFFA500}, {"yellow", 0xFFFF00}, {"yellowgreen", 0x9ACD32},
      {"gray", 0x808080}, {"grey", 0x808080}, {"lightgray", 0xD3D3D3}, {"lightgrey", 0xD3D3D3},
      {"darkgray", 0xA9A9A9}, {"darkgrey", 0xA9A9A9}, {"silver", 0xC0C0C0}, {"navy", 0x000080},
      {"purple", 0x800080}, {"cyan", 0x00FFFF}, {"magenta", 0xFF00FF}, {"brown", 0xA52A2A},
      {"pink", 0xFFC0CB}, {"gold", 0xFFD700}, {"darkblue", 0x00008B}, {"darkred", 0x8B0000},
      {"darkgreen", 0x006400}, {"lime", 0x00FF00}, {"teal", 0x008080}, {"olive", 0x808000},
      {"maroon", 0x800000}, {"whitesmoke", 0xF5F5F5}, {"lightblue", 0xADD8E6},
      {"b", 0x0000FF}, {"g", 0x008000}, {"r", 0xFF0000}, {"c", 0x00BFBF}, {"m", 0xBF00BF},
      {"y", 0xBFBF00}, {"k", 0x000000}, {"w", 0xFFFFFF},
      {"tab:blue", 0x1F77B4}, {"tab:orange", 0xFF7F0E}, {"tab:green", 0x2CA02C},
      {"tab:red", 0xD62728}, {"tab:purple", 0x9467BD}, {"tab:brown", 0x8C564B},
      {"tab:pink", 0xE377C2}, {"tab:gray", 0x7F7F7F}, {"tab:grey", 0x7F7F7F},
      {"tab:olive", 0xBCBD22}, {"tab:cyan", 0x17BECF},
  };
  return names;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt rather than throwing, so callers choose between an error and a yes/no answer.
// Only the "none", cycle and named-colour checks use the lowered copy; hex digits are read from
// the text as given, and hex_digit accepts both letter cases.
std::optional<Rgba> parse_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "none") return Rgba{0, 0, 0, 0};
  if (s[0] == '#' && (s.size() == 7 || s.size() == 9)) {
    double ch[4] = {0, 0, 0, 1};
    // Each step reads the two digits at offsets i+1 and i+2 into channel i/2; "#FF800080" gives
    // FF, 80, 00, 80, i.e. (1.0, 0.502, 0.0, 0.502). Without the fourth pair, alpha stays 1.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      ch[i / 2] = (hi * 16 + lo) / 255.0;
    }
    return Rgba{ch[0], ch[1], ch[2], ch[3]};
  }
  // A "c" followed only by digits is a cycle reference, while a lone "c" is the named colour. The
  // index wraps: with a four-colour cycle, "C5" takes entry 1, and that entry is parsed by these
  // same rules.
  if (lower.size() >= 2 && lower[0] == 'c' && std::all_of(lower.begin() + 1, lower.end(), ::isdigit)) {
    const auto& cycle = rc().color_cycle();
    if (cycle.empty()) return std::nullopt;
    std::size_t n = std::stoul(lower.substr(1));
    return parse_text(cycle[n % cycle.size()]);
  }
  if (auto it = named_colors().find(lower); it != named_colors().end()) return from_hex24(it->second);
  // A grey level "0.0" … "1.0".
  char* end = nullptr;
  std::string text(s);
  // The whole text must be consumed and the value must lie in 0..1: "0.8" is a light grey, but
  // "0.8x" or "1.5" gives nullopt.
  double level = std::strtod(text.c_str(), &end);
  if (end == text.c_str() + text.size() && level >= 0.0 && level <= 1.0) return Rgba{level, level, level, 1.0};
  return std::nullopt;
}

}  // namespace

Rgba Color::rgba() const {
  if (const auto* c = std::get_if<Rgba>(&spec_)) return *c;
  const auto& s = std::get<std::string>(spec_);
  auto parsed = parse_text(s);
  if (!parsed) throw ValueError(fmt::format("'{}' is not a valid color value.", s));
  return *parsed;
}

bool Color::is_none() const {
  if (const auto* s = std::get_if<std::string>(&spec_)) {
    std::string lower(*s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "none";
  }
  return false;
}

Rgba to_rgba(const Color& color, std::optional<double> alpha) {
  Rgba c = color.rgba();
  // Because "none" is excluded, a given alpha never makes an unset colour visible; an RGBA with
  // zero alpha is not "none" and does take the alpha.
  if (alpha && !color.is_none()) c.a = *alpha;
  return c;
}

std::string to_hex(const Rgba& c, bool keep_alpha) {
  // Clamps to 0..1 and rounds to 0..255: 0.5 gives 127.5, rounded to 128, written "80".
  auto q = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  if (keep_alpha) return fmt::format("#{:02X}{:02X}{:02X}{:02X}", q(c.r), q(c.g), q(c.b), q(c.a));
  return fmt::format("#{:02X}{:02X}{:02X}", q(c.r), q(c.g), q(c.b));
}

bool is_color_like(std::string_view text) { return parse_text(text).has_value(); }

Colormap::Colormap(std::string name, std::vector<Rgba> lut) : name_(std::move(name)), lut_(std::move(lut)) {}

Colormap Colormap::from_list(std::string name, const std::vector<std::pair<double, Color>>& nodes, int N) {
  if (nodes.size() < 2) throw ValueError("A colour map needs at least two nodes.");
  if (N < 2) throw ValueError("A colour map needs at least two entries.");
  if (nodes.front().first != 0.0 || nodes.back().first != 1.0)
    throw ValueError("Colour map nodes must start at 0 and end at 1.");
  std::vector<Rgba> colors;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0 && nodes[i].first < nodes[i - 1].first)
      throw ValueError("Colour map node positions must not decrease.");
    // All node colours are resolved before any entry is filled, so an invalid colour text raises
    // ValueError first.
    colors.push_back(nodes[i].second.rgba());
  }
  std::vector<Rgba> lut(static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    double p = static_cast<double>(i) / (N - 1);
    // The last node at or below p and the first above it; equal positions give a step.
    std::size_t k = 0;
    while (k + 2 < nodes.size() && nodes[k + 1].first <= p) ++k;
    double x0 = nodes[k].first, x1 = nodes[k + 1].first;
    double t = x1 > x0 ? std::clamp((p - x0) / (x1 - x0), 0.0, 1.0) : 1.0;
    const Rgba &a = colors[k], &b = colors[k + 1];
    lut[static_cast<std::size_t>(i)] = {a.r + t * (b.r - a.r), a.g + t * (b.g - a.g), a.b + t * (b.b - a.b),
                                        a.a + t * (b.a - a.a)};
  }
  return Colormap(std::move(name), std::move(lut));
}

Colormap Colormap::from_list(std::string name, const std::vector<Color>& colors, int N) {
  std::vector<std::pair<double, Color>> nodes;
  for (std::size_t i = 0; i < colors.size(); ++i)
    nodes.emplace_back(colors.size() > 1 ? static_cast<double>(i) / (colors.size() - 1) : 0.0, colors[i]);
  return from_list(std::move(name), nodes, N);
}

Rgba Colormap::operator()(double x) const {
  if (std::isnan(x) || lut_.empty()) return {0, 0, 0, 0};
  const int n = N();
  // With 256 entries, x = 0.5 gives index 128 and x = 0.999 gives 255. x = 1 is sent to 255
  // explicitly, because 1 × 256 would be one past the end.
  int i = x >= 1.0 ? n - 1 : (x <= 0.0 ? 0 : static_cast<int>(x * n));
  return lut_[static_cast<std::size_t>(std::clamp(i, 0, n - 1))];
}

const Colormap& get_cmap(std::string_view name) {
  // Built by an immediately invoked lambda on the first call. A function-local static is
  // initialised once, even when first calls run concurrently, so every caller gets references into
  // the same map.
  static const std::map<std::string, Colormap, std::less<>> maps = [] {
    std::map<std::string, Colormap, std::less<>> m;
    std::vector<Rgba> viridis;
    for (auto v : detail::kViridis) viridis.push_back(from_hex24(v));
    // "Blues": the nine-class sequential ColorBrewer scheme, interpolated evenly.
    std::vector<Color> blues = {"#F7FBFF", "#DEEBF7", "#C6DBEF", "#9ECAE1", "#6BAED6",
                                "#4292C6", "#2171B5", "#08519C", "#08306B"};
    m.emplace("viridis", Colormap("viridis", viridis));
    m.emplace("Blues", Colormap::from_list("Blues", blues, 256));
    for (auto base : {std::string("viridis"), std::string("Blues")}) {
      auto lut = m.at(base).lut();
      std::reverse(lut.begin(), lut.end());
      m.emplace(base + "_r", Colormap(base + "_r", lut));
    }
    return m;
  }();
  auto it = maps.find(name);
  if (it == maps.end())
    throw ValueError(fmt::format("'{}' is not a valid value for cmap", name));
  return it->second;
}

double Normalize::operator()(double value) const {
  double lo = vmin.value_or(0.0), hi = vmax.value_or(1.0);
  if (std::isnan(value)) return value;
  if (hi == lo) return 0.0;
  // With vmin 10 and vmax 20, 15 maps to 0.5 and 25 maps to 1.5. Results outside 0..1 are not
  // clamped here; a colour map gives them its end entries.
  return (value - lo) / (hi - lo);
}

void Normalize::autoscale_none(std::span<const double> data) {
  // NaN and infinities are skipped, and the range falls back to 0..1 when no finite value is seen.
  // Ends that are already set are kept, so the data fills only a missing vmin or vmax.
  double lo = INFINITY, hi = -INFINITY;
  for (double v : data)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!std::isfinite(lo)) lo = 0.0, hi = 1.0;
  if (!vmin) vmin = lo;
  if (!vmax) vmax = hi;
}

}  // namespace kalvorcore::plot
