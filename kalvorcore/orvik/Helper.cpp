/*
 * Turns raw prediction arrays into one checked, shape-normalised alternative of the Distribution
 * variant, then derives from it the moments, cumulative values, densities and per-level coverage a
 * calibration measure needs. Each derivation branches on the held alternative with get_if and
 * relies on the factories' shapes, chiefly a mean of (N, D). Arrays are read by flat row-major
 * index; an index into one (N, D) slice of m values is taken modulo m, so the same targets line up
 * with every slice of a (Q, N, D) or (T, N, D) array. Every rejection goes through fail.
 */
#include "kalvorcore/orvik/Helper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/Stats.hpp"
#include "kalvorcore/platform/ndarray/linalg.hpp"
#include "kalvorcore/platform/stats/CubicSpline.hpp"
#include "kalvorcore/platform/stats/distributions.hpp"

namespace kalvorcore::orvik {

namespace {

using D = NdArray<double>;
using B = NdArray<std::uint8_t>;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Every error in this file is thrown through here wrapped by _expected_error; [[noreturn]] lets
// functions such as _extract_input and make_distribution end on a fail call without a return.
template <class E>
[[noreturn]] void fail(std::string message) {
  throw _expected_error(E(std::move(message)));
}

// Thrown by make_forward_passes when the array has fewer than two axes.
const char* const passes_message =
    "If 'X' is provided as NumPy array, this methods asserts values obtained by multiple stochastic forward passes "
    "(e.g. by MC dropout) of shape (R, N, [D]) with R forward passes, N number of samples and D dimensions "
    "(optional).";
// Shared by meanvar and cumulative for alternatives they cannot handle.
const char* const form_message =
    "Parameter 'X' must be either of type {list, tuple} with mean and stddev passed or of NumPy array of shape (R, "
    "N, [D]) with N number of samples, R stochastic forward passes (e.g. by MC dropout) and D dimensions "
    "(optional).";

// (N) -> (N, 1); others unchanged.
D as_columns(const D& a) { return a.ndim() == 1 ? a.reshape(Shape{a.size(), 1}) : a; }
// (T, N) -> (T, N, 1); others unchanged.
D as_three(const D& a) { return a.ndim() == 2 ? a.expand_dims(-1) : a; }

// Levels outside [0, 1] are accepted: their quantiles are NaN (above 1) or their bounds swapped
// (below 0), so no target lies inside. A NaN level is no level at all.
void check_levels(const std::vector<double>& q) {
  for (double v : q) {
    if (std::isnan(v)) fail<ValueError>(fmt::format("Quantile levels must lie in [0, 1], got {}.", v));
  }
}

// Nearer bound: lower where |lower - y| < |upper - y|, else upper.
D nearer(const D& lo, const D& hi, const D& y) {
  // The output takes lo's shape, usually (Q, N, D), while y holds one (N, D) slice of m values; i
  // % m picks the same target for every level, e.g. m = 6, i = 8 reads y.flat(2). On equal or NaN
  // distances the strict < is false and hi is taken.
  D out(lo.shape());
  const std::size_t m = y.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = y.flat(i % m);
    out.flat(i) = std::fabs(lo.flat(i) - t) < std::fabs(hi.flat(i) - t) ? lo.flat(i) : hi.flat(i);
  }
  return out;
}

B inside(const D& lo, const D& hi, const D& y) {
  B out(lo.shape());
  const std::size_t m = y.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = y.flat(i % m);
    // Both ends count as inside; a NaN bound or target makes the comparison false, giving 0.
    out.flat(i) = (t >= lo.flat(i) && t <= hi.flat(i)) ? 1 : 0;
  }
  return out;
}

