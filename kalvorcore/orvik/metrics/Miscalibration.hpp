#pragma once

// The binning engine behind every binned calibration measurement (ECE, ACE, MCE, the
// reliability diagrams, QCE, PICP).
//
// Input of one batch: confidences X and ground truth y.
//   classification, C confidence columns: X (N, C) (a vector (N) is one column); y labels (N)
//     or (N, 1), or one-hot/score rows (N, K). C <= 2 is a two-class problem (the confidence of
//     class 1 is binned: column 1 of a two-column X, or the single column), C >= 3 a top-label
//     problem (the largest confidence is binned and matched = argmax == label). Labels must be
//     integers in 0..C-1 (0 or 1 for C <= 2).
//   detection: X (N, 1 + F): the confidence then F box features, every column binned; y the
//     0/1 match flags (N).
//   Either may carry a leading axis of R stochastic forward passes, (R, N, K), reduced as the
//   uncertainty mode says ("mean", "median", "mode", "flatten"; none with three axes prints
//   "Input data is 3D but uncertainty type not specified. Using 'mean'." and uses "mean").
// Confidences are clipped to [eps, 1 - eps] (eps = 2^-52) before anything else looks at them.
//
// Errors are raised marked expected: AssertionError, ValueError, RuntimeError,
// NotImplementedError, AttributeError with the messages documented per operation.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::orvik::metrics {

// The address of every batch, for the entries that take batches by address.
inline std::vector<const NdArray<double>*> batch_pointers(const std::vector<NdArray<double>>& batches) {
  std::vector<const NdArray<double>*> out;
  out.reserve(batches.size());
  for (const NdArray<double>& b : batches) out.push_back(&b);
  return out;
}

// One bin count for every feature, or one count per feature (confidence first).
using Bins = std::variant<std::int64_t, std::vector<std::int64_t>>;

// The largest histogram (product of the bin counts) the engine builds.
inline constexpr std::size_t max_histogram_cells = 10'000'000;

struct MiscalibrationSettings {
  Bins bins = std::int64_t{10};
  bool equal_intervals = true;  // false: inner edges at the batch's quantiles
  bool detection = false;
  std::int64_t sample_threshold = 1;  // bins with fewer samples get their means blanked
};

class KALVOR_API Miscalibration {
 public:
  // ValueError "Parameter 'bins' must be at least 1, got 0." for a count below 1. A
  // sample_threshold of 1 or less blanks no populated bin.
  explicit Miscalibration(MiscalibrationSettings settings = {});
  virtual ~Miscalibration() = default;

  const MiscalibrationSettings& settings() const noexcept { return settings_; }
  const Bins& bins() const noexcept { return settings_.bins; }
  bool equal_intervals() const noexcept { return settings_.equal_intervals; }
  bool detection() const noexcept { return settings_.detection; }
  std::int64_t sample_threshold() const noexcept { return settings_.sample_threshold; }

  // ---- one batch, normalised
  struct PreparedInput {
    NdArray<double> X;               // (N, 1) classification; (N, 1 + F) detection
    NdArray<double> y;               // (N) labels after squeezing and one-hot conversion
    NdArray<double> matched;         // (N) 0/1 correctness (two-class and detection: the labels)
    NdArray<std::int64_t> selected;  // (N) the column of the input X that was chosen per row
  };
  // AssertionError "Fatal error: invalid number of dimensions." (X with more than two axes),
  // "No samples provided." (empty y), "Unequal number of samples given in X and y.";
  // ValueError "On detection, only binary values for y are valid." (detection target other than
  // 0 or 1, or y with two axes); ValueError "Label 3 is not a class of the 3 confidence columns."
  // for a label outside 0..C-1.
  PreparedInput _prepare_input(const NdArray<double>& X, const NdArray<double>& y) const;

