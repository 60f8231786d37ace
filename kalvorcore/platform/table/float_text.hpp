#pragma once

#include <string>

namespace kalvorcore {

// The shortest text that reads back as `value`, in the form Python's repr gives it:
// fixed notation for decimal exponents in [-4, 16) with at least one fractional digit
// ("1.0", "0.0001", "123.5"), scientific otherwise with a signed exponent of at least two
// digits ("1e-05", "1e+16", "1.5e+300"); "nan", "inf", "-inf".
std::string float_text(double value);

}  // namespace kalvorcore
