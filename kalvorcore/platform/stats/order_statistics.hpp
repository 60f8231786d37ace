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
  // The sign spread over every bit, without a branch (signs of a sample come in any order).
  const auto sign = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
  return bits ^ (sign | std::uint64_t{1} << 63);
}

// Reorders `values` (no NaN) so that values[r] is the order statistic x_(r) (0-based, in the
// order of order_key) for every r in `ranks`: afterwards each such position holds what it
// would hold in ascending order, bit for bit, so a reader of those positions sees the
// sorted sample. The values stay the same multiset; the other positions hold the rest in no
// particular order. `ranks` may repeat and come in any order; ranks at or beyond the size
// are ignored.
// Cost: small samples are sorted; larger ones take three passes (extremes, counts per
// bucket of the keys' range, gathering the buckets that hold a rank) and a selection within
// those buckets: 2^16 of equal width over the keys' range, which leave about 15 of 10^6
// values spread evenly over that range in a bucket, and a few thousand of 10^6 values over a
// few binades of a range of many (a zero among values up to 10); keys crowded in few
// buckets take up to a copy of n keys and positions and a selection among them.
void select_ranks(std::span<double> values, std::span<const std::size_t> ranks);

}  // namespace kalvorcore::stats