  // ---- forward passes
  struct UncertaintyResult {
    NdArray<double> X;            // passes reduced: (N, K); "flatten": (R*N, K)
    NdArray<double> y;            // targets aligned with X
    NdArray<double> uncertainty;  // population variance over the passes, X's shape; zeros without
  };
  // Modes: none, "mean", "median", "mode", "flatten". ValueError
  // "Input data is incosistent for uncertainty mode." (two-axis X matching no axis of y);
  // ValueError "Separate ground-truth information is provided for each probability forward pass
  // but uncertainty type 'mean', 'median' or 'mode' is specified."; NotImplementedError
  // "Uncertainty type 'x' is not implemented.".
  UncertaintyResult _prepare_uncertainty(const NdArray<double>& X, const NdArray<double>& y,
                                         const std::optional<std::string>& uncertainty) const;
  // Over the passes of X (R, N, K): (estimate (N, K), population variance (N, K)).
  std::pair<NdArray<double>, NdArray<double>> _mean(const NdArray<double>& X) const;
  std::pair<NdArray<double>, NdArray<double>> _median(const NdArray<double>& X) const;
  // Estimate: midpoint of hpdi(passes, 0.05).
  std::pair<NdArray<double>, NdArray<double>> _mode(const NdArray<double>& X) const;
  // Passes spread into samples: X (R*N, K), row r*N + n = sample n of pass r; targets tiled along
  // the sample axis in the same order ((R, N[, C]) targets reshaped, (N[, C]) repeated R times).
  std::pair<NdArray<double>, NdArray<double>> _flatten(const NdArray<double>& X, const NdArray<double>& y) const;

  // ---- bin edges: per batch, per feature, B_d + 1 edges
  using BinBounds = std::vector<std::vector<NdArray<double>>>;
  // Equal-width edges linspace(lo_d, hi_d, B_d + 1), or with equal_intervals off the linear
  // quantiles of column d at those levels with the first and last edge set to 0.0 and 1.0.
  // `min_`/`max_` hold one value for every feature or one per feature. AttributeError
  // "Length of 'bins' parameter must match number of features."; ValueError
  // "Quantiles must be in the range [0, 1]" (quantile levels outside [0, 1]); ValueError
  // "No samples provided." for an empty batch in quantile mode; IndexError when a batch has
  // fewer columns than features.
  BinBounds _prepare_bins(const std::vector<NdArray<double>>& X, int num_features,
                          const std::vector<double>& min_ = {0.0}, const std::vector<double>& max_ = {1.0}) const;
  // One batch's edges for regression values `var` (N, n_dims) or (N): per dimension from the
  // column's minimum to its maximum, or from range_[d]. AssertionError
  // "Parameter 'range_' must have the same length as number of dimensions.".
  std::vector<NdArray<double>> _prepare_bins_regression(
      const NdArray<double>& var, std::size_t n_dims,
      const std::optional<std::vector<std::pair<double, double>>>& range_) const;

  // ---- batches
  struct Prepared {
    std::vector<NdArray<double>> X;                   // per batch, (N, 1) or (N, 1 + F)
    std::vector<NdArray<double>> matched;             // per batch, (N)
    std::vector<NdArray<double>> sample_uncertainty;  // per batch, the input's column layout (N, K)
    // per batch, (N): the variance of the column chosen as the confidence of each sample
    std::vector<NdArray<double>> confidence_uncertainty;
    // per batch, (N): the column of the (pass-reduced) input chosen as each sample's confidence
    std::vector<NdArray<std::int64_t>> selected;
    BinBounds bin_bounds;
    int num_features = -1;  // -1 when no batch was processed
  };
  // One batch.
  Prepared prepare(const NdArray<double>& X, const NdArray<double>& y,
                   const std::optional<std::string>& uncertainty = std::nullopt) const;
  // Batched: pair i is (X[i], y[i]). ValueError "Unequal number of batches given in X (2) and y (3)."
  // AssertionError "Unequal number of classes/features given in batched mode.".
  Prepared prepare(const std::vector<NdArray<double>>& X, const std::vector<NdArray<double>>& y,
                   const std::optional<std::string>& uncertainty = std::nullopt) const;

  // ---- binning statistics
  struct BinningResult {
    std::vector<NdArray<double>> histograms;  // per value array: mean per cell, shape (B_0, ..., B_{D-1})
    NdArray<double> num_samples_hist;         // samples per cell (never blanked)
    std::vector<NdArray<double>> edges;       // the edges used
    std::vector<NdArray<std::int64_t>> idx;   // per feature: bin of each sample, -1 below, B_d above/NaN
  };
  // Cell membership: bin k of feature d holds e_k <= x < e_{k+1}, the last bin also x == e_B;
  // values outside the edges or NaN lie in no bin (repeated edges give empty bins). A cell's mean
  // is NaN when empty; cells with fewer than sample_threshold samples are blanked; then NaN
  // becomes `nan` and +-inf the largest finite doubles.
  // ValueError for: no value arrays ("binning needs at least one value array."), edge arrays not
  // matching the sample columns, decreasing edges, value arrays of another length than N, a grid
  // larger than max_histogram_cells.
  BinningResult binning(const std::vector<NdArray<double>>& bin_bounds, const NdArray<double>& samples,
                        const std::vector<NdArray<double>>& values, double nan = 0.0) const;

