#pragma once

// Data built into the library at build time from resources/ (see resources/README.md):
// the enciphered rating settings and snippet trees, and files stored as Base64 (templates,
// style sheets, fonts, images). Resource names are the paths below resources/, without the
// extension for rating settings ("rating_settings/fairness_regression"), with it otherwise
// ("language/en.json").

#include <span>
#include <string>
#include <string_view>

namespace kalvorcore::resources {

struct Embedded {
  std::string_view name;
  std::string_view data;
};

// Every embedded resource, sorted by name. The data live as long as the program.
std::span<const Embedded> all();

// The stored text of the resource `name`: the Base64 blob of a rating-settings document,
// the JSON text of a snippet tree (leaves enciphered), or the Base64 text of a file.
// Raises KeyError "No embedded resource named '<name>'" when there is none.
std::string_view get(std::string_view name);

// The bytes of a resource stored as Base64. Raises KeyError as `get`.
std::string decoded(std::string_view name);

}  // namespace kalvorcore::resources