// The factorisation reads only the lower triangle while the inverse reads the whole matrix, so an
// asymmetric matrix would pass the check and give wrong distances. Entries may differ by a few
// ulps of the matrix's largest magnitude (rounding in whoever computed it); NaN is left to the
// factorisation.
void check_symmetric(const D& cov, std::size_t n, std::size_t d) {
  const double* m = cov.data();
  // cov is a contiguous (n, d, d) stack; m advances by d * d to the next matrix.
  for (std::size_t i = 0; i < n; ++i, m += d * d) {
    double largest = 0.0;
    for (std::size_t k = 0; k < d * d; ++k) largest = std::max(largest, std::fabs(m[k]));
    // The tolerance scales per matrix, e.g. largest magnitude 5 gives about 4 * 2.2e-16 * 5 =
    // 4.4e-15.
    const double tolerance = 4.0 * std::numeric_limits<double>::epsilon() * largest;
    for (std::size_t r = 0; r < d; ++r) {
      // Only pairs above the diagonal are visited, so each mirrored pair is compared once.
      for (std::size_t c = r + 1; c < d; ++c) {
        const double upper = m[r * d + c];
        const double lower = m[c * d + r];
        // Exact equality is the common case; a NaN entry is skipped here so the later Cholesky
        // check reports it.
        if (upper == lower || std::isnan(upper) || std::isnan(lower)) continue;
        if (!(std::fabs(upper - lower) <= tolerance)) {
          fail<ValueError>(fmt::format(
              "Input covariance matrices must be symmetric: matrix {} holds {} at ({}, {}) but {} at ({}, {}).", i,
              upper, r, c, lower, c, r));
        }
      }
    }
  }
}

// Prepends the level axis, e.g. q = 3 and s = (4, 2) give (3, 4, 2).
Shape with_levels(std::size_t q, const Shape& s) {
  Shape out{q};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace

NdArray<double> squeeze_generic(const NdArray<double>& a, const std::vector<std::size_t>& axes_to_keep) {
  Shape out;
  for (std::size_t i = 0; i < a.ndim(); ++i) {
    const bool keep = std::find(axes_to_keep.begin(), axes_to_keep.end(), i) != axes_to_keep.end();
    // The element count never changes, so reshape keeps the data order: (1, 5, 1) with
    // axes_to_keep {0} gives (1, 5), with {} gives (5).
    if (keep || a.shape()[i] != 1) out.push_back(a.shape()[i]);
  }
  return a.reshape(out);
}

// ------------------------------------------------------------------ distribution forms

Parametric _extract_input(const D& mean_in, const D& spread) {
  // Sample counts are compared on the shapes as given, before widening; the ndim tests also guard
  // the shape()[0] reads.
  if (mean_in.ndim() == 0 || spread.ndim() == 0 || mean_in.shape()[0] != spread.shape()[0]) {
    fail<AssertionError>("Different amount of samples passed for mean and stddev.");
  }
  const D mean = as_columns(mean_in);
  const std::size_t n = mean.shape()[0];
  // A mean of three or more axes gets d = 0 and passes neither branch below, ending in the shape
  // error.
  const std::size_t d = mean.ndim() == 2 ? mean.shape()[1] : 0;
  const D std2 = as_columns(spread);
  // Compared after widening both, so an (N) spread fits an (N) or (N, 1) mean; !(v > 0) refuses
  // NaN as well as zero and negatives.
  if (mean.ndim() == 2 && std2.shape() == mean.shape()) {
    for (double v : std2) {
      if (!(v > 0.0)) fail<AssertionError>("Found zero or negative stddev.");
    }
    return MeanStd{mean, std2};
  }
  // The covariance form is compared on the unwidened spread against (N, D, D).
  if (mean.ndim() == 2 && spread.shape() == Shape{n, d, d}) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < d; ++k) {
        // Diagonal entry (k, k) of matrix i sits at flat (i * d + k) * d + k, e.g. d = 2, i = 1, k
        // = 1 gives 7.
        if (!(spread.flat((i * d + k) * d + k) > 0.0)) {
          fail<AssertionError>("Asserted covariance matrix, but found zero or negative variances in cov.");
        }
      }
    }
    // With d = 1 each matrix is a single variance, so its square root gives the standard-deviation
    // form and the symmetry and factorisation checks are not needed.
    if (d == 1) return MeanStd{mean, spread.reshape(Shape{n, 1}).map([](double v) { return std::sqrt(v); })};
    check_symmetric(spread, n, d);
    // Every matrix of the stack must factorise; one failure rejects the whole input.
    if (!linalg::cholesky_ok(spread).all()) {
      fail<RuntimeError>("Input covariance matrices are not positive semidefinite.");
    }
    return MeanCov{mean, spread};
  }
  // Reached for every shape neither branch accepts; the message reports the shapes as given.
  fail<ValueError>(fmt::format(
      "Shapes of the mean {} and the spread {} do not match: expected standard deviations of the mean's shape or "
      "covariance matrices (N, D, D).",
      shape_to_string(mean_in.shape()), shape_to_string(spread.shape())));
}

