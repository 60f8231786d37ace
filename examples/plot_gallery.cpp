// Renders one figure of each kind the library draws, as PNG (and SVG/PDF for the first),
// so that a person can look at them: plot_gallery [output folder]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace plt = kalvorcore::plot;

namespace {

// Nine colours set as the axes colour cycle in report_style; histbox also takes kCycle[0] directly
// so its histogram matches the first series colour of the other figures.
const std::vector<std::string> kCycle = {"#0A2A46", "#8E0F58", "#09A603", "#E63241", "#7B838C",
                                         "#F18029", "#21557E", "#DF1B69", "#121212"};

// A report style: light dashed grid, no frame, dark text.
plt::RcEnvironmentItem::Mapping report_style() {
  // A 6.7 x 4.02 figure, a height-to-width ratio of 0.6; each figure function layers its own
  // overrides on top of these settings.
  return {{"figure.figsize", {6.7, 4.02}},
          {"figure.constrained_layout.use", true},
          {"figure.constrained_layout.hspace", 0.1},
          {"figure.constrained_layout.wspace", 0.1},
          {"font.size", 10},
          {"axes.titlesize", 12},
          {"xtick.labelsize", 8},
          {"ytick.labelsize", 8},
          {"axes.labelpad", 12},
          {"axes.titlepad", 12},
          {"axes.spines.bottom", false},
          {"axes.spines.left", false},
          {"axes.spines.right", false},
          {"axes.spines.top", false},
          {"axes.grid", true},
          {"axes.axisbelow", true},
          {"grid.color", "#D2D2D2"},
          {"grid.linestyle", "--"},
          {"xtick.bottom", false},
          {"ytick.left", false},
          {"text.color", "#121212"},
          {"axes.labelcolor", "#121212"},
          {"xtick.labelcolor", "#121212"},
          {"ytick.labelcolor", "#121212"},
          {"axes.prop_cycle", kCycle}};
}

void grouped_bars(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style(), plt::RcEnvironmentItem{{"axes.grid.axis", "y"}}});
  auto [fig, axes] = plt::subplots();
  auto& ax = *axes[0];
  std::vector<std::string> cats = {"cat", "dog", "horse", "giraffe"};
  // NAN marks a missing score: the bar is drawn with height 0 and labelled "-" instead of a
  // number.
  std::vector<std::vector<double>> series = {{0.91, 0.85, 0.62, 0.77}, {0.88, 0.79, 0.70, NAN}, {0.93, 0.81, 0.55, 0.71}};
  // With n = 3 series, width = 1 / (3 + 0.2 + 0.75) ≈ 0.2532 and gap ≈ 0.0253. A group of three
  // bars and two gaps then spans 1 - 0.75 * width ≈ 0.810, leaving about 0.19 free between
  // neighbouring categories.
  const double n = 3, width = 1.0 / (n + 0.1 * (n - 1) + 0.75), gap = width * 0.1;
  for (std::size_t i = 0; i < series.size(); ++i) {
    std::vector<double> x, h;
    for (std::size_t c = 0; c < cats.size(); ++c) {
      // Bars are edge-aligned, so x is the left edge: series i of category c starts at c + i *
      // (width + gap), e.g. series 2 of category 1 starts at 1 + 2 * 0.2785 ≈ 1.557.
      x.push_back(c + i * (width + gap));
      h.push_back(std::isnan(series[i][c]) ? 0.0 : series[i][c]);
    }
    auto bars = ax.bar(x, h, {.width = {width}, .align = "edge"});
    std::vector<std::string> labels;
    for (double v : series[i]) {
      char buf[32];
      // snprintf also runs for NAN, but its text is then replaced by "-" through the isnan test.
      std::snprintf(buf, sizeof buf, "%.2f", v);
      labels.push_back(std::isnan(v) ? "-" : buf);
    }
    ax.bar_label(*bars, {.labels = labels, .padding = 2, .fontsize = 8, .bbox = plt::TextBox{.facecolor = "white"}});
  }
  std::vector<double> ticks;
  // The group spans 1 - 0.75 * width, so adding half of that (≈ 0.405) puts each tick at the
  // centre of its group of bars.
  for (std::size_t c = 0; c < cats.size(); ++c) ticks.push_back(c + (1 - width * 0.75) / 2);
  ax.set_xticks(ticks, cats);
  // The upper limit of 1.05 keeps room above the highest bar (0.93) for its label.
  ax.set_ylim(0, 1.05);
  ax.set_title("Precision, recall and AP per class");
  ax.set_xlabel("Class");
  ax.set_ylabel("Score");
  // Legend labels follow the order the series were drawn. An anchor x of 1.02 with loc "center
  // left" places the legend just right of the axes.
  ax.legend({.labels = {"Precision", "Recall", "AP"}, .loc = "center left", .bbox_to_anchor = std::array<double, 2>{1.02, 0.5},
             .borderaxespad = 0});
  // The first figure is saved as PNG, SVG and PDF to exercise all three writers.
  fig->savefig(out / "grouped_bars.png");
  fig->savefig(out / "grouped_bars.svg");
  fig->savefig(out / "grouped_bars.pdf");
}

