/*
 * Checks grid filling of reliability maps: interpolate_grid_ fills the NaN cells of a one- or
 * two-axis map in place and returns the same array. Two-axis maps are compared against reference
 * values from a cubic griddata that uses the mean of the valid cells as fill. The Clough-Tocher
 * interpolator is also checked on its own at scattered points. The degenerate cases cover a map
 * with no gaps, collinear valid cells, a one-axis gap too short for a cubic, exact reproduction of
 * a plane, and the refusal of three axes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/platform/stats/clough_tocher.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore::orvik::presentation {
namespace {

using kalvorcore::testing::ExpectPlainError;
using kalvorcore::testing::Near;
using D = NdArray<double>;
constexpr double n = std::numeric_limits<double>::quiet_NaN();

// Builds a rows x cols map from a flat list, which must hold rows * cols cells.
D grid(std::vector<double> cells, std::size_t rows, std::size_t cols) { return D(std::move(cells), Shape{rows, cols}); }

// Reference values: scipy 1.10.1 (Debian 12), griddata(method="cubic") at the NaN cells
// with the mean of the valid cells as the fill value, as the map filling defines it.
TEST(InterpolateGrid, MatchesTheReferenceStack) {
  struct Case {
    const char* name;
    D map;
    std::vector<double> want;
  };
  // In the first case the only NaN is the top-left corner, outside the hull of the other eight
  // cells, so it gets their mean: 1.409 / 8 = 0.176125. In the one-axis case the two trailing NaNs
  // lie beyond the last valid cell and get 0.72 / 5 = 0.144.
  const std::vector<Case> cases = {
      {"corner outside the hull gets the mean",
       grid({n, 0.269, 0.233, 0.068, 0.09, 0.262, 0.002, 0.246, 0.239}, 3, 3),
       {0.176125, 0.269, 0.233, 0.068, 0.09, 0.262, 0.002, 0.246, 0.239}},
      {"5x5, interior and border cells",
       grid({0.14, 0.091, n,     0.076, 0.134, 0.151, n,     0.299, 0.238, 0.187, 0.297, 0.065, 0.048,
             n,    0.013, 0.011, 0.154, n,     0.275, 0.189, 0.154, 0.149, 0.074, 0.004, n},
            5, 5),
       {0.14,
        0.091,
        0.09962751765360102,
        0.076,
        0.134,
        0.151,
        0.2232236865955805,
        0.299,
        0.238,
        0.187,
        0.297,
        0.065,
        0.048,
        0.2624355702962229,
        0.013,
        0.011,
        0.154,
        0.22038249077551797,
        0.275,
        0.189,
        0.154,
        0.149,
        0.074,
        0.004,
        0.13745}},
      {"4x6, not square",
       grid({n,     0.06,  0.111, 0.001, 0.249, 0.046, 0.08,  0.264, n,     0.254, 0.192, n,
             0.027, 0.162, n,     0.261, n,     0.179, 0.018, 0.116, 0.097, 0.045, 0.245, n},
            4, 6),
       {0.13372222222222221,
        0.06,
        0.111,
        0.001,
        0.249,
        0.046,
        0.08,
        0.264,
        0.2932687994686799,
        0.254,
        0.192,
        0.08093249891144837,
        0.027,
        0.162,
        0.23986796316764647,
        0.261,
        0.23083686117294705,
        0.179,
        0.018,
        0.116,
        0.097,
        0.045,
        0.245,
        0.13372222222222221}},
      {"6x6, a third missing",
       grid({n,     0.177, n,     0.191, n,     n,     0.132, 0.072, 0.121, 0.029, 0.29,  n,
             0.202, 0.09,  0.262, 0.199, 0.039, 0.254, n,     0.271, n,     0.044, 0.058, n,
             0.166, 0.054, n,     0.192, 0.171, 0.113, 0.123, n,     n,     0.263, n,     n},
            6, 6),
       {0.1527391304347826,
        0.177,
        0.15618559266560753,
        0.191,
        0.1527391304347826,
        0.1527391304347826,
        0.132,
        0.072,
        0.121,
        0.029,
        0.29,
        0.1527391304347826,
        0.202,
        0.09,
        0.262,
        0.199,
        0.039,
        0.254,
        0.24113044640569534,
        0.271,
        0.18014229709445734,
        0.044,
        0.058,
        0.13138544710273478,
        0.166,
        0.054,
        0.1142745065667311,
        0.192,
        0.171,
        0.113,
        0.123,
        0.11472233457229022,
        0.18088798630248942,
        0.263,
        0.1527391304347826,
        0.1527391304347826}},
      {"one axis: not-a-knot spline inside, the mean beyond the last valid cell",
       D{0.1, n, 0.25, 0.2, n, 0.05, 0.12, n, n},
       {0.1, 0.22384615384615378, 0.25, 0.2, 0.10692307692307693, 0.05, 0.12, 0.14400000000000002,
        0.14400000000000002}},
  };
  // Each case is copied, so the in-place fill can change its map while cases stays const.
  for (Case c : cases) {
    D& out = ReliabilityDiagram::interpolate_grid_(c.map);
    // The returned reference is the argument itself, not a new array.
    EXPECT_EQ(&out, &c.map) << c.name;
    EXPECT_TRUE(Near(out, c.want, 1e-10)) << c.name;
  }
}

// Grid holes sit on triangle edges, where only the vertex values and gradients count;
// points inside the triangles also exercise the cross-boundary derivatives.
// Reference: scipy 1.10.1 CloughTocher2DInterpolator(points, values, fill_value=-1).
TEST(InterpolateGrid, CloughTocherInsideTriangles) {
  // Twelve scattered points; the query points fall both inside and outside their convex hull.
  const std::vector<std::array<double, 2>> points = {{0.129, 0.499}, {0.601, 0.029}, {0.148, 0.928}, {0.07, 0.13},
                                                     {0.948, 0.622}, {0.369, 0.511}, {0.663, 0.275}, {0.138, 0.788},
                                                     {0.67, 0.512},  {0.817, 0.549}, {0.981, 0.205}, {0.554, 0.484}};
  const std::vector<double> values = {0.2212, 1.3327, -0.099, 0.2064, 0.9928, 0.6027,
                                      1.2186, 0.017,  0.9195, 0.9576, 1.1433, 0.8715};
  const std::vector<std::array<double, 2>> at = {{0.324, 0.61},  {0.182, 0.863}, {0.941, 0.055}, {0.46, 0.233},
                                                 {-0.0, 0.975},  {0.416, 0.077}, {0.708, 0.143}, {0.982, 0.161},
                                                 {-0.06, 0.141}, {0.315, 0.463}};
  // The -1.0 entries are queries outside the hull. (0.941, 0.055) lies below the edge from (0.601,
  // 0.029) to (0.981, 0.205); the other three have x below 0.07 or above 0.981.
  const std::vector<double> want = {0.4484096501726285,
                                    0.00761473955205828,
                                    -1.0,
                                    0.9781950117908467,
                                    -1.0,
                                    1.0189303594811339,
                                    1.3222486207092505,
                                    -1.0,
                                    -1.0,
                                    0.5471433479564372};
  // The last argument is the fill value returned for queries outside the hull.
  EXPECT_TRUE(Near(D(stats::clough_tocher_interpolate(points, values, at, -1.0)), want, 1e-10));
}

TEST(InterpolateGrid, DegenerateMaps) {
  {  // nothing to fill: the same array, unchanged
    D map = grid({0.1, 0.2, 0.3, 0.4}, 2, 2);
    // Tolerance 0: with no NaN cell, every value must come back bit for bit.
    EXPECT_TRUE(Near(ReliabilityDiagram::interpolate_grid_(map), {0.1, 0.2, 0.3, 0.4}, 0));
  }
  {  // valid cells on one line: no triangulation, every NaN cell gets the mean
    D map = grid({n, n, n, 0.1, 0.2, 0.6, n, n, n}, 3, 3);
    // (0.1 + 0.2 + 0.6) / 3 = 0.3 for each of the six NaN cells.
    EXPECT_TRUE(Near(ReliabilityDiagram::interpolate_grid_(map), {0.3, 0.3, 0.3, 0.1, 0.2, 0.6, 0.3, 0.3, 0.3}, 1e-15));
  }
  {  // too few valid cells on one axis for a cubic
    D map{0.1, n, 0.3};
    // With two valid cells the result matches a straight line between them: (0.1 + 0.3) / 2 = 0.2.
    EXPECT_TRUE(Near(ReliabilityDiagram::interpolate_grid_(map), {0.1, 0.2, 0.3}, 1e-15));
  }
  {  // a linear function is reproduced exactly (its gradient is what the estimate converges to)
    D map(Shape{4, 4});
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t c = 0; c < 4; ++c)
        map(r, c) = 0.1 + 0.05 * static_cast<double>(r) - 0.02 * static_cast<double>(c);
    D holes = map;
    // Three adjacent interior holes; the 1e-6 tolerance leaves room for the estimated gradients.
    holes(1, 1) = holes(2, 2) = holes(1, 2) = n;
    EXPECT_TRUE(Near(ReliabilityDiagram::interpolate_grid_(holes), map.to_vector(), 1e-6));
  }
  // Three axes are refused even when every cell is NaN.
  D cube(Shape{2, 2, 2}, n);
  ExpectPlainError<ValueError>([&] { ReliabilityDiagram::interpolate_grid_(cube); },
                               "Grid interpolation needs a map of one or two axes, got 3.");
}

}  // namespace
}  // namespace kalvorcore::orvik::presentation