ForwardPasses make_forward_passes(const D& passes) {
  if (passes.ndim() < 2) fail<AssertionError>(passes_message);
  if (passes.ndim() > 3) {
    fail<ValueError>(
        fmt::format("Forward passes must have the shape (R, N, [D]), got {}.", shape_to_string(passes.shape())));
  }
  // (R, N) gains a trailing axis of 1, so every ForwardPasses holds (R, N, D).
  return ForwardPasses{as_three(passes)};
}

CauchyPrediction make_cauchy(const D& mode, const D& scale) {
  // Ranks are compared before widening, so an (N, D, D) scale against an (N, D) mode is taken as
  // correlations.
  if (scale.ndim() > mode.ndim())
    fail<RuntimeError>("Multivariate Cauchy with correlations is currently not supported.");
  CauchyPrediction c{as_columns(mode), as_columns(scale)};
  // After widening both must be (N, D); equal rank-3 shapes are refused by the ndim test.
  if (c.mode.shape() != c.scale.shape() || c.mode.ndim() != 2) {
    fail<ValueError>(fmt::format("Shapes of the mode {} and the scale {} do not match.", shape_to_string(mode.shape()),
                                 shape_to_string(scale.shape())));
  }
  for (double v : c.scale) {
    if (!(v > 0.0)) fail<ValueError>("Cauchy scale must be greater than 0.");
  }
  return c;
}

CumulativeGrid make_cumulative(const D& t, const D& cdf) {
  CumulativeGrid g{as_three(t), as_three(cdf)};
  // A rank-1 t stays rank 1 after as_three and fails here; the grid's ordering and cdf values are
  // not checked.
  if (g.t.ndim() != 3 || g.t.shape() != g.cdf.shape()) {
    fail<ValueError>(fmt::format("A cumulative grid needs t and cdf of one shape (T, N, [D]), got {} and {}.",
                                 shape_to_string(t.shape()), shape_to_string(cdf.shape())));
  }
  return g;
}

Distribution make_distribution(const std::string& kind, const D& first, const D& second) {
  if (kind == "meanstd") {
    Parametric p = _extract_input(first, second);
    // Parametric and Distribution are distinct variant types, so the held alternative is moved out
    // and rewrapped.
    if (auto* s = std::get_if<MeanStd>(&p)) return std::move(*s);
    return std::get<MeanCov>(std::move(p));
  }
  if (kind == "cauchy") return make_cauchy(first, second);
  if (kind == "cumulative") return make_cumulative(first, second);
  fail<AssertionError>("Parameter 'kind' must be either 'meanstd', or 'cumulative'.");
}

// ------------------------------------------------------------------ moments

MeanVar meanvar(const Distribution& X) {
  MeanVar r;
  if (const auto* s = std::get_if<MeanStd>(&X)) {
    r.mean = s->mean;
    r.var = s->stddev * s->stddev;
  } else if (const auto* c = std::get_if<MeanCov>(&X)) {
    r.mean = c->mean;
    r.var = c->cov;
    r.cov = true;
  } else if (const auto* f = std::get_if<ForwardPasses>(&X)) {
    r.mean = f->passes.mean(0);
    // Mean and variance are taken over the pass axis, giving (N, D) each.
    r.var = f->passes.var(0, 0);
  } else {
    fail<ValueError>(form_message);
  }
  // Axis 0 is always kept so a single sample stays a sample axis: (1, 1) becomes (1) and (N, 1)
  // becomes (N).
  r.mean = squeeze_generic(r.mean, {0});
  r.var = squeeze_generic(r.var, {0});
  return r;
}

