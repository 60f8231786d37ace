#pragma once

// The point-biserial correlation chart: for every group of a sensitive attribute, the
// correlation between belonging to the group and a numeric score, with its p-value,
// charted as bars (non-significant ones grey and hatched).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils {

// Values with a flag per entry; a flagged (masked) entry counts as invalid.
struct KALVOR_API MaskedArray {
  std::vector<double> data;
  std::vector<bool> mask;
  // The unmasked entries in order.
  std::vector<double> compressed() const;
  // Largest |x| over the unmasked entries; NaN when there is none.
  double max_abs() const;
};

// Point-biserial correlation of a 0/1 indicator `x` with `y`: the Pearson coefficient
//   r = Σ(x − x̄)(y − ȳ) / √(Σ(x − x̄)² · Σ(y − ȳ)²)
// and the two-sided p-value of t = r √((n − 2) / (1 − r²)) under Student's t with n − 2
// degrees of freedom (scipy.stats.pointbiserialr). Both NaN when either side has no
// variance or n < 3. ValueError when the lengths differ.
KALVOR_API std::pair<double, double> pointbiserialr(const std::vector<double>& x, const std::vector<double>& y);

struct BiserialArgs {
  Value feature_name{};          // accepted, not used
  List sensitive_feature{};      // one group value (integer or text) per sample
  std::vector<double> scores{};  // one score per sample
  double pvalue = 0.05;          // significance level
  std::string title{};
  std::string xlabel{};
  std::string ylabel{};
  std::string legend_label_valid{};
  std::string legend_label_invalid{};
  // When not empty, the scores are read from here and `scores` is ignored: spares a caller
  // that holds them elsewhere a copy of one value per sample. Must outlive the call.
  std::span<const double> score_view{};
};

// A score series of the coded correlations: its values, or their absolute values (read as
// |v| where they are used, so no array of them is made). The values must outlive the call.
struct ScoreSeries {
  std::span<const double> values{};
  bool absolute = false;
};

// For each series s and each group g < groups: pointbiserialr(indicator of code g, series s)
// as (r, p), in result[s][g]. Several series share the passes over the codes; every sum adds
// the same terms in the same order as pointbiserialr does, so the results are the same.
// Codes outside [0, groups) belong to no group. ValueError when a series' length differs
// from the codes'.
KALVOR_API std::vector<std::vector<std::pair<double, double>>> pointbiserial_per_group(
    std::span<const std::int32_t> codes, std::size_t groups, std::span<const ScoreSeries> series);

struct BiserialResult {
  MaskedArray correlation;
  std::shared_ptr<plot::Figure> figure;
  Value chart_data;
};

// Groups are the distinct values of `sensitive_feature` in ascending order. Entry i is
// masked when its p-value is at least `pvalue`, or is NaN (so masked reductions never
// meet a NaN from an undefined correlation). Bars: every coefficient (NaN drawn as a
// missing value), masked ones `veskogray` hatched "///", others `veskoblue`; y limits
// (−1.05, 1.05); a two-entry legend inside the axes. No error wrapper of its own.
KALVOR_API BiserialResult biserial_correlation(const BiserialArgs& args);

// The same for samples whose groups are already coded: `groups` holds the distinct group
// values in ascending order and `codes[i]` the position of sample i's group in it
// (`args.sensitive_feature` is not read). Spares boxing one value per sample.
KALVOR_API BiserialResult biserial_correlation(const BiserialArgs& args, const List& groups,
                                               std::span<const std::int32_t> codes);

// The same from coefficients already found: `per_group[i]` is (r, p) of groups[i] (the
// scores of `args` are not read).
KALVOR_API BiserialResult biserial_chart(const BiserialArgs& args, const List& groups,
                                         std::span<const std::pair<double, double>> per_group);

}  // namespace kalvorcore::utils
