/*
 * Evaluates density, cumulative distribution and quantile functions for the normal, Cauchy,
 * chi-square, uniform and Student's t distributions, each a free function with no shared state.
 * Every function first screens its parameters with bad_scale or bad_df and answers NaN on failure,
 * then settles NaN and infinite arguments itself, so only finite arguments reach Boost.Math. The
 * Policy there turns domain, overflow, evaluation and pole errors into returned values instead of
 * exceptions. The quantile functions route p through quantile_edges before calling Boost, and the
 * uniform family is computed in closed form.
 */
#include "kalvorcore/platform/stats/distributions.hpp"

#include <boost/math/distributions/cauchy.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>
#include <numbers>

namespace kalvorcore::stats {

namespace {

namespace bm = boost::math;
using Policy = bm::policies::policy<
    bm::policies::domain_error<bm::policies::ignore_error>, bm::policies::overflow_error<bm::policies::ignore_error>,
    bm::policies::evaluation_error<bm::policies::ignore_error>, bm::policies::pole_error<bm::policies::ignore_error>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The negated comparison also rejects a NaN scale; a NaN loc is rejected explicitly, while an
// infinite loc is not checked here.
bool bad_scale(double loc, double scale) { return std::isnan(loc) || !(scale > 0.0) || std::isinf(scale); }
// Written as !(df > 0.0) so a NaN df is rejected along with zero and negative values.
bool bad_df(double df) { return !(df > 0.0); }

// Shared edge handling of quantile functions; returns true when `out` holds the answer.
bool quantile_edges(double p, double lower, double upper, double& out) {
  // Negated so that a NaN p, for which both comparisons are false, lands here too.
  if (!(p >= 0.0 && p <= 1.0)) {
    out = nan;
    return true;
  }
  // The ends of the support are returned directly, so Boost is only asked for 0 < p < 1.
  if (p == 0.0) {
    out = lower;
    return true;
  }
  if (p == 1.0) {
    out = upper;
    return true;
  }
  return false;
}

}  // namespace

double norm_pdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  // Answered before the distribution is built, so Boost is not handed an infinite x.
  if (std::isinf(x)) return 0.0;
  return bm::pdf(bm::normal_distribution<double, Policy>(loc, scale), x);
}

double norm_logpdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  if (std::isinf(x)) return -inf;
  // log phi((x - loc)/scale) - log scale, exact in the tails where pdf underflows
  const double z = (x - loc) / scale;
  // Computed in closed form rather than as the log of the pdf: z = 40 gives −800 − 0.919 − ln
  // scale, while e^−800 underflows to 0 in norm_pdf and its log would be −inf.
  return -0.5 * z * z - 0.5 * std::log(2.0 * std::numbers::pi) - std::log(scale);
}

double norm_cdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
  return bm::cdf(bm::normal_distribution<double, Policy>(loc, scale), x);
}

double norm_ppf(double p, double loc, double scale) {
  if (bad_scale(loc, scale)) return nan;
  double out;
  if (quantile_edges(p, -inf, inf, out)) return out;
  return bm::quantile(bm::normal_distribution<double, Policy>(loc, scale), p);
}

double cauchy_pdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  if (std::isinf(x)) return 0.0;
  return bm::pdf(bm::cauchy_distribution<double, Policy>(loc, scale), x);
}

double cauchy_cdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
  return bm::cdf(bm::cauchy_distribution<double, Policy>(loc, scale), x);
}

double cauchy_ppf(double p, double loc, double scale) {
  if (bad_scale(loc, scale)) return nan;
  double out;
  if (quantile_edges(p, -inf, inf, out)) return out;
  return bm::quantile(bm::cauchy_distribution<double, Policy>(loc, scale), p);
}

double chi2_pdf(double x, double df) {
  if (bad_df(df) || std::isnan(x)) return nan;
  // Below the support the density is 0; x == 0 itself goes to Boost, whose value there depends on
  // df.
  if (x < 0.0 || std::isinf(x)) return 0.0;
  return bm::pdf(bm::chi_squared_distribution<double, Policy>(df), x);
}

double chi2_cdf(double x, double df) {
  if (bad_df(df) || std::isnan(x)) return nan;
  // Unlike chi2_pdf, x == 0 is answered here as 0 without Boost.
  if (x <= 0.0) return 0.0;
  if (std::isinf(x)) return 1.0;
  return bm::cdf(bm::chi_squared_distribution<double, Policy>(df), x);
}

double chi2_ppf(double p, double df) {
  if (bad_df(df)) return nan;
  double out;
  if (quantile_edges(p, 0.0, inf, out)) return out;
  return bm::quantile(bm::chi_squared_distribution<double, Policy>(df), p);
}

double uniform_pdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  // Both ends of [loc, loc + scale] count as inside: loc = 2, scale = 4 gives 0.25 at x = 2 and at
  // x = 6, and 0 at x = 6.5.
  return (x >= loc && x <= loc + scale) ? 1.0 / scale : 0.0;
}

double uniform_cdf(double x, double loc, double scale) {
  if (bad_scale(loc, scale) || std::isnan(x)) return nan;
  if (x <= loc) return 0.0;
  if (x >= loc + scale) return 1.0;
  // Linear between the ends: loc = 2, scale = 4, x = 3 gives 0.25.
  return (x - loc) / scale;
}

double uniform_ppf(double p, double loc, double scale) {
  if (bad_scale(loc, scale)) return nan;
  double out;
  // Interior p maps linearly and inverts uniform_cdf: p = 0.25 with loc = 2, scale = 4 gives 3.
  if (quantile_edges(p, loc, loc + scale, out)) return out;
  return loc + p * scale;
}

double t_pdf(double x, double df) {
  if (bad_df(df) || std::isnan(x)) return nan;
  if (std::isinf(x)) return 0.0;
  return bm::pdf(bm::students_t_distribution<double, Policy>(df), x);
}

double t_cdf(double x, double df) {
  if (bad_df(df) || std::isnan(x)) return nan;
  if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
  return bm::cdf(bm::students_t_distribution<double, Policy>(df), x);
}

double t_sf(double x, double df) {
  if (bad_df(df) || std::isnan(x)) return nan;
  // The mirror of t_cdf: the upper tail is 0 at +inf and 1 at −inf.
  if (std::isinf(x)) return x > 0 ? 0.0 : 1.0;
  // Boost's complement form evaluates the upper tail directly rather than subtracting the cdf from
  // 1.
  return bm::cdf(bm::complement(bm::students_t_distribution<double, Policy>(df), x));
}

double t_ppf(double p, double df) {
  if (bad_df(df)) return nan;
  double out;
  if (quantile_edges(p, -inf, inf, out)) return out;
  return bm::quantile(bm::students_t_distribution<double, Policy>(df), p);
}

}  // namespace kalvorcore::stats
