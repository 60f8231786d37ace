#pragma once

// A table text as the table files hold it: escaped inside quotes.

#include <string>

namespace kalvorcore::testing {

inline std::string literal_of(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kalvorcore::testing
