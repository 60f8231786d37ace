/*
 * Checks linear_sum_assignment against an exhaustive search on small matrices of many shapes, for
 * both objectives. Each result must also be a matching of min(n, m) distinct rows and columns,
 * listed in ascending row order. Hand-made cases cover a case where greedy picking loses, a tall
 * matrix, and the exact ValueError messages for a wrong entry count and for non-finite entries.
 */
#include "kalvorcore/platform/stats/linear_sum_assignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::stats {
namespace {

// Best total over every injection of the smaller side into the larger one.
double brute_force_best(const std::vector<double>& c, std::size_t n, std::size_t m, Objective objective) {
  // The matrix is row-major n by m; when n > m, i walks columns and j rows, so the entry read is
  // c[j * m + i].
  const bool maximise = objective == Objective::maximise;
  double best = maximise ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  const std::size_t k = std::min(n, m);
  // With an empty side there are no pairs, and an empty assignment totals 0.
  if (k == 0) return 0.0;
  std::vector<char> used(std::max(n, m), 0);
  // Tries every injection: for 7 by 7 that is 7! = 5040 leaves, which keeps the largest shape
  // fast.
  std::function<void(std::size_t, double)> rec = [&](std::size_t i, double total) {
    if (i == k) {
      best = maximise ? std::max(best, total) : std::min(best, total);
      return;
    }
    for (std::size_t j = 0; j < std::max(n, m); ++j) {
      if (used[j]) continue;
      used[j] = 1;
      rec(i + 1, total + (n <= m ? c[i * m + j] : c[j * m + i]));
      used[j] = 0;
    }
  };
  rec(0, 0.0);
  return best;
}

// ASSERT on the sizes, since the loop below indexes both vectors up to rows.size().
void expect_valid(const Assignment& a, std::size_t n, std::size_t m) {
  ASSERT_EQ(a.rows.size(), std::min(n, m));
  ASSERT_EQ(a.cols.size(), a.rows.size());
  std::set<std::size_t> rows(a.rows.begin(), a.rows.end()), cols(a.cols.begin(), a.cols.end());
  EXPECT_EQ(rows.size(), a.rows.size()) << "a row is used twice";
  EXPECT_EQ(cols.size(), a.cols.size()) << "a column is used twice";
  for (std::size_t k = 0; k < a.rows.size(); ++k) {
    EXPECT_LT(a.rows[k], n);
    EXPECT_LT(a.cols[k], m);
    if (k > 0) {
      EXPECT_LT(a.rows[k - 1], a.rows[k]) << "pairs are not ordered by row";
    }
  }
}

double total(const Assignment& a, const std::vector<double>& c, std::size_t m) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.rows.size(); ++k) s += c[a.rows[k] * m + a.cols[k]];
  return s;
}

struct Size {
  std::size_t n, m;
};
void PrintTo(const Size& c, std::ostream* os) { *os << c.n << "x" << c.m; }

class AgainstBruteForce : public ::testing::TestWithParam<Size> {};

// Continuous entries have a unique optimum; small integers produce many ties and equal
// reduced costs, which is where augmenting-path bookkeeping usually goes wrong.
TEST_P(AgainstBruteForce, ReachesTheOptimalTotal) {
  const auto [n, m] = GetParam();
  // Seeded from the shape, so each size sees its own reproducible matrices.
  std::mt19937_64 rng(1000 * n + m);
  std::uniform_real_distribution<double> real(-1.0, 1.0);
  std::uniform_int_distribution<int> small(0, 3);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<double> c(n * m);
    // Even trials draw reals in [-1, 1); odd ones draw integers 0 to 3, which create ties.
    for (double& x : c) x = trial % 2 == 0 ? real(rng) : small(rng);
    for (Objective objective : {Objective::maximise, Objective::minimise}) {
      const Assignment a = linear_sum_assignment(c, n, m, objective);
      expect_valid(a, n, m);
      // The solver and the search may add the same entries in different orders, hence a tolerance
      // rather than equality.
      EXPECT_NEAR(total(a, c, m), brute_force_best(c, n, m, objective), 1e-9)
          << n << "x" << m << " trial " << trial << (objective == Objective::maximise ? " max" : " min");
    }
  }
}

// The shapes cover empty sides, a single row or column, squares, and wide and tall matrices.
INSTANTIATE_TEST_SUITE_P(Sizes, AgainstBruteForce,
                         ::testing::Values(Size{0, 0}, Size{0, 3}, Size{3, 0}, Size{1, 1}, Size{1, 5}, Size{5, 1},
                                           Size{2, 2}, Size{3, 3}, Size{2, 5}, Size{5, 2}, Size{4, 6}, Size{6, 4},
                                           Size{6, 6}, Size{7, 7}, Size{3, 7}, Size{7, 3}),
                         [](const auto& info) {
                           return std::to_string(info.param.n) + "x" + std::to_string(info.param.m);
                         });

TEST(LinearSumAssignment, PrefersTheLargerTotalOverTheGreedyPick) {
  // Greedy would take 0.9 first and end with 0.9 + 0.0; the optimum is 0.6 + 0.7.
  const std::vector<double> c = {0.9, 0.6, 0.7, 0.0};
  // With no objective given the call must return the larger total, 1.3 against 0.9.
  const Assignment a = linear_sum_assignment(c, 2, 2);
  EXPECT_THAT(a.rows, ::testing::ElementsAre(0u, 1u));
  EXPECT_THAT(a.cols, ::testing::ElementsAre(1u, 0u));
}

TEST(LinearSumAssignment, TallMatrixReportsPairsByAscendingRow) {
  // Rows 3 and 1 carry the large entries of columns 0 and 1.
  const std::vector<double> c = {0, 0, 0, 5, 0, 0, 7, 0};
  // Row 1 takes column 1 and row 3 column 0, a total of 12; the pairs come back sorted by row.
  const Assignment a = linear_sum_assignment(c, 4, 2);
  EXPECT_THAT(a.rows, ::testing::ElementsAre(1u, 3u));
  EXPECT_THAT(a.cols, ::testing::ElementsAre(1u, 0u));
}

TEST(LinearSumAssignment, RejectsBadInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> c;
    std::size_t n, m;
    const char* message;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, 2, "linear_sum_assignment: matrix holds 3 entries, expected 2 x 2"},
      {{1, nan}, 1, 2, "linear_sum_assignment: matrix contains invalid numeric entries"},
      {{-inf, 1}, 2, 1, "linear_sum_assignment: matrix contains invalid numeric entries"},
  };
  for (const Case& k : cases) {
    // A call that returns adds a failure, and any other exception type escapes and fails the test.
    try {
      linear_sum_assignment(k.c, k.n, k.m);
      ADD_FAILURE() << "no error for " << k.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), k.message);
    }
  }
}

}  // namespace
}  // namespace kalvorcore::stats
