/*
 * Interpolates scattered plane data with a C1 piecewise cubic. delaunay runs qhull and keeps the
 * lower facets as triangles with neighbour indices, transform_of precomputes each triangle's
 * inverse barycentric map, estimate_gradients fits one gradient per point by Gauss–Seidel sweeps,
 * and clough_tocher_single evaluates the centroid-split Bézier patch. clough_tocher_interpolate
 * calls them in that order, then finds the first triangle holding each query by a linear scan.
 * Triangles and neighbours share one numbering, the position in tri.simplices, which every lookup
 * relies on.
 */
#include "kalvorcore/platform/stats/clough_tocher.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace kalvorcore::stats {

namespace {

// Both vectors are indexed by triangle number. An empty simplices means no triangulation, and the
// caller then returns fill everywhere.
struct Triangulation {
  std::vector<std::array<int, 3>> simplices;
  std::vector<std::array<int, 3>> neighbors;  // neighbors[s][k]: the triangle opposite vertex k, or -1
};

// Closes qhull's message sink on every return path and skips a null FILE.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Delaunay triangulation by qhull; empty when qhull refuses the input (too few points, all
// on one line).
Triangulation delaunay(const std::vector<std::array<double, 2>>& points) {
  Triangulation tri;
  // Fewer than three points cannot make a triangle, so qhull is never called for them.
  if (points.size() < 3) return tri;
  std::vector<coordT> coords;
  coords.reserve(points.size() * 2);
  // qhull reads a flat array, x then y per point, so qh_pointid maps a vertex back to its row in
  // points.
  for (const auto& p : points) coords.insert(coords.end(), {p[0], p[1]});
  // qhull reports refusals as text; nobody reads it.
  std::unique_ptr<FILE, FileCloser> sink(std::fopen("/dev/null", "w"));
  // The qhull state lives on the stack. qh_zero must prepare it before qh_new_qhull, and the same
  // state must be freed at the end whatever the exit code.
  qhT qh_storage;
  qhT* qh = &qh_storage;
  qh_zero(qh, sink.get());
  // qhull takes a mutable char buffer, hence an array and not a string literal.
  char options[] = "qhull d Qbb Qc Qz Q12 Qt";
  const int exitcode =
      qh_new_qhull(qh, 2, static_cast<int>(points.size()), coords.data(), False, options, nullptr, sink.get());
  if (exitcode == 0) {
    // Lower facets are the triangles; number them in qhull's facet order.
    std::vector<int> id_map(qh->facet_id + 1, -1);
    facetT* facet;
    int n = 0;
    // All lower facets are numbered before the second pass reads neighbours, because a neighbour
    // may come later in the facet list.
    FORALLfacets {
      if (!facet->upperdelaunay) id_map[facet->id] = n++;
    }
    FORALLfacets {
      if (facet->upperdelaunay) continue;
      std::array<int, 3> v{}, nb{};
      bool valid = true;
      for (int i = 0; i < 3; ++i) {
        auto* vertex = static_cast<vertexT*>(facet->vertices->e[i].p);
        // An id outside the input rows marks the facet invalid.
        v[static_cast<std::size_t>(i)] = qh_pointid(qh, vertex->point);
        if (v[static_cast<std::size_t>(i)] < 0 || v[static_cast<std::size_t>(i)] >= static_cast<int>(points.size()))
          valid = false;
        auto* neighbor = static_cast<facetT*>(facet->neighbors->e[i].p);
        // Neighbour i is stored beside vertex i, so neighbors[s][k] stays the triangle opposite
        // vertex k.
        nb[static_cast<std::size_t>(i)] = id_map[neighbor->id];
      }
      // Counter-clockwise vertex order, as the reference stack stores it.
      if (facet->toporient == qh_ORIENTclock) {
        // Swapping both arrays together reverses the orientation and keeps each neighbour opposite
        // its vertex.
        std::swap(v[0], v[1]);
        std::swap(nb[0], nb[1]);
      }
      if (!valid) {
        // One bad facet discards the whole triangulation, so every query gets fill.
        tri.simplices.clear();
        tri.neighbors.clear();
        break;
      }
      tri.simplices.push_back(v);
      tri.neighbors.push_back(nb);
    }
  }
  // Releases long memory and then short memory; both are needed after any qh_new_qhull call.
  qh_freeqhull(qh, !qh_ALL);
  int curlong = 0, totlong = 0;
  qh_memfreeshort(qh, &curlong, &totlong);
  return tri;
}

// Barycentric transform of a triangle: the inverse of T = [v0 - v2, v1 - v2] (columns) and
// the reference vertex v2; NaN for a degenerate triangle (reciprocal condition below
// 1000 machine epsilons).
struct Transform {
  // The inverse of the 2x2 matrix with columns v0 − v2 and v1 − v2; barycentric applies it to x −
  // r.
  double inv[2][2];
  double r[2];
  // transform_of writes NaN into all four entries of a degenerate triangle, so checking one entry
  // is enough.
  bool valid() const { return !std::isnan(inv[0][0]); }
  // The third coordinate is 1 − c0 − c1. For example, x = v0 gives (1, 0, 0) and x = v2 gives (0,
  // 0, 1).
  std::array<double, 3> barycentric(const std::array<double, 2>& x) const {
    const double dx = x[0] - r[0], dy = x[1] - r[1];
    const double c0 = inv[0][0] * dx + inv[0][1] * dy;
    const double c1 = inv[1][0] * dx + inv[1][1] * dy;
    return {c0, c1, 1.0 - c0 - c1};
  }
};

Transform transform_of(const std::vector<std::array<double, 2>>& p, const std::array<int, 3>& s) {
  Transform t{};
  const auto& v0 = p[static_cast<std::size_t>(s[0])];
  const auto& v1 = p[static_cast<std::size_t>(s[1])];
  const auto& v2 = p[static_cast<std::size_t>(s[2])];
  t.r[0] = v2[0];
  t.r[1] = v2[1];
  const double a = v0[0] - v2[0], b = v1[0] - v2[0], c = v0[1] - v2[1], d = v1[1] - v2[1];
  const double det = a * d - b * c;
  // norm1 is the 1-norm of T (its largest absolute column sum). inv_norm1 is the 1-norm of the
  // adjugate [d −b; −c a] divided by |det|. For v0 = (1,0), v1 = (0,1), v2 = (0,0): det = 1, both
  // norms are 1 and rcond = 1.
  const double norm1 = std::max(std::fabs(a) + std::fabs(c), std::fabs(b) + std::fabs(d));
  const double inv_norm1 = std::max(std::fabs(d) + std::fabs(c), std::fabs(b) + std::fabs(a)) / std::fabs(det);
  const double rcond = 1.0 / (norm1 * inv_norm1);
  // The negated test also rejects a NaN rcond, which arises when det is zero.
  if (det == 0.0 || !(rcond >= 1000.0 * DBL_EPSILON)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    t.inv[0][0] = t.inv[0][1] = t.inv[1][0] = t.inv[1][1] = nan;
    return t;
  }
  t.inv[0][0] = d / det;
  t.inv[0][1] = -b / det;
  t.inv[1][0] = -c / det;
  t.inv[1][1] = a / det;
  return t;
}

// The eps leeway keeps a point on an edge or a vertex inside despite rounding.
bool inside(const std::array<double, 3>& c, double eps) {
  return std::all_of(c.begin(), c.end(), [&](double v) { return v >= -eps && v <= 1.0 + eps; });
}

// Gradient estimate at every point (see the header), gx, gy interleaved.
std::vector<double> estimate_gradients(const std::vector<std::array<double, 2>>& p, const std::vector<double>& f,
                                       const Triangulation& tri, const CloughTocherOptions& options) {
  const std::size_t n = p.size();
  // Neighbouring vertices of every vertex, in the order the triangles name them.
  std::vector<std::vector<int>> adjacent(n);
  // Each triangle adds its other two vertices to every vertex's list. The find keeps an interior
  // edge from being listed twice, since such an edge appears in two triangles.
  for (const auto& s : tri.simplices)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        auto& list = adjacent[static_cast<std::size_t>(s[static_cast<std::size_t>(i)])];
        const int other = s[static_cast<std::size_t>(j)];
        if (std::find(list.begin(), list.end(), other) == list.end()) list.push_back(other);
      }
  std::vector<double> y(2 * n, 0.0);
  // y is updated in place, so vertices later in a sweep already use gradients changed earlier in
  // the same sweep.
  for (int iter = 0; iter < options.maxiter; ++iter) {
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // A point used by no triangle keeps a zero gradient.
      if (adjacent[i].empty()) continue;  // not a vertex of the triangulation
      // Minimise Σ_E L⁻³ (yᵀ A y + 2 B y) over this vertex's gradient, with A = [4 −2; −2 4]
      // and B = 6 (f1 − f2, f2 − f1) per edge, the other end's gradient held fixed.
      double Q0 = 0.0, Q1 = 0.0, Q3 = 0.0, s0 = 0.0, s1 = 0.0;
      for (int j : adjacent[i]) {
        const auto k = static_cast<std::size_t>(j);
        const double ex = p[k][0] - p[i][0], ey = p[k][1] - p[i][1];
        const double L = std::sqrt(ex * ex + ey * ey);
        const double L3 = L * L * L;
        const double f1 = f[i], f2 = f[k];
        // df2 is the neighbour's gradient dotted with the edge pointing back from k to i.
        const double df2 = -ex * y[2 * k] - ey * y[2 * k + 1];
        // Q collects the symmetric 2x2 matrix Σ 4 e eᵀ / L³, and s0, s1 collect the right-hand
        // side, both with weight L⁻³.
        Q0 += 4 * ex * ex / L3;
        Q1 += 4 * ex * ey / L3;
        Q3 += 4 * ey * ey / L3;
        s0 += (6 * (f1 - f2) - 2 * df2) * ex / L3;
        s1 += (6 * (f1 - f2) - 2 * df2) * ey / L3;
      }
      const double Q2 = Q1;
      const double det = Q0 * Q3 - Q1 * Q2;
      // Cramer's rule solves Q r = s; the new gradient is −r.
      const double r0 = (Q3 * s0 - Q1 * s1) / det;
      const double r1 = (-Q2 * s0 + Q0 * s1) / det;
      // The change is measured before writing: |y_old − (−r)| = |y_old + r|.
      double change = std::max(std::fabs(y[2 * i] + r0), std::fabs(y[2 * i + 1] + r1));
      y[2 * i] = -r0;
      y[2 * i + 1] = -r1;
      // linear in the data: the relative change is the absolute one, scaled
      change /= std::max(1.0, std::max(std::fabs(r0), std::fabs(r1)));
      err = std::max(err, change);
    }
    // err is the largest scaled change in the sweep. Sweeps stop once it is below tol, or after
    // maxiter sweeps.
    if (err < options.tol) break;
  }
  return y;
}

