#pragma once

// Probability distributions (density, cumulative distribution, quantile) over Boost.Math, with
// the conventions callers rely on instead of Boost's exceptions:
//   quantile(p): p == 0 gives the lower end of the support (-inf; 0 for chi-square; loc for the
//   uniform), p == 1 the upper end (+inf; loc + scale for the uniform), p outside [0, 1] or NaN
//   gives NaN;
//   a scale <= 0, degrees of freedom <= 0 or any NaN parameter gives NaN from every function;
//   pdf/cdf accept +-inf (cdf 0 and 1, pdf 0).
// Parameterisation as scipy.stats: loc/scale; uniform on [loc, loc + scale]; chi2 and t by df.

namespace kalvorcore::stats {

double norm_pdf(double x, double loc = 0.0, double scale = 1.0);
double norm_logpdf(double x, double loc = 0.0, double scale = 1.0);
double norm_cdf(double x, double loc = 0.0, double scale = 1.0);
double norm_ppf(double p, double loc = 0.0, double scale = 1.0);

double cauchy_pdf(double x, double loc = 0.0, double scale = 1.0);
double cauchy_cdf(double x, double loc = 0.0, double scale = 1.0);
double cauchy_ppf(double p, double loc = 0.0, double scale = 1.0);

double chi2_pdf(double x, double df);
double chi2_cdf(double x, double df);
double chi2_ppf(double p, double df);

double uniform_pdf(double x, double loc = 0.0, double scale = 1.0);
double uniform_cdf(double x, double loc = 0.0, double scale = 1.0);
double uniform_ppf(double p, double loc = 0.0, double scale = 1.0);

double t_pdf(double x, double df);
double t_cdf(double x, double df);
// Upper tail 1 - cdf, computed without cancellation (two-sided p-values).
double t_sf(double x, double df);
double t_ppf(double p, double df);

}  // namespace kalvorcore::stats
