#include "kalvorcore/platform/stats/linear_sum_assignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::stats {

namespace {

// Minimum-cost assignment of every row of an n × m cost matrix (n ≤ m) to distinct columns.
// Potentials u (rows) and v (columns) keep every reduced cost c[i][j] − u[i] − v[j] ≥ 0;
// each new row is joined by a shortest augmenting path in reduced costs (Dijkstra over
// columns). Index 0 of p/way is a virtual column that holds the row being inserted.
std::vector<std::size_t> assign_rows(const std::vector<double>& c, std::size_t n, std::size_t m) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
  std::vector<char> used(m + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      const double* row = &c[(i0 - 1) * m];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = row[j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta || j1 == 0) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> col_of_row(n);
  for (std::size_t j = 1; j <= m; ++j)
    if (p[j] != 0) col_of_row[p[j] - 1] = j - 1;
  return col_of_row;
}

}  // namespace

Assignment linear_sum_assignment(std::span<const double> matrix, std::size_t n_rows, std::size_t n_cols,
                                 Objective objective) {
  if (n_cols != 0 && n_rows > std::numeric_limits<std::size_t>::max() / n_cols)
    throw ValueError("linear_sum_assignment: matrix dimensions overflow");
  if (matrix.size() != n_rows * n_cols)
    throw ValueError("linear_sum_assignment: matrix holds " + std::to_string(matrix.size()) + " entries, expected " +
                     std::to_string(n_rows) + " x " + std::to_string(n_cols));
  for (double x : matrix)
    if (!std::isfinite(x)) throw ValueError("linear_sum_assignment: matrix contains invalid numeric entries");

  Assignment result;
  if (n_rows == 0 || n_cols == 0) return result;

  // Work on a cost matrix with no more rows than columns; maximising is minimising −C.
  const bool transpose = n_rows > n_cols;
  const std::size_t n = transpose ? n_cols : n_rows;
  const std::size_t m = transpose ? n_rows : n_cols;
  const double sign = objective == Objective::maximise ? -1.0 : 1.0;
  std::vector<double> cost(n * m);
  for (std::size_t r = 0; r < n_rows; ++r)
    for (std::size_t c = 0; c < n_cols; ++c) {
      const double x = sign * matrix[r * n_cols + c];
      if (transpose)
        cost[c * m + r] = x;
      else
        cost[r * m + c] = x;
    }

  const std::vector<std::size_t> partner = assign_rows(cost, n, m);
  result.rows.resize(n);
  result.cols.resize(n);
  if (!transpose) {
    std::iota(result.rows.begin(), result.rows.end(), std::size_t{0});
    result.cols = partner;
  } else {
    // partner[c] is the original row of column c; report the pairs by ascending row.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return partner[a] < partner[b]; });
    for (std::size_t k = 0; k < n; ++k) {
      result.rows[k] = partner[order[k]];
      result.cols[k] = order[k];
    }
  }
  return result;
}

}  // namespace kalvorcore::stats
