/*
 * Looks resources up by name in the generated table with a binary search and hands out their
 * stored text, or its Base64-decoded bytes.
 */
#include "kalvorcore/resources/embedded.hpp"

#include <algorithm>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"

namespace kalvorcore::resources {
namespace detail {
// Defined in the generated source.
extern const Embedded embedded_table[];
extern const std::size_t embedded_table_size;
}  // namespace detail

std::span<const Embedded> all() { return {detail::embedded_table, detail::embedded_table_size}; }

std::string_view get(std::string_view name) {
  const auto table = all();
  // The binary search relies on the table being sorted by name in the same byte order that
  // string_view comparison uses.
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Embedded& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first entry not below `name`, which for a missing name is its successor
  // or the end, hence the equality test.
  if (it == table.end() || it->name != name) {
    throw KeyError("No embedded resource named '" + std::string(name) + "'");
  }
  return it->data;
}

std::string decoded(std::string_view name) { return crypto::base64_decode(get(name)); }

}  // namespace kalvorcore::resources
