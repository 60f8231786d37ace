// Renders the house charts (grouped bars, histogram over box plot, point-biserial
// correlation) and the calibration diagrams (confidence reliability diagram, calibration
// over one box feature, miscalibration heat map, regression reliability diagram) as PNG
// so that a person can look at them: chart_gallery [output folder]
#include <array>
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

// Draws all n detections from one generator seeded by `seed`, each loop pass taking six uniform
// values in a fixed order: confidence, cx, cy, w, h, then the hit. Reordering the draws changes
// every later sample for the same seed. The over-confident confidence is 0.35 + 0.65·sqrt(u),
// which lies in [0.35, 1] and leans high; for example, u = 0.25 gives 0.675.
Detections make_detections(bool overconfident, unsigned seed, int n = 4000) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xy, wh, c, m;
  for (int i = 0; i < n; ++i) {
    const double conf = overconfident ? 0.35 + 0.65 * std::sqrt(u(gen)) : u(gen);
    // most boxes are small: the cells of large boxes stay empty (masked in the map)
    const double cx = u(gen), cy = u(gen), w = 0.02 + 0.6 * std::pow(u(gen), 2), h = 0.02 + 0.6 * std::pow(u(gen), 2);
    double p = conf;
    // Hit probability for the over-confident set, with a border factor and a size factor. For
    // example, conf 0.8, cx 0.9, w + h = 0.1 gives 0.8 · 0.76 · 0.64 ≈ 0.39. A box at cx = 0.5
    // with w + h ≥ 0.5 keeps p = conf.
    if (overconfident) p = conf * (1.0 - 0.6 * std::fabs(cx - 0.5)) * (0.55 + 0.45 * std::min(1.0, 2 * (w + h)));
    xy.insert(xy.end(), {conf, cx, cy});
    wh.insert(wh.end(), {conf, w, h});
    c.push_back(conf);
    // Hits are stored as 1.0 or 0.0, so matched holds the hit indicator that the reliability
    // charts compare against confidence.
    m.push_back(u(gen) < p ? 1.0 : 0.0);
  }
  const auto rows = static_cast<std::size_t>(n);
  // The flat vectors hold one triple per detection in draw order, matching the rows×3 shapes. conf
  // and matched stay one-dimensional.
  return {D(xy, kalvorcore::Shape{rows, 3}), D(wh, kalvorcore::Shape{rows, 3}), D(c), D(m)};
}

void calibration_gallery(const std::filesystem::path& out) {
  for (bool over : {false, true}) {
    const std::string tag = over ? "overconfident" : "calibrated";
    // Seeds 3 and 5 give the two variants different samples, and each run gives the same charts.
    const Detections d = make_detections(over, over ? 5u : 3u);
    {
      // The style context is held only for this block, so each chart kind gets its own style.
      ku::style::mplcontext env(ku::style::histplotenv());
      kp::ReliabilityDiagram diagram({.bins = std::int64_t{10}, .detection = true});
      auto fig = diagram.plot(d.conf, d.matched,
                              {.fig = kalvorcore::plot::figure({.figsize = ku::style::dims_reliability_hist})});
      fig->savefig(out / ("reliability_diagram_" + tag + ".png"));
    }
    {
      ku::style::mplcontext env(ku::style::heatplotenv());
      // Eight bins per feature, so the box-centre map has 8×8 cells.
      kp::ReliabilityDiagram diagram({.bins = std::int64_t{8}, .detection = true, .sample_threshold = 3});
      // Column 0 of conf_xy is the confidence; the two feature names label columns 1 and 2.
      auto fig = diagram.plot(d.conf_xy, d.matched,
                              {.feature_names = std::vector<std::string>{"cx", "cy"},
                               .fig = kalvorcore::plot::figure({.layout = "compressed"})});
      // Indexing [0] relies on the heat-map figure having at least one axis and one colorbar.
      fig->axes()[0]->set_title("Expected Calibration Error over the box centre");
      fig->colorbars()[0]->set_label("ECE");
      fig->savefig(out / ("reliability_heatmap_xy_" + tag + ".png"));
      // The same diagram object draws the size map from conf_wh, whose columns 1 and 2 are width
      // and height.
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
      // Copies only the confidence and width columns into an n×2 array and drops the height. The
      // bins {10, 8} then give 10 confidence bins and 8 width bins.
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
      // sigma cycles through 0.5, 0.6, …, 1.4 with i % 10; for example, i = 13 gives 0.8.
      const double mu = 3.0 * nd(gen), s = 0.5 + 0.1 * (i % 10);
      mean.push_back(mu);
      sigma.push_back(s);
      // The target deviates from the mean by the reported sigma (calibrated) or by twice it
      // (over-confident), times a standard normal draw.
      y.push_back(mu + (over ? 2.0 : 1.0) * s * nd(gen));
    }
    ku::style::mplcontext env(ku::style::defaultplotenv());
    kp::ReliabilityRegression diagram;
    auto fig = diagram.plot(D(mean), D(sigma), D(y), {.fig = kalvorcore::plot::figure()});
    fig->savefig(out / (std::string("reliability_regression_") + (over ? "overconfident" : "calibrated") + ".png"));
  }
}

