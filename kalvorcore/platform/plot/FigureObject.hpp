#pragma once

// A figure held in a `Value` (kind object): the chart objects of a result mapping.

#include <memory>
#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::plot {

class KALVOR_API FigureObject : public Object {
 public:
  // Shares `figure`; raises ValueError for a null pointer.
  explicit FigureObject(std::shared_ptr<Figure> figure);

  const std::shared_ptr<Figure>& figure() const noexcept { return figure_; }

  // An independent copy of the figure (Figure::clone).
  std::shared_ptr<Object> clone() const override;
  // "Figure".
  std::string type_name() const override;
  // "<Figure size WxH with N Axes>", the size in inches.
  std::string repr() const override;

 private:
  std::shared_ptr<Figure> figure_;
};

// A Value holding `figure` (shared, not copied).
KALVOR_API Value figure_value(std::shared_ptr<Figure> figure);
// Whether `value` holds a figure.
KALVOR_API bool is_figure(const Value& value);
// The figure held by `value`; TypeError when it holds none.
KALVOR_API std::shared_ptr<Figure> as_figure(const Value& value);

}  // namespace kalvorcore::plot
