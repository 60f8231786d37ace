// Spacing between and around plot areas, set against the common charting library: the
// reference numbers were measured once in it for the same figures and settings.

#include <gtest/gtest.h>

#include <algorithm>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "tests/platform/plot/raster.hpp"

namespace plt = kalvorcore::plot;
namespace detail = kalvorcore::plot::detail;

namespace {

// The house histogram environment, as far as it touches the layout.
const std::vector<plt::RcEnvironmentItem> hist_env = {"default",
                                                      plt::RcEnvironmentItem{{"figure.constrained_layout.use", true},
                                                                             {"figure.constrained_layout.hspace", 0.1},
                                                                             {"figure.constrained_layout.wspace", 0.1},
                                                                             {"font.size", 10.0},
                                                                             {"axes.titlesize", 12.0},
                                                                             {"xtick.labelsize", 8.0},
                                                                             {"ytick.labelsize", 8.0},
                                                                             {"axes.labelpad", 12.0},
                                                                             {"axes.titlepad", 12.0},
                                                                             {"axes.spines.bottom", false},
                                                                             {"axes.spines.left", false},
                                                                             {"axes.spines.right", false},
                                                                             {"axes.spines.top", false},
                                                                             {"axes.grid", true},
                                                                             {"axes.grid.axis", "y"},
                                                                             {"xtick.bottom", true},
                                                                             {"ytick.left", false},
                                                                             {"patch.edgecolor", "white"},
                                                                             {"patch.force_edgecolor", true}}};

// The two panels of the reliability figure (confidence histogram over reliability
// diagram) on a square figure of 6.7 inches, in two rows of one grid.
std::shared_ptr<plt::Figure> reliability_like() {
  plt::rc_context env(hist_env);
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 6.7)});
  std::vector<double> c, h, acc, gap;
  for (int i = 0; i < 10; ++i) {
    c.push_back(0.05 + 0.1 * i);
    h.push_back(10.0);
    acc.push_back(0.9 * c.back());
    gap.push_back(0.1 * c.back());
  }
  auto a = fig->add_subplot(2, 1, 1);
  a->set_title("Confidence Histogram");
  a->bar(c, h, {.width = {0.1}});
  a->plot({0.5, 0.5}, {0, 100}, {.linestyle = "--"});
  a->plot({0.6, 0.6}, {0, 100}, {.linestyle = ":"});
  a->set_xlim(0, 1);
  a->set_ylim(0, 100);
  a->set_xlabel("Confidence");
  a->set_ylabel("% of Samples");
  a->legend({.labels = {"Avg. Accuracy", "Avg. Confidence", "Relative Amount of Samples"}});
  auto b = fig->add_subplot(2, 1, 2);
  b->set_title("Reliability Diagram");
  b->bar(c, acc, {.width = {0.1}, .yerr = {0.05}, .capsize = 4.0});
  b->bar(c, gap, {.width = {0.1}, .bottom = acc, .alpha = 0.5});
  b->plot({0, 1}, {0, 1}, {.linestyle = "--"});
  b->set_xlim(0, 1);
  b->set_ylim(0, 1);
  b->set_xlabel("Confidence");
  b->set_ylabel("Accuracy");
  b->legend({.labels = {"Perfect Calibration", "Output", "Gap"}});
  return fig;
}

constexpr double px = 100.0 / 72.0;  // pixels per point at 100 dpi

// Reference at 100 dpi: 33.5 px blank between the upper panel's x label and the lower
// panel's title (hspace 0.1 of a two-row figure 670 px high: 0.1 × 670 / 2), the plot areas
// 112.6 px apart and 235.0 px high. The reference lays texts out by their ink (at least that
// of "lp"), not by the font's full line height, and puts the title's baseline at its pad.
TEST(PlotSpacing, ReliabilityPanelsLeaveTheReferenceGapBetweenThem) {
  auto fig = reliability_like();
  const detail::FigureLayout layout = detail::compute_layout(*fig);
  const detail::Box upper = layout.boxes.at(fig->axes()[0].get()), lower = layout.boxes.at(fig->axes()[1].get());
  const detail::Box upper_ext = detail::build_scene(*fig->axes()[0], upper).extent;
  const detail::Box lower_ext = detail::build_scene(*fig->axes()[1], lower).extent;
  EXPECT_NEAR((lower_ext.y - upper_ext.bottom()) * px, 33.5, 3.0);
  EXPECT_NEAR((lower.y - upper.bottom()) * px, 112.6, 2.0);
  EXPECT_NEAR(upper.h * px, 235.0, 2.0);
  EXPECT_NEAR(upper.h, lower.h, 0.01);
}

