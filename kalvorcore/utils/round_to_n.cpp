/*
 * Rounds numbers and arrays to a count of decimals derived from a reference magnitude. A scalar is
 * its own reference. For an array, reference_of picks the smallest absolute value among the
 * unmasked, non-NaN elements, decimals turns it into one decimal count d, and round_decimals or
 * round_integer applies that d to every unmasked element. Values whose scaling would overflow, and
 * arrays without a finite reference, come back unchanged.
 */
#include "kalvorcore/utils/round_to_n.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::utils {
namespace {

// d = -floor(log10 |r|) + (n - 1), 0 for r == 0, then at least n.
int decimals(double reference, int num_significant) {
  int d = 0;
  // Example: reference 0.001234 with 4 significant digits has floor(log10) = -3, so d = 3 + 3 = 6.
  // Reference 123.4 gives d = -2 + 3 = 1, which the max raises to 4. With num_significant = -1 and
  // reference 1234, d = -3 - 2 = -5, and the max gives -1, which rounds to tens.
  if (reference != 0.0) d = -static_cast<int>(std::floor(std::log10(std::fabs(reference)))) + (num_significant - 1);
  return std::max(d, num_significant);
}

// rint(x·10^d)/10^d, or rint(x/10^-d)·10^-d for d < 0; x itself when the scaling overflows.
double round_decimals(double x, int d) {
  if (!std::isfinite(x)) return x;
  if (d >= 0) {
    const double scale = std::pow(10.0, d);
    const double scaled = x * scale;
    if (!std::isfinite(scale) || !std::isfinite(scaled)) return x;
    // nearbyint follows the current rounding mode, ties to even by default, so 2.5 at d = 0
    // becomes 2.
    return std::nearbyint(scaled) / scale;
  }
  const double scale = std::pow(10.0, -d);
  if (!std::isfinite(scale)) return x;
  // For d = -1 and x = 1234: 1234 / 10 = 123.4, rounded to 123, then times 10 gives 1230. Dividing
  // by the exact power 10^-d avoids multiplying by an inexact 10^d such as 0.1.
  const double result = std::nearbyint(x / scale) * scale;
  return std::isfinite(result) ? result : x;
}

std::int64_t round_integer(std::int64_t x, int d) {
  // A non-negative d asks for decimals that whole numbers do not have, so integers are returned as
  // they are.
  if (d >= 0) return x;
  const double r = round_decimals(static_cast<double>(x), d);
  // Out of the int64 range the value stays as it was.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return x;
  return static_cast<std::int64_t>(r);
}

template <class T>
std::optional<double> reference_of(std::span<const T> digit, std::span<const std::uint8_t> mask) {
  // An empty array has no reference and raises even when a mask is given. A non-empty mask must
  // match the array length exactly.
  if (digit.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");
  if (!mask.empty() && mask.size() != digit.size()) {
    throw ValueError("mask of " + std::to_string(mask.size()) + " elements for an array of " +
                     std::to_string(digit.size()));
  }
  std::optional<double> smallest;
  for (std::size_t i = 0; i < digit.size(); ++i) {
    if (!mask.empty() && mask[i]) continue;
    const double a = std::fabs(static_cast<double>(digit[i]));
    if (std::isnan(a)) continue;
    if (!smallest || a < *smallest) smallest = a;
  }
  // An infinite smallest magnitude means every considered element is ±inf. nullopt makes the
  // callers return the copy unrounded, because decimals cannot take an infinite logarithm.
  if (smallest && std::isinf(*smallest)) return std::nullopt;
  return smallest;
}

}  // namespace

double round_to_n(double digit, int num_significant) {
  // Checked first because decimals would convert the non-finite logarithm of NaN or ±inf to int.
  if (!std::isfinite(digit)) return digit;
  return round_decimals(digit, decimals(digit, num_significant));
}

std::int64_t round_to_n(std::int64_t digit, int num_significant) {
  // Zero gets d = num_significant, so with a non-negative count it comes back unchanged.
  return round_integer(digit, decimals(static_cast<double>(digit), num_significant));
}

std::vector<double> round_to_n(std::span<const double> digit, int num_significant, std::span<const std::uint8_t> mask) {
  // This copy is returned untouched when there is no reference.
  std::vector<double> out(digit.begin(), digit.end());
  const auto reference = reference_of(digit, mask);
  if (!reference) return out;
  const int d = decimals(*reference, num_significant);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Masked elements keep their copied value, and NaN or ±inf pass through round_decimals
    // unchanged.
    if (mask.empty() || !mask[i]) out[i] = round_decimals(out[i], d);
  }
  return out;
}

std::vector<std::int64_t> round_to_n(std::span<const std::int64_t> digit, int num_significant,
                                     std::span<const std::uint8_t> mask) {
  std::vector<std::int64_t> out(digit.begin(), digit.end());
  const auto reference = reference_of(digit, mask);
  if (!reference) return out;
  const int d = decimals(*reference, num_significant);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (mask.empty() || !mask[i]) out[i] = round_integer(out[i], d);
  }
  return out;
}

}  // namespace kalvorcore::utils
