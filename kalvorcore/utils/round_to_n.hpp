#pragma once

// Rounding to decimals chosen from the magnitude of a reference value: enough decimals to
// keep `num_significant` significant digits of the reference, never fewer than
// `num_significant` decimals. Not under the error wrapper.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>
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

// The same for any contiguous numeric array type with value semantics, data() and size()
// (NdArray<double>, NdArray<std::int64_t>, std::vector<double>): a copy of `digit` (so of
// its shape) holding the rounded elements.
template <class Array>
  requires requires(const Array& a, Array& b) {
    { a.data() } -> std::convertible_to<const void*>;
    { a.size() } -> std::convertible_to<std::size_t>;
    { *b.data() = *a.data() };
  } && (std::same_as<std::remove_cvref_t<decltype(*std::declval<const Array&>().data())>, double> ||
        std::same_as<std::remove_cvref_t<decltype(*std::declval<const Array&>().data())>, std::int64_t>)
Array round_to_n(const Array& digit, int num_significant = 4) {
  using T = std::remove_cvref_t<decltype(*digit.data())>;
  const auto rounded = round_to_n(std::span<const T>(digit.data(), digit.size()), num_significant);
  Array out = digit;
  std::copy(rounded.begin(), rounded.end(), out.data());
  return out;
}

}  // namespace kalvorcore::utils
