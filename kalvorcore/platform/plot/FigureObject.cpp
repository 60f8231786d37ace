/*
 * Wraps a shared Figure as an object-kind Value so that figures can travel in value mappings. The
 * constructor rejects a null figure. `clone` deep-copies through Figure::clone, and `repr` reports
 * the size and the axes count. The free helpers wrap a figure, test a value with a dynamic_cast,
 * and unwrap it.
 */
#include "kalvorcore/platform/plot/FigureObject.hpp"

#include <fmt/format.h>

namespace kalvorcore::plot {

FigureObject::FigureObject(std::shared_ptr<Figure> figure) : figure_(std::move(figure)) {
  if (!figure_) throw ValueError("FigureObject needs a figure");
}

std::shared_ptr<Object> FigureObject::clone() const { return std::make_shared<FigureObject>(figure_->clone()); }

std::string FigureObject::type_name() const { return "Figure"; }

std::string FigureObject::repr() const {
  const auto [w, h] = figure_->get_size_inches();
  // {:g} drops trailing zeros, so a 6.0 by 4.5 inch figure with two axes prints as "<Figure size
  // 6x4.5 with 2 Axes>".
  return fmt::format("<Figure size {:g}x{:g} with {} Axes>", w, h, figure_->axes().size());
}

Value figure_value(std::shared_ptr<Figure> figure) { return Value(std::make_shared<FigureObject>(std::move(figure))); }

bool is_figure(const Value& value) {
  return value.is_object() && dynamic_cast<const FigureObject*>(value.as_object().get()) != nullptr;
}

std::shared_ptr<Figure> as_figure(const Value& value) { return value.as<FigureObject>()->figure(); }

}  // namespace kalvorcore::plot
