#pragma once

// The data set aspect for object detection: how evenly the ground-truth box centres spread
// over the image area, their density charts (ground truth and predictions) and, when the
// fairness aspect is examined, the balance of the sensitive groups of the ground truth.

#include <memory>
#include <span>
#include <string>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::plot {
class Figure;
}  // namespace kalvorcore::plot

namespace kalvorcore::data {
struct DetectionData;
}  // namespace kalvorcore::data

namespace kalvorcore::evaluation::data_evaluation {

struct DensityScatterArgs {
  std::span<const double> x{};          // box centres, relative x
  std::span<const double> y{};          // box centres, relative y (same length)
  std::span<const double> densities{};  // one per centre
  double max_density = 1.0;             // upper end of the colour scale (lower end 0)
  std::string title{};
  std::string xlabel{};
  std::string ylabel{};
  std::string zlabel{};  // colour-bar label
};

struct DensityScatter {
  std::shared_ptr<plot::Figure> figure;  // new, owned by the caller
  Value chart_data;                      // scatter chart data: points and colours in drawing order
};

// The centres as a scatter coloured by their densities on the scale 0 … max_density (the
// environment's colour map), drawn in ascending order of density (a stable order: ties keep
// the order of the centres, NaN last), so the densest lie on top; both axes 0 … 1, a colour
// bar at the right. Drawn inside the house default environment (restored afterwards, also on
// failure), compressed layout. The chart data lists the points in the same drawing order and
// holds neither the title nor the colour-bar label. No centres give an empty scatter.
// ValueError when the lengths differ. Under the error wrapper.
DensityScatter _get_density_scatter(const DensityScatterArgs& args);

// The aspect's task function for detection: a new mapping with, in this order,
// "target_data_distribution_fig", "target_data_distribution_chart",
// "pred_data_distribution_fig", "pred_data_distribution_chart", "examined_sensitive_features",
// with fairness the group charts of the ground truth, then "rating_score" (2 decimals) and
// "rating_reasons".
//
// Spatial balance ("BALANCE_POSITION", node task_settings.dataset_position_distribution):
// the ground-truth centres counted in numpy.histogram2d with n_bins (an integer n: n × n
// cells; a pair [nx, ny]) over [0, 1]² — bins [e_k, e_k+1), the last closed, centres outside
// not counted — the counts divided by their sum into shares p, and
//   hist_entropy = −Σ p · (ln p ÷ ln N)   (N cells; cells with p = 0 left out),
// NaN when no centre is counted or N = 1. With fairness the group balance of the ground
// truth's sensitive features is rated as well ("FAIRNESS_BALANCE", node fairness_features);
// without it that node's weight moves onto dataset_position_distribution in `task_settings`.
//
// Densities: each side's 2-D Gaussian KDE (Scott's rule) at its own centres; the colour
// scale of both charts ends at the larger of the two sides' largest densities. A side whose
// density cannot be formed (fewer than three boxes, all centres on one line) gets density 0
// at every centre and a warning naming it; the scale then ends at the other side's largest
// density, or at 1.0 when neither has one. Predictions never change the rating.
// KeyError for a missing settings node, n_bins or weight; ValueError for n_bins that is
// neither a positive integer nor a pair of them. Under the error wrapper.
Dict _calculate_rating_detection(const Value& config, Value& task_settings,
                                 const data::DetectionData& application_input);

}  // namespace kalvorcore::evaluation::data_evaluation
