#pragma once

// The per-class sums that start every logistic fit (internal to platform/stats): per class
// the sample count and the sums of x̃ = (x, 1) (the count last); over all samples the sums
// of the monomials x̃_a x̃_b and of the cubes x̃_a x̃_b x̃_c (a ≤ b ≤ c, products in that
// order). One pass over the samples without exponentials; where every coefficient is 0,
// f, g, H and the third derivatives of the fit follow from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalvorcore::stats::logistic {

struct ClassSums {
  std::vector<double> by_class;  // K' × (d + 1), K' = classes
  std::vector<double> total;     // d + 1
  std::vector<double> monomials;
  std::vector<double> cubes;
};

inline std::size_t cube_count(std::size_t d1) { return d1 * (d1 + 1) * (d1 + 2) / 6; }
// Position of (a ≤ b ≤ c) among the cubes of d1 columns, in the order of the sums.
inline std::size_t cube_index(std::size_t a, std::size_t b, std::size_t c, std::size_t d1) {
  std::size_t q = 0;
  for (std::size_t u = 0; u < a; ++u) q += (d1 - u) * (d1 - u + 1) / 2;
  for (std::size_t v = a; v < b; ++v) q += d1 - v;
  return q + (c - b);
}

// The sums of the n = y.size() samples whose d features lie `stride` values apart from x,
// with class codes y in 0 .. k − 1.
template <class Code>
ClassSums class_sums(const double* x, std::size_t stride, std::size_t d, std::span<const Code> y, std::size_t k);

// The sums of the d features from column `first` of the sums `w` of a design of wider_d
// features that reads the same samples and codes: each entry is one of the wider sums, which
// add the same terms in the same order, so they are the sums of those columns' own pass.
ClassSums columns_of(const ClassSums& w, std::size_t wider_d, std::size_t first, std::size_t d, std::size_t k);

}  // namespace kalvorcore::stats::logistic