  // The binning of one batch (X, y), read as prepare(X, y) reads it: what binning() reports
  // over the prepared batch for the value arrays {matched, confidence, variance of the
  // confidence} with nan = 0 -- histograms, num_samples_hist and edges; idx is left empty.
  // The common layouts are summed in one pass over the caller's arrays (as _measure does);
  // any other input runs prepare and binning, which raise their errors.
  BinningResult binned(const NdArray<double>& X, const NdArray<double>& y) const;

  // Every batch's binning as prepare(X, y, uncertainty) and binning() give it (the value arrays
  // {matched, confidence, variance of the confidence}, nan = 0; idx left empty), with the mean
  // outcome and the mean clipped confidence over all of the batch's prepared rows (NaN when a
  // confidence is NaN) -- summed in one pass over the caller's arrays, nothing of their size
  // allocated. Nothing for an input the general preparation must read (it raises the errors).
  struct BatchBinning {
    BinningResult binning;
    double mean_matched = 0.0;
    double mean_confidence = 0.0;
  };
  struct BatchBinnings {
    std::vector<BatchBinning> batches;
    int num_features = -1;
  };
  std::optional<BatchBinnings> binned_in_place(const std::vector<const NdArray<double>*>& X,
                                               const std::vector<const NdArray<double>*>& y,
                                               const std::optional<std::string>& uncertainty) const;
  // The same from one pass for several sample thresholds: element t is what an engine with
  // sample_threshold thresholds[t] (and this one's other settings) gives. The samples are
  // summed once; each threshold blanks its bins only when the means are formed.
  std::optional<std::vector<BatchBinnings>> binned_in_place(const std::vector<const NdArray<double>*>& X,
                                                            const std::vector<const NdArray<double>*>& y,
                                                            const std::optional<std::string>& uncertainty,
                                                            const std::vector<std::int64_t>& thresholds) const;

  // ---- gap reduction
  struct ReduceResult {
    NdArray<double> weighted_mean;
    NdArray<double> weights;  // distribution / its total along axis (0 where the total is 0)
  };
  // Weighted mean of `histogram` along `axis`; `reduce_result` reuses earlier weights.
  ReduceResult reduce(const NdArray<double>& histogram, const NdArray<double>& distribution, int axis,
                      const ReduceResult* reduce_result = nullptr) const;
  struct ProcessResult {
    double miscalibration = 0.0;
    NdArray<double> bin_map;      // per feature cell (rank 0 with one feature)
    NdArray<double> acc;          // sample-weighted accuracy per feature cell
    NdArray<double> conf;         // sample-weighted confidence per feature cell
    NdArray<double> uncertainty;  // sample-weighted uncertainty per feature cell
    NdArray<double> samples_map;  // samples per feature cell
  };
  // metric "ece": sum n*g / N; "ace": mean gap over the non-empty bins of each cell, averaged
  // over the cells with samples; "mce": the largest gap. g = |acc - conf| per bin. The score is
  // NaN when no bin is counted (see counted_bin): every gap is then a blanked 0.
  // ValueError "Unknown miscalibration metric. This exception is fatal at this point. Fix your
  // implementation." for any other name (exact, lower case).
  ProcessResult process(const std::string& metric, const NdArray<double>& acc_hist, const NdArray<double>& conf_hist,
                        const NdArray<double>& variance_hist, const NdArray<double>& num_samples_hist) const;
  // A bin is counted when it holds at least sample_threshold samples, and at least one (a
  // threshold of 1 or less counts every populated bin).
  bool counted_bin(double samples) const noexcept;
  bool any_counted_bin(const NdArray<double>& num_samples_hist) const noexcept;

  // ---- measurement
  struct Measurement {
    double score = 0.0;               // mean of the batch scores; NaN without batches
    NdArray<double> bin_map;          // mean of the batch maps
    NdArray<double> samples_map;      // mean of the batch sample maps
    NdArray<double> uncertainty_map;  // sqrt of the mean of the batch uncertainty maps
  };
  // AttributeError "Parameter 'metric' must be string 'ACE', 'ECE' or 'MCE'." unless the
  // lower-case metric is "ace", "ece" or "mce".
  Measurement _measure(const NdArray<double>& X, const NdArray<double>& y, const std::string& metric,
                       const std::optional<std::string>& uncertainty = std::nullopt) const;
  Measurement _measure(const std::vector<NdArray<double>>& X, const std::vector<NdArray<double>>& y,
                       const std::string& metric, const std::optional<std::string>& uncertainty = std::nullopt) const;