// The Clough–Tocher patch of triangle `s` at barycentric coordinates `b`.
double clough_tocher_single(const std::vector<std::array<double, 2>>& p, const Triangulation& tri,
                            const std::vector<Transform>& transforms, std::size_t s, const std::array<double, 3>& b,
                            const std::vector<double>& fv, const std::vector<double>& grad) {
  const auto& v = tri.simplices[s];
  auto P = [&](int k, int axis) {
    return p[static_cast<std::size_t>(v[static_cast<std::size_t>(k)])][static_cast<std::size_t>(axis)];
  };
  // Edge vectors from vertex 0 to 1, from 1 to 2 and from 2 to 0.
  const double e12x = P(1, 0) - P(0, 0), e12y = P(1, 1) - P(0, 1);
  const double e23x = P(2, 0) - P(1, 0), e23y = P(2, 1) - P(1, 1);
  const double e31x = P(0, 0) - P(2, 0), e31y = P(0, 1) - P(2, 1);

  const double f1 = fv[static_cast<std::size_t>(v[0])], f2 = fv[static_cast<std::size_t>(v[1])],
               f3 = fv[static_cast<std::size_t>(v[2])];
  auto g = [&](int k, int axis) {
    return grad[2 * static_cast<std::size_t>(v[static_cast<std::size_t>(k)]) + static_cast<std::size_t>(axis)];
  };
  // derivatives along the edges, away from each vertex
  const double df12 = +(g(0, 0) * e12x + g(0, 1) * e12y);
  const double df21 = -(g(1, 0) * e12x + g(1, 1) * e12y);
  const double df23 = +(g(1, 0) * e23x + g(1, 1) * e23y);
  const double df32 = -(g(2, 0) * e23x + g(2, 1) * e23y);
  const double df31 = +(g(2, 0) * e31x + g(2, 1) * e31y);
  const double df13 = -(g(0, 0) * e31x + g(0, 1) * e31y);

  // Bézier ordinates c_ijkl (vertices 1, 2, 3 and the centroid 4)
  const double c3000 = f1;
  // The control point next to a vertex along an edge is the vertex value plus a third of that
  // edge's derivative, as a cubic Bézier end requires.
  const double c2100 = (df12 + 3 * c3000) / 3;
  const double c2010 = (df13 + 3 * c3000) / 3;
  const double c0300 = f2;
  const double c1200 = (df21 + 3 * c0300) / 3;
  const double c0210 = (df23 + 3 * c0300) / 3;
  const double c0030 = f3;
  const double c1020 = (df31 + 3 * c0030) / 3;
  const double c0120 = (df32 + 3 * c0030) / 3;
  // Each inner ordinate is the average of the three ordinates around its vertex, which joins the
  // three sub-patches smoothly there.
  const double c2001 = (c2100 + c2010 + c3000) / 3;
  const double c0201 = (c1200 + c0300 + c0210) / 3;
  const double c0021 = (c1020 + c0120 + c0030) / 3;

  // Cross-boundary direction per edge (k: the edge opposite vertex k): towards the
  // neighbour's centroid, written in this triangle's barycentric coordinates.
  double gk[3];
  for (int k = 0; k < 3; ++k) {
    const int itri = tri.neighbors[s][static_cast<std::size_t>(k)];
    // −1 is id_map's mark for a hull edge; a fixed −1/2 replaces the neighbour-derived value.
    if (itri == -1) {
      gk[k] = -1.0 / 2;
      continue;
    }
    const auto& w = tri.simplices[static_cast<std::size_t>(itri)];
    std::array<double, 2> centroid{};
    for (int axis = 0; axis < 2; ++axis)
      centroid[static_cast<std::size_t>(axis)] = (p[static_cast<std::size_t>(w[0])][static_cast<std::size_t>(axis)] +
                                                  p[static_cast<std::size_t>(w[1])][static_cast<std::size_t>(axis)] +
                                                  p[static_cast<std::size_t>(w[2])][static_cast<std::size_t>(axis)]) /
                                                 3;
    // The neighbour's centroid in this triangle's barycentric coordinates sets the cross-boundary
    // direction for edge k.
    const std::array<double, 3> c = transforms[s].barycentric(centroid);
    if (k == 0)
      gk[k] = (2 * c[2] + c[1] - 1) / (2 - 3 * c[2] - 3 * c[1]);
    else if (k == 1)
      gk[k] = (2 * c[0] + c[2] - 1) / (2 - 3 * c[0] - 3 * c[2]);
    else
      gk[k] = (2 * c[1] + c[0] - 1) / (2 - 3 * c[1] - 3 * c[0]);
  }

  // Each edge-centre ordinate is fixed by the cross-boundary derivative condition along gk for its
  // edge.
  const double c0111 =
      (gk[0] * (-c0300 + 3 * c0210 - 3 * c0120 + c0030) + (-c0300 + 2 * c0210 - c0120 + c0021 + c0201)) / 2;
  const double c1011 =
      (gk[1] * (-c0030 + 3 * c1020 - 3 * c2010 + c3000) + (-c0030 + 2 * c1020 - c2010 + c2001 + c0021)) / 2;
  const double c1101 =
      (gk[2] * (-c3000 + 3 * c2100 - 3 * c1200 + c0300) + (-c3000 + 2 * c2100 - c1200 + c2001 + c0201)) / 2;
  const double c1002 = (c1101 + c1011 + c2001) / 3;
  const double c0102 = (c1101 + c0111 + c0201) / 3;
  const double c0012 = (c1011 + c0111 + c0021) / 3;
  // The centroid ordinate is the average of the three ordinates around it.
  const double c0003 = (c1002 + c0102 + c0012) / 3;

  // Extended barycentric coordinates of the sub-triangle holding the point.
  const double minval = std::min({b[0], b[1], b[2]});
  // The smallest coordinate is moved to the centroid. For b = (0.5, 0.3, 0.2): min = 0.2, b1 =
  // 0.3, b2 = 0.1, b3 = 0 and b4 = 0.6, which sum to 1. b3 = 0 selects sub-triangle 1-2-4, the
  // last return.
  const double b1 = b[0] - minval, b2 = b[1] - minval, b3 = b[2] - minval, b4 = 3 * minval;
  // On ties the first matching sub-triangle is used.
  if (b[0] == minval)  // sub-triangle 2-3-4
    return b2 * b2 * b2 * c0300 + 3 * b2 * b2 * b3 * c0210 + 3 * b2 * b3 * b3 * c0120 + b3 * b3 * b3 * c0030 +
           3 * b2 * b2 * b4 * c0201 + 6 * b2 * b3 * b4 * c0111 + 3 * b3 * b3 * b4 * c0021 + 3 * b2 * b4 * b4 * c0102 +
           3 * b3 * b4 * b4 * c0012 + b4 * b4 * b4 * c0003;
  if (b[1] == minval)  // sub-triangle 1-3-4
    return b1 * b1 * b1 * c3000 + 3 * b1 * b1 * b3 * c2010 + 3 * b1 * b3 * b3 * c1020 + b3 * b3 * b3 * c0030 +
           3 * b1 * b1 * b4 * c2001 + 6 * b1 * b3 * b4 * c1011 + 3 * b3 * b3 * b4 * c0021 + 3 * b1 * b4 * b4 * c1002 +
           3 * b3 * b4 * b4 * c0012 + b4 * b4 * b4 * c0003;
  // sub-triangle 1-2-4
  return b1 * b1 * b1 * c3000 + 3 * b1 * b1 * b2 * c2100 + 3 * b1 * b2 * b2 * c1200 + b2 * b2 * b2 * c0300 +
         3 * b1 * b1 * b4 * c2001 + 6 * b1 * b2 * b4 * c1101 + 3 * b2 * b2 * b4 * c0201 + 3 * b1 * b4 * b4 * c1002 +
         3 * b2 * b4 * b4 * c0102 + b4 * b4 * b4 * c0003;
}

}  // namespace

