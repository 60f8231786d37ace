#pragma once

// Interpolating cubic spline with not-a-knot end conditions (the third derivative is also
// continuous at the second and the second-to-last knot), the spline scipy's
// interp1d(kind="cubic") and CubicSpline(bc_type="not-a-knot") build. Points outside the knots
// are extrapolated by continuing the first or the last cubic piece.

#include <vector>

namespace kalvorcore::stats {

class CubicSpline {
 public:
  // `x` strictly increasing after a stable sort by x (the points are sorted here).
  // ValueError "Cubic interpolation needs at least 4 points, got 3." with fewer than four points;
  // ValueError "Interpolation points must be distinct." when two x are equal.
  // NaN in x or y makes every evaluation NaN.
  CubicSpline(std::vector<double> x, std::vector<double> y);

  double operator()(double t) const;

 private:
  std::vector<double> x_;
  std::vector<double> y_;
  std::vector<double> m_;  // second derivatives at the knots
  bool nan_ = false;
};

}  // namespace kalvorcore::stats