void histbox(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style(),
                       plt::RcEnvironmentItem{{"axes.grid.axis", "y"}, {"xtick.bottom", true},
                                              {"patch.edgecolor", "white"}, {"patch.force_edgecolor", true}}});
  // std::normal_distribution is not fully specified by the standard, so these 800 samples (sd 1.5)
  // may differ between standard libraries even with the fixed seed.
  std::mt19937 gen(3);
  std::normal_distribution<double> nd(0.0, 1.5);
  std::vector<double> v;
  for (int i = 0; i < 800; ++i) v.push_back(nd(gen));
  auto fig = plt::figure({.layout = "tight"});
  // Two rows with a 0.88 : 0.12 height split and no vertical space, so the box plot sits directly
  // under the histogram.
  auto gs = fig->add_gridspec(2, 1, {.height_ratios = {0.88, 0.12}, .hspace = 0});
  std::shared_ptr<plt::Axes> hist_ax, box_ax;
  {
    // This inner context is a block scope so that its hidden bottom ticks and labels affect only
    // the histogram axes created inside it; the box axes below carry the shared x ticks.
    plt::rc_context a({plt::RcEnvironmentItem{{"xtick.bottom", false}, {"xtick.labelbottom", false}}});
    hist_ax = fig->add_subplot(gs, 0, 0);
    // Each sample weighs 100 / 800 = 0.125, so bar heights read as percentages of all samples.
    std::vector<double> w(v.size(), 100.0 / v.size());
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // For 800 samples and p = 0.05: h = 39.95, i = 39, and the result is sorted[39] + 0.95 *
    // (sorted[40] - sorted[39]). The std::min keeps i + 1 in range when p = 1.
    auto q = [&](double p) {  // linear quantile
      double h = (sorted.size() - 1) * p;
      std::size_t i = static_cast<std::size_t>(h);
      return sorted[i] + (h - i) * (sorted[std::min(i + 1, sorted.size() - 1)] - sorted[i]);
    };
    // Only values between the 5th and 95th percentiles are binned. The weights still refer to all
    // 800 samples, so the bars add up to about 90 %.
    hist_ax->hist(v, {.bins = 20, .range = std::make_pair(q(0.05), q(0.95)), .weights = w, .color = kCycle[0]});
  }
  {
    plt::rc_context b({plt::RcEnvironmentItem{{"axes.grid", false}, {"xtick.top", true}, {"xtick.direction", "in"},
                                              {"ytick.left", false}, {"ytick.labelleft", false},
                                              {"boxplot.notch", true}, {"boxplot.vertical", false},
                                              {"boxplot.showfliers", false},
                                              {"boxplot.boxprops.color", "#0A2A46"},
                                              {"boxplot.whiskerprops.color", "#0A2A46"},
                                              {"boxplot.capprops.color", "#0A2A46"},
                                              {"boxplot.medianprops.color", "#E63241"}}});
    // Sharing x with the histogram aligns the box plot with its bins.
    box_ax = fig->add_subplot(gs, 1, 0, {.sharex = hist_ax});
    // Whiskers at the 5th and 95th percentiles match the histogram's range, and fliers are
    // switched off.
    box_ax->boxplot(v, {.whis = std::make_pair(5.0, 95.0)});
  }
  hist_ax->set_title("Residual histogram");
  hist_ax->set_ylabel("% of samples");
  box_ax->set_xlabel("Residual");
  fig->savefig(out / "histbox.png");
}

