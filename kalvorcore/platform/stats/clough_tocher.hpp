#pragma once

// Piecewise cubic, continuously differentiable (C1) interpolation of scattered data in the
// plane: the Clough–Tocher interpolant over a Delaunay triangulation of the data points,
// as scipy's CloughTocher2DInterpolator (and griddata(method="cubic") in two dimensions)
// defines it.
//
//  * Triangulation: qhull's Delaunay triangulation with the options "d Qbb Qc Qz Q12 Qt"
//    (those the reference stack passes), so that cocircular points (grids) are split the
//    same way.
//  * Gradients at the data points: the global estimate that minimises the sum over all
//    edges of ∫_E |W''|², W the interpolant restricted to the edge; solved vertex by
//    vertex (Gauss–Seidel, starting from zero gradients) until the largest relative
//    change is below `tol` or `maxiter` sweeps are done.
//  * Each triangle is split at its centroid into three cubic Bézier patches; the
//    cross-boundary derivative is taken along the line joining the centroids of the
//    triangle and its neighbour (the affinely invariant choice), or towards the centroid
//    on a hull edge.
//  * A query point outside the convex hull of the data points (beyond a tolerance of
//    100 machine epsilons in barycentric coordinates) gets `fill`.

#include <array>
#include <vector>

namespace kalvorcore::stats {

struct CloughTocherOptions {
  double tol = 1e-6;
  int maxiter = 400;
};

// The interpolant through (points[i], values[i]) evaluated at every point of `at`.
// Points must be distinct and finite. With fewer than three points, or all points on one
// line (no triangulation exists), every result is `fill`.
std::vector<double> clough_tocher_interpolate(const std::vector<std::array<double, 2>>& points,
                                              const std::vector<double>& values,
                                              const std::vector<std::array<double, 2>>& at, double fill,
                                              const CloughTocherOptions& options = {});

}  // namespace kalvorcore::stats