MeanVar meanvar(const Distribution& X, D& y) {
  MeanVar r = meanvar(X);
  // y is replaced in place, so the caller receives targets squeezed like the mean, e.g. (N, 1)
  // becomes (N).
  y = squeeze_generic(y, {0});
  if (y.shape() != r.mean.shape()) {
    fail<ValueError>(fmt::format("Shapes of the targets {} and the mean {} do not match.", shape_to_string(y.shape()),
                                 shape_to_string(r.mean.shape())));
  }
  return r;
}

// ------------------------------------------------------------------ cumulative distributions

CumulativeResult cumulative(const Distribution& X, const D& y_in) {
  const D y = as_three(y_in);
  if (y.ndim() != 3) fail<ValueError>("Evaluation points must have the shape (T, N, [D]).");
  const std::size_t T = y.shape()[0];
  // m is the size of one (N, D) slice; max guards the division when T is 0, e.g. y of (5, 4, 2)
  // gives T = 5, m = 8.
  const std::size_t m = y.size() / std::max<std::size_t>(T, 1);
  D ret(y.shape());
  if (const auto* s = std::get_if<MeanStd>(&X)) {
    if (s->mean.size() != m) fail<ValueError>("Evaluation points do not match the prediction's shape.");
    for (std::size_t i = 0; i < ret.size(); ++i) {
      // i % m reuses the same mean and stddev entry for each of the T slices.
      ret.flat(i) = stats::norm_cdf((y.flat(i) - s->mean.flat(i % m)) / s->stddev.flat(i % m));
    }
  } else if (std::holds_alternative<MeanCov>(X)) {
    fail<RuntimeError>("Covariance input is currently not supported for quantile computation.");
  } else if (const auto* f = std::get_if<ForwardPasses>(&X)) {
    const std::size_t R = f->passes.shape()[0];
    if (f->passes.size() / std::max<std::size_t>(R, 1) != m) {
      fail<ValueError>("Evaluation points do not match the prediction's shape.");
    }
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t j = 0; j < m; ++j) {
        const double point = y.flat(t * m + j);
        std::size_t count = 0;
        // NaN passes compare false and are not counted but stay in the divisor R, e.g. passes 1,
        // 2, NaN, 5 at point 3 give 2 / 4 = 0.5.
        for (std::size_t r = 0; r < R; ++r) count += f->passes.flat(r * m + j) <= point ? 1 : 0;
        ret.flat(t * m + j) = static_cast<double>(count) / static_cast<double>(R);
      }
    }
  } else {
    fail<ValueError>(form_message);
  }
  return {std::move(ret), y};
}

NdArray<double> density_from_cumulative(const D& t_in, const D& cdf_in) {
  const D t = as_three(t_in);
  const D cdf = as_three(cdf_in);
  if (t.ndim() != 3) {
    fail<ValueError>(fmt::format("not enough values to unpack (expected 3, got {})", t.ndim()));
  }
  if (cdf.shape() != t.shape()) fail<ValueError>("t and cdf must have the same shape.");
  const std::size_t T = t.shape()[0];
  const std::size_t m = t.size() / std::max<std::size_t>(T, 1);
  const double eps32 = 1.1920928955078125e-07;  // 2^-23, single-precision machine epsilon
  D density(t.shape());
  // T - 1 midpoints per column; the T == 0 test keeps the size from wrapping around.
  std::vector<double> mid(T == 0 ? 0 : T - 1);
  std::vector<double> pdf(mid.size());
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i + 1 < T; ++i) {
      const double a = t.flat(i * m + j);
      const double b = t.flat((i + 1) * m + j);
      // The clamp keeps coinciding points from dividing by zero, e.g. t 0 and 0.5 with cdf 0.2 and
      // 0.45 give density 0.5 at midpoint 0.25.
      pdf[i] = (cdf.flat((i + 1) * m + j) - cdf.flat(i * m + j)) / std::max(b - a, eps32);
      mid[i] = (a + b) / 2.0;
    }
    // A spline is built per column through its midpoints, then evaluated at the original points;
    // the first and last lie outside the midpoints and are extrapolated.
    const stats::CubicSpline spline(mid, pdf);
    for (std::size_t i = 0; i < T; ++i) density.flat(i * m + j) = spline(t.flat(i * m + j));
  }
  return density;
}