void confusion(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style(),
                       plt::RcEnvironmentItem{{"axes.grid", false}, {"axes.spines.bottom", true}, {"axes.spines.left", true},
                                              {"axes.spines.right", true}, {"axes.spines.top", true}, {"image.cmap", "Blues"}}});
  auto fig = plt::figure({.layout = "compressed"});
  auto ax = fig->add_subplot(1, 1, 1);
  std::vector<std::vector<double>> m = {{45, 3, 2}, {5, 38, 7}, {1, 4, 100}};
  auto im = ax->imshow(m);
  // The text colour depends on the midpoint of the colour limits. If those are the data's
  // extremes, 1 and 100, the midpoint is 50.5 and only the 100 cell gets white text.
  auto [lo, hi] = im->get_clim();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      // text takes x then y, so the column index comes first; row r is the true label and column c
      // the predicted one.
      ax->text(c, r, std::to_string(static_cast<int>(v)),
               {.ha = "center", .va = "center", .color = v > (lo + hi) / 2 ? "white" : "#121212"});
    }
  fig->colorbar(*im);
  ax->set_xticks({0, 1, 2}, {"0", "1", "2"});
  ax->set_yticks({0, 1, 2}, {"0", "1", "2"});
  // Only the x tick label reading "1" is made bold.
  for (auto& t : ax->get_xticklabels())
    if (t->get_text() == "1") t->set_fontweight("bold");
  ax->set_title("Confusion matrix");
  ax->set_xlabel("Predicted label");
  ax->set_ylabel("True label");
  fig->savefig(out / "confusion_matrix.png");
}

void density_scatter(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style()});
  auto fig = plt::figure({.layout = "compressed"});
  auto ax = fig->add_subplot();
  // The target t is drawn from N(50, 10) and the prediction adds N(0, 3) noise. Reordering the nd
  // calls would change every value.
  std::mt19937 gen(5);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> x, y, d;
  for (int i = 0; i < 600; ++i) {
    double t = nd(gen) * 10 + 50;
    x.push_back(t + nd(gen) * 3);
    y.push_back(t);
    // The colour value is a Gaussian bump in t rather than a measured density: 2e-5 at t = 50,
    // falling to 2e-5 / e at t = 40 or 60.
    d.push_back(std::exp(-std::pow((t - 50) / 10, 2)) * 2e-5);
  }
  // Equal aspect keeps the dashed identity line at 45 degrees.
  ax->set_aspect("equal");
  auto sc = ax->scatter(x, y, {.c = d, .vmin = 0.0});
  // The dashed line from 15 to 85 covers t = 50 ± 3.5 standard deviations.
  ax->plot({15, 85}, {15, 85}, {.color = "#7B838C", .linestyle = "--", .alpha = 0.75});
  fig->colorbar(*sc, {.label = "Sample density"});
  ax->set_title("Predictions and targets");
  ax->set_xlabel("Prediction");
  ax->set_ylabel("Target");
  fig->savefig(out / "density_scatter.png");
}

void precision_recall(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style()});
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  ax->set_xlim(0, 1);
  // The upper limit of 1.02 keeps the curves' start at precision 1 from being clipped at the top
  // edge.
  ax->set_ylim(0, 1.02);
  for (int k = 0; k < 4; ++k) {
    std::vector<double> r, p;
    // Each curve has 51 points, with p = 1 - t^(2+k) * (0.5 + 0.1k). At recall 1 this gives
    // precision 0.5 for k = 0 and 0.2 for k = 3.
    for (int i = 0; i <= 50; ++i) {
      double t = i / 50.0;
      r.push_back(t);
      p.push_back(1.0 - std::pow(t, 2.0 + k) * (0.5 + 0.1 * k));
    }
    ax->plot(r, p, {.linestyle = "-"});
  }
  ax->set_title("Precision-recall curve");
  ax->set_xlabel("Recall");
  ax->set_ylabel("Precision");
  ax->legend({.labels = {"person", "bicycle", "car", "traffic light"}, .loc = "center left",
              .bbox_to_anchor = std::array<double, 2>{1.02, 0.5}, .borderaxespad = 0});
  fig->savefig(out / "precision_recall.png");
}

