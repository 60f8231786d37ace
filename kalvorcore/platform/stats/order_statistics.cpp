#include "kalvorcore/platform/stats/order_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

#include "kalvorcore/platform/memory/pooled_vector.hpp"

namespace kalvorcore::stats {
namespace {

// Below this size a sort is cheaper than the passes.
constexpr std::size_t small_sample = 4096;
// 2^16 buckets over the keys' range: a range from 0 to 10 spans over a thousand binades,
// and the few that hold the values still get 64 buckets each; with 2^14 the selected buckets
// of 10^6 such values held tens of thousands each and the selection took 1.8 times as long.
constexpr int bucket_bits = 16;

struct Keyed {
  std::uint64_t key;
  std::size_t index;  // where the value stood before any move
};

// Moves the values so that position ranks[k] holds the value that stood at from[k] (ranks
// ascending and distinct, from distinct). Only the positions of either list change: the
// values of those among them that no rank takes go, in order, to those that take no value.
void place(std::span<double> values, std::span<const std::size_t> ranks, std::vector<std::size_t> from) {
  std::vector<std::size_t> touched(ranks.begin(), ranks.end());
  touched.insert(touched.end(), from.begin(), from.end());
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<double> before(touched.size());
  for (std::size_t t = 0; t < touched.size(); ++t) before[t] = values[touched[t]];
  const auto was_at = [&](std::size_t position) {
    return before[static_cast<std::size_t>(std::lower_bound(touched.begin(), touched.end(), position) -
                                           touched.begin())];
  };
  for (std::size_t k = 0; k < ranks.size(); ++k) values[ranks[k]] = was_at(from[k]);
  std::sort(from.begin(), from.end());
  std::size_t source = 0;
  for (std::size_t target : touched) {
    if (std::binary_search(ranks.begin(), ranks.end(), target)) continue;
    while (std::binary_search(from.begin(), from.end(), touched[source])) ++source;
    values[target] = before[source++];
  }
}

}  // namespace

void select_ranks(std::span<double> values, std::span<const std::size_t> ranks) {
  const std::size_t n = values.size();
  std::vector<std::size_t> wanted;
  for (std::size_t r : ranks)
    if (r < n) wanted.push_back(r);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return;
  if (n < small_sample) {
    std::sort(values.begin(), values.end(), [](double a, double b) { return order_key(a) < order_key(b); });
    return;
  }

  // Buckets of equal width over [min key, max key]: bucket(x) = (key(x) − min) >> shift.
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (double v : values) {
    const std::uint64_t key = order_key(v);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  if (lo == hi) return;  // one value throughout: every position holds it
  const int width = std::bit_width(hi - lo);
  const int shift = width > bucket_bits ? width - bucket_bits : 0;
  const std::size_t buckets = static_cast<std::size_t>(((hi - lo) >> shift) + 1);
  std::vector<std::size_t> count(buckets, 0);
  for (double v : values) ++count[(order_key(v) - lo) >> shift];

  // The bucket of each rank and the number of values in the buckets before it.
  std::vector<std::size_t> bucket_of(wanted.size()), before(wanted.size());
  {
    std::size_t b = 0, below = 0;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      while (below + count[b] <= wanted[k]) below += count[b++];
      bucket_of[k] = b;
      before[k] = below;
    }
  }
  // Each bucket holding a rank gets a stretch of one buffer, in bucket order; every item is
  // written at its bucket's cursor, which only those buckets advance: the others all write
  // to one spare place at the end (no branch on the bucket, whose outcome is random).
  struct Cursor {
    std::size_t next, step;
  };
  std::vector<Cursor> cursor(buckets, Cursor{0, 0});
  std::size_t total = 0;
  for (std::size_t b : bucket_of) {
    if (cursor[b].step != 0) continue;
    cursor[b] = Cursor{total, 1};
    total += count[b];
  }
  for (Cursor& c : cursor)
    if (c.step == 0) c.next = total;
  memory::PooledVector<Keyed> gathered(total + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = order_key(values[i]);
    Cursor& c = cursor[(key - lo) >> shift];
    gathered[c.next] = Keyed{key, i};
    c.next += c.step;
  }

  // Inside a bucket the ranks are selected in ascending order, each among the items after
  // the one before: no item is chosen twice, even among equal keys.
  std::vector<std::size_t> from(wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const std::size_t b = bucket_of[k];
    Keyed* const end = gathered.data() + cursor[b].next;  // the stretch is full
    Keyed* const first = end - count[b];
    Keyed* const nth = first + (wanted[k] - before[k]);
    Keyed* const after = k > 0 && bucket_of[k - 1] == b ? first + (wanted[k - 1] - before[k - 1]) + 1 : first;
    std::nth_element(after, nth, end, [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
    from[k] = nth->index;
  }
  place(values, wanted, std::move(from));
}

}  // namespace kalvorcore::stats
