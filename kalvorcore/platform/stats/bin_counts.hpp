#pragma once

// Counts of values per bin of a histogram, in one pass.

#include <cstddef>
#include <span>
#include <vector>

namespace kalvorcore::stats {

// counts[k] = #{i : x_i in bin k} over the n = edges.size() − 1 >= 1 bins of `edges` by
// bin_index's rule: e_k <= x < e_(k+1), the last bin also x == e_n; NaN and values outside
// [e_0, e_n] in none. For edges in ascending order whose range is finite, the bin of x is the
// last k below n with e_k <= x, so it is guessed as ⌊(x − e_0)·n/(e_n − e_0)⌋ and, where a
// neighbouring edge says otherwise (x within rounding of an edge), searched from there; other
// edges go through bin_index itself. The variants of vector_dispatch.hpp give the same counts.
std::vector<std::size_t> bin_counts(std::span<const double> x, std::span<const double> edges);

}  // namespace kalvorcore::stats
