/*
 * Builds Python-style class and tuple texts for type names and raises expected AssertionErrors
 * that report an argument type mismatch.
 */
#include "kalvorcore/orvik/Decorator.hpp"

#include <fmt/format.h>

#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::orvik {

// "int" gives "<class 'int'>".
std::string type_text(std::string_view type_name) { return fmt::format("<class '{}'>", type_name); }

std::string types_text(std::initializer_list<std::string_view> type_names) {
  std::vector<std::string> parts;
  for (std::string_view t : type_names) parts.push_back(type_text(t));
  // A one-member tuple prints with a trailing comma.
  if (parts.size() == 1) return "(" + parts[0] + ",)";
  return fmt::format("({})", fmt::join(parts, ", "));
}

void raise_arg_mismatch(std::string_view parameter, std::string_view type_name) {
  // Always throws; the error is marked expected by `_expected_error`.
  throw _expected_error(AssertionError(fmt::format("arg '{}' does not match {}", parameter, type_text(type_name))));
}

void raise_arg_mismatch_one_of(std::string_view parameter, std::initializer_list<std::string_view> type_names) {
  throw _expected_error(
      AssertionError(fmt::format("arg '{}' does not match one of types {}", parameter, types_text(type_names))));
}

}  // namespace kalvorcore::orvik
