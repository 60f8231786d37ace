/*
 * Scores calibration as ACE, ECE or MCE: it bins each sample's confidence, and for detection also
 * its box features, into histogram cells, then compares each cell's mean outcome with its mean
 * confidence. There are two routes. The single pass describes the caller's arrays with BatchLayout
 * and sums rows into CellSums in place. The general route copies and normalises the data through
 * prepare, _prepare_uncertainty, _prepare_input, _prepare_bins and binning. _measure and binned
 * try the single pass first and fall back to the general route when layout_of or fitting_bins give
 * nothing. Both routes finish in process per batch and then average. settings_ (bins, detection,
 * equal_intervals, sample_threshold) is read by every step.
 */
#include "kalvorcore/orvik/metrics/Miscalibration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/orvik/Helper.hpp"
#include "kalvorcore/orvik/Stats.hpp"
#include "kalvorcore/platform/ndarray/pairwise_sum.hpp"

namespace kalvorcore::orvik::metrics {

namespace {

using D = NdArray<double>;
// Marks cells that are empty or under the threshold, and results that have no value.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// [[noreturn]] lets callers use fail in a branch that would otherwise need a return value; the
// error is wrapped by _expected_error before it is thrown.
template <class E>
[[noreturn]] void fail(std::string message) {
  throw _expected_error(E(std::move(message)));
}

// Column `k` of a 2-D array, (N).
D column(const D& a, std::size_t k) {
  // Reads a as a row-major (n, c) array, so element i is flat i*c+k, and k must be below c; for
  // shape (3, 4) with k = 1 this reads flat 1, 5 and 9.
  const std::size_t n = a.shape()[0];
  const std::size_t c = a.shape()[1];
  D out(Shape{n});
  for (std::size_t i = 0; i < n; ++i) out.flat(i) = a.flat(i * c + k);
  return out;
}

// The histogram of these bin counts must stay within max_histogram_cells; checked before any
// edge or cell is allocated.
void check_cells(const std::vector<std::size_t>& counts) {
  // The guard tests cells > limit / b before multiplying, so the running product never wraps; with
  // a limit of 100 and counts {20, 6}, 20 > 100/6 = 16 fails. A zero count skips the test and
  // makes the product 0.
  std::size_t cells = 1;
  for (std::size_t b : counts) {
    if (b != 0 && cells > max_histogram_cells / b) {
      fail<ValueError>(fmt::format("Too many bins: {} bins over {} features give more than {} cells.",
                                   fmt::join(counts, " x "), counts.size(), max_histogram_cells));
    }
    cells *= b;
  }
}

// a (n) repeated r times end to end along axis 0: row k*n + i = a[i].
D tile0(const D& a, std::size_t r) {
  std::vector<D> copies(r, a);
  // With r == 0 the empty result is built directly, keeping a's trailing dimensions and setting
  // the leading one to 0.
  if (r == 0) {
    Shape s = a.shape();
    s[0] = 0;
    return D(s);
  }
  return concatenate(copies, 0);
}

}  // namespace

Miscalibration::Miscalibration(MiscalibrationSettings settings) : settings_(std::move(settings)) {
  // Counts are checked here only against the lower limit of 1; whether a list's length matches the
  // feature count is checked later, in bin_counts and fitting_bins. An empty list passes this
  // check.
  auto check = [](std::int64_t b) {
    if (b < 1) fail<ValueError>(fmt::format("Parameter 'bins' must be at least 1, got {}.", b));
  };
  if (const auto* b = std::get_if<std::int64_t>(&settings_.bins)) {
    check(*b);
  } else {
    for (std::int64_t b2 : std::get<std::vector<std::int64_t>>(settings_.bins)) check(b2);
  }
}

// ------------------------------------------------------------------ input normalisation

Miscalibration::PreparedInput Miscalibration::_prepare_input(const D& X_in, const D& y_in) const {
  D y = squeeze_generic(y_in, {0});
  // clip to [eps, 1 - eps], eps the machine epsilon of double
  constexpr double eps = std::numeric_limits<double>::epsilon();
  // NaN fails both comparisons and is returned unchanged, so a NaN confidence stays NaN and later
  // falls in no bin.
  auto clip = [](double v) { return std::isnan(v) ? v : (v < eps ? eps : (v > 1.0 - eps ? 1.0 - eps : v)); };
  // A top-label batch is reduced straight from the caller's rows, each value clipped as it is
  // read: the clipped (N, C) copy is never made.
  const bool top_label = !settings_.detection && X_in.ndim() == 2 && X_in.shape()[1] >= 3;
  D X = top_label ? D() : X_in.clip(eps, 1.0 - eps);
  // A vector of confidences becomes one column (N, 1), so the shape checks and C below see two
  // axes.
  if (!top_label && X.ndim() == 1) X = X.reshape(Shape{X.size(), 1});
  const D& shaped = top_label ? X_in : X;
  if (shaped.ndim() > 2) fail<AssertionError>("Fatal error: invalid number of dimensions.");
  if (y.size() == 0) fail<AssertionError>("No samples provided.");
  // ndim 0 is rejected before shape()[1] is read, and any shape left here has exactly two axes.
  if (shaped.ndim() == 0 || y.ndim() == 0 || shaped.shape()[0] != y.shape()[0]) {
    fail<AssertionError>("Unequal number of samples given in X and y.");
  }
  const std::size_t n = shaped.shape()[0];
  const std::size_t C = shaped.shape()[1];
  if (settings_.detection) {
    // Detection needs a 1-D y of only 0 and 1; a 2-D y is refused here, before the 2-D reduction
    // below.
    bool binary = y.ndim() == 1;
    for (std::size_t i = 0; binary && i < y.size(); ++i) binary = y.flat(i) == 0.0 || y.flat(i) == 1.0;
    if (!binary) fail<ValueError>("On detection, only binary values for y are valid.");
  }
  if (y.ndim() == 2) {
    const std::size_t K = y.shape()[1];
    // For K <= 2 the last column is taken: the only column when K is 1, and the positive indicator
    // of a two-column one-hot row such as [0, 1] -> 1. For K >= 3 the argmax gives the class
    // index, so [0, 0, 1] -> 2.
    y = K <= 2 ? column(y, K - 1) : y.argmax(1).astype<double>();
  } else if (y.ndim() > 2) {
    fail<AssertionError>("Fatal error: invalid number of dimensions.");
  }

  PreparedInput out;
  if (settings_.detection) {
    // Detection keeps every column of X, with the confidence first and then the box features; the
    // outcome itself is the hit, and column 0 is the selected one.
    out.X = std::move(X);
    out.matched = y;
    out.selected = NdArray<std::int64_t>(Shape{n}, 0);
    out.y = std::move(y);
    return out;
  }
  // The problem type follows the model's columns, not the labels present in this batch.
  const std::size_t classes = std::max<std::size_t>(C, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = y.flat(i);
    // The negated test also rejects NaN. With C = 3, labels 0, 1 and 2 pass, while 3, -1 and 2.5
    // fail.
    if (!(v >= 0.0 && v < static_cast<double>(classes) && std::floor(v) == v)) {
      fail<ValueError>(fmt::format("Label {} is not a class of the {} confidence columns.", v, C));
    }
  }
  // A single column is the positive-class probability, and with two columns column 1 is. In both
  // cases selected is the last column (C - 1) and the hit is the label itself.
  if (C <= 2) {
    out.matched = y;
    out.selected = NdArray<std::int64_t>(Shape{n}, static_cast<std::int64_t>(C - 1));
    out.X = C == 2 ? column(X, 1).reshape(Shape{n, 1}) : X;
  } else {
    // Top-label case: each row's confidence is its largest clipped value, its selected column is
    // the argmax, and the hit is 1 only where that argmax equals the label.
    out.selected = NdArray<std::int64_t>(Shape{n});
    out.X = D(Shape{n, 1});
    out.matched = D(Shape{n});
    for (std::size_t i = 0; i < n; ++i) {
      // the first largest clipped value, or the first NaN, which then is the maximum
      const double* row = X_in.data() + i * C;
      std::size_t arg = 0;
      double best = clip(row[0]);
      // The scan stops at the first NaN. [0.2, 0.5, 0.5] gives column 1 with 0.5, and [0.2, NaN,
      // 0.9] gives column 1 with NaN.
      for (std::size_t c = 1; c < C && !std::isnan(best); ++c) {
        const double v = clip(row[c]);
        if (std::isnan(v) || v > best) {
          best = v;
          arg = c;
        }
      }
      out.selected.flat(i) = static_cast<std::int64_t>(arg);
      out.X.flat(i) = best;
      out.matched.flat(i) = static_cast<double>(arg) == y.flat(i) ? 1.0 : 0.0;
    }
  }
  out.y = std::move(y);
  return out;
}

// ------------------------------------------------------------------ forward passes

std::pair<D, D> Miscalibration::_mean(const D& X) const { return {X.mean(0), X.var(0, 0)}; }

std::pair<D, D> Miscalibration::_median(const D& X) const {
  // median = middle of the sorted passes, mean of the two middle values for even R; NaN if any
  const D sorted = X.sort(0);
  // m is the element count of one pass. The single-pass route's pass_variance divides by the pass
  // count and is meant to agree with this variance.
  const std::size_t R = X.shape()[0];
  const std::size_t m = X.size() / std::max<std::size_t>(R, 1);
  D med(Shape(X.shape().begin() + 1, X.shape().end()));
  const D nan_any = X.isnan().astype<double>().sum(0);
  for (std::size_t i = 0; i < m; ++i) {
    if (nan_any.flat(i) > 0 || R == 0) {
      med.flat(i) = nan_value;
      continue;
    }
    // The two middle ranks: for R = 5 both indices are 2, and for R = 4 they are 1 and 2, which
    // are averaged.
    const double a = sorted.flat(((R - 1) / 2) * m + i);
    const double b = sorted.flat((R / 2) * m + i);
    med.flat(i) = (a + b) / 2.0;
  }
  return {med, X.var(0, 0)};
}

std::pair<D, D> Miscalibration::_mode(const D& X) const {
  // Expects (R, N, K); the caller has already checked for three axes.
  const std::size_t R = X.shape()[0];
  const std::size_t N = X.shape()[1];
  const std::size_t K = X.shape()[2];
  D est(Shape{N, K});
  for (std::size_t k = 0; k < K; ++k) {
    // Gathers class k over all passes as (R, N), so hpdi works along the pass axis for each
    // sample.
    D passes(Shape{R, N});
    for (std::size_t r = 0; r < R; ++r) {
      for (std::size_t i = 0; i < N; ++i) passes.flat(r * N + i) = X.flat((r * N + i) * K + k);
    }
    // With prob 0.05, L = trunc(0.05 * R). For R = 40, L = 2, and the estimate is the midpoint of
    // the narrowest span of three sorted passes. For R < 20, L = 0, every width is 0 and the
    // lowest rank wins, so the estimate is the smallest pass value.
    const D bounds = hpdi(passes, 0.05, 0);
    // bounds has shape (2, N): flat i is the lower bound and flat N + i is the upper.
    for (std::size_t i = 0; i < N; ++i) est.flat(i * K + k) = (bounds.flat(i) + bounds.flat(N + i)) / 2.0;
  }
  return {est, X.var(0, 0)};
}

std::pair<D, D> Miscalibration::_flatten(const D& X, const D& y) const {
  const std::size_t R = X.shape()[0];
  const std::size_t N = X.shape()[1];
  // (R, N, K) becomes (R*N, K), so row r*N + i is sample i in pass r.
  D flatX = X.reshape(Shape{R * N, X.size() / std::max<std::size_t>(R * N, 1)});
  D flatY;
  // Per-pass outcomes are flattened in the same order; a single set of outcomes is tiled R times
  // so row r*N + i gets y[i].
  if (!settings_.detection && y.ndim() == 3) {
    flatY = y.reshape(Shape{y.shape()[0] * y.shape()[1], y.shape()[2]});
  } else if (settings_.detection && y.ndim() == 2) {
    flatY = y.ravel();
  } else {
    flatY = tile0(y, R);
  }
  return {flatX, flatY};
}

Miscalibration::UncertaintyResult Miscalibration::_prepare_uncertainty(
    const D& X_in, const D& y, const std::optional<std::string>& uncertainty_in) const {
  std::optional<std::string> uncertainty = uncertainty_in;
  if (!uncertainty) {
    if (X_in.ndim() == 3) {
      std::cout << "Input data is 3D but uncertainty type not specified. Using 'mean'." << std::endl;
      uncertainty = "mean";
    } else {
      // Without passes and without a mode, the input is returned unchanged with an all-zero
      // variance.
      return {X_in, y, D(X_in.shape(), 0.0)};
    }
  }
  // the passes are read in place; only a two-axis input is given its pass axis
  D expanded;
  const D* passes = &X_in;
  if (X_in.ndim() == 2) {
    // The sample count comes from y's last axis; a scalar y counts as one sample.
    const std::size_t n = y.ndim() == 0 ? 1 : y.shape().back();
    // Rows matching the sample count means one pass of (N, K), giving (1, N, K). Columns matching
    // means R passes of one column, giving (R, N, 1): X (10, 100) with y (100) becomes (10, 100,
    // 1). For a square X the first rule wins.
    if (X_in.shape()[0] == n) {
      expanded = X_in.expand_dims(0);
    } else if (X_in.shape()[1] == n) {
      expanded = X_in.expand_dims(-1);
    } else {
      fail<ValueError>("Input data is incosistent for uncertainty mode.");
    }
    passes = &expanded;
  }
  const D& X = *passes;
  const std::string& mode = *uncertainty;
  if (mode == "mean" || mode == "median" || mode == "mode") {
    if (X.ndim() != 3) fail<AssertionError>("Fatal error: invalid number of dimensions.");
    // Reducing modes produce one estimate per sample, so outcomes given per pass (2-D for
    // detection, 3-D otherwise) cannot be paired with it.
    if ((y.ndim() == 2 && settings_.detection) || (y.ndim() == 3 && !settings_.detection)) {
      fail<ValueError>(
          "Separate ground-truth information is provided for each probability forward pass but uncertainty type "
          "'mean', 'median' or 'mode' is specified.");
    }
    auto [estimate, variance] = mode == "mean" ? _mean(X) : (mode == "median" ? _median(X) : _mode(X));
    return {std::move(estimate), y, std::move(variance)};
  }
  if (mode == "flatten") {
    if (X.ndim() != 3) fail<AssertionError>("Fatal error: invalid number of dimensions.");
    auto [fx, fy] = _flatten(X, y);
    // Flattened passes are separate samples, so each has zero variance.
    D zeros(fx.shape(), 0.0);
    return {std::move(fx), std::move(fy), std::move(zeros)};
  }
  // median and mode also reach the general route; any other name raises here.
  throw _expected_error(NotImplementedError(fmt::format("Uncertainty type '{}' is not implemented.", mode)));
}

// ------------------------------------------------------------------ bin edges

std::vector<std::int64_t> Miscalibration::bin_counts(int num_features) const {
  if (const auto* b = std::get_if<std::int64_t>(&settings_.bins)) {
    // A single count is repeated for each feature; a negative feature count gives an empty list.
    return std::vector<std::int64_t>(static_cast<std::size_t>(std::max(num_features, 0)), *b);
  }
  const auto& list = std::get<std::vector<std::int64_t>>(settings_.bins);
  // A list must have exactly one count per feature.
  if (num_features < 0 || list.size() != static_cast<std::size_t>(num_features)) {
    fail<AttributeError>("Length of 'bins' parameter must match number of features.");
  }
  return list;
}

Miscalibration::BinBounds Miscalibration::_prepare_bins(const std::vector<D>& X, int num_features,
                                                        const std::vector<double>& min_,
                                                        const std::vector<double>& max_) const {
  const std::vector<std::int64_t> counts = bin_counts(num_features);
  const std::size_t nf = counts.size();
  // Checked before any edges are made, so an oversized grid fails without allocating.
  check_cells(std::vector<std::size_t>(counts.begin(), counts.end()));
  auto bound = [nf](const std::vector<double>& v, std::size_t d) {
    // A single min or max entry is shared by every feature; otherwise entry d belongs to feature
    // d.
    if (v.size() == 1) return v[0];
    if (d >= v.size()) {
      fail<IndexError>(fmt::format("index {} is out of bounds for axis 0 with size {}", d, v.size()));
    }
    (void)nf;
    return v[d];
  };
  BinBounds out;
  out.reserve(X.size());
  for (const D& batch : X) {
    std::vector<D> per_feature;
    for (std::size_t d = 0; d < nf; ++d) {
      // Equal widths: 4 bins from 0 to 1 give edges 0, 0.25, 0.5, 0.75, 1.
      D edges = linspace(bound(min_, d), bound(max_, d), static_cast<std::size_t>(counts[d]) + 1);
      if (!settings_.equal_intervals) {
        if (batch.ndim() != 2 || d >= batch.shape()[1]) {
          fail<IndexError>(fmt::format("index {} is out of bounds for the columns of the batch", d));
        }
        if (batch.shape()[0] == 0) fail<ValueError>("No samples provided.");
        // A NaN confidence falls in no bin, as with equal widths, so only finite values place the
        // quantiles; without any, the equal-width edges stay.
        const std::size_t rows = batch.shape()[0];
        const std::size_t cols = batch.shape()[1];
        std::vector<double> finite;
        finite.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
          const double v = batch.flat(i * cols + d);
          if (std::isfinite(v)) finite.push_back(v);
        }
        if (!finite.empty()) {
          // The equal-width edges serve as the quantile levels, and the outer edges are then
          // pinned to 0 and 1. For two bins and finite values {0.1, 0.2, 0.9}, the levels 0, 0.5
          // and 1 give 0.1, 0.2, 0.9, which become the edges 0, 0.2, 1.
          D q = quantile(D(std::move(finite)), edges.to_vector());
          q.flat(0) = 0.0;
          q.flat(q.size() - 1) = 1.0;
          edges = std::move(q);
        }
      }
      per_feature.push_back(std::move(edges));
    }
    out.push_back(std::move(per_feature));
  }
  return out;
}