Moments cumulative_moments(const D& t_in, const D& cdf_in) {
  const D t = as_three(t_in);
  const D cdf = as_three(cdf_in);
  // T = 0 is refused here, so T - 1 below cannot wrap.
  if (t.shape() != cdf.shape() || t.ndim() == 0 || t.shape()[0] == 0) {
    fail<ValueError>("t and cdf must have the same shape (T, N, [D]).");
  }
  const std::size_t T = t.shape()[0];
  Shape rest(t.shape().begin() + 1, t.shape().end());
  const std::size_t m = shape_size(rest);
  Moments r{D(rest, 0.0), D(rest, 0.0)};
  for (std::size_t j = 0; j < m; ++j) {
    double mean = 0.0;
    double second = 0.0;
    for (std::size_t i = 0; i + 1 < T; ++i) {
      // The mass between two neighbours is placed at their midpoint, e.g. t 0, 1, 2 with cdf 0,
      // 0.5, 1 give mean 1.0, second moment 1.25, variance 0.25.
      const double dc = cdf.flat((i + 1) * m + j) - cdf.flat(i * m + j);
      const double mid = (t.flat(i * m + j) + t.flat((i + 1) * m + j)) / 2.0;
      mean += mid * dc;
      second += mid * mid * dc;
    }
    r.mean.flat(j) = mean;
    // No division by the total mass, so a cdf not ending at 1 scales both moments.
    r.var.flat(j) = second - mean * mean;
  }
  return r;
}

// ------------------------------------------------------------------ quantile coverage

namespace {

QuantileCoverage bounded(D lo, D hi, const D& y, D mean, D var) {
  QuantileCoverage r;
  // The flags and nearest bounds are computed before lo and hi are moved into the result.
  r.in_quantile = inside(lo, hi, y);
  r.qbounds_next = nearer(lo, hi, y);
  r.qbounds_min = std::move(lo);
  r.qbounds_max = std::move(hi);
  r.mean = std::move(mean);
  r.var = std::move(var);
  return r;
}

void check_targets(const D& y, const D& mean) {
  if (y.shape() != mean.shape()) {
    fail<ValueError>(fmt::format("Shapes of the targets {} and the mean {} do not match.", shape_to_string(y.shape()),
                                 shape_to_string(mean.shape())));
  }
}

}  // namespace

