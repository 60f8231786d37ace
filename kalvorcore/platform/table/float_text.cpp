/*
 * Takes std::to_chars' shortest round-trip digits in scientific form and splits them into a sign,
 * a run of bare digits and a decimal exponent. It then lays those digits out in fixed or
 * scientific notation.
 */
#include "kalvorcore/platform/table/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kalvorcore {

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, result.ptr);
  const std::size_t e = sci.find('e');
  // atoi reads the exponent's own sign: "1e-05" gives -5.
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string mantissa = sci.substr(0, e);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    const int n = static_cast<int>(digits.size());
    if (exponent < 0) {
      // 0.0001 gives digits "1" and exponent -4, so three zeros are inserted: "0.0001".
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (exponent + 1 >= n) {
      // 1e15 gives digits "1" and exponent 15, so 15 zeros are padded on, then ".0" is added.
      out = digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
    } else {
      // 123.5 gives digits "1235" and exponent 2, so the point falls after three digits: "123.5".
      out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    // Pads a one-digit exponent, so 1e-5 prints as "1e-05".
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
  }
  return sign + out;
}

}  // namespace kalvorcore