std::vector<D> Miscalibration::_prepare_bins_regression(
    const D& var, std::size_t n_dims, const std::optional<std::vector<std::pair<double, double>>>& range_) const {
  std::vector<double> lo;
  std::vector<double> hi;
  // An explicit range must give one (low, high) pair per dimension; otherwise each column's own
  // minimum and maximum are used.
  if (range_) {
    if (range_->size() != n_dims) {
      fail<AssertionError>("Parameter 'range_' must have the same length as number of dimensions.");
    }
    for (const auto& [a, b] : *range_) {
      lo.push_back(a);
      hi.push_back(b);
    }
  } else {
    if (var.size() == 0) fail<ValueError>("No samples provided.");
    // A vector is one dimension with a single min and max.
    if (var.ndim() == 1) {
      lo.push_back(var.min());
      hi.push_back(var.max());
    } else {
      const D mn = var.min(0);
      const D mx = var.max(0);
      lo.assign(mn.begin(), mn.end());
      hi.assign(mx.begin(), mx.end());
    }
  }
  // Regression binning is one batch, so the edges of that only batch are returned.
  return _prepare_bins({var}, static_cast<int>(n_dims), lo, hi).at(0);
}

// ------------------------------------------------------------------ batches

Miscalibration::Prepared Miscalibration::prepare(const D& X, const D& y,
                                                 const std::optional<std::string>& uncertainty) const {
  // Wraps the single pair as a one-batch list of pointers, so nothing is copied.
  return prepare_batches({&X}, {&y}, uncertainty);
}