// Class names of 40 characters that share long beginnings, as histology classes do.
std::vector<std::string> long_class_names(std::size_t k) {
  // Every stem has at least 34 characters, so substr(0, 34) always yields exactly 34 characters.
  const char* stems[] = {"Large_cell_neuroendocrine_carcinoma", "Small_cell_lung_carcinoma_of_the_left",
                         "Adenocarcinoma_in_situ_non_mucinous", "Squamous_cell_carcinoma_keratinizing",
                         "Pleomorphic_carcinoma_with_giant_cells"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < k; ++i) {
    // The stem is chosen by i % 5, and the index suffix keeps repeated stems apart. For example, i
    // = 3 gives the 34-character stem + "_3_" = 37 characters, which the resize pads with "xxx" to
    // 40.
    std::string n = std::string(stems[i % 5]).substr(0, 34) + "_" + std::to_string(i) + "_";
    n.resize(40, 'x');
    names.push_back(n);
  }
  return names;
}

// A confusion matrix drawn as the performance aspect draws it: counts in the cells, the
// class names as ticks on both axes; t holds the title and the two axis labels.
void save_confusion_matrix(const std::vector<std::vector<double>>& cells, const std::vector<std::string>& names,
                           const std::array<const char*, 3>& t, const std::filesystem::path& file) {
  namespace plt = kalvorcore::plot;
  std::shared_ptr<plt::Figure> fig;
  {
    ku::style::mplcontext env(ku::style::matrixplotenv());
    fig = plt::figure({.layout = std::string("compressed")});
    auto ax = fig->add_subplot(1, 1, 1);
    // Cell (i, j) sits at x = j, y = i. That is why the text below is placed at (j, i) and the
    // ticks run 0..k-1.
    auto image = ax->imshow(cells, {.interpolation = "nearest", .integer_valued = true});
    for (std::size_t i = 0; i < cells.size(); ++i)
      for (std::size_t j = 0; j < cells[i].size(); ++j)
        ax->text(static_cast<double>(j), static_cast<double>(i), std::to_string(static_cast<int>(cells[i][j])),
                 {.ha = "center", .va = "center"});
    fig->colorbar(*image);
    std::vector<double> ticks;
    for (std::size_t i = 0; i < names.size(); ++i) ticks.push_back(static_cast<double>(i));
    // The x tick labels stay horizontal (rotation 0) even for long names.
    ax->set_xticks(ticks, names, {.rotation = 0.0});
    ax->set_yticks(ticks, names);
  }
  // front() is the single subplot added above; the title and axis labels are set after the style
  // block closes.
  auto ax = fig->axes().front();
  ax->set_title(t[0]);
  ax->set_xlabel(t[1]);
  ax->set_ylabel(t[2]);
  fig->savefig(file);
}

