#pragma once

// What a figure draws as text, read from its layout, for tests of the layout shared by the
// chart and the evaluation tests: every tick label, axis label, title, offset text, colour
// bar text and legend text, with the axes it belongs to, and checks that none of them
// leaves the figure or touches another.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/layout.hpp"

namespace kalvorcore::testing {

struct DrawnText {
  const plot::Axes* axes = nullptr;
  plot::detail::TextItem item{};
  bool tick_label = false;
};

struct DrawnFigure {
  plot::detail::FigureLayout layout{};
  std::vector<DrawnText> texts{};
  std::vector<plot::detail::Box> legends{};
};

inline DrawnFigure drawn(const plot::Figure& fig) {
  DrawnFigure out;
  out.layout = plot::detail::compute_layout(fig);
  for (const auto& ax : fig.axes()) {
    auto it = out.layout.boxes.find(ax.get());
    if (it == out.layout.boxes.end()) continue;
    const plot::detail::AxesScene s = plot::detail::build_scene(*ax, it->second);
    const std::vector<std::string> own = {ax->get_xlabel(), ax->get_ylabel(), ax->get_title("left"),
                                          ax->get_title("center"), ax->get_title("right")};
    for (const auto& t : s.texts) {
      const bool decoration = std::find(own.begin(), own.end(), t.text) != own.end();
      out.texts.push_back({ax.get(), t, !decoration});
    }
    if (s.legend) {
      out.legends.push_back(s.legend->frame);
      for (const auto& e : s.legend->entries) out.texts.push_back({ax.get(), e.label, false});
      if (s.legend->title) out.texts.push_back({ax.get(), *s.legend->title, false});
    }
  }
  if (out.layout.suptitle) out.texts.push_back({nullptr, *out.layout.suptitle, false});
  return out;
}

// Every text lies inside the figure, and no two texts of one axes (tick labels among them)
// come closer than `gap` points, by their rotated boxes.
inline void expect_texts_inside_and_apart(const DrawnFigure& d, const std::string& what, double gap = 0.0) {
  const double W = d.layout.width, H = d.layout.height;
  for (const auto& t : d.texts) {
    for (const auto& [x, y] : plot::detail::text_corners(t.item)) {
      EXPECT_TRUE(x >= -1e-6 && x <= W + 1e-6 && y >= -1e-6 && y <= H + 1e-6)
          << what << ": '" << t.item.text << "' reaches (" << x << ", " << y << ") outside " << W << " x " << H;
    }
  }
  for (const auto& b : d.legends)
    EXPECT_TRUE(b.x >= 0 && b.y >= 0 && b.right() <= W && b.bottom() <= H) << what << ": a legend leaves the figure";
  for (std::size_t i = 0; i < d.texts.size(); ++i)
    for (std::size_t j = i + 1; j < d.texts.size(); ++j)
      if (d.texts[i].axes == d.texts[j].axes) {
        EXPECT_FALSE(plot::detail::texts_overlap(d.texts[i].item, d.texts[j].item, gap))
            << what << ": '" << d.texts[i].item.text << "' touches '" << d.texts[j].item.text << "'";
      }
}

// The texts the axes of `fig` hold (value labels and cell texts among them) as drawn;
// texts left out are not listed.
inline std::vector<plot::detail::TextItem> drawn_data_texts(const plot::Figure& fig, const plot::Axes& ax) {
  const plot::detail::FigureLayout layout = plot::detail::compute_layout(fig);
  const plot::detail::AxesScene s = plot::detail::build_scene(ax, layout.boxes.at(&ax));
  std::vector<plot::detail::TextItem> out;
  for (const auto& t : plot::detail::data_texts(ax, s))
    if (!t.item.text.empty()) out.push_back(t.item);
  return out;
}

// No two of `texts` come closer than `gap` points, by their rotated boxes.
inline void expect_apart(const std::vector<plot::detail::TextItem>& texts, const std::string& what, double gap = 0.0) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_FALSE(plot::detail::texts_overlap(texts[i], texts[j], gap))
          << what << ": '" << texts[i].text << "' touches '" << texts[j].text << "'";
}

}  // namespace kalvorcore::testing
