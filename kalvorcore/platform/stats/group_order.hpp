#pragma once

// Values reordered by their group, each group's values kept in their order: the segments
// that per-group statistics then read one group at a time.

#include <cstdint>
#include <span>

namespace kalvorcore::stats {

// Writes the values of group g (codes[i] == g), in the order of i, to out[o_g, o_g + counts[g]),
// o_g = Σ_{h<g} counts[h]: a stable counting sort by code. Preconditions: codes, values and
// out of one length, out not overlapping values, every code in [0, counts.size()) and
// counts[g] the number of codes equal to g. Every variant of the instruction sets writes the
// same values to the same places.
void order_by_group(std::span<const std::int32_t> codes, std::span<const double> values,
                    std::span<const std::int64_t> counts, std::span<double> out);

}  // namespace kalvorcore::stats
