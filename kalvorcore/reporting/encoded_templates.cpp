/*
 * Decodes every embedded template under "report/templates" into a name-to-text map.
 */
#include "kalvorcore/reporting/encoded_templates.hpp"

#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/reporting/encoded_files.hpp"

namespace kalvorcore::reporting {

std::map<std::string, std::string, std::less<>> _get_templates() {
  std::map<std::string, std::string, std::less<>> templates;
  for (const auto& [name, encoded] : detail::embedded_files_in("report/templates")) {
    // emplace keeps the first of any duplicate names; each stored text is Base64-decoded.
    templates.emplace(name, crypto::base64_decode(encoded));
  }
  return templates;
}

}  // namespace kalvorcore::reporting