// A 2 × 3 grid with hspace 0.3 and wspace 0.2 on a 5 × 4 inch figure, plot areas without
// decorations. Reference gaps and plot-area sizes in points.
TEST(PlotSpacing, GridSpacingIsAShareOfTheMeanCellSize) {
  struct Case {
    const char* layout;
    double hgap, wgap, h, w;
  };
  for (const Case& c : {Case{"constrained", 43.20, 24.00, 119.40, 102.00}, Case{"none", 28.93, 16.41, 96.42, 82.06}}) {
    auto fig = plt::figure({.figsize = std::make_pair(5.0, 4.0), .layout = c.layout});
    auto gs = std::make_shared<plt::GridSpec>(2, 3, plt::GridSpecArgs{.hspace = 0.3, .wspace = 0.2});
    std::vector<std::shared_ptr<plt::Axes>> axes;
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 3; ++col) {
        axes.push_back(fig->add_subplot(gs, r, col));
        axes.back()->axis("off");
      }
    const detail::FigureLayout layout = detail::compute_layout(*fig);
    const detail::Box a = layout.boxes.at(axes[0].get()), right = layout.boxes.at(axes[1].get());
    const detail::Box below = layout.boxes.at(axes[3].get());
    EXPECT_NEAR(below.y - a.bottom(), c.hgap, 0.1) << c.layout;
    EXPECT_NEAR(right.x - a.right(), c.wgap, 0.1) << c.layout;
    EXPECT_NEAR(a.h, c.h, 0.1) << c.layout;
    EXPECT_NEAR(a.w, c.w, 0.1) << c.layout;
  }
}

}  // namespace

namespace {

// The confusion matrix as the performance aspect draws it: image, cell texts and colour bar
// inside the matrix style, its labels given after the style has been left.
std::shared_ptr<plt::Figure> confusion_like(double dpi) {
  std::shared_ptr<plt::Figure> fig;
  std::shared_ptr<plt::Axes> ax;
  {
    plt::rc_context env({"default", plt::RcEnvironmentItem{{"figure.figsize", {6.7, 4.02}},
                                                           {"font.size", 10.0},
                                                           {"axes.titlesize", 12.0},
                                                           {"xtick.labelsize", 8.0},
                                                           {"ytick.labelsize", 8.0},
                                                           {"axes.labelpad", 12.0},
                                                           {"axes.titlepad", 12.0},
                                                           {"xtick.bottom", false},
                                                           {"ytick.left", false},
                                                           {"image.cmap", "Blues"}}});
    fig = plt::figure({.dpi = dpi, .layout = "compressed"});
    ax = fig->add_subplot(1, 1, 1);
    auto im = ax->imshow({{45, 3, 2}, {5, 38, 7}, {1, 4, 100}}, {.interpolation = "nearest"});
    fig->colorbar(*im);
    ax->set_xticks({0, 1, 2}, {"0", "1", "2"}, {.rotation = 0.0});
    ax->set_yticks({0, 1, 2}, {"0", "1", "2"});
  }
  ax->set_title("Confusion matrix");
  ax->set_xlabel("Predicted label");
  ax->set_ylabel("True label");
  return fig;
}

// Reference at 100 dpi: the x label's box starts 16.67 px (labelpad 12 pt) below the tick
// labels' boxes, both labels keeping the pad of the style the axes were drawn in.
TEST(PlotSpacing, AxisLabelsKeepThePadOfTheirAxesStyle) {
  auto fig = confusion_like(100);
  const detail::FigureLayout layout = detail::compute_layout(*fig);
  const auto& ax = *fig->axes()[0];
  const detail::AxesScene scene = detail::build_scene(ax, layout.boxes.at(&ax));
  double ticks_bottom = 0, label_top = 0, ticks_right = 1e9, label_right = 0;
  for (const auto& t : scene.texts) {
    const detail::Box b = detail::text_bounds(t);
    if (t.text == "Predicted label")
      label_top = b.y;
    else if (t.text == "True label")
      label_right = b.right();
    else if (t.rotation == 0 && t.ha == "center" && b.y > scene.box.bottom())
      ticks_bottom = std::max(ticks_bottom, b.bottom());
    else if (t.ha == "right")
      ticks_right = std::min(ticks_right, b.x);
  }
  EXPECT_NEAR((label_top - ticks_bottom) * px, 16.67, 0.05);
  EXPECT_NEAR((ticks_right - label_right) * px, 16.67, 0.05);
}

}  // namespace

namespace {

// Blank rows of the PNG between the ink of the x tick labels and that of the x label,
// within the plot area's columns. Reference at 100 dpi: 19 px.
TEST(PlotSpacing, ConfusionMatrixLabelInkSitsThePadBelowTheTickLabels) {
  auto fig = confusion_like(100);
  const detail::FigureLayout layout = detail::compute_layout(*fig);
  const detail::Box box = layout.boxes.at(fig->axes()[0].get());
  const kalvorcore::testing::Raster r = kalvorcore::testing::decode_png(fig->to_png());
  ASSERT_EQ(r.height, 402);
  std::vector<std::pair<int, int>> runs;  // inked rows, first and last
  for (int y = static_cast<int>(box.bottom() * px) + 3; y < r.height; ++y) {
    bool inked = false;
    for (int x = static_cast<int>(box.x * px); x < static_cast<int>(box.right() * px) && !inked; ++x)
      inked = r.grey(x, y) < 153;
    if (inked && (runs.empty() || runs.back().second != y - 1))
      runs.push_back({y, y});
    else if (inked)
      runs.back().second = y;
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NEAR(runs[1].first - runs[0].second - 1, 19, 2);
}

}  // namespace
