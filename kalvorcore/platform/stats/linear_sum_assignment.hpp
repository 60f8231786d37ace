#pragma once

// Rectangular linear assignment (the "assignment problem").
//
// Given an n × m score matrix C, choose k = min(n, m) pairs (r_1, c_1) … (r_k, c_k) with
// every row and every column used at most once such that Σ C[r_i][c_i] is maximal
// (or minimal). Same contract as scipy.optimize.linear_sum_assignment: exact, pairs
// ordered by ascending row.
//
// Method: shortest augmenting paths with dual potentials (the Hungarian method in the
// Jonker–Volgenant formulation), one augmentation per row of the smaller side;
// O(k² · max(n, m)) time, O(n + m) extra memory besides one transposed copy when n > m.

#include <cstddef>
#include <span>
#include <vector>

namespace kalvorcore::stats {

struct Assignment {
  std::vector<std::size_t> rows;  // ascending
  std::vector<std::size_t> cols;  // cols[i] is the column paired with rows[i]
};

enum class Objective { minimise, maximise };

// `matrix` holds n_rows × n_cols scores in row-major order.
// Returns min(n_rows, n_cols) pairs; none when either side is 0.
// Raises ValueError when matrix.size() != n_rows * n_cols or an entry is NaN or infinite.
// When several assignments reach the optimum, which one is returned is unspecified.
Assignment linear_sum_assignment(std::span<const double> matrix, std::size_t n_rows, std::size_t n_cols,
                                 Objective objective = Objective::maximise);

}  // namespace kalvorcore::stats
