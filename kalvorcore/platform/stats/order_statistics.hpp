#pragma once

// Several order statistics of one sample at once, without sorting it: each rank is selected
// inside its bucket of a histogram of the values' order keys.

#include <cstdint>
#include <cstring>
#include <span>

namespace kalvorcore::stats {

// The key that orders doubles as unsigned integers: negative ones with every bit flipped
// (larger magnitudes first), the others with the sign bit set. Without NaN the order is
// total and follows the numeric one, −0.0 before 0.0; equal keys are equal bits.
inline std::uint64_t order_key(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits ^ ((bits >> 63) != 0 ? ~std::uint64_t{0} : std::uint64_t{1} << 63);
}

// Reorders `values` (no NaN) so that values[r] is the order statistic x_(r) (0-based, in the
// order of order_key) for every r in `ranks`: afterwards each such position holds what it
// would hold in ascending order, bit for bit, so a reader of those positions sees the
// sorted sample. The values stay the same multiset; the other positions hold the rest in no
// particular order. `ranks` may repeat and come in any order; ranks at or beyond the size
// are ignored.
// Cost: small samples are sorted; larger ones take three passes (extremes, counts per
// bucket of the keys' range, gathering the buckets that hold a rank) and a selection within
// those buckets, whose size is about n / 16384 unless the keys crowd in few buckets (then
// up to a copy of n keys and positions).
void select_ranks(std::span<double> values, std::span<const std::size_t> ranks);

}  // namespace kalvorcore::stats