QuantileCoverage is_in_quantile(const Distribution& X, const D& y_in, const std::vector<double>& q) {
  check_levels(q);
  // A vector of targets becomes (N, 1) to match the normalised mean.
  const D y = as_columns(y_in);
  const std::size_t Q = q.size();

  if (const auto* s = std::get_if<MeanStd>(&X)) {
    check_targets(y, s->mean);
    const std::size_t m = y.size();
    const Shape shape = with_levels(Q, y.shape());
    D lo(shape);
    D hi(shape);
    B in(shape);
    const D var = s->stddev * s->stddev;
    for (std::size_t k = 0; k < Q; ++k) {
      // The complement is split between two tails, e.g. q = 0.9 gives bounds at the 0.05 and 0.95
      // quantiles.
      const double alpha = 1.0 - q[k];
      // With one degree of freedom this equals the squared z of the upper bound, e.g. q = 0.95
      // gives about 3.84 = 1.96^2.
      const double chi2 = stats::chi2_ppf(q[k], 1.0);
      for (std::size_t j = 0; j < m; ++j) {
        const double mu = s->mean.flat(j);
        const double sd = s->stddev.flat(j);
        // an infinite spread covers everything at every level (the quantile functions give NaN)
        lo.flat(k * m + j) = std::isinf(sd) ? -inf_value : stats::norm_ppf(alpha / 2.0, mu, sd);
        hi.flat(k * m + j) = std::isinf(sd) ? inf_value : stats::norm_ppf(1.0 - alpha / 2.0, mu, sd);
        const double diff = y.flat(j) - mu;
        // the chi-square test with one degree of freedom is the inside test of this form
        in.flat(k * m + j) = (diff * diff) / var.flat(j) <= chi2 ? 1 : 0;
      }
    }
    // Built here rather than by bounded because the flags come from the chi-square test, not from
    // lo and hi.
    QuantileCoverage r;
    r.in_quantile = std::move(in);
    r.qbounds_next = nearer(lo, hi, y);
    r.qbounds_min = std::move(lo);
    r.qbounds_max = std::move(hi);
    r.mean = s->mean;
    r.var = var;
    return r;
  }

  if (const auto* c = std::get_if<MeanCov>(&X)) {
    check_targets(y, c->mean);
    const std::size_t n = c->mean.shape()[0];
    const std::size_t d = c->mean.shape()[1];
    // One inverse per matrix of the (N, D, D) stack.
    const D invcov = linalg::inv(c->cov);
    D mahalanobis(Shape{n});
    for (std::size_t i = 0; i < n; ++i) {
      double acc = 0.0;
      for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) {
          // Accumulates the quadratic form (y - mean)^T inv(cov) (y - mean) for sample i.
          acc += (y(i, a) - c->mean(i, a)) * invcov(i, a, b) * (y(i, b) - c->mean(i, b));
        }
      }
      mahalanobis.flat(i) = acc;
    }
    QuantileCoverage r;
    // One joint flag per level and sample; the bound fields stay empty.
    r.in_quantile = B(Shape{Q, n});
    for (std::size_t k = 0; k < Q; ++k) {
      // The degrees of freedom equal the output dimension D.
      const double chi2 = stats::chi2_ppf(q[k], static_cast<double>(d));
      for (std::size_t i = 0; i < n; ++i) r.in_quantile.flat(k * n + i) = mahalanobis.flat(i) <= chi2 ? 1 : 0;
    }
    r.mean = c->mean;
    r.var = c->cov;
    return r;
  }

  if (const auto* f = std::get_if<ForwardPasses>(&X)) {
    const D mean = f->passes.mean(0);
    check_targets(y, mean);
    const std::size_t m = y.size();
    const Shape shape = with_levels(Q, y.shape());
    D lo(shape);
    D hi(shape);
    for (std::size_t k = 0; k < Q; ++k) {
      // hpdi along the pass axis gives (2, N, D): the first m values are the lower bounds, the
      // next m the upper, copied into level slice k.
      const D bounds = hpdi(f->passes, q[k], 0);
      std::copy(bounds.begin(), bounds.begin() + static_cast<std::ptrdiff_t>(m), lo.begin() + k * m);
      std::copy(bounds.begin() + static_cast<std::ptrdiff_t>(m), bounds.end(), hi.begin() + k * m);
    }
    return bounded(std::move(lo), std::move(hi), y, mean, f->passes.var(0, 0));
  }

  if (const auto* c = std::get_if<CauchyPrediction>(&X)) {
    check_targets(y, c->mode);
    const std::size_t m = y.size();
    const Shape shape = with_levels(Q, y.shape());
    D lo(shape);
    D hi(shape);
    for (std::size_t k = 0; k < Q; ++k) {
      const double alpha = 1.0 - q[k];
      for (std::size_t j = 0; j < m; ++j) {
        lo.flat(k * m + j) = stats::cauchy_ppf(alpha / 2.0, c->mode.flat(j), c->scale.flat(j));
        hi.flat(k * m + j) = stats::cauchy_ppf(1.0 - alpha / 2.0, c->mode.flat(j), c->scale.flat(j));
      }
    }
    // The mode fills the mean field and the squared scale the var field.
    return bounded(std::move(lo), std::move(hi), y, c->mode, c->scale * c->scale);
  }

  // After the four branches above, the held alternative can only be the cumulative grid.
  const auto& g = std::get<CumulativeGrid>(X);
  const std::size_t T = g.t.shape()[0];
  const Shape rest(g.t.shape().begin() + 1, g.t.shape().end());
  // Targets must match one (N, D) column block of the grid.
  if (y.shape() != rest) {
    fail<ValueError>(fmt::format("Shapes of the targets {} and the grid columns {} do not match.",
                                 shape_to_string(y.shape()), shape_to_string(rest)));
  }
  const std::size_t m = y.size();
  const Shape shape = with_levels(Q, rest);
  D lo(shape);
  D hi(shape);
  // index of the grid point whose cdf lies nearest `level`: first on ties, a NaN distance first
  auto nearest = [&](std::size_t j, double level) {
    std::size_t best = 0;
    double best_dist = std::fabs(g.cdf.flat(j) - level);
    // Scanning stops once a NaN distance is held, e.g. cdf 0.1, 0.4, 0.6, 0.9 with level 0.05
    // gives index 0 and with 0.95 index 3.
    for (std::size_t i = 1; i < T && !std::isnan(best_dist); ++i) {
      const double dist = std::fabs(g.cdf.flat(i * m + j) - level);
      if (std::isnan(dist) || dist < best_dist) {
        best = i;
        best_dist = dist;
      }
    }
    return g.t.flat(best * m + j);
  };
  // one level at a time: no (Q, T, N, D) temporary
  for (std::size_t k = 0; k < Q; ++k) {
    const double alpha = 1.0 - q[k];
    for (std::size_t j = 0; j < m; ++j) {
      lo.flat(k * m + j) = nearest(j, alpha / 2.0);
      hi.flat(k * m + j) = nearest(j, 1.0 - alpha / 2.0);
    }
  }
  // The mean and var fields come from the grid's moments.
  Moments mom = cumulative_moments(g.t, g.cdf);
  return bounded(std::move(lo), std::move(hi), y, std::move(mom.mean), std::move(mom.var));
}

