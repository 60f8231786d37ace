#pragma once

// Tick placement and tick-label formatting (internal).

#include <string>
#include <vector>

namespace kalvorcore::plot::detail {

// "Nice" tick positions covering [lo, hi] with at most `max_bins` intervals, steps from
// {1, 2, 2.5, 5, 10} × 10^k; only positions inside [lo, hi] (with a small tolerance) are kept.
std::vector<double> nice_ticks(double lo, double hi, int max_bins);

struct TickTexts {
  std::vector<std::string> labels;
  std::string offset_text;  // common multiplier such as "1e−5", or empty
};
// Plain decimal labels with the fewest decimals that tell the ticks apart; a multiplier
// when the largest magnitude is below 1e-4 or at least 1e6. Minus signs are U+2212.
TickTexts format_ticks(const std::vector<double>& ticks);

}  // namespace kalvorcore::plot::detail
