#include "kalvorcore/utils/recursive_filter_svg.hpp"

#include <algorithm>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/utils/FigureObject.hpp"

namespace kalvorcore::utils {
namespace {

void filter_list(List& list);

// Whether `list` holds anything to remove or walk into. Lists of numbers (curves, packed
// or not) are left as they are held, untouched.
bool needs_filter(const Value& list) {
  const ListItems items = list_items(list);
  return std::any_of(items.begin(), items.end(),
                     [](const Value& item) { return item.is_dict() || item.is_list() || is_figure(item); });
}

void filter_dict(Dict& dictionary) {
  // The walked mapping only has its keys collected; they are removed after the walk.
  std::vector<std::string> removing_items;
  for (auto& [key, value] : dictionary) {
    if (value.is_dict())
      filter_dict(value.as_dict());
    else if (value.is_list() && needs_filter(value))
      filter_list(value.as_list());
    else if (is_figure(value))
      removing_items.push_back(key);
  }
  for (const auto& key : removing_items) dictionary.erase(key);
}

void filter_list(List& list) {
  list.erase(std::remove_if(list.begin(), list.end(), [](const Value& v) { return is_figure(v); }), list.end());
  for (Value& v : list) {
    if (v.is_dict()) filter_dict(v.as_dict());
    else if (v.is_list() && needs_filter(v)) filter_list(v.as_list());
  }
}

}  // namespace

void recursive_filter_svg(Dict& dictionary) {
  _basic_exception_wrapper([&] { filter_dict(dictionary); });
}

void recursive_filter_svg(Value& dictionary) {
  _basic_exception_wrapper([&] { filter_dict(dictionary.as_dict()); });
}

}  // namespace kalvorcore::utils
