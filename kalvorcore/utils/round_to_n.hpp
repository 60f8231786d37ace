#pragma once

// Rounding to decimals chosen from the magnitude of a reference value: enough decimals to
// keep `num_significant` significant digits of the reference, never fewer than
// `num_significant` decimals. Not under the error wrapper.

#include <cstdint>
#include <span>
#include <vector>

namespace kalvorcore::utils {

// Decimal count d = max(-floor(log10 |r|) + num_significant - 1, num_significant) for a
// reference r != 0, and max(0, num_significant) for r == 0; x becomes rint(x·10^d)/10^d
// (ties to even), for d < 0 rint(x/10^-d)·10^-d.
// A single number is its own reference; NaN and ±inf come back unchanged. A value whose
// scaling by 10^d would overflow comes back unchanged (not inf or NaN).
double round_to_n(double digit, int num_significant = 4);
// Integers keep their value unless d < 0 (negative num_significant): then they are
// rounded to tens, hundreds, ... as above.
std::int64_t round_to_n(std::int64_t digit, int num_significant = 4);

// An array is rounded to the one d of its smallest absolute value among the elements that
// are neither masked (mask[i] != 0; an empty mask masks nothing) nor NaN; the result is a
// new array of the same length, masked elements copied unchanged. With no such element, or
// when that smallest magnitude is infinite, the array comes back unchanged.
// Raises ValueError "zero-size array to reduction operation minimum which has no identity"
// for an empty array, and ValueError when the mask length differs.
std::vector<double> round_to_n(std::span<const double> digit, int num_significant = 4,
                               std::span<const std::uint8_t> mask = {});
std::vector<std::int64_t> round_to_n(std::span<const std::int64_t> digit, int num_significant = 4,
                                     std::span<const std::uint8_t> mask = {});

}  // namespace kalvorcore::utils
