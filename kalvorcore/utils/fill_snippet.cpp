/*
 * Copies the snippet character by character, turning "%%" into '%' and the one "%s" into the
 * value, and rejects any other '%' use or a "%s" count other than one.
 */
#include "kalvorcore/utils/fill_snippet.hpp"

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::utils {

std::string fill_snippet(std::string_view snippet, std::string_view value) {
  std::string out;
  out.reserve(snippet.size() + value.size());
  int placeholders = 0;
  for (std::size_t i = 0; i < snippet.size(); ++i) {
    const char c = snippet[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A trailing '%' reads '\0' here, so it falls through to the malformed-snippet error.
    const char next = i + 1 < snippet.size() ? snippet[i + 1] : '\0';
    if (next == '%') {
      out += '%';
    } else if (next == 's') {
      out += value;
      ++placeholders;
    } else {
      throw RuntimeError("Malformed snippet (a '%' must start '%s' or '%%'): '" + std::string(snippet) + "'");
    }
    ++i;
  }
  if (placeholders != 1) {
    throw RuntimeError("A snippet to fill must hold exactly one '%s', found " + std::to_string(placeholders) + ": '" +
                       std::string(snippet) + "'");
  }
  return out;
}

}  // namespace kalvorcore::utils