Miscalibration::Prepared Miscalibration::prepare(const std::vector<D>& X, const std::vector<D>& y,
                                                 const std::optional<std::string>& uncertainty) const {
  if (X.size() != y.size()) {
    fail<ValueError>(fmt::format("Unequal number of batches given in X ({}) and y ({}).", X.size(), y.size()));
  }
  return prepare_batches(batch_pointers(X), batch_pointers(y), uncertainty);
}

Miscalibration::Prepared Miscalibration::prepare_batches(const std::vector<const D*>& X, const std::vector<const D*>& y,
                                                         const std::optional<std::string>& uncertainty) const {
  Prepared p;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const D& xi = *X[i];
    PreparedInput in;
    D sample_uncertainty;
    D chosen;
    // This shortcut applies only without a mode and with at most two axes; anything with passes or
    // a named mode goes through _prepare_uncertainty.
    if (!uncertainty && xi.ndim() <= 2) {
      // Without passes the input is read as it is and every variance is zero: no copy of the
      // caller's arrays, and the chosen variances need no gather.
      in = _prepare_input(xi, *y[i]);
      // A vector's variance takes the (N, 1) shape that _prepare_input gives the vector itself.
      sample_uncertainty = D(xi.ndim() == 1 ? Shape{xi.size(), 1} : xi.shape(), 0.0);
      chosen = D(Shape{in.X.shape()[0]}, 0.0);
    } else {
      // A vector is made one column first, so the two-axis rules of _prepare_uncertainty apply to
      // it.
      UncertaintyResult u = xi.ndim() == 1 ? _prepare_uncertainty(xi.reshape(Shape{xi.size(), 1}), *y[i], uncertainty)
                                           : _prepare_uncertainty(xi, *y[i], uncertainty);
      in = _prepare_input(u.X, u.y);
      // the variance of the column chosen as each sample's confidence; a vector is one column
      const D& unc = u.uncertainty;
      const std::size_t n = in.X.shape()[0];
      // Picks each sample's variance at its selected column. With n = 2, k = 3 and selected [2,
      // 0], it reads unc flat 2 and flat 3.
      const std::size_t k = unc.ndim() == 2 ? unc.shape()[1] : 1;
      chosen = D(Shape{n});
      for (std::size_t r = 0; r < n; ++r) {
        chosen.flat(r) = unc.flat(r * k + static_cast<std::size_t>(in.selected.flat(r)));
      }
      sample_uncertainty = std::move(u.uncertainty);
    }
    // Detection bins every column of X (confidence plus box features); every other case bins only
    // the confidence.
    const int batch_num_features = settings_.detection && in.X.ndim() > 1 ? static_cast<int>(in.X.shape()[1]) : 1;
    // -1 marks that no batch has set the feature count yet; every later batch must match the
    // first.
    if (p.num_features == -1) {
      p.num_features = batch_num_features;
    } else if (batch_num_features != p.num_features) {
      fail<AssertionError>("Unequal number of classes/features given in batched mode.");
    }
    p.X.push_back(std::move(in.X));
    p.matched.push_back(std::move(in.matched));
    p.sample_uncertainty.push_back(std::move(sample_uncertainty));
    p.confidence_uncertainty.push_back(std::move(chosen));
    p.selected.push_back(std::move(in.selected));
  }
  // Edges are built once all batches are normalised, one set per batch.
  p.bin_bounds = _prepare_bins(p.X, p.num_features);
  return p;
}

// ------------------------------------------------------------------ binning