std::vector<double> clough_tocher_interpolate(const std::vector<std::array<double, 2>>& points,
                                              const std::vector<double>& values,
                                              const std::vector<std::array<double, 2>>& at, double fill,
                                              const CloughTocherOptions& options) {
  // Preset to fill, so a query no triangle holds keeps it.
  std::vector<double> out(at.size(), fill);
  const Triangulation tri = delaunay(points);
  if (tri.simplices.empty()) return out;
  std::vector<Transform> transforms;
  // transforms runs parallel to simplices and is indexed by triangle number.
  for (const auto& s : tri.simplices) transforms.push_back(transform_of(points, s));
  const std::vector<double> grad = estimate_gradients(points, values, tri, options);

  // eps is about 2.2e-14. eps_broad, its square root, is about 1.5e-7 and is allowed only on the
  // side facing a degenerate triangle.
  const double eps = 100 * DBL_EPSILON, eps_broad = std::sqrt(eps);
  for (std::size_t q = 0; q < at.size(); ++q) {
    const auto& x = at[q];
    // The first triangle holding the point; a degenerate triangle is replaced by the
    // neighbour holding it, with more leeway towards the degenerate side.
    std::optional<std::pair<std::size_t, std::array<double, 3>>> found;
    // A point on a shared edge goes to the lower-numbered triangle.
    for (std::size_t s = 0; s < tri.simplices.size() && !found; ++s) {
      if (transforms[s].valid()) {
        const auto c = transforms[s].barycentric(x);
        if (inside(c, eps)) found = std::make_pair(s, c);
        continue;
      }
      // For a degenerate s, each valid neighbour is tried instead; its coordinate opposite the
      // edge it shares with s gets the broad tolerance.
      for (int k = 0; k < 3 && !found; ++k) {
        const int nb = tri.neighbors[s][static_cast<std::size_t>(k)];
        if (nb == -1 || !transforms[static_cast<std::size_t>(nb)].valid()) continue;
        const auto c = transforms[static_cast<std::size_t>(nb)].barycentric(x);
        bool in = true;
        for (int m = 0; m < 3 && in; ++m) {
          const double lo =
              tri.neighbors[static_cast<std::size_t>(nb)][static_cast<std::size_t>(m)] == static_cast<int>(s)
                  ? -eps_broad
                  : -eps;
          in = c[static_cast<std::size_t>(m)] >= lo && c[static_cast<std::size_t>(m)] <= 1.0 + eps;
        }
        if (in) found = std::make_pair(static_cast<std::size_t>(nb), c);
      }
    }
    // The coordinates passed may lie slightly outside [0, 1], within the tolerance used above.
    if (found) out[q] = clough_tocher_single(points, tri, transforms, found->first, found->second, values, grad);
  }
  return out;
}

}  // namespace kalvorcore::stats