  // ---- per-sample bin frequency
  struct FrequencyResult {
    std::vector<NdArray<double>> X_mean;              // prepared confidences per batch
    std::vector<NdArray<double>> sample_frequency;    // per sample: mean confidence of its bin (NaN if blanked)
    std::vector<NdArray<double>> sample_uncertainty;  // sqrt of the per-sample variance
    std::vector<NdArray<double>> num_samples;         // the count histogram per batch
    BinBounds bin_bounds;
    int num_features = -1;
  };
  FrequencyResult frequency(const NdArray<double>& X, const NdArray<double>& y,
                            const std::optional<std::string>& uncertainty = std::string("mean")) const;
  FrequencyResult frequency(const std::vector<NdArray<double>>& X, const std::vector<NdArray<double>>& y,
                            const std::optional<std::string>& uncertainty = std::string("mean")) const;

 private:
  std::vector<std::int64_t> bin_counts(int num_features) const;
  Prepared prepare_batches(const std::vector<const NdArray<double>*>& X, const std::vector<const NdArray<double>*>& y,
                           const std::optional<std::string>& uncertainty) const;
  Measurement measure_prepared(const Prepared& prepared, const std::string& metric) const;
  // The common layouts summed straight from the inputs; nothing when the general path must run.
  std::optional<Measurement> measure_single_pass(const std::vector<const NdArray<double>*>& X,
                                                 const std::vector<const NdArray<double>*>& y,
                                                 const std::string& metric,
                                                 const std::optional<std::string>& uncertainty) const;

  MiscalibrationSettings settings_;
};

// The per-bin sums of one confidence population over equal-width bins on [0, 1] (one
// feature, no forward passes), for a caller that sums several populations in one pass of its
// own instead of handing each to the engine as an array. Rows added in the order the engine
// would read them give the very sums of its own pass (the same additions in the same order
// per bin), so binning() equals what binned() and binned_in_place report for those arrays.
class KALVOR_API EqualWidthSums {
 public:
  // ValueError as the engine for a count below 1.
  explicit EqualWidthSums(std::int64_t bins);

  // A confidence as the engine reads it: clipped to [eps, 1 - eps] (eps = 2^-52).
  static double clip(double v) noexcept {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    return v < eps ? eps : (v > 1.0 - eps ? 1.0 - eps : v);
  }
  // The bin of a clipped confidence (never NaN): x*B as a first guess that the edge
  // comparisons correct, so that it equals a search over the edges.
  [[gnu::always_inline]] static std::size_t bin_of(double x, const double* e, std::size_t B) noexcept {
    std::size_t k = std::min(static_cast<std::size_t>(x * static_cast<double>(B)), B - 1);
    while (k > 0 && x < e[k]) --k;
    while (k + 1 < B && x >= e[k + 1]) ++k;
    return k;
  }
  // One row: its clipped confidence (not NaN) and outcome.
  [[gnu::always_inline]] void add(double confidence, double hit) noexcept {
    const std::size_t k = bin_of(confidence, edges_.data(), bins_);
    counts_[k] += 1.0;
    matched_[k] += hit;
    confidence_[k] += confidence;
    total_matched_ += hit;
    total_confidence_ += confidence;
    ++rows_;
  }
  // add(confidence[j], hit[j]) for every j in order (the same sums), with the running totals
  // held in registers for the whole run of rows rather than stored back after each one.
  void add_rows(std::span<const double> confidence, std::span<const double> hit) noexcept;
  std::size_t rows() const noexcept { return rows_; }

  // The binning of the rows added with `sample_threshold` (the value arrays {matched,
  // confidence, variance of the confidence} with nan = 0, the variances 0; idx empty) and
  // their mean outcome and confidence, as binned_in_place gives them for one batch.
  Miscalibration::BatchBinning binning(std::int64_t sample_threshold) const;

 private:
  std::size_t bins_;
  NdArray<double> edges_;
  std::vector<double> counts_, matched_, confidence_;
  double total_matched_ = 0.0;
  double total_confidence_ = 0.0;
  std::size_t rows_ = 0;
};

}  // namespace kalvorcore::orvik::metrics
