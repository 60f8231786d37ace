#pragma once

// Python's text forms of values, in one place. Never hand-format these elsewhere.
//
//   repr(v)   Python's repr: 'text' (quote choice and escapes as Python), True/False/None,
//             shortest round-trip floats (1.0, 0.1, 1e-05, 1e+16, nan, inf, -inf), [1, 'a'],
//             {'k': 1}; objects show Object::repr().
//   str(v)    Python's str: a text as it is, objects Object::str(), everything else repr.
//
// Text is UTF-8. Non-printable code points are escaped as Python escapes them (\n, \t,
// \x7f, \xa0, \u200b, ...): control, format, separator (other than the blank),
// surrogate and private-use code points. Unassigned code points are shown as they are.
// A byte that is not valid UTF-8 is shown as Python shows such a byte decoded with
// surrogateescape ('\udcff').

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

KALVOR_API std::string repr(const Value& v);
KALVOR_API std::string str(const Value& v);

// repr(float(x)): fixed notation with ".0" for integral values while the decimal
// exponent lies in [-4, 16), otherwise d[.ddd]e±XX; "nan", "inf", "-inf".
KALVOR_API std::string repr_float(double x);
// repr(str): single quotes unless the text holds ' and no ".
KALVOR_API std::string repr_text(std::string_view text);
// A tuple of the items: (), ('a',), (1, 2).
KALVOR_API std::string repr_tuple(const List& items);
// A set of the items in the given order (Python's own order is not deterministic):
// set(), {1, 2}.
KALVOR_API std::string repr_set(const List& items);

// numpy's str() of a one-dimensional array (default print options: precision 8,
// line width 75, no summarisation of long arrays):
//   integers right-aligned to a common width: [0 1], [ 1 10 -5]
//   floats aligned on the decimal point, at most 8 decimals, scientific form when the
//   largest magnitude is >= 1e8 or the smallest non-zero one < 1e-4 or their ratio > 1000:
//   [0.5 1. ], [  0.1    0.25 100.  ], [1.e-05 1.e+00], [ nan  1.5 -inf]
//   texts quoted as repr_text: ['cat' 'dog']
// Longer lines wrap with a one-blank indent as numpy wraps them.
KALVOR_API std::string repr_array(std::span<const std::int64_t> items);
KALVOR_API std::string repr_array(std::span<const double> items);
KALVOR_API std::string repr_array(std::span<const std::string> items);

// Python's `format % v` for one value. Conversions: s r d i u x X o e E f F g G and
// "%%", with flags "-+ #0", width, precision and "%(key)s" for a dict value. Floats
// under "%s" show repr_float; non-finite values show "nan"/"inf" whatever the sign bit
// of a NaN ("-inf" keeps its sign).
// Raises as Python does:
//   TypeError  "not enough arguments for format string" (more than one conversion, or *),
//              "not all arguments converted during string formatting" (no conversion,
//              value not a dict), "%d format: a real number is required, not str",
//              "%x format: an integer is required, not float", "must be real number, not str"
//   ValueError "incomplete format", "unsupported format character 'q' (0x71) at index 1",
//              "cannot convert float NaN to integer", "cannot convert float infinity to integer"
//   KeyError   the key's repr, for "%(key)s" with a missing key.
KALVOR_API std::string printf_format(std::string_view format, const Value& v);

// Python's round(x, ndigits) for a float: the exact binary value rounded half-even to
// `ndigits` decimals (negative: to tens, hundreds, ...). NaN and infinities are returned
// as they are. Raises ValueError "rounded value too large to represent" on overflow.
// Examples: py_round(2.675, 2) == 2.67, py_round(0.5, 0) == 0.0, py_round(150.0, -2) == 200.0.
KALVOR_API double py_round(double x, int ndigits);

}  // namespace kalvorcore
