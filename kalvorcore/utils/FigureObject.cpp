/*
 * Wraps a shared figure as an object inside a Value; because the constructor rejects a null
 * figure, clone and repr dereference it without checking.
 */
#include "kalvorcore/utils/FigureObject.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::utils {

FigureObject::FigureObject(std::shared_ptr<plot::Figure> figure) : figure_(std::move(figure)) {
  if (!figure_) throw ValueError("A chart object needs a figure.");
}

// The copy wraps figure_->clone() in a new FigureObject, so the copy and the original no longer
// share a figure.
std::shared_ptr<Object> FigureObject::clone() const { return std::make_shared<FigureObject>(figure_->clone()); }

std::string FigureObject::type_name() const { return "Figure"; }

std::string FigureObject::repr() const {
  auto [w, h] = figure_->get_size_inches();
  const double dpi = figure_->get_dpi();
  std::size_t n = figure_->axes().size();
  // Pixel sizes are inches times dpi, rounded: 6.7 by 4.02 inches at 100 dpi give "670x402".
  return fmt::format("<Figure size {}x{} with {} Axes>", std::lround(w * dpi), std::lround(h * dpi), n);
}

Value figure_value(std::shared_ptr<plot::Figure> figure) { return Value(std::make_shared<FigureObject>(std::move(figure))); }

bool is_figure(const Value& value) {
  // The kind is tested first, so a value that holds no object yields false.
  return value.is_object() && dynamic_cast<const FigureObject*>(value.as_object().get()) != nullptr;
}

std::shared_ptr<plot::Figure> as_figure(const Value& value) { return value.as<FigureObject>()->figure(); }

}  // namespace kalvorcore::utils