Miscalibration::BinningResult Miscalibration::binning(const std::vector<D>& bin_bounds, const D& samples,
                                                      const std::vector<D>& values, double nan) const {
  if (values.empty()) fail<ValueError>("binning needs at least one value array.");
  const std::size_t nf = bin_bounds.size();
  // A scalar counts as one sample, and a vector as one feature column.
  const std::size_t n = samples.ndim() == 0 ? 1 : samples.shape()[0];
  const std::size_t cols = samples.ndim() <= 1 ? 1 : samples.size() / std::max<std::size_t>(n, 1);
  // Each sample needs exactly one value per edge array.
  if (samples.ndim() > 2 || cols != nf) {
    fail<ValueError>(
        fmt::format("binning got {} edge arrays for samples of shape {}.", nf, shape_to_string(samples.shape())));
  }
  Shape grid;
  std::size_t cells = 1;
  for (std::size_t d = 0; d < nf; ++d) {
    const D& e = bin_bounds[d];
    if (e.ndim() != 1 || e.size() < 2) fail<ValueError>("Bin edges must be 1-D arrays of at least two edges.");
    for (std::size_t k = 1; k < e.size(); ++k) {
      // The negated test also rejects NaN edges, while equal neighbouring edges are allowed.
      if (!(e.flat(k - 1) <= e.flat(k))) fail<ValueError>("Bin edges must increase monotonically.");
    }
    grid.push_back(e.size() - 1);
    cells *= e.size() - 1;
  }
  check_cells(grid);
  for (const D& v : values) {
    // Every value array is averaged per cell, so each needs one entry per sample.
    if (v.size() != n) {
      fail<ValueError>(fmt::format("binning got a value array of {} entries for {} samples.", v.size(), n));
    }
  }

  BinningResult r;
  // one assignment of samples to cells, shared by every value array
  std::vector<std::int64_t> cell(n, 0);
  r.idx.assign(nf, NdArray<std::int64_t>(Shape{n}));
  for (std::size_t d = 0; d < nf; ++d) {
    const double* e = bin_bounds[d].data();
    const std::size_t B = grid[d];
    std::int64_t* idx = r.idx[d].data();
    for (std::size_t i = 0; i < n; ++i) {
      const double x = samples.flat(i * nf + d);
      std::int64_t k;
      // Edges 0, 0.5, 1 (B = 2): x = 0.2 gives 0, x = 0.5 gives upper_bound index 2 minus 1 = 1,
      // and x = 1 also gives 1, so the top edge belongs to the last bin. Below e_0 the index is -1
      // and above e_B it is B.
      if (x < e[0]) {
        k = -1;
      } else if (!(x <= e[B])) {  // above the last edge, or NaN
        k = static_cast<std::int64_t>(B);
      } else {
        // last k with e_k <= x among e_0..e_{B-1}
        k = static_cast<std::int64_t>(std::upper_bound(e, e + B, x) - e) - 1;
      }
      idx[i] = k;
      if (cell[i] >= 0) {
        // Row-major cell index: on a (3, 4) grid, bins 2 and 1 give 2*4 + 1 = 9.
        cell[i] = (k < 0 || k >= static_cast<std::int64_t>(B)) ? -1 : cell[i] * static_cast<std::int64_t>(B) + k;
      }
    }
  }
  r.num_samples_hist = D(grid, 0.0);
  double* counts = r.num_samples_hist.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (cell[i] >= 0) counts[cell[i]] += 1.0;
  }
  // A cell under the threshold gets NaN even when it has samples. For example, with a threshold of
  // 3 a cell of 2 samples gets NaN, which is then replaced by `nan`.
  const double threshold = static_cast<double>(settings_.sample_threshold);
  for (const D& v : values) {
    D sums(grid, 0.0);
    double* s = sums.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (cell[i] >= 0) s[cell[i]] += v.flat(i);
    }
    for (std::size_t c = 0; c < cells; ++c) {
      double m = counts[c] > 0 ? s[c] / counts[c] : nan_value;
      if (counts[c] < threshold) m = nan_value;
      if (std::isnan(m)) {
        m = nan;
      } else if (std::isinf(m)) {
        // An infinite mean is clamped to the largest finite double of its sign.
        m = m > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
      }
      // The sums array is overwritten in place with the means and becomes the histogram.
      s[c] = m;
    }
    r.histograms.push_back(std::move(sums));
  }
  r.edges = bin_bounds;
  return r;
}

// ------------------------------------------------------------------ gap reduction

Miscalibration::ReduceResult Miscalibration::reduce(const D& histogram, const D& distribution, int axis,
                                                    const ReduceResult* reduce_result) const {
  D weights;
  // Passing an earlier result reuses its weights, so outcome, confidence and variance are all
  // weighted by the same sample shares.
  if (reduce_result) {
    weights = reduce_result->weights;
  } else {
    const D total = distribution.sum(axis, true);
    const D ext = total.broadcast_to(distribution.shape());
    weights = D(distribution.shape(), 0.0);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      // A slice with no samples keeps weight 0. Counts [1, 3] give weights [0.25, 0.75], so a
      // histogram of [0.2, 0.6] reduces to 0.5.
      if (ext.flat(i) != 0.0) weights.flat(i) = distribution.flat(i) / ext.flat(i);
    }
  }
  D weighted = (histogram * weights).sum(axis);
  return {std::move(weighted), std::move(weights)};
}

Miscalibration::ProcessResult Miscalibration::process(const std::string& metric, const D& acc_hist, const D& conf_hist,
                                                      const D& variance_hist, const D& num_samples_hist) const {
  ProcessResult r;
  // Axis 0 is the confidence axis; for detection the box-feature axes remain, and with one feature
  // the result is the total count.
  r.samples_map = num_samples_hist.sum(0);
  const double total_samples = r.samples_map.sum();
  D deviation_map = (acc_hist - conf_hist).map([](double v) { return std::fabs(v); });
  const ReduceResult reduce_result = reduce(acc_hist, num_samples_hist, 0);
  r.acc = reduce_result.weighted_mean;
  r.conf = reduce(conf_hist, num_samples_hist, 0, &reduce_result).weighted_mean;
  r.uncertainty = reduce(variance_hist, num_samples_hist, 0, &reduce_result).weighted_mean;
  if (metric == "ace") {
    // ACE averages |gap| over non-empty confidence bins, then over the cells that hold samples.
    // Gaps [0.1, 0, 0.3] with counts [5, 0, 2] give 0.4 / 2 = 0.2. A bin under the threshold is
    // non-empty here but has a gap of 0.
    const D reduced_deviation_map = deviation_map.sum(0);
    const D non_empty_bins = (num_samples_hist != 0.0).sum(0).astype<double>();
    r.bin_map = D(reduced_deviation_map.shape(), 0.0);
    for (std::size_t i = 0; i < r.bin_map.size(); ++i) {
      if (non_empty_bins.flat(i) != 0) r.bin_map.flat(i) = reduced_deviation_map.flat(i) / non_empty_bins.flat(i);
    }
    const double cells_with_samples = static_cast<double>((r.samples_map != 0.0).count_nonzero());
    r.miscalibration = r.bin_map.sum() / cells_with_samples;
  } else if (metric == "ece") {
    // ECE weights each gap by its share of all samples: counts [5, 0, 5] and gaps [0.1, 0, 0.3]
    // give 0.5*0.1 + 0.5*0.3 = 0.2.
    const D rel_samples_hist = num_samples_hist / total_samples;
    r.miscalibration = (deviation_map * rel_samples_hist).sum();
    r.bin_map = reduce(deviation_map, num_samples_hist, 0, &reduce_result).weighted_mean;
  } else if (metric == "mce") {
    // MCE is the largest gap over all cells; bin_map keeps the largest gap along the confidence
    // axis.
    r.miscalibration = deviation_map.max();
    r.bin_map = deviation_map.max(0);
  } else {
    fail<ValueError>("Unknown miscalibration metric. This exception is fatal at this point. Fix your implementation.");
  }
  // Bins under the threshold have their gaps blanked to 0: when no bin reaches it, the score
  // rests on no bin at all, and 0 would read as perfect calibration.
  if (!any_counted_bin(num_samples_hist)) r.miscalibration = nan_value;
  return r;
}