// A confusion matrix drawn as the performance aspect draws it, and a selection-rate chart
// with one series per class, for many classes with long names, in English and German.
void category_gallery(const std::filesystem::path& out) {
  namespace plt = kalvorcore::plot;
  // Each language's three texts are, in order, the title, the x label and the y label, read by
  // save_confusion_matrix as t[0], t[1] and t[2].
  const std::pair<const char*, std::array<const char*, 3>> texts[] = {
      {"en", {"Confusion matrix", "Predicted class", "Ground-truth class"}},
      {"de", {"Konfusionsmatrix", "Vorhergesagte Klasse", "Annotierte Klasse"}}};
  for (std::size_t k : {12u, 30u}) {
    const std::vector<std::string> names = long_class_names(k);
    for (const auto& [lang, t] : texts) {
      // Every off-diagonal count is 1 and the diagonal is 40 + i, so the diagonal stands out. For
      // example, k = 12 ends at 51.
      std::vector<std::vector<double>> cells(k, std::vector<double>(k, 1.0));
      for (std::size_t i = 0; i < k; ++i) cells[i][i] = 40.0 + static_cast<double>(i);
      save_confusion_matrix(cells, names, t, out / ("confusion_matrix_" + std::to_string(k) + "_" + lang + ".png"));
    }
  }
  std::vector<std::vector<double>> rates;
  kalvorcore::plot::LegendArgs legend;
  for (std::size_t c = 0; c < 12; ++c) {
    // One row per class gives one series per class over the three groups. For example, c = 4 gives
    // 0.4, 0.64 and 0.5.
    rates.push_back({0.2 + 0.05 * static_cast<double>(c), 0.8 - 0.04 * static_cast<double>(c), 0.5});
    legend.labels.push_back("class " + std::to_string(c + 1));
  }
  auto selection = ku::get_bar_chart_pyplot({.values = rates, .category_names = {"female", "male", "diverse"},
                                             .title = "Selection rate per group of 'gender'",
                                             .xlabel = "Groups of 'gender'", .ylabel = "Selection rate",
                                             .ylimits = std::make_pair(0.0, 1.05), .legend_opts = legend,
                                             .hide_bar_labels = true});
  // The same figure is saved as PNG, SVG and PDF.
  for (const char* ext : {".png", ".svg", ".pdf"}) selection.figure->savefig(out / (std::string("selection_rate_12") + ext));
  kalvorcore::List long_groups;
  // The 40-character class names serve here as group names on the x axis, with a single series.
  for (const auto& name : long_class_names(12)) long_groups.push_back(name);
  std::vector<double> values;
  for (std::size_t g = 0; g < 12; ++g) values.push_back(0.3 + 0.05 * static_cast<double>(g));
  auto wide = ku::get_bar_chart_pyplot({.values = {values}, .category_names = long_groups,
                                        .title = "Selection rate per group of 'histology'",
                                        .xlabel = "Groups of 'histology'", .ylabel = "Selection rate",
                                        .ylimits = std::make_pair(0.0, 1.05), .label_decimals = 2});
  wide.figure->savefig(out / "bar_chart_long_categories.png");

  // Many classes and groups: 30 classes of 20-character names in the legend, 15 groups of
  // 3 classes with a value on every bar, 3 names that differ only in their middle, and a
  // 30x30 matrix of counts.
  for (const auto& [lang, t] : texts) {
    const bool de = std::string(lang) == "de";
    // many holds 30 classes over 4 groups; few holds 3 classes over 15 groups.
    std::vector<std::vector<double>> many(30, std::vector<double>(4)), few(3, std::vector<double>(15));
    kalvorcore::plot::LegendArgs thirty, three;
    for (std::size_t c = 0; c < 30; ++c) {
      char name[48];
      // %02zu zero-pads the index, so every name has exactly 20 characters, from
      // class_name_number_00 to class_name_number_29.
      std::snprintf(name, sizeof name, "class_name_number_%02zu", c);
      thirty.labels.emplace_back(name);
      // Values run from 0.2 to 0.78; for example, c = 29, g = 1 gives (29 + 3) % 30 = 2, which is
      // 0.24.
      for (std::size_t g = 0; g < 4; ++g) many[c][g] = 0.2 + 0.02 * static_cast<double>((c + 3 * g) % 30);
    }
    for (std::size_t c = 0; c < 3; ++c) {
      three.labels.push_back(thirty.labels[c]);
      // Values stay in 0.30..0.40; for example, g = 14, c = 2 gives (98 + 6) % 11 = 5, which is
      // 0.35.
      for (std::size_t g = 0; g < 15; ++g) few[c][g] = 0.3 + 0.01 * static_cast<double>((g * 7 + c * 3) % 11);
    }
    kalvorcore::List four, fifteen;
    for (std::size_t g = 0; g < 15; ++g) {
      fifteen.push_back("group_" + std::to_string(g));
      if (g < 4) four.push_back("group_" + std::to_string(g));
    }
    const std::string title = de ? "Auswahlrate je Gruppe des Merkmals 'histology'" : "Selection rate per group of 'histology'";
    const std::string xlabel = de ? "Gruppen des Merkmals 'histology'" : "Groups of 'histology'";
    const std::string ylabel = de ? "Auswahlrate" : "Selection rate";
    ku::get_bar_chart_pyplot({.values = many, .category_names = four, .title = title, .xlabel = xlabel, .ylabel = ylabel,
                              .ylimits = std::make_pair(0.0, 1.05), .legend_opts = thirty, .hide_bar_labels = true})
        .figure->savefig(out / ("selection_rate_30_classes_" + std::string(lang) + ".png"));
    ku::get_bar_chart_pyplot({.values = few, .category_names = fifteen, .title = title, .xlabel = xlabel, .ylabel = ylabel,
                              .ylimits = std::make_pair(0.0, 1.05), .legend_opts = three, .label_decimals = 2})
        .figure->savefig(out / ("selection_rate_15_groups_" + std::string(lang) + ".png"));
    std::vector<double> shares;
    kalvorcore::List classes;
    for (std::size_t c = 0; c < 30; ++c) {
      // (c·13) % 17 lies in 0..16, so the shares range from 3.0 to 4.6 percent.
      shares.push_back(3.0 + 0.1 * static_cast<double>((c * 13) % 17));
      classes.push_back(thirty.labels[c]);
    }
    ku::get_bar_chart_pyplot({.values = {shares}, .category_names = classes, .title = de ? "Klassenverteilung" : "Class distribution",
                              .xlabel = de ? "Klasse" : "Class", .ylabel = de ? "% der Stichproben" : "% of Samples",
                              .ylimits = std::make_pair(0.0, 105.0)})
        .figure->savefig(out / ("class_histogram_30_" + std::string(lang) + ".png"));
    for (std::size_t k : {3u, 30u}) {
      std::vector<std::vector<double>> cells(k, std::vector<double>(k));
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) cells[i][j] = i == j ? 900.0 - 10.0 * static_cast<double>(i) : static_cast<double>((i * 7 + j * 3) % 90 + 10);
      std::vector<std::string> names;
      // The names share their long beginning and end and differ only in the index in the middle.
      for (std::size_t i = 0; i < k; ++i) names.push_back("a_very_long_class_name_number_" + std::to_string(i) + "_for_label_fitting");
      save_confusion_matrix(cells, names, t, out / ("confusion_matrix_middle_" + std::to_string(k) + "_" + lang + ".png"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the charts go to "chart_gallery" under the working directory.
  // create_directories also makes missing parent folders and accepts an existing folder.
  std::filesystem::path out = argc > 1 ? argv[1] : "chart_gallery";
  std::filesystem::create_directories(out);

  // Three series (Precision, Recall, AP) over five classes. The NAN gives the first series a
  // missing value for "traffic light".
  auto bars = ku::get_bar_chart_pyplot({.values = {{0.91, 0.85, 0.62, NAN, 0.4}, {0.88, 0.79, 0.70, 0.5, 0.45}, {0.93, 0.81, 0.55, 0.71, 0.3}},
                                        .category_names = {"pedestrian", "bicycle", "motorcycle", "traffic light", "stop sign"},
                                        .title = "Detection performance", .xlabel = "Class", .ylabel = "Score",
                                        .ylimits = std::make_pair(0.0, 1.05),
                                        .legend_opts = kalvorcore::plot::LegendArgs{.labels = {"Precision", "Recall", "AP"}},
                                        .label_decimals = 2});
  bars.figure->savefig(out / "bar_chart.png");

  // The values include negatives, the category names are integers, the legend stays inside the
  // axes, and label_decimals is empty.
  auto disparity = ku::get_bar_chart_pyplot({.values = {{0.12, -0.08, 0.3}, {-0.2, 0.05, 0.1}},
                                             .category_names = {0, 1, 2}, .title = "Estimation disparity",
                                             .xlabel = "Group", .ylabel = "Rate",
                                             .legend_opts = kalvorcore::plot::LegendArgs{.labels = {"under", "over"}},
                                             .legend_outside = false, .label_decimals = std::nullopt});
  disparity.figure->savefig(out / "disparity_chart.png");

  std::mt19937 gen(11);
  std::normal_distribution<double> nd(0.0, 2.0);
  std::vector<double> residuals;
  // Every seventh residual gets an extra normal term scaled by 3 (standard deviation 6). This
  // gives the histogram heavier tails than the base spread of 2.
  for (int i = 0; i < 1000; ++i) residuals.push_back(nd(gen) + (i % 7 == 0 ? nd(gen) * 3 : 0.0));
  auto hb = ku::get_histbox_pyplot({.values = residuals, .nbins = 25, .qbound = 0.05, .title = "Residual histogram",
                                    .xlabel = "Residual", .ylabel = "% of samples"});
  hb.figure->savefig(out / "histbox.png");

  kalvorcore::List groups;
  std::vector<double> scores;
  // u draws from the same generator, after the 1000 residual draws, so the scores depend on the
  // residual loop.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const char* names[] = {"18-25", "26-40", "41-60", "61+"};
  for (int i = 0; i < 400; ++i) {
    int g = i % 4;
    groups.push_back(names[g]);
    // Groups cycle with i % 4, 100 samples each. "26-40" is shifted up by 0.3 and "61+" down by
    // 0.05.
    scores.push_back(u(gen) + (g == 1 ? 0.3 : 0.0) - (g == 3 ? 0.05 : 0.0));
  }
  auto corr = ku::biserial_correlation({.feature_name = "age", .sensitive_feature = groups, .scores = scores,
                                        .pvalue = 0.05, .title = "Correlation of the target with age groups",
                                        .xlabel = "age", .ylabel = "Point-biserial correlation",
                                        .legend_label_valid = "significant", .legend_label_invalid = "not significant"});
  corr.figure->savefig(out / "biserial_correlation.png");
  // The calibration and category charts go into the same folder after the house charts.
  calibration_gallery(out);
  category_gallery(out);
  std::printf("charts written to %s\n", out.string().c_str());
  return 0;
}
