// Renders the house charts (grouped bars, histogram over box plot, point-biserial
// correlation) as PNG so that a person can look at them: chart_gallery [output folder]
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "kalvorcore/utils/utils.hpp"

namespace ku = kalvorcore::utils;

int main(int argc, char** argv) {
  std::filesystem::path out = argc > 1 ? argv[1] : "chart_gallery";
  std::filesystem::create_directories(out);

  auto bars = ku::get_bar_chart_pyplot({.values = {{0.91, 0.85, 0.62, NAN, 0.4}, {0.88, 0.79, 0.70, 0.5, 0.45}, {0.93, 0.81, 0.55, 0.71, 0.3}},
                                        .category_names = {"pedestrian", "bicycle", "motorcycle", "traffic light", "stop sign"},
                                        .title = "Detection performance", .xlabel = "Class", .ylabel = "Score",
                                        .ylimits = std::make_pair(0.0, 1.05),
                                        .legend_opts = kalvorcore::plot::LegendArgs{.labels = {"Precision", "Recall", "AP"}},
                                        .label_decimals = 2});
  bars.figure->savefig(out / "bar_chart.png");

  auto disparity = ku::get_bar_chart_pyplot({.values = {{0.12, -0.08, 0.3}, {-0.2, 0.05, 0.1}},
                                             .category_names = {0, 1, 2}, .title = "Estimation disparity",
                                             .xlabel = "Group", .ylabel = "Rate",
                                             .legend_opts = kalvorcore::plot::LegendArgs{.labels = {"under", "over"}},
                                             .legend_outside = false, .label_decimals = std::nullopt});
  disparity.figure->savefig(out / "disparity_chart.png");

  std::mt19937 gen(11);
  std::normal_distribution<double> nd(0.0, 2.0);
  std::vector<double> residuals;
  for (int i = 0; i < 1000; ++i) residuals.push_back(nd(gen) + (i % 7 == 0 ? nd(gen) * 3 : 0.0));
  auto hb = ku::get_histbox_pyplot({.values = residuals, .nbins = 25, .qbound = 0.05, .title = "Residual histogram",
                                    .xlabel = "Residual", .ylabel = "% of samples"});
  hb.figure->savefig(out / "histbox.png");

  kalvorcore::List groups;
  std::vector<double> scores;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const char* names[] = {"18-25", "26-40", "41-60", "61+"};
  for (int i = 0; i < 400; ++i) {
    int g = i % 4;
    groups.push_back(names[g]);
    scores.push_back(u(gen) + (g == 1 ? 0.3 : 0.0) - (g == 3 ? 0.05 : 0.0));
  }
  auto corr = ku::biserial_correlation({.feature_name = "age", .sensitive_feature = groups, .scores = scores,
                                        .pvalue = 0.05, .title = "Correlation of the target with age groups",
                                        .xlabel = "age", .ylabel = "Point-biserial correlation",
                                        .legend_label_valid = "significant", .legend_label_invalid = "not significant"});
  corr.figure->savefig(out / "biserial_correlation.png");
  std::printf("charts written to %s\n", out.string().c_str());
  return 0;
}