bool Miscalibration::counted_bin(double samples) const noexcept {
  // The threshold is raised to at least 1, so an empty cell never counts, even when
  // sample_threshold is 0 or negative.
  return samples >= static_cast<double>(std::max<std::int64_t>(settings_.sample_threshold, 1));
}

bool Miscalibration::any_counted_bin(const D& num_samples_hist) const noexcept {
  return std::any_of(num_samples_hist.begin(), num_samples_hist.end(), [this](double n) { return counted_bin(n); });
}

// ------------------------------------------------------------------ measurement

namespace {
std::string checked_metric(const std::string& metric) {
  std::string lower = metric;
  // Matching ignores case, so "ECE" is accepted as "ece"; the unsigned char cast keeps tolower
  // defined for negative chars.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "ace" && lower != "ece" && lower != "mce") {
    fail<AttributeError>("Parameter 'metric' must be string 'ACE', 'ECE' or 'MCE'.");
  }
  return lower;
}

// ---- the single pass
//
// ECE, ACE and MCE need only per-cell sums of the outcome, the confidence and its variance. The
// common layouts -- one batch or several, without forward passes, with passes reduced by their
// mean or flattened into samples -- are summed straight from the caller's arrays: every row is
// normalised (clipped, its confidence chosen, passes averaged) on the fly and added to its cell,
// so nothing of the input's size is allocated. The arithmetic is that of the general
// preparation (the same pairwise sums over the passes, the same row order within a cell), so the
// results agree to the last bit. Any other input -- and every input with an error -- goes through
// the general preparation, which raises the documented errors.

// How one batch is read in place.
struct BatchLayout {
  // plain reads rows as given; mean replaces each sample by its mean over the passes; flatten
  // makes each pass's rows separate samples.
  enum class Rows { plain, mean, flatten };
  Rows rows = Rows::plain;
  // Points into the caller's array, so a layout is usable only while that array lives.
  const double* x = nullptr;  // (R, N, K) row-major; R = 1 without passes
  std::size_t passes = 1;
  std::size_t n = 0;
  std::size_t columns = 0;
  const double* y = nullptr;  // row j's outcome is y[j % y_size]
  std::size_t y_size = 0;
  bool notice = false;  // a pass axis without a mode: say that "mean" is used
  // flatten yields R*N rows, while plain and mean yield N.
  std::size_t row_count() const { return rows == Rows::flatten ? passes * n : n; }
};

using ::kalvorcore::detail::pairwise_sum;

// Mean and population variance of column c of sample i over the passes.
double pass_mean(const BatchLayout& L, std::size_t i, std::size_t c) {
  // Element (r, i, c) of (R, N, K) lies at r*N*K + i*K + c; the sum runs over r in [0, passes).
  const double* base = L.x + i * L.columns + c;
  const std::size_t stride = L.n * L.columns;
  return pairwise_sum(0, L.passes, [&](std::size_t r) { return base[r * stride]; }) / static_cast<double>(L.passes);
}
double pass_variance(const BatchLayout& L, std::size_t i, std::size_t c, double mean) {
  const double* base = L.x + i * L.columns + c;
  const std::size_t stride = L.n * L.columns;
  // Uses the same pairwise order and the same divisor as pass_mean.
  return pairwise_sum(0, L.passes,
                      [&](std::size_t r) {
                        const double d = base[r * stride] - mean;
                        return d * d;
                      }) /
         static_cast<double>(L.passes);
}

// The layout of (X, y) under `uncertainty`, or nothing when the general preparation must run.
std::optional<BatchLayout> layout_of(const MiscalibrationSettings& settings, const D& X, const D& y,
                                     const std::optional<std::string>& uncertainty) {
  BatchLayout L;
  // Only 1-3-D inputs and 1-2-D outcomes are read in place; anything else takes the general route.
  if (X.ndim() < 1 || X.ndim() > 3 || y.ndim() < 1 || y.ndim() > 2) return std::nullopt;
  std::string mode;
  if (uncertainty) {
    mode = *uncertainty;
  } else if (X.ndim() == 3) {
    mode = "mean";
    L.notice = true;
  }
  L.x = X.data();
  if (mode.empty()) {
    L.n = X.shape()[0];
    L.columns = X.ndim() == 1 ? 1 : X.shape()[1];
  } else {
    // median, mode and unknown names take the general route, which computes them or raises.
    if (mode != "mean" && mode != "flatten") return std::nullopt;
    L.rows = mode == "mean" ? BatchLayout::Rows::mean : BatchLayout::Rows::flatten;
    if (X.ndim() == 3) {
      L.passes = X.shape()[0];
      L.n = X.shape()[1];
      L.columns = X.shape()[2];
    } else {
      // one pass of (N, K), or (R, N) passes of one column, as the outcomes' last axis says
      const std::size_t rows = X.shape()[0];
      const std::size_t cols = X.ndim() == 1 ? 1 : X.shape()[1];
      const std::size_t outcomes = y.shape().back();
      // The same rule as _prepare_uncertainty: rows matching the outcomes win over columns
      // matching them.
      if (rows == outcomes) {
        L.n = rows;
        L.columns = cols;
      } else if (cols == outcomes) {
        L.passes = rows;
        L.n = cols;
        L.columns = 1;
      } else {
        return std::nullopt;
      }
    }
  }
  // An empty axis takes the general route, which raises "No samples provided.".
  if (L.passes == 0 || L.n == 0 || L.columns == 0) return std::nullopt;
  L.y = y.data();
  // Accepts one outcome per sample, or per pass and sample for flattened detection; one-hot
  // outcomes take the general route.
  if (y.ndim() == 1 && y.shape()[0] == L.n) {
    L.y_size = L.n;
  } else if (L.rows == BatchLayout::Rows::flatten && settings.detection && y.ndim() == 2 && y.shape()[0] == L.passes &&
             y.shape()[1] == L.n) {
    L.y_size = L.passes * L.n;  // an outcome per pass and sample
  } else {
    return std::nullopt;
  }
  // labels the general preparation would refuse; a branch-free scan (no floor() call per
  // label), since this pass reads as much memory as the binning itself
  const double classes = static_cast<double>(std::max<std::size_t>(L.columns, 2));
  bool valid = true;
  // Bitwise & and | keep the scan free of branches. With classes = 3: 2.0 passes, 2.5 truncates to
  // 2 and fails, -1 is out of range and casts 0 instead, and NaN fails both range tests.
  if (settings.detection || classes == 2.0) {
    // an integer in [0, 2) is 0 or 1
    for (std::size_t i = 0; i < L.y_size; ++i) valid &= (L.y[i] == 0.0) | (L.y[i] == 1.0);
  } else {
    for (std::size_t i = 0; i < L.y_size; ++i) {
      const double label = L.y[i];
      const bool in_range = (label >= 0.0) & (label < classes);
      // within the range the cast is defined; outside it 0 is cast instead
      const double whole = static_cast<double>(static_cast<std::int64_t>(in_range ? label : 0.0));
      valid &= in_range & (whole == label);
    }
  }
  if (!valid) return std::nullopt;
  return L;
}

