/*
 * Picks the embedded resources under one folder, naming each relative to that folder.
 */
#include "kalvorcore/reporting/encoded_files.hpp"

#include "kalvorcore/resources/embedded.hpp"

namespace kalvorcore::reporting::detail {

EncodedFiles embedded_files_in(std::string_view folder) {
  // The added slash stops a folder such as "report/fonts2" from matching "report/fonts".
  const std::string prefix = std::string(folder) + "/";
  EncodedFiles files;
  for (const auto& entry : resources::all()) {
    if (entry.name.substr(0, prefix.size()) == prefix) files.emplace_back(entry.name.substr(prefix.size()), entry.data);
  }
  return files;
}

}  // namespace kalvorcore::reporting::detail
