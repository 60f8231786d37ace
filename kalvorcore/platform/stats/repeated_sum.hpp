#pragma once

// The running sums of one weight added again and again, as a histogram adds one weight per
// value into its bar: s_0 = 0, s_(k+1) = fl(s_k + w), rounded to nearest after every addition.

#include <cstddef>
#include <span>
#include <vector>

namespace kalvorcore::stats {

// out[i] = s_(counts[i]) for every i, bit for bit the sum of counts[i] additions of w one
// after another, for any w (NaN and ±inf included) and counts in any order. For a finite
// w > 0 the cost is a few additions per binade the sums pass through instead of one per
// term: within the binade [2^e, 2^(e+1)) every double is a multiple of its spacing u, so
// s + w rounds to s + d with one d for the whole binade (while the exact sum stays below
// 2^(e+1)), unless w's remainder modulo u is u/2, where the even neighbour alternates (then
// the terms are added one by one).
std::vector<double> repeated_sums(double w, std::span<const std::size_t> counts);

}  // namespace kalvorcore::stats