// The layouts of all batches, or nothing when one of them needs the general preparation or
// detection batches disagree on their box features.
std::optional<std::vector<BatchLayout>> batch_layouts(const MiscalibrationSettings& settings,
                                                      const std::vector<const D*>& X, const std::vector<const D*>& y,
                                                      const std::optional<std::string>& uncertainty) {
  if (X.empty() || X.size() != y.size()) return std::nullopt;
  std::vector<BatchLayout> layouts;
  for (std::size_t b = 0; b < X.size(); ++b) {
    std::optional<BatchLayout> L = layout_of(settings, *X[b], *y[b], uncertainty);
    // Detection batches with different column counts take the general route, which raises for
    // unequal features.
    if (!L || (b > 0 && settings.detection && L->columns != layouts[0].columns)) return std::nullopt;
    layouts.push_back(*L);
  }
  return layouts;
}

double clip(double v) { return EqualWidthSums::clip(v); }

// Visits every row of a batch as the general preparation normalises it: f(values, features, hit,
// variance) with the clipped binned values (confidence first, then the box features; NaN stays
// NaN), the outcome and the variance of the confidence's column over the passes.
template <class F>
void for_each_row(const BatchLayout& L, bool detection, F&& f) {
  const std::size_t K = L.columns;
  // Detection bins all K values; otherwise only the chosen confidence is binned.
  const std::size_t nf = detection ? K : 1;
  std::vector<double> estimate(K);
  std::vector<double> values(nf);
  const bool mean = L.rows == BatchLayout::Rows::mean;
  const std::size_t rows = L.row_count();
  // the outcome index wraps instead of a division per row
  for (std::size_t j = 0, label_at = 0; j < rows; ++j, label_at = label_at + 1 == L.y_size ? 0 : label_at + 1) {
    const double* row = L.x + j * K;
    if (mean) {
      // In mean mode the row is rebuilt from pass means, and row then points at those means
      // instead of the raw data.
      for (std::size_t c = 0; c < K; ++c) estimate[c] = pass_mean(L, j, c);
      row = estimate.data();
    }
    const double label = L.y[label_at];
    std::size_t chosen;
    double hit;
    if (detection) {
      // Detection uses column 0 as the confidence and the outcome as the hit.
      for (std::size_t d = 0; d < K; ++d) values[d] = clip(row[d]);
      chosen = 0;
      hit = label;
    } else if (K <= 2) {
      chosen = K - 1;
      values[0] = clip(row[chosen]);
      hit = label;
    } else {
      // argmax of the clipped row: the first index on ties, the first NaN is the maximum
      chosen = 0;
      double best = clip(row[0]);
      for (std::size_t c = 1; c < K && !std::isnan(best); ++c) {
        const double v = clip(row[c]);
        if (std::isnan(v) || v > best) {
          best = v;
          chosen = c;
        }
      }
      values[0] = best;
      hit = static_cast<double>(chosen) == label ? 1.0 : 0.0;
    }
    // In mean mode row[chosen] is the pass mean, which is the centre of the variance; plain and
    // flattened rows have zero variance.
    const double variance = mean ? pass_variance(L, j, chosen, row[chosen]) : 0.0;
    f(values.data(), nf, hit, variance);
  }
}

struct CellSums {
  Shape grid;
  // Each vector has one entry per cell, in the same row-major order binning uses.
  std::vector<double> counts, matched, confidence, variance;
  std::vector<D> edges;
  // over every row in order, those in no bin included: the outcomes and the clipped confidences
  double total_matched = 0.0;
  double total_confidence = 0.0;
  std::size_t rows = 0;
};

// Bin k holds e_k <= x < e_{k+1} (the last also x == e_B); clipped values always lie within
// [e_0, e_B] = [0, 1]. With equal widths x*B is a first guess that the edge comparisons correct,
// so the result equals a search over the same edges.
std::size_t bin_of(double x, const double* e, std::size_t B, bool equal_widths) {
  if (!equal_widths) return static_cast<std::size_t>(std::upper_bound(e, e + B, x) - e) - 1;
  return EqualWidthSums::bin_of(x, e, B);
}

// One batch's cell sums in one pass (two with quantile edges: the first finds them); with
// `totals`, the row totals too (left out where unused: they lengthen the tight loop).
template <bool totals>
CellSums batch_sums(const MiscalibrationSettings& settings, const BatchLayout& L,
                    const std::vector<std::int64_t>& bins) {
  // Bin counts come from fitting_bins, which keeps their product under max_histogram_cells and
  // every count at least 1.
  const std::size_t nf = bins.size();
  CellSums out;
  std::vector<D> edges;
  std::size_t cells = 1;
  for (std::int64_t b : bins) {
    out.grid.push_back(static_cast<std::size_t>(b));
    cells *= static_cast<std::size_t>(b);
    // Equal-width edges from 0 to 1 are the default, since clipped values lie in that range.
    edges.push_back(linspace(0.0, 1.0, static_cast<std::size_t>(b) + 1));
  }
  if (!settings.equal_intervals) {
    // the quantiles of each feature's finite values, first and last edge 0 and 1; no finite
    // value keeps the equal widths (as _prepare_bins)
    std::vector<std::vector<double>> finite(nf);
    for (auto& v : finite) v.reserve(L.row_count());
    // The lambda captures a pointer to the per-feature lists so the extra pass can append to them.
    std::vector<std::vector<double>>* sink = &finite;
    for_each_row(L, settings.detection, [sink](const double* values, std::size_t count, double, double) {
      for (std::size_t d = 0; d < count; ++d) {
        if (std::isfinite(values[d])) (*sink)[d].push_back(values[d]);
      }
    });
    for (std::size_t d = 0; d < nf; ++d) {
      if (finite[d].empty()) continue;
      // Same levels and pinned outer edges as _prepare_bins, so both routes get the same edges.
      D q = quantile(D(std::move(finite[d])), edges[d].to_vector());
      q.flat(0) = 0.0;
      q.flat(q.size() - 1) = 1.0;
      edges[d] = std::move(q);
    }
  }
  out.edges = edges;
  out.counts.assign(cells, 0.0);
  out.matched.assign(cells, 0.0);
  out.confidence.assign(cells, 0.0);
  out.variance.assign(cells, 0.0);
  const bool equal = settings.equal_intervals;
  // Fast path: one binned confidence and equal widths, and no pass means, so every variance stays
  // 0.
  if (!settings.detection && equal && L.rows != BatchLayout::Rows::mean) {
    // the common case in a tight loop: one binned value per row, no variance
    const std::size_t K = L.columns;
    const std::size_t B = out.grid[0];
    const double* e = edges[0].data();
    double* cnt = out.counts.data();
    double* acc = out.matched.data();
    double* conf = out.confidence.data();
    const std::size_t rows = L.row_count();
    double total_hit = 0.0;
    double total_best = 0.0;
    for (std::size_t j = 0, label_at = 0; j < rows; ++j, label_at = label_at + 1 == L.y_size ? 0 : label_at + 1) {
      const double* row = L.x + j * K;
      double best;
      double hit;
      if (K <= 2) {
        best = clip(row[K - 1]);
        hit = L.y[label_at];
      } else {
        std::size_t arg = 0;
        best = clip(row[0]);
        for (std::size_t c = 1; c < K && !std::isnan(best); ++c) {
          const double v = clip(row[c]);
          if (std::isnan(v) || v > best) {
            best = v;
            arg = c;
          }
        }
        hit = static_cast<double>(arg) == L.y[label_at] ? 1.0 : 0.0;
      }
      if constexpr (totals) {
        total_hit += hit;
        total_best += best;
      }
      // Totals are added before this test, so a NaN confidence still enters the outcome and
      // confidence totals.
      if (std::isnan(best)) continue;  // in no bin
      const std::size_t k = bin_of(best, e, B, true);
      cnt[k] += 1.0;
      acc[k] += hit;
      conf[k] += best;
    }
    out.total_matched = total_hit;
    out.total_confidence = total_best;
    out.rows = rows;
    return out;
  }
  out.rows = L.row_count();
  for_each_row(L, settings.detection, [&](const double* values, std::size_t count, double hit, double variance) {
    if constexpr (totals) {
      out.total_matched += hit;
      out.total_confidence += values[0];
    }
    std::size_t cell = 0;
    // A NaN in any feature drops the row from every cell; the totals are already added by then.
    for (std::size_t d = 0; d < count; ++d) {
      if (std::isnan(values[d])) return;  // in no bin
      cell = cell * out.grid[d] + bin_of(values[d], edges[d].data(), out.grid[d], equal);
    }
    out.counts[cell] += 1.0;
    out.matched[cell] += hit;
    out.confidence[cell] += values[0];
    out.variance[cell] += variance;
  });
  return out;
}

