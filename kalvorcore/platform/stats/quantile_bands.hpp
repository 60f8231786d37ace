#pragma once

// Two linear quantiles of a large array together with its sums, in one pass over the values
// and without reordering them.

#include <span>

namespace kalvorcore::stats {

// Linear quantile (numpy's default: h = (m − 1) q, lerp between the neighbours as numpy
// computes it) of the values in `v`, whose order it changes. Precondition: m ≥ 1, no NaN.
double linear_quantile_in_place(std::span<double> v, double q);

// The sums of the values that the same pass takes, each in the order of the values.
struct SpreadSums {
  double squares = 0.0, absolute = 0.0, sum = 0.0;  // Σ x², Σ |x|, Σ x
  double lo = 0.0, hi = 0.0;                        // the extremes
  bool finite = true;                               // every value finite
};

struct QuantilesAndSums {
  double lower = 0.0, upper = 0.0;  // the quantiles at q1 and q2
  SpreadSums sums;
};

// The linear quantiles at q1 and q2 of `v` exactly as linear_quantile_in_place gives them,
// and its sums, for m ≥ 1 values without NaN. `v` is read, not reordered; the extra memory is
// a small sample and two narrow bands of values (a copy only for values far from evenly
// spread). The variants of every instruction set give the same bits.
QuantilesAndSums quantiles_and_sums(std::span<const double> v, double q1, double q2);

}  // namespace kalvorcore::stats