QuantileCounts count_in_quantile(const Distribution& X, const D& y, const std::vector<double>& q) {
  const auto* s = std::get_if<MeanStd>(&X);
  // Any other alternative, or a stddev whose shape differs from the mean's, goes through
  // is_in_quantile and takes its checks and errors.
  if (s == nullptr || s->stddev.shape() != s->mean.shape()) {
    const QuantileCoverage coverage = is_in_quantile(X, y, q);
    const B& in = coverage.in_quantile;
    QuantileCounts out;
    // in_quantile is (Q, N) or (Q, N, D); a rank-2 result counts as one dimension.
    out.samples = in.shape(1);
    out.dims = in.ndim() == 3 ? in.shape(2) : 1;
    out.inside.assign(q.size() * out.dims, 0);
    for (std::size_t k = 0; k < q.size(); ++k)
      for (std::size_t i = 0; i < out.samples; ++i)
        for (std::size_t d = 0; d < out.dims; ++d)
          out.inside[k * out.dims + d] += in.flat((k * out.samples + i) * out.dims + d) != 0;
    return out;
  }
  // is_in_quantile's checks and inside test, (y - mean)^2 / sd^2 <= chi2_ppf(q_k, 1), on the
  // caller's arrays; a vector of targets is one column.
  check_levels(q);
  // y is not reshaped; an (N) vector is compared as (N, 1) and read with the same flat layout.
  const Shape y_shape = y.ndim() == 1 ? Shape{y.size(), 1} : y.shape();
  if (y_shape != s->mean.shape()) {
    fail<ValueError>(fmt::format("Shapes of the targets {} and the mean {} do not match.", shape_to_string(y_shape),
                                 shape_to_string(s->mean.shape())));
  }
  const std::size_t Q = q.size();
  QuantileCounts out;
  out.samples = y_shape[0];
  out.dims = y_shape.size() > 1 ? y_shape[1] : 1;
  out.inside.assign(Q * out.dims, 0);
  std::vector<double> chi2(Q);
  // One chi-square quantile per level, computed once rather than per target.
  for (std::size_t k = 0; k < Q; ++k) chi2[k] = stats::chi2_ppf(q[k], 1.0);
  const double* mean = s->mean.data();
  const double* sd = s->stddev.data();
  const double* target = y.data();
  // Row-major (N, D) data puts the dimension fastest, so d cycles with j, e.g. D = 3 and j = 0..5
  // give d = 0, 1, 2, 0, 1, 2.
  for (std::size_t j = 0, d = 0; j < y.size(); ++j, d = d + 1 == out.dims ? 0 : d + 1) {
    const double diff = target[j] - mean[j];
    const double z2 = (diff * diff) / (sd[j] * sd[j]);
    for (std::size_t k = 0; k < Q; ++k) out.inside[k * out.dims + d] += z2 <= chi2[k] ? 1 : 0;
  }
  return out;
}

}  // namespace kalvorcore::orvik
