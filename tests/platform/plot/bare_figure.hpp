#pragma once

// A 2 × 2 inch figure whose plot area fills it, without axes, x from -1 to 1 and y from
// `y_min` to `y_max`: with y from -1 to 1 the point (0, 0) is at 72 pt, 72 pt.

#include <memory>
#include <utility>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace kalvorcore::testing {

inline std::pair<std::shared_ptr<plot::Figure>, std::shared_ptr<plot::Axes>> bare_figure(double y_min = -1,
                                                                                         double y_max = 1) {
  auto fig = plot::figure({.figsize = std::make_pair(2.0, 2.0), .layout = "none"});
  auto ax = fig->add_axes({0.0, 0.0, 1.0, 1.0});
  ax->axis("off");
  ax->set_xlim(-1, 1);
  ax->set_ylim(y_min, y_max);
  return {fig, ax};
}

}  // namespace kalvorcore::testing
