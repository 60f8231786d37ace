// Renders the house charts (grouped bars, histogram over box plot, point-biserial
// correlation) and the calibration diagrams (confidence reliability diagram, calibration
// over one box feature, miscalibration heat map, regression reliability diagram) as PNG
// so that a person can look at them: chart_gallery [output folder]
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "kalvorcore/orvik/presentation/ReliabilityDiagram.hpp"
#include "kalvorcore/orvik/presentation/ReliabilityRegression.hpp"
#include "kalvorcore/utils/utils.hpp"

namespace ku = kalvorcore::utils;
namespace kp = kalvorcore::orvik::presentation;
using D = kalvorcore::NdArray<double>;

namespace {

// Synthetic detections: confidence, box centre (cx, cy) and size (w, h) in [0, 1], and
// whether each box hit an object. Well calibrated: a box of confidence c hits with
// probability c. Over-confident: the hit probability falls short of the confidence, the
// more so towards the image border (cx far from 0.5) and for small boxes.
struct Detections {
  D conf_xy, conf_wh, conf;
  D matched;
};

Detections make_detections(bool overconfident, unsigned seed, int n = 4000) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xy, wh, c, m;
  for (int i = 0; i < n; ++i) {
    const double conf = overconfident ? 0.35 + 0.65 * std::sqrt(u(gen)) : u(gen);
    // most boxes are small: the cells of large boxes stay empty (masked in the map)
    const double cx = u(gen), cy = u(gen), w = 0.02 + 0.6 * std::pow(u(gen), 2), h = 0.02 + 0.6 * std::pow(u(gen), 2);
    double p = conf;
    if (overconfident) p = conf * (1.0 - 0.6 * std::fabs(cx - 0.5)) * (0.55 + 0.45 * std::min(1.0, 2 * (w + h)));
    xy.insert(xy.end(), {conf, cx, cy});
    wh.insert(wh.end(), {conf, w, h});
    c.push_back(conf);
    m.push_back(u(gen) < p ? 1.0 : 0.0);
  }
  const auto rows = static_cast<std::size_t>(n);
  return {D(xy, kalvorcore::Shape{rows, 3}), D(wh, kalvorcore::Shape{rows, 3}), D(c), D(m)};
}

void calibration_gallery(const std::filesystem::path& out) {
  for (bool over : {false, true}) {
    const std::string tag = over ? "overconfident" : "calibrated";
    const Detections d = make_detections(over, over ? 5u : 3u);
    {
      ku::style::mplcontext env(ku::style::histplotenv());
      kp::ReliabilityDiagram diagram({.bins = std::int64_t{10}, .detection = true});
      auto fig = diagram.plot(d.conf, d.matched,
                              {.fig = kalvorcore::plot::figure({.figsize = ku::style::dims_reliability_hist})});
      fig->savefig(out / ("reliability_diagram_" + tag + ".png"));
    }
    {
      ku::style::mplcontext env(ku::style::heatplotenv());
      kp::ReliabilityDiagram diagram({.bins = std::int64_t{8}, .detection = true, .sample_threshold = 3});
      auto fig = diagram.plot(d.conf_xy, d.matched,
                              {.feature_names = std::vector<std::string>{"cx", "cy"},
                               .fig = kalvorcore::plot::figure({.layout = "compressed"})});
      fig->axes()[0]->set_title("Expected Calibration Error over the box centre");
      fig->colorbars()[0]->set_label("ECE");
      fig->savefig(out / ("reliability_heatmap_xy_" + tag + ".png"));
      auto fig_wh = diagram.plot(d.conf_wh, d.matched,
                                 {.feature_names = std::vector<std::string>{"width", "height"},
                                  .fig = kalvorcore::plot::figure({.layout = "compressed"})});
      fig_wh->axes()[0]->set_title("Expected Calibration Error over the box size");
      fig_wh->colorbars()[0]->set_label("ECE");
      fig_wh->savefig(out / ("reliability_heatmap_wh_" + tag + ".png"));
    }
    {
      ku::style::mplcontext env(ku::style::defaultplotenv());
      kp::ReliabilityDiagram diagram({.bins = std::vector<std::int64_t>{10, 8}, .detection = true, .metric = "ace"});
      D conf_w(kalvorcore::Shape{d.conf_wh.shape(0), 2});
      for (std::size_t i = 0; i < conf_w.shape(0); ++i) {
        conf_w(i, 0) = d.conf_wh(i, 0);
        conf_w(i, 1) = d.conf_wh(i, 1);
      }
      auto fig =
          diagram.plot(conf_w, d.matched, {.title_suffix = tag, .feature_names = std::vector<std::string>{"width"}});
      fig->savefig(out / ("reliability_over_width_" + tag + ".png"));
    }
  }
  // Regression: N(mean, sigma) predictions of targets whose true spread is sigma
  // (calibrated) or 2·sigma (over-confident: the intervals are too narrow).
  std::mt19937 gen(17);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (bool over : {false, true}) {
    std::vector<double> mean, sigma, y;
    for (int i = 0; i < 2000; ++i) {
      const double mu = 3.0 * nd(gen), s = 0.5 + 0.1 * (i % 10);
      mean.push_back(mu);
      sigma.push_back(s);
      y.push_back(mu + (over ? 2.0 : 1.0) * s * nd(gen));
    }
    ku::style::mplcontext env(ku::style::defaultplotenv());
    kp::ReliabilityRegression diagram;
    auto fig = diagram.plot(D(mean), D(sigma), D(y), {.fig = kalvorcore::plot::figure()});
    fig->savefig(out / (std::string("reliability_regression_") + (over ? "overconfident" : "calibrated") + ".png"));
  }
}

}  // namespace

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
  calibration_gallery(out);
  std::printf("charts written to %s\n", out.string().c_str());
  return 0;
}