// Per-cell means as binning() reports them: NaN when empty or below the sample threshold, then NaN
// becomes `nan` and +-inf the largest finite doubles.
D cell_means(const Shape& grid, const std::vector<double>& sums, const std::vector<double>& counts, double threshold,
             double nan) {
  D out(grid, 0.0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    // An empty cell gets NaN from the division test, even with a threshold of 0.
    double m = counts[c] > 0 ? sums[c] / counts[c] : nan_value;
    if (counts[c] < threshold) m = nan_value;
    if (std::isnan(m)) {
      m = nan;
    } else if (std::isinf(m)) {
      m = m > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }
    out.flat(c) = m;
  }
  return out;
}

// The bin counts of batches with `features` features, or nothing when they do not fit.
std::optional<std::vector<std::int64_t>> fitting_bins(const MiscalibrationSettings& settings, std::size_t features) {
  std::vector<std::int64_t> counts;
  // An integer count is repeated per feature. A list of the wrong length returns nothing, so the
  // general route raises its error.
  if (const auto* b = std::get_if<std::int64_t>(&settings.bins)) {
    counts.assign(features, *b);
  } else {
    counts = std::get<std::vector<std::int64_t>>(settings.bins);
    if (counts.size() != features) return std::nullopt;
  }
  std::size_t cells = 1;
  for (std::int64_t b : counts) {
    // Same overflow-free test as check_cells; the constructor has already ensured b >= 1, so the
    // division is defined.
    if (cells > max_histogram_cells / static_cast<std::size_t>(b)) return std::nullopt;
    cells *= static_cast<std::size_t>(b);
  }
  return counts;
}

// Every batch weighs the same: element-wise means over a new leading batch axis.
Miscalibration::Measurement average(std::vector<Miscalibration::ProcessResult>& results) {
  Miscalibration::Measurement m;
  // With no batches every output is a NaN scalar.
  if (results.empty()) {
    m.score = nan_value;
    m.bin_map = m.samples_map = m.uncertainty_map = D::scalar(nan_value);
    return m;
  }
  const double batches = static_cast<double>(results.size());
  // Sums one map element-wise over all batches, then divides by the batch count.
  auto mean_over = [&](D Miscalibration::ProcessResult::*map) {
    D acc = results[0].*map;
    for (std::size_t i = 1; i < results.size(); ++i) acc += results[i].*map;
    return acc / batches;
  };
  double score_sum = 0.0;
  // A NaN score in any batch makes the average NaN.
  for (const auto& r : results) score_sum += r.miscalibration;
  m.score = score_sum / batches;
  m.bin_map = mean_over(&Miscalibration::ProcessResult::bin_map);
  m.samples_map = mean_over(&Miscalibration::ProcessResult::samples_map);
  // The variance averaged over batches is turned into a standard deviation.
  m.uncertainty_map = mean_over(&Miscalibration::ProcessResult::uncertainty).map([](double v) { return std::sqrt(v); });
  return m;
}

}  // namespace

std::optional<Miscalibration::Measurement> Miscalibration::measure_single_pass(
    const std::vector<const D*>& X, const std::vector<const D*>& y, const std::string& metric,
    const std::optional<std::string>& uncertainty) const {
  const std::optional<std::vector<BatchLayout>> found = batch_layouts(settings_, X, y, uncertainty);
  if (!found) return std::nullopt;
  const std::vector<BatchLayout>& layouts = *found;
  const std::optional<std::vector<std::int64_t>> bins =
      fitting_bins(settings_, settings_.detection ? layouts[0].columns : 1);
  if (!bins) return std::nullopt;
  // Blanked cells become 0 in every histogram, as the general route's process input expects.
  const double threshold = static_cast<double>(settings_.sample_threshold);
  std::vector<ProcessResult> results;
  for (const BatchLayout& L : layouts) {
    // The notice is printed once per batch that had passes without a mode.
    if (L.notice) std::cout << "Input data is 3D but uncertainty type not specified. Using 'mean'." << std::endl;
    const CellSums sums = batch_sums<true>(settings_, L, *bins);
    D counts(sums.grid, 0.0);
    std::copy(sums.counts.begin(), sums.counts.end(), counts.begin());
    results.push_back(process(metric, cell_means(sums.grid, sums.matched, sums.counts, threshold, 0.0),
                              cell_means(sums.grid, sums.confidence, sums.counts, threshold, 0.0),
                              cell_means(sums.grid, sums.variance, sums.counts, threshold, 0.0), counts));
  }
  return average(results);
}

std::optional<Miscalibration::BatchBinnings> Miscalibration::binned_in_place(
    const std::vector<const D*>& X, const std::vector<const D*>& y,
    const std::optional<std::string>& uncertainty) const {
  // A single threshold: the vector overload is run and its only result returned.
  std::optional<std::vector<BatchBinnings>> out = binned_in_place(X, y, uncertainty, {settings_.sample_threshold});
  if (!out) return std::nullopt;
  return std::move(out->front());
}

std::optional<std::vector<Miscalibration::BatchBinnings>> Miscalibration::binned_in_place(
    const std::vector<const D*>& X, const std::vector<const D*>& y, const std::optional<std::string>& uncertainty,
    const std::vector<std::int64_t>& thresholds) const {
  const std::optional<std::vector<BatchLayout>> found = batch_layouts(settings_, X, y, uncertainty);
  if (!found) return std::nullopt;
  const std::vector<BatchLayout>& layouts = *found;
  const std::size_t features = settings_.detection ? layouts[0].columns : 1;
  const std::optional<std::vector<std::int64_t>> bins = fitting_bins(settings_, features);
  if (!bins) return std::nullopt;
  std::vector<BatchBinnings> out(thresholds.size());
  for (BatchBinnings& at : out) {
    at.num_features = static_cast<int>(features);
    at.batches.reserve(layouts.size());
  }
  for (const BatchLayout& L : layouts) {
    if (L.notice) std::cout << "Input data is 3D but uncertainty type not specified. Using 'mean'." << std::endl;
    // One summation per batch serves every threshold; only the cell means differ between
    // thresholds.
    const CellSums sums = batch_sums<true>(settings_, L, *bins);
    const double rows = static_cast<double>(sums.rows);
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
      const double threshold = static_cast<double>(thresholds[t]);
      BatchBinning batch;
      BinningResult& r = batch.binning;
      r.histograms.reserve(3);
      r.histograms.push_back(cell_means(sums.grid, sums.matched, sums.counts, threshold, 0.0));
      r.histograms.push_back(cell_means(sums.grid, sums.confidence, sums.counts, threshold, 0.0));
      r.histograms.push_back(cell_means(sums.grid, sums.variance, sums.counts, threshold, 0.0));
      r.num_samples_hist = D(sums.grid, 0.0);
      std::copy(sums.counts.begin(), sums.counts.end(), r.num_samples_hist.begin());
      r.edges = sums.edges;
      // These means cover every row, binned or not; layout_of has already rejected empty batches,
      // so rows is above 0.
      batch.mean_matched = sums.total_matched / rows;
      batch.mean_confidence = sums.total_confidence / rows;
      out[t].batches.push_back(std::move(batch));
    }
  }
  return out;
}

