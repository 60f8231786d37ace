#pragma once

// A chart object (a figure of the charting facility) held in a `Value`.

#include <memory>
#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

class KALVOR_API FigureObject : public Object {
 public:
  explicit FigureObject(std::shared_ptr<plot::Figure> figure);
  const std::shared_ptr<plot::Figure>& figure() const noexcept { return figure_; }
  // A deep copy of the figure.
  std::shared_ptr<Object> clone() const override;
  // "Figure".
  std::string type_name() const override;
  // "<Figure size 670x402 with 1 Axes>" (size in pixels at the figure's dpi).
  std::string repr() const override;

 private:
  std::shared_ptr<plot::Figure> figure_;
};

// A Value holding `figure` (shared, not copied). ValueError for a null figure.
KALVOR_API Value figure_value(std::shared_ptr<plot::Figure> figure);
// Whether `value` holds a chart object.
KALVOR_API bool is_figure(const Value& value);
// The figure held by `value`; TypeError when it holds none.
KALVOR_API std::shared_ptr<plot::Figure> as_figure(const Value& value);

}  // namespace kalvorcore::utils
