#pragma once

// Sums of exponentials of inner products between two sets of points in one or two
// dimensions: for every target q_t and channel c,
//
//   S_c(q_t) = Σ_s exp(ℓ_s + p_sᵀq_t) · w_{c,s},
//
// returned as out[c·n_t + t] · exp(scale[t]), so that neither part overflows. These are
// the normalisers Σ_k exp(b_k + w_kᵀx_i) of a multinomial model and their transposes
// Σ_i exp(b_k + w_kᵀx_i − ln Z_i)·x_i, which cost O(n_s·n_t) summed term by term.
//
// Where that is cheapest the sums are taken term by term, around each target's largest
// exponent. Otherwise the targets are grouped in a grid of boxes so small that on each
// box every term is exp of a linear function that varies by at most ±c, c ≤ 2, about the
// box's centre (c = the sources' half range times the box's half width, per dimension);
// each box's sums are taken exactly at the m^d tensor Chebyshev nodes of the box and
// interpolated to its targets by the barycentric formula. For exp(c·t) on [−1, 1] that
// interpolant's error is at most 2 (c/2)^m e^c / m! of its largest value, so m (at most
// 20) is chosen to keep it below 1e-16 of the term's smallest value on the box: each sum
// keeps about 15 digits relative to Σ_s |term| (of a sum of positive terms, its own
// digits). The cost is O((n_s·B + n_t)·m^d·channels) for B occupied boxes, and B grows
// only with the product of the two sets' ranges (about Δp·Δq / 8 per dimension), so a
// set of many points with small coefficients, such as the classes of an attribute of
// one group per sample, costs time linear in n_s + n_t.
//
// Deterministic: the same inputs give the same bits on every run and machine (the
// exponentials are vector_math's).

#include <array>
#include <cstddef>
#include <span>

namespace kalvorcore::stats {

// n points of `dims` coordinates: coordinate j of point s is column[j][s · stride].
struct ExpSumPoints {
  std::array<const double*, 2> column{};
  std::size_t stride = 1;
  std::size_t count = 0;
};

// out (channels × targets.count, channel-major) and scale (targets.count) as above, for
// the sources' log-weights ℓ (sources.count) and weights w (channels × sources.count,
// channel-major). dims is 1 or 2; every coordinate and log-weight finite. With no source,
// every out is 0 and every scale −inf. Raises std::invalid_argument on sizes that do not
// match or dims outside 1 … 2.
void exp_kernel_sums(const ExpSumPoints& sources, std::span<const double> log_weights, std::span<const double> weights,
                     std::size_t channels, const ExpSumPoints& targets, std::size_t dims, std::span<double> out,
                     std::span<double> scale);

// Whether exp_kernel_sums interpolates for these points (true) or would sum term by term:
// the same rule, with every box of the grid taken as occupied (up to the targets' count),
// so that a caller with a cheaper way of its own for the sums term by term can take it.
bool exp_kernel_sums_interpolate(const ExpSumPoints& sources, const ExpSumPoints& targets, std::size_t dims,
                                 std::size_t channels);

}  // namespace kalvorcore::stats