EqualWidthSums::EqualWidthSums(std::int64_t bins) {
  if (bins < 1) fail<ValueError>(fmt::format("Parameter 'bins' must be at least 1, got {}.", bins));
  bins_ = static_cast<std::size_t>(bins);
  // Always equal-width edges from 0 to 1.
  edges_ = linspace(0.0, 1.0, bins_ + 1);
  counts_.assign(bins_, 0.0);
  matched_.assign(bins_, 0.0);
  confidence_.assign(bins_, 0.0);
}

void EqualWidthSums::add_rows(std::span<const double> confidence, std::span<const double> hit) noexcept {
  const double* e = edges_.data();
  double* counts = counts_.data();
  double* matched = matched_.data();
  double* conf = confidence_.data();
  // The totals are kept in locals through the loop and stored once after it.
  double total_matched = total_matched_, total_confidence = total_confidence_;
  for (std::size_t j = 0; j < confidence.size(); ++j) {
    const double x = confidence[j], h = hit[j];
    const std::size_t k = bin_of(x, e, bins_);
    counts[k] += 1.0;
    matched[k] += h;
    conf[k] += x;
    total_matched += h;
    total_confidence += x;
  }
  total_matched_ = total_matched;
  total_confidence_ = total_confidence;
  // rows_ counts every row added so far, and binning() divides by it.
  rows_ += confidence.size();
}

Miscalibration::BatchBinning EqualWidthSums::binning(std::int64_t sample_threshold) const {
  const Shape grid{bins_};
  const double threshold = static_cast<double>(sample_threshold);
  Miscalibration::BatchBinning batch;
  Miscalibration::BinningResult& r = batch.binning;
  r.histograms.reserve(3);
  r.histograms.push_back(cell_means(grid, matched_, counts_, threshold, 0.0));
  r.histograms.push_back(cell_means(grid, confidence_, counts_, threshold, 0.0));
  // Rows added here carry no variance, so the variance histogram holds only zeros, blanked like
  // the others.
  r.histograms.push_back(cell_means(grid, std::vector<double>(bins_, 0.0), counts_, threshold, 0.0));
  r.num_samples_hist = D(grid, 0.0);
  std::copy(counts_.begin(), counts_.end(), r.num_samples_hist.begin());
  r.edges = {edges_};
  const double rows = static_cast<double>(rows_);
  // Before any rows are added rows_ is 0, and both means come out as 0/0.
  batch.mean_matched = total_matched_ / rows;
  batch.mean_confidence = total_confidence_ / rows;
  return batch;
}

Miscalibration::BinningResult Miscalibration::binned(const D& X, const D& y) const {
  // Without a mode; the totals are not needed here, so batch_sums runs with them off.
  if (const std::optional<BatchLayout> L = layout_of(settings_, X, y, std::nullopt)) {
    if (const auto bins = fitting_bins(settings_, settings_.detection ? L->columns : 1)) {
      if (L->notice) std::cout << "Input data is 3D but uncertainty type not specified. Using 'mean'." << std::endl;
      const CellSums sums = batch_sums<false>(settings_, *L, *bins);
      const double threshold = static_cast<double>(settings_.sample_threshold);
      BinningResult r;
      r.histograms = {cell_means(sums.grid, sums.matched, sums.counts, threshold, 0.0),
                      cell_means(sums.grid, sums.confidence, sums.counts, threshold, 0.0),
                      cell_means(sums.grid, sums.variance, sums.counts, threshold, 0.0)};
      r.num_samples_hist = D(sums.grid, 0.0);
      std::copy(sums.counts.begin(), sums.counts.end(), r.num_samples_hist.begin());
      r.edges = sums.edges;
      return r;
    }
  }
  const Prepared p = prepare(X, y);
  const D& batch_X = p.X.front();
  // Value order is outcome, confidence (column 0) and chosen variance; this is the order process
  // reads them in.
  return binning(p.bin_bounds.front(), batch_X,
                 {p.matched.front(), column(batch_X, 0), p.confidence_uncertainty.front()});
}

Miscalibration::Measurement Miscalibration::_measure(const D& X, const D& y, const std::string& metric,
                                                     const std::optional<std::string>& uncertainty) const {
  // The metric is checked before any data is read, so an unknown name raises first.
  const std::string name = checked_metric(metric);
  if (auto m = measure_single_pass({&X}, {&y}, name, uncertainty)) return std::move(*m);
  return measure_prepared(prepare(X, y, uncertainty), name);
}

Miscalibration::Measurement Miscalibration::_measure(const std::vector<D>& X, const std::vector<D>& y,
                                                     const std::string& metric,
                                                     const std::optional<std::string>& uncertainty) const {
  const std::string name = checked_metric(metric);
  // A count mismatch skips the single pass; prepare then raises for it.
  if (X.size() == y.size()) {
    if (auto m = measure_single_pass(batch_pointers(X), batch_pointers(y), name, uncertainty)) return std::move(*m);
  }
  return measure_prepared(prepare(X, y, uncertainty), name);
}

Miscalibration::Measurement Miscalibration::measure_prepared(const Prepared& p, const std::string& metric) const {
  std::vector<ProcessResult> results;
  for (std::size_t b = 0; b < p.X.size(); ++b) {
    const D& batch_X = p.X[b];
    const BinningResult h =
        binning(p.bin_bounds[b], batch_X, {p.matched[b], column(batch_X, 0), p.confidence_uncertainty[b]});
    results.push_back(process(metric, h.histograms[0], h.histograms[1], h.histograms[2], h.num_samples_hist));
  }
  return average(results);
}

// ------------------------------------------------------------------ frequency

Miscalibration::FrequencyResult Miscalibration::frequency(const D& X, const D& y,
                                                          const std::optional<std::string>& uncertainty) const {
  return frequency(std::vector<D>{X}, std::vector<D>{y}, uncertainty);
}

Miscalibration::FrequencyResult Miscalibration::frequency(const std::vector<D>& X, const std::vector<D>& y,
                                                          const std::optional<std::string>& uncertainty) const {
  // Frequency always uses the general route, since it needs each sample's bin indices.
  Prepared p = prepare(X, y, uncertainty);
  FrequencyResult f;
  // Per-sample variances are turned into standard deviations.
  for (const D& u : p.sample_uncertainty) f.sample_uncertainty.push_back(u.map([](double v) { return std::sqrt(v); }));
  for (std::size_t b = 0; b < p.X.size(); ++b) {
    const D& batch_X = p.X[b];
    // The only value binned is the confidence, and blank cells get NaN, so histograms[0] holds
    // each cell's mean confidence.
    const BinningResult h = binning(p.bin_bounds[b], batch_X, {column(batch_X, 0)}, nan_value);
    const std::size_t n = batch_X.shape()[0];
    const Shape& grid = h.num_samples_hist.shape();
    D freq(Shape{n});
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t flat = 0;
      bool inside = true;
      for (std::size_t d = 0; d < grid.size(); ++d) {
        const std::int64_t k = h.idx[d].flat(i);
        inside = inside && k >= 0 && k < static_cast<std::int64_t>(grid[d]);
        // Builds the same row-major index binning uses; max(k, 0) avoids casting a negative index,
        // and `inside` has already marked that sample as outside.
        flat = flat * grid[d] + static_cast<std::size_t>(std::max<std::int64_t>(k, 0));
      }
      // a sample in no bin has no bin mean: NaN
      freq.flat(i) = inside ? h.histograms[0].flat(flat) : nan_value;
    }
    f.sample_frequency.push_back(std::move(freq));
    f.num_samples.push_back(h.num_samples_hist);
  }
  // p.X is moved out only after the loop has finished reading it.
  f.X_mean = std::move(p.X);
  f.bin_bounds = std::move(p.bin_bounds);
  f.num_features = p.num_features;
  return f;
}

}  // namespace kalvorcore::orvik::metrics