void reliability(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style(),
                       plt::RcEnvironmentItem{{"axes.grid.axis", "y"}, {"xtick.bottom", true}, {"patch.edgecolor", "white"},
                                              {"patch.force_edgecolor", true}}});
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 6.7)});
  auto top = fig->add_subplot(2, 1, 1);
  auto bottom = fig->add_subplot(2, 1, 2);
  std::vector<double> centers, share, acc, gap, err, widths(10, 0.1);
  for (int i = 0; i < 10; ++i) {
    // Ten bins of width 0.1 centred at 0.05 through 0.95.
    double c = 0.05 + 0.1 * i;
    centers.push_back(c);
    // The share peaks in the bins at 0.65 and 0.75 with 100 * e^-0.0625 / 4.5 ≈ 20.9 each. The ten
    // values add up to roughly 77.6, not 100.
    share.push_back(100.0 * std::exp(-std::pow((c - 0.7) / 0.2, 2)) / 4.5);
    // Accuracy 0.85c + 0.04 reaches only 0.8475 at c = 0.95, so the min never clips here.
    acc.push_back(std::min(1.0, c * 0.85 + 0.04));
    // The gap c - acc is negative below c ≈ 0.267 (−0.0325 at c = 0.05). Because the red bars are
    // stacked on acc, their top edge lies at the confidence c.
    gap.push_back(c - acc.back());
    // Error bar half-lengths cycle through 0.03, 0.04 and 0.05.
    err.push_back(0.03 + 0.01 * (i % 3));
  }
  top->set_title("Confidence Histogram");
  top->bar(centers, share, {.width = widths, .color = "#0A2A46", .edgecolor = "white"});
  top->axvline(0.66, {.color = "black", .linestyle = "--"});
  top->axvline(0.70, {.color = "#7B838C", .linestyle = ":"});
  top->set_xlim(0, 1);
  top->set_ylim(0, 100);
  top->set_xlabel("Confidence");
  top->set_ylabel("% of Samples");
  top->legend({.labels = {"Avg. Accuracy", "Avg. Confidence", "Relative Amount of Samples"}});
  bottom->set_title("Reliability Diagram");
  bottom->bar(centers, acc, {.width = widths, .color = "#0A2A46", .edgecolor = "white", .yerr = err, .capsize = 4});
  bottom->bar(centers, gap, {.width = widths, .bottom = acc, .color = "#E63241", .edgecolor = "white", .alpha = 0.5});
  bottom->plot({0, 1}, {0, 1}, {.color = "#7B838C", .linestyle = "--"});
  bottom->set_xlim(0, 1);
  bottom->set_ylim(0, 1);
  bottom->set_xlabel("Confidence");
  bottom->set_ylabel("Accuracy");
  bottom->legend({.labels = {"Perfect Calibration", "Output", "Gap"}});
  fig->savefig(out / "reliability.png");
}

void twin_curves(const std::filesystem::path& out) {
  // This figure is built outside any rc_context, so it uses the settings in force outside the
  // other functions' contexts rather than report_style.
  auto fig = plt::figure({.layout = "tight"});
  auto ax1 = fig->add_subplot();
  std::vector<double> x, a, c, m;
  for (int i = 0; i < 200; ++i) {
    double t = i / 199.0;
    x.push_back(t);
    a.push_back(0.5 + 0.4 * std::sin(t * 3));
    c.push_back(0.45 + 0.45 * t);
    m.push_back(0.02 + 0.05 * std::fabs(std::sin(t * 5)));
  }
  ax1->set_xlabel("cx");
  ax1->set_xlim(0, 1);
  ax1->set_ylim(0, 1);
  ax1->set_ylabel("accuracy/confidence", {.color = "tab:blue"});
  auto l1 = ax1->plot(x, a, {.color = "black", .linestyle = "-."});
  auto l2 = ax1->plot(x, c, {.color = "tab:blue", .linestyle = "--"});
  // The y tick labels on each axis take that axis's line colour, as its label does.
  ax1->tick_params({.axis = "y", .labelcolor = plt::Color("tab:blue")});
  auto ax2 = ax1->twinx();
  auto l3 = ax2->plot(x, m, {.color = "tab:red", .linestyle = "-"});
  ax2->set_ylabel("Expected Calibration Error (ECE)", {.color = "tab:red"});
  ax2->tick_params({.axis = "y", .labelcolor = plt::Color("tab:red")});
  // The handles gather lines from both axes, so one legend lists all three curves in the order of
  // the labels.
  ax1->legend({.labels = {"accuracy", "confidence", "ECE"}, .handles = {l1, l2, l3}, .loc = "best"});
  ax1->set_title("Accuracy, confidence and ECE\n- val -");
  ax1->grid(true);
  fig->savefig(out / "twin_axes.png");
}

void heat_map(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style(),
                       plt::RcEnvironmentItem{{"axes.grid", false}, {"axes.spines.bottom", true}, {"axes.spines.left", true},
                                              {"axes.spines.right", true}, {"axes.spines.top", true},
                                              {"xtick.bottom", true}, {"ytick.left", true}}});
  auto fig = plt::figure({.layout = "compressed"});
  auto ax = fig->add_subplot(1, 1, 1);
  std::vector<std::vector<double>> map(8, std::vector<double>(10));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 10; ++c) map[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = 0.02 + 0.1 * std::fabs(std::sin(r * 0.5) * std::cos(c * 0.4));
  // With origin "lower", row 0 is drawn at the bottom, matching cy growing upward.
  auto im = ax->imshow(map, {.origin = "lower", .interpolation = "gaussian", .aspect = "equal"});
  std::vector<double> xt, yt;
  // The comma expression fills both vectors in one loop: x ticks at 0, 2.25, 4.5, 6.75 and 9; y
  // ticks at 0, 1.75, 3.5, 5.25 and 7.
  for (int i = 0; i < 5; ++i) xt.push_back(9.0 * i / 4), yt.push_back(7.0 * i / 4);
  // The tick labels rescale column indices 0 to 9 and row indices 0 to 7 onto 0 to 1.
  ax->set_xticks(xt, {"0.0", "0.25", "0.5", "0.75", "1.0"});
  ax->set_yticks(yt, {"0.0", "0.25", "0.5", "0.75", "1.0"});
  ax->set_xlim(0, 9);
  ax->set_ylim(0, 7);
  ax->set_xlabel("cx");
  ax->set_ylabel("cy");
  auto cb = fig->colorbar(*im, {.ax = ax});
  cb->set_label("D-ECE");
  ax->set_title("Calibration error over the box centre");
  fig->savefig(out / "heat_map.png");
}

void rating_bar(const std::filesystem::path& out) {
  plt::rc_context ctx({"default", report_style()});
  auto cmap = plt::Colormap::from_list("ryg", std::vector<std::pair<double, plt::Color>>{
                                                  {0.0, "#E63241"}, {0.4, "orange"}, {0.55, "yellow"}, {0.7, "yellowgreen"}, {1.0, "#09A603"}});
  auto fig = plt::figure({.figsize = std::make_pair(6.7 * 0.75, 6.7 * 0.15)});
  auto hidden = fig->add_subplot(1, 1, 1);
  // The hidden one-row image exists only to provide a colour mapping that spans 0 to 1 for the
  // colorbar.
  auto im = hidden->imshow({{0.0, 1.0}}, {.colormap = cmap});
  hidden->set_visible(false);
  auto cax = fig->add_axes({0.1, 0.2, 0.8, 0.6});
  // The thick black line is drawn at 0.62 on the colorbar axes. With the 0 to 10 tick labels
  // below, it marks a rating of 6.2.
  cax->plot({0.62, 0.62}, {0.0, 1.0}, {.color = "black", .linewidth = 4.0});
  auto cb = fig->colorbar(*im, {.cax = cax, .orientation = "horizontal"});
  cb->set_ticks({0.0, 0.2, 0.4, 0.6, 0.8, 1.0}, {"0", "2", "4", "6", "8", "10"});
  fig->savefig(out / "rating_colorbar.png");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out = argc > 1 ? argv[1] : "plot_gallery";
  // The throwing overload is used: if the folder cannot be created, the exception is not caught
  // and the program ends before any figure is drawn. Arguments beyond the first are ignored.
  std::filesystem::create_directories(out);
  grouped_bars(out);
  histbox(out);
  confusion(out);
  density_scatter(out);
  precision_recall(out);
  reliability(out);
  twin_curves(out);
  heat_map(out);
  rating_bar(out);
  std::printf("gallery written to %s\n", out.string().c_str());
  return 0;
}
