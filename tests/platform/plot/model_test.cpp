/*
 * Checks the plot model without looking at pixels. It covers settings contexts, colour parsing and
 * colormaps, bars, bar labels, histograms and box plots, automatic limits and ticks, legends, twin
 * axes, images with colorbars, scatter, shared line data and figure cloning. Every test runs in
 * the PlotModel fixture, which resets the global settings before and after, so a value set through
 * rc() never reaches the next test. hex builds an expected colour from a 24-bit value and
 * expect_rgba compares it channel by channel. expect_error runs a callable and checks both the
 * thrown type and its exact message.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"

namespace plt = kalvorcore::plot;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Used to check that a non-finite value maps to fully transparent black and is kept as is in
// stored image data.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class PlotModel : public ::testing::Test {
 protected:
  // Resetting on both sides means each test starts from the defaults (font.size 10, for example),
  // whatever ran before it.
  void SetUp() override { plt::rcdefaults(); }
  void TearDown() override { plt::rcdefaults(); }
};

// Splits 0xRRGGBB into three bytes scaled to [0, 1]; for example, 0x0A2A46 gives r = 10/255, g =
// 42/255, b = 70/255, with alpha passed through unchanged.
plt::Rgba hex(unsigned v, double a = 1.0) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, a};
}

// 1e-12 absorbs rounding in the /255 divisions while staying far below one 8-bit step (about
// 0.0039), so a colour off by one byte still fails.
void expect_rgba(const plt::Rgba& got, const plt::Rgba& want) {
  EXPECT_NEAR(got.r, want.r, 1e-12);
  EXPECT_NEAR(got.g, want.g, 1e-12);
  EXPECT_NEAR(got.b, want.b, 1e-12);
  EXPECT_NEAR(got.a, want.a, 1e-12);
}

// Only E is caught, so an exception of any other type escapes and fails the test; ADD_FAILURE runs
// only when f returns normally.
template <class E, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
  }
}

// ------------------------------------------------------------------ settings

TEST_F(PlotModel, ContextRestoresSettingsOnEveryExit) {
  // 13 differs from the default of 10, so "restored to the earlier value" can be told apart from
  // "reset to defaults" after each context ends.
  plt::rc().set("font.size", 13);
  try {
    // The entries are applied in order: the style name first, then the overrides, so font.size
    // reads 20 rather than the default.
    plt::rc_context ctx({"default", plt::RcEnvironmentItem{{"font.size", 20}, {"axes.grid", true}}});
    EXPECT_EQ(plt::rc().get_double("font.size"), 20);
    EXPECT_TRUE(plt::rc().get_bool("axes.grid"));
    // Throwing while ctx is alive checks that its destructor restores the settings during stack
    // unwinding, not only on a normal scope exit.
    throw std::runtime_error("drawing failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(plt::rc().get_double("font.size"), 13);
  // axes.grid had no earlier value set in this test, yet it still returns to false, so every
  // overridden key is restored and not only font.size.
  EXPECT_FALSE(plt::rc().get_bool("axes.grid"));
  {
    // A context holding only "default" hides the 13 set above; leaving it brings 13 back.
    plt::rc_context ctx({"default"});
    EXPECT_EQ(plt::rc().get_double("font.size"), 10);  // the facility's default
    {
      // The inner context restores to its enclosing context's value (10), not to the outermost
      // state (13).
      plt::rc_context inner({plt::RcEnvironmentItem{{"font.size", 8}}});
      EXPECT_EQ(plt::rc().get_double("font.size"), 8);
    }
    EXPECT_EQ(plt::rc().get_double("font.size"), 10);
  }
  EXPECT_EQ(plt::rc().get_double("font.size"), 13);
}

TEST_F(PlotModel, BadEnvironmentEntryFailsWithSettingsRestored) {
  // The valid font.size entry comes before the bad key; the check after this call shows that its
  // 20 is not left behind when the constructor throws.
  expect_error<kalvorcore::KeyError>(
      [] { plt::rc_context ctx({plt::RcEnvironmentItem{{"font.size", 20}, {"font.nonsense", 1}}}); },
      "'font.nonsense' is not a valid rc parameter");
  // Reads 10 and not 13 because the fixture reset the settings and this test set nothing else.
  EXPECT_EQ(plt::rc().get_double("font.size"), 10);
  // A string given for a boolean setting is a TypeError, unlike an unknown key (KeyError) or an
  // unknown style (ValueError).
  expect_error<kalvorcore::TypeError>([] { plt::rc().set("axes.grid", "yes"); },
                                      "Setting 'axes.grid' got a value of the wrong kind.");
  // An unknown style name is rejected as soon as the item is built, before any context applies it.
  expect_error<kalvorcore::ValueError>([] { plt::RcEnvironmentItem item("classic"); }, "'classic' is not a known style.");
}

TEST_F(PlotModel, PropertyCycleGivesEachAxesItsOwnOrderAndWraps) {
  // A three-colour cycle, so the fourth line shows the wrap back to the first colour.
  plt::rc_context ctx({plt::RcEnvironmentItem{{"axes.prop_cycle", std::vector<std::string>{"#111111", "#222222", "#333333"}}}});
  auto [fig, axes] = plt::subplots(1, 2);
  std::vector<std::string> colors;
  for (int i = 0; i < 4; ++i) colors.push_back(axes[0]->plot({0, 1}, {0, 1})->get_color().text());
  EXPECT_THAT(colors, ElementsAre("#111111", "#222222", "#333333", "#111111"));
  // An explicit colour takes no turn; bars cycle on their own; a new axes starts afresh.
  EXPECT_EQ(axes[0]->plot({0, 1}, {0, 1}, {.color = "black"})->get_color().text(), "black");
  // Gets "#222222", the turn after the fourth line's "#111111", which shows that the explicit
  // "black" line used no turn.
  EXPECT_EQ(axes[0]->plot({0, 1}, {0, 1})->get_color().text(), "#222222");
  // The first bar on the same axes still gets "#111111", so bars keep a cycle position apart from
  // lines.
  expect_rgba(axes[0]->bar({0}, {1})->patches()[0]->get_facecolor(), hex(0x111111));
  // The second axes has drawn nothing yet and starts at the head of the cycle.
  EXPECT_EQ(axes[1]->plot({0, 1}, {0, 1})->get_color().text(), "#111111");
}

TEST_F(PlotModel, FigureSavedAfterItsContextKeepsItsLook) {
  std::shared_ptr<plt::Figure> fig;
  std::string inside;
  {
    plt::rc_context ctx({"default", plt::RcEnvironmentItem{{"figure.figsize", {3.0, 2.0}},
                                                           {"figure.dpi", 50},
                                                           {"axes.grid", true},
                                                           {"xtick.labelsize", 7},
                                                           {"axes.prop_cycle", std::vector<std::string>{"#8E0F58"}}}});
    // The figure is created while the context is active, so it must capture size, dpi, grid, tick
    // size and cycle colour now.
    fig = plt::figure();
    auto ax = fig->add_subplot();
    ax->bar({0, 1}, {2, 3});
    ax->set_title("inside");
    // Rendered inside the context and used later as the reference bytes.
    inside = fig->to_png();
  }
  // The size and tick label size read after the context has ended must still be the ones in force
  // when the figure was made.
  EXPECT_EQ(fig->get_size_inches(), std::make_pair(3.0, 2.0));
  EXPECT_EQ(fig->axes()[0]->xaxis().labelsize, 7);
  // Byte-equal output shows that the whole look, grid and bar colour included, was fixed at
  // creation and is not read from the settings at save time.
  EXPECT_EQ(fig->to_png(), inside);
}

// ------------------------------------------------------------------ colours

TEST_F(PlotModel, ColorTexts) {
  // Sets the cycle so that "C1" below resolves to its second entry, "#8E0F58".
  plt::rc().set("axes.prop_cycle", std::vector<std::string>{"#0A2A46", "#8E0F58"});
  struct Case {
    plt::Color color;
    plt::Rgba want;
  };
  // Covers hex with and without an alpha byte (0x80 gives 128/255), lower-case hex, plain and
  // "tab:" names, "none" as transparent black, a grey-level string, a cycle reference and a direct
  // Rgba.
  const Case cases[] = {
      {"#0A2A46", hex(0x0A2A46)},  {"#0a2a4680", hex(0x0A2A46, 128 / 255.0)}, {"white", hex(0xFFFFFF)},
      {"none", {0, 0, 0, 0}},      {"tab:blue", hex(0x1F77B4)},               {"tab:red", hex(0xD62728)},
      {"orange", hex(0xFFA500)},   {"yellowgreen", hex(0x9ACD32)},            {"0.5", {0.5, 0.5, 0.5, 1}},
      {"C1", hex(0x8E0F58)},       {plt::Rgba{0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4}},
  };
  for (const auto& c : cases) expect_rgba(c.color.rgba(), c.want);
  // The alpha argument replaces black's own alpha of 1.
  expect_rgba(plt::to_rgba("black", 0.25), {0, 0, 0, 0.25});
  // to_hex writes upper-case digits and drops alpha when it is 1.
  EXPECT_EQ(plt::to_hex(hex(0x0A2A46)), "#0A2A46");
  // The result is discarded with (void); only the exception and its exact text are checked.
  expect_error<kalvorcore::ValueError>([] { (void)plt::Color("blurple").rgba(); }, "'blurple' is not a valid color value.");
}

TEST_F(PlotModel, ColorMapsFromTheirPublishedTables) {
  const auto& viridis = plt::get_cmap("viridis");
  // 256 entries, so the midpoint test below falls between the two central entries, 127 and 128.
  ASSERT_EQ(viridis.N(), 256);
  expect_rgba(viridis(0.0), hex(0x440154));
  expect_rgba(viridis(1.0), hex(0xFDE725));
  // The value 0.5 maps to the upper of the two central entries, 128.
  expect_rgba(viridis(0.5), viridis.lut()[128]);
  // NaN maps to fully transparent black.
  expect_rgba(viridis(kNaN), {0, 0, 0, 0});
  const auto& blues = plt::get_cmap("Blues");
  expect_rgba(blues(0.0), hex(0xF7FBFF));
  expect_rgba(blues(1.0), hex(0x08306B));
  // A name that is not registered is a ValueError, not a fallback to a default map.
  expect_error<kalvorcore::ValueError>([] { plt::get_cmap("jet"); }, "'jet' is not a valid value for cmap");

  // Nodes at 0, 0.5, 1: entry i holds the colour at i / 255, interpolated per channel.
  auto ryg = plt::Colormap::from_list("ryg", std::vector<std::pair<double, plt::Color>>{
                                                 {0.0, "#FF0000"}, {0.5, "#FFFF00"}, {1.0, "#00FF00"}});
  expect_rgba(ryg.lut()[0], hex(0xFF0000));
  expect_rgba(ryg.lut()[255], hex(0x00FF00));
  // Entry 51 sits at 51/255 = 0.2, inside the red-to-yellow segment, so green is 0.2 / 0.5 = 0.4
  // while red stays 1 and blue 0.
  expect_rgba(ryg.lut()[51], {1.0, (51 / 255.0) / 0.5, 0.0, 1.0});
  expect_error<kalvorcore::ValueError>(
      [] {
        // The node at 0.6 comes after 0.7, so the positions decrease and the list is rejected even
        // though every colour is the same.
        plt::Colormap::from_list("bad", std::vector<std::pair<double, plt::Color>>{{0.0, "red"}, {0.7, "red"}, {0.6, "red"}, {1.0, "red"}});
      },
      "Colour map node positions must not decrease.");
}

// ------------------------------------------------------------------ bars and histograms

TEST_F(PlotModel, BarsAreRectanglesInDrawingOrderAndCanBeRestyled) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  // With edge alignment each bar starts at its x and extends width 0.5 to the right; the single
  // colour applies to all three.
  auto a = ax->bar({0, 1, 2}, {1.5, -2.0, 0.0}, {.width = {0.5}, .align = "edge", .color = "#0A2A46"});
  // Default centre alignment, with bottoms lifting each bar; the alpha 0.5 ends up in the face
  // colour's alpha.
  auto b = ax->bar({0, 1, 2}, {1, 1, 1}, {.width = {0.4}, .bottom = {1, 2, 3}, .color = "#8E0F58", .alpha = 0.5});
  // patches() holds the rectangles in drawing order: the first call's three, then the second
  // call's three.
  auto rects = ax->patches();
  ASSERT_EQ(rects.size(), 6u);
  EXPECT_EQ(rects[1]->get_x(), 1.0);
  EXPECT_EQ(rects[1]->get_y(), 0.0);
  EXPECT_EQ(rects[1]->get_width(), 0.5);
  // A negative value keeps its sign as a negative height from the base at 0, rather than being
  // turned into a shifted positive rectangle.
  EXPECT_EQ(rects[1]->get_height(), -2.0);
  // Centred: 0 − 0.4 / 2 = −0.2.
  EXPECT_EQ(rects[3]->get_x(), -0.2);  // centred
  // Rectangle 5 is the third bar of the second call, whose bottom is 3.
  EXPECT_EQ(rects[5]->get_y(), 3.0);
  expect_rgba(rects[0]->get_facecolor(), hex(0x0A2A46));
  expect_rgba(rects[4]->get_facecolor(), hex(0x8E0F58, 0.5));
  (*a)[2].set_facecolor("#7B838C");
  (*a)[2].set_hatch("///");
  // Restyling through the container shows up in patches(), so both refer to the same rectangle
  // objects.
  expect_rgba(rects[2]->get_facecolor(), hex(0x7B838C));
  EXPECT_EQ(rects[2]->get_hatch(), "///");
  // Containers are listed in the order of the bar calls.
  EXPECT_THAT(ax->containers(), ElementsAre(a, b));
  expect_error<kalvorcore::ValueError>(
      [&] { ax->bar({0, 1}, {1, 2, 3}); },
      "shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is between arg 0 with shape (2,) "
      "and arg 1 with shape (3,).");
}

TEST_F(PlotModel, BarLabelsSitAtTheOuterEnd) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  // One positive and one negative bar, to see labels placed on both sides.
  auto bars = ax->bar({0, 1}, {0.25, -1.0});
  auto texts = ax->bar_label(*bars, {.fmt = "%.1f", .padding = 2});
  ASSERT_EQ(texts.size(), 2u);
  // 0.25 is exactly halfway, and printf's "%.1f" rounds it to "0.2".
  EXPECT_EQ(texts[0]->get_text(), "0.2");
  EXPECT_EQ(texts[1]->get_text(), "-1.0");
  // Vertical alignment follows the bar's sign: a label above a positive bar is aligned by its
  // bottom, and one below a negative bar by its top.
  EXPECT_EQ(texts[0]->get_va(), "bottom");
  EXPECT_EQ(texts[1]->get_va(), "top");
  // The anchor is the bar's outer end, y = −1, and the padding is applied separately as an offset.
  EXPECT_EQ(texts[1]->get_position()[1], -1.0);
  // The padding of 2 points is pushed outward, so it is negative for a bar that points down.
  EXPECT_EQ(texts[1]->offset_points[1], -2.0);
  // The format must take exactly one floating-point value, so an integer conversion is refused.
  expect_error<kalvorcore::ValueError>([&] { ax->bar_label(*bars, {.fmt = "%d"}); },
                                       "Label format '%d' needs one floating-point conversion.");
  // Explicit labels must match the bar count one to one.
  expect_error<kalvorcore::ValueError>([&] { ax->bar_label(*bars, {.labels = {"x"}}); }, "bar_label got 1 labels for 2 bars");
}

// The bars of one call, their value labels and an axis' tick labels are made alike and
// share their style; restyling one of them leaves the others, and the copies in a cloned
// figure, as they were.
TEST_F(PlotModel, ArtistsMadeAlikeAreRestyledOneByOne) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto bars = ax->bar({0, 1, 2}, {1.0, 2.0, -1.0}, {.color = "#0A2A46", .linewidth = 0.5});
  // Built from one call, so all three labels start with the same font size, box and alignment.
  auto labels = ax->bar_label(*bars, {.padding = 2, .fontsize = 7, .bbox = plt::TextBox{.facecolor = "white"}});
  ax->set_xticks({0, 1, 2}, {"a", "b", "c"}, {.rotation = 45, .ha = "right", .fontsize = 6});
  // The clone is taken before any restyling; the second half of the test shows that it kept this
  // state.
  auto copy = fig->clone();

  (*bars)[1].set_facecolor("#E63241");
  (*bars)[2].set_hatch("//");
  (*bars)[0].set_linewidth(2.0);
  labels[0]->set_fontsize(9);
  labels[1]->set_bbox(std::nullopt);
  labels[2]->set_ha("left");
  const auto ticks = ax->get_xticklabels();
  ticks[1]->set_rotation(90);
  ticks[2]->set_color("#E63241");

  const auto rects = ax->patches();
  // The bars not touched keep the colour of their bar() call, so restyling bar 1 did not spread to
  // its siblings.
  expect_rgba(rects[0]->get_facecolor(), hex(0x0A2A46));
  expect_rgba(rects[1]->get_facecolor(), hex(0xE63241));
  expect_rgba(rects[2]->get_facecolor(), hex(0x0A2A46));
  EXPECT_EQ(rects[0]->get_hatch(), "");
  EXPECT_EQ(rects[2]->get_hatch(), "//");
  // Only bar 0 got linewidth 2.0; the others keep the 0.5 from the call.
  EXPECT_THAT((std::vector<double>{rects[0]->get_linewidth(), rects[1]->get_linewidth(), rects[2]->get_linewidth()}),
              ElementsAre(2.0, 0.5, 0.5));
  EXPECT_THAT((std::vector<double>{labels[0]->get_fontsize(), labels[1]->get_fontsize(), labels[2]->get_fontsize()}),
              ElementsAre(9.0, 7.0, 7.0));
  EXPECT_TRUE(labels[0]->get_bbox().has_value());
  EXPECT_FALSE(labels[1]->get_bbox().has_value());
  EXPECT_TRUE(labels[2]->get_bbox().has_value());
  // Horizontal alignment defaults to "center" for bar labels; only label 2 was changed.
  EXPECT_THAT((std::vector<std::string>{labels[0]->get_ha(), labels[1]->get_ha(), labels[2]->get_ha()}),
              ElementsAre("center", "center", "left"));
  // The third bar is −1.0, so its label is top-aligned, while changing its ha left its va alone.
  EXPECT_THAT((std::vector<std::string>{labels[0]->get_va(), labels[1]->get_va(), labels[2]->get_va()}),
              ElementsAre("bottom", "bottom", "top"));
  EXPECT_THAT((std::vector<double>{ticks[0]->get_rotation(), ticks[1]->get_rotation(), ticks[2]->get_rotation()}),
              ElementsAre(45.0, 90.0, 45.0));
  // Tick 1 only had its rotation changed, so its colour still equals tick 0's.
  expect_rgba(ticks[0]->get_color().rgba(), ticks[1]->get_color().rgba());
  expect_rgba(ticks[2]->get_color().rgba(), hex(0xE63241));
  EXPECT_THAT((std::vector<std::string>{ticks[0]->get_text(), ticks[1]->get_text(), ticks[2]->get_text()}),
              ElementsAre("a", "b", "c"));

  // The clone kept the look of the moment it was made.
  const auto cax = copy->axes()[0];
  const auto crects = cax->patches();
  expect_rgba(crects[1]->get_facecolor(), hex(0x0A2A46));
  EXPECT_EQ(crects[2]->get_hatch(), "");
  EXPECT_EQ(crects[0]->get_linewidth(), 0.5);
  // texts() holds just the three bar labels; tick labels are kept by the axis, not in this list.
  const auto ctexts = cax->texts();
  ASSERT_EQ(ctexts.size(), 3u);
  EXPECT_EQ(ctexts[0]->get_fontsize(), 7.0);
  EXPECT_TRUE(ctexts[1]->get_bbox().has_value());
  EXPECT_EQ(ctexts[2]->get_ha(), "center");
  // The original's tick 1 was rotated to 90 after cloning, but the clone still has 45.
  EXPECT_EQ(cax->get_xticklabels()[1]->get_rotation(), 45.0);
  // Restyling the clone leaves the original.
  ctexts[1]->set_fontsize(11);
  // The clone's labels are separate objects, so changing one leaves the original's label at 7.
  EXPECT_EQ(labels[1]->get_fontsize(), 7.0);
  // It also leaves the clone's own sibling label unchanged.
  EXPECT_EQ(ctexts[2]->get_fontsize(), 7.0);
}

TEST_F(PlotModel, HistogramBinsAreHalfOpenExceptTheLast) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  // −1 and 6 fall outside the range and are dropped; 0.999 belongs to the first bin; 5 is the
  // upper edge and is still counted.
  std::vector<double> x = {-1, 0, 0.999, 1, 2, 3, 4, 5, 6};
  auto r = ax->hist(x, {.bins = 5, .range = std::make_pair(0.0, 5.0)});
  EXPECT_THAT(r.edges, ElementsAre(0, 1, 2, 3, 4, 5));
  // [0,1) holds 0 and 0.999, [1,2) holds 1, [2,3) holds 2, [3,4) holds 3, and the closed last bin
  // [4,5] holds 4 and 5.
  EXPECT_THAT(r.counts, ElementsAre(2, 1, 1, 1, 2));
  // Weights replace the count of 1 per value, so each bin's count becomes 10 times the unweighted
  // one.
  auto w = ax->hist(x, {.bins = 5, .range = std::make_pair(0.0, 5.0), .weights = std::vector<double>(9, 10.0)});
  EXPECT_THAT(w.counts, ElementsAre(20, 10, 10, 10, 20));
  // Each hist call adds one rectangle per bin: 5 + 5.
  ASSERT_EQ(ax->patches().size(), 10u);
  // Patch 4 is the closed last bin of the first call: x = 4, width 1, height 2.
  EXPECT_EQ(ax->patches()[4]->get_x(), 4.0);
  EXPECT_EQ(ax->patches()[4]->get_width(), 1.0);
  EXPECT_EQ(ax->patches()[4]->get_height(), 2.0);
}

TEST_F(PlotModel, BoxPlotWhiskersStopAtTheGivenPercentiles) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  // 1..9: quartiles 3, 5, 7; the 10th/90th percentiles 1.8 and 8.2, so the whiskers end at 2 and 8.
  std::vector<double> x = {9, 1, 8, 2, 7, 3, 6, 4, 5};
  // With vert = false the data runs along x and the box's position along y.
  auto r = ax->boxplot(x, {.vert = false, .notch = false, .whis = std::make_pair(10.0, 90.0), .showfliers = false});
  auto lines = ax->get_lines();
  // showfliers = false adds no flier line, which leaves six lines.
  ASSERT_EQ(lines.size(), 6u);  // box, two whiskers, two caps, median
  EXPECT_EQ(lines[0], r.boxes[0]);
  // The box outline is a closed path from Q1 to Q3 and back to Q1.
  EXPECT_THAT(r.boxes[0]->get_xdata(), ElementsAre(3, 3, 7, 7, 3));
  // Each whisker runs outward from the box edge: 3 to 2 below, 7 to 8 above.
  EXPECT_THAT(r.whiskers[0]->get_xdata(), ElementsAre(3, 2));
  EXPECT_THAT(r.whiskers[1]->get_xdata(), ElementsAre(7, 8));
  EXPECT_THAT(r.medians[0]->get_xdata(), ElementsAre(5, 5));
  // The box is centred on position 1 and spans 0.75 to 1.25 across.
  EXPECT_THAT(r.boxes[0]->get_ydata(), ElementsAre(0.75, 1.25, 1.25, 0.75, 0.75));

  // With fliers: the values beyond 1.5 IQR; the notched box has its waist at the median.
  auto ax2 = fig->add_subplot(1, 2, 2);
  // Q1 = 3 and Q3 = 7 give an IQR of 4 and an upper limit of 7 + 1.5 × 4 = 13, so only 40 is a
  // flier.
  auto r2 = ax2->boxplot({1, 2, 3, 4, 5, 6, 7, 8, 40}, {.notch = true});
  ASSERT_EQ(r2.fliers.size(), 1u);
  EXPECT_THAT(r2.fliers[0]->get_ydata(), ElementsAre(40));
  // The notched outline has 11 points, and point 3 is the waist at the median, 5.
  EXPECT_EQ(r2.boxes[0]->get_ydata().size(), 11u);
  EXPECT_EQ(r2.boxes[0]->get_ydata()[3], 5.0);
}

// Values given in ascending order are read where they stand: every line (quartiles between
// two values, whiskers at percentiles or at 1.5 IQR, fliers) equals the one drawn from the
// same values in any order.
TEST_F(PlotModel, BoxPlotOfAscendingValuesEqualsTheSelectingOne) {
  // Includes negatives, fractions and outliers at both ends (40 and −30), so each whisker rule and
  // the fliers have something to act on.
  const std::vector<double> shuffled = {9, 1, 8, -2.5, 7, 3, 6, 4, 5, 40, 0.5, -30};
  std::vector<double> ascending = shuffled;
  std::sort(ascending.begin(), ascending.end());
  const std::vector<plt::BoxplotArgs> settings{
      {.vert = false, .notch = false, .whis = std::make_pair(10.0, 90.0), .showfliers = false},
      {.notch = true, .whis = std::make_pair(2.5, 97.5)},
      {.notch = true, .showfliers = true},
  };
  auto fig = plt::figure();
  for (const plt::BoxplotArgs& args : settings) {
    plt::BoxplotArgs sorted = args;
    // The flag tells boxplot that the span is already in ascending order, which should give the
    // same result as the call on shuffled values.
    sorted.ascending = true;
    const auto a = fig->add_subplot()->boxplot(shuffled, args);
    const auto b = fig->add_subplot()->boxplot(std::span<const double>(ascending), sorted);
    // Flattens all the line groups in one fixed order so the two results can be compared element
    // by element.
    const auto lines = [](const plt::BoxplotResult& r) {
      std::vector<std::shared_ptr<plt::Line2D>> all;
      for (const auto* part : {&r.boxes, &r.whiskers, &r.caps, &r.medians, &r.fliers})
        all.insert(all.end(), part->begin(), part->end());
      return all;
    };
    const auto la = lines(a), lb = lines(b);
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t i = 0; i < la.size(); ++i) {
      // Exact equality, not a tolerance; the index is streamed out to name the line that differs.
      EXPECT_EQ(la[i]->get_xdata(), lb[i]->get_xdata()) << i;
      EXPECT_EQ(la[i]->get_ydata(), lb[i]->get_ydata()) << i;
    }
  }
}

// ------------------------------------------------------------------ limits and ticks

TEST_F(PlotModel, AutomaticLimitsUseMarginsAndStickyEdges) {
  auto fig = plt::figure();
  auto up = fig->add_subplot(2, 2, 1);
  // Edge-aligned bars cover x from 0 to 2 and y from 0 to 4.
  up->bar({0, 1}, {2, 4}, {.width = {1.0}, .align = "edge"});
  // The bar base at 0 is a sticky edge, so the 5% margin is added only on top: 4 + 0.05 × 4 = 4.2.
  EXPECT_EQ(up->get_ylim(), std::make_pair(0.0, 4.2));  // bars start at their base
  // x has no sticky edge: the span 2 gets 0.1 on each side.
  EXPECT_EQ(up->get_xlim(), std::make_pair(-0.1, 2.1));
  auto both = fig->add_subplot(2, 2, 2);
  both->bar({0, 1}, {-2, 2});
  // With bars of both signs the base 0 lies inside the data, so both ends get the margin: span 4
  // gives ±0.2.
  EXPECT_EQ(both->get_ylim(), std::make_pair(-2.2, 2.2));
  auto image = fig->add_subplot(2, 2, 3);
  image->imshow({{1, 2}, {3, 4}});
  // Pixels are centred on whole numbers, so two columns span −0.5 to 1.5, with no margin added.
  EXPECT_EQ(image->get_xlim(), std::make_pair(-0.5, 1.5));
  EXPECT_EQ(image->get_ylim(), std::make_pair(1.5, -0.5));  // row 0 at the top
  auto line = fig->add_subplot(2, 2, 4);
  line->plot({0, 10}, {1, 1});
  line->axhline(3);
  EXPECT_EQ(line->get_xlim(), std::make_pair(-0.5, 10.5));
  // The horizontal line at 3 widens y to [1, 3] (margin 0.1) but does not change x, which keeps 0
  // to 10 plus 0.5.
  EXPECT_EQ(line->get_ylim(), std::make_pair(0.9, 3.1));
}

TEST_F(PlotModel, TickReadBack) {
  auto fig = plt::figure({.figsize = std::make_pair(6.4, 4.8)});
  auto ax = fig->add_subplot();
  // With an upper limit of 1.05 the ticks step by 0.2 and stop at 1.0, since 1.2 is beyond the
  // limit.
  ax->set_ylim(0, 1.05);
  EXPECT_THAT(ax->get_yticks(), ElementsAre(0.0, 0.2, 0.4, 0.6, 0.8, 1.0));
  std::vector<std::string> texts;
  for (auto& t : ax->get_yticklabels()) texts.push_back(t->get_text());
  EXPECT_THAT(texts, ElementsAre("0.0", "0.2", "0.4", "0.6", "0.8", "1.0"));
  ax->set_ylim(-1, 1);
  texts.clear();
  for (auto& t : ax->get_yticklabels()) texts.push_back(t->get_text());
  // The labels for [−1, 1] carry two decimals and use the Unicode minus sign U+2212, not an ASCII
  // hyphen.
  EXPECT_EQ(texts.front(), "\u22121.00");

  ax->set_xticks({0, 1, 2}, {"cat", "dog", "horse"}, {.rotation = 45, .ha = "right"});
  auto labels = ax->get_xticklabels();
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[2]->get_text(), "horse");
  EXPECT_EQ(labels[2]->get_rotation(), 45);
  labels[1]->set_fontweight("bold");
  // get_xticklabels returns the same label objects each time, so a style set on one is still there
  // when it is read again.
  EXPECT_EQ(ax->get_xticklabels()[1]->get_fontweight(), "bold");
  EXPECT_THAT(ax->get_xticks(), ElementsAre(0, 1, 2));
  // Labels must match the count of fixed tick locations, here 3.
  expect_error<kalvorcore::ValueError>([&] { ax->set_xticklabels({"a", "b"}); },
                                       "The number of x tick locations (3) does not match the number of labels (2).");
  // The y ticks were never fixed, so labels alone are refused.
  expect_error<kalvorcore::ValueError>([&] { ax->set_yticklabels({"a"}); },
                                       "set_yticklabels needs fixed ticks: call set_yticks first.");
}

// ------------------------------------------------------------------ legends, twins, images

TEST_F(PlotModel, LegendBindsLinesFirstThenBarContainers) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto bars1 = ax->bar({0, 1}, {1, 2});
  auto line = ax->plot({0, 1}, {0, 1});
  auto bars2 = ax->bar({0, 1}, {1, 2}, {.bottom = {1, 2}});
  auto ref = ax->axvline(0.5);
  // Labels bind to lines first, in the order they were added (plot, then axvline), and after them
  // to bar containers, in the order they were added.
  auto lg = ax->legend({.labels = {"first", "second", "third", "fourth"}});
  ASSERT_EQ(lg->entries().size(), 4u);
  EXPECT_EQ(lg->entries()[0].handle, line);
  EXPECT_EQ(lg->entries()[1].handle, ref);
  EXPECT_EQ(lg->entries()[2].handle, bars1);
  EXPECT_EQ(lg->entries()[3].handle, bars2);
  // Relabelling keeps the binding.
  auto again = ax->legend({.labels = {"a", "b", "c", "d"}});
  EXPECT_THAT(again->get_texts(), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(again->entries()[2].handle, bars1);
  EXPECT_EQ(ax->get_legend(), again);
  // Handles made by the caller, with their own labels.
  auto valid = std::make_shared<plt::Rectangle>(std::array<double, 2>{0, 0}, 1, 1);
  valid->set_label("significant");
  auto lg2 = ax->legend({.handles = {valid}, .loc = "upper left"});
  EXPECT_THAT(lg2->get_texts(), ElementsAre("significant"));
  expect_error<kalvorcore::ValueError>(
      [&] { ax->legend({.labels = {"x"}, .loc = "outside"}); },
      "'outside' is not a valid value for loc; supported values are 'best', 'upper right', 'upper left', "
      "'lower left', 'lower right', 'right', 'center left', 'center right', 'lower center', 'upper center', "
      "'center'");
}

TEST_F(PlotModel, TwinAxesShareXAndFollowTheirHost) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto other = fig->add_subplot(2, 1, 2);
  // The twin is placed right after its host in the figure's axes list, ahead of axes added before
  // it.
  auto twin = ax->twinx();
  EXPECT_THAT(fig->axes(), ElementsAre(ax, twin, other));
  ax->plot({0, 1}, {0, 1});
  twin->plot({2, 4}, {10, 20});
  // The twin's line does not go into the host's line list.
  EXPECT_EQ(ax->get_lines().size(), 1u);
  EXPECT_EQ(ax->get_xlim(), twin->get_xlim());
  // The shared x range covers both data sets, [0, 4], plus a 5% margin of 0.2.
  EXPECT_EQ(ax->get_xlim(), std::make_pair(-0.2, 4.2));
  ax->set_xlim(0, 3);
  // Setting the host's limits moves the twin's as well.
  EXPECT_EQ(twin->get_xlim(), std::make_pair(0.0, 3.0));
  EXPECT_EQ(twin->yaxis().label_position, "right");
  EXPECT_EQ(twin->twin_parent(), ax);
}

TEST_F(PlotModel, ImageAndColorbarReachEachOther) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto im = ax->imshow({{1, kNaN}, {3, 5}}, {.cmap = "Blues"});
  // The colour limits come from the finite values only; the NaN is skipped.
  EXPECT_EQ(im->get_clim(), std::make_pair(1.0, 5.0));
  // 1 is the lower colour limit, so it maps to the bottom of Blues.
  expect_rgba(im->to_rgba(1.0), hex(0xF7FBFF));
  expect_rgba(im->to_rgba(kNaN), {0, 0, 0, 0});
  // The stored array keeps the NaN; only the mapping to colour turns it transparent.
  EXPECT_TRUE(std::isnan(im->get_array()[0][1]));
  auto cb = fig->colorbar(*im);
  cb->set_label("count");
  EXPECT_EQ(im->colorbar(), cb);
  // The colorbar refers to its image by raw pointer, and the image holds the colorbar by shared
  // pointer.
  EXPECT_EQ(cb->mappable(), im.get());
  // The colorbar's own axes is added to the figure after the image's axes.
  EXPECT_THAT(fig->axes(), ElementsAre(ax, cb->ax()));
  EXPECT_EQ(cb->get_label(), "count");
  EXPECT_EQ(ax->images()[0]->colorbar()->get_label(), "count");
  cb->set_ticks({1, 3, 5}, {"low", "mid", "high"});
  EXPECT_THAT(cb->get_ticks(), ElementsAre(1, 3, 5));
  // Rows of different lengths are rejected.
  expect_error<kalvorcore::ValueError>([&] { ax->imshow({{1, 2}, {3}}); }, "Image rows must all have the same length.");
}

TEST_F(PlotModel, ScatterMapsValuesThroughItsNorm) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  // vmin is fixed at 0 and vmax is taken from the data, 4, so the values 0, 2 and 4 map to 0, 0.5
  // and 1.
  auto sc = ax->scatter({0, 1, 2}, {0, 1, 4}, {.c = {0.0, 2.0, 4.0}, .vmin = 0.0});
  auto colors = sc->get_facecolors();
  ASSERT_EQ(colors.size(), 3u);
  // The ends match viridis's ends from the colormap test.
  expect_rgba(colors[0], hex(0x440154));
  expect_rgba(colors[2], hex(0xFDE725));
  EXPECT_EQ(sc->get_offsets()[2], (std::array<double, 2>{2, 4}));
  EXPECT_EQ(ax->collections()[0], sc);
}

TEST_F(PlotModel, ScatterOfLaidOutPointsTakesThemOverAndMapsAsScatterDoes) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  kalvorcore::memory::PooledVector<std::array<double, 2>> offsets{{0, 0}, {1, 1}, {2, 4}};
  const auto* points = offsets.data();
  auto sc = ax->scatter_points(std::move(offsets), {.c = {0.0, 2.0, 4.0}, .vmin = 0.0});
  // Same data pointer: the pooled buffer was moved into the collection, not copied.
  EXPECT_EQ(sc->get_offsets().data(), points);
  auto colors = sc->get_facecolors();
  ASSERT_EQ(colors.size(), 3u);
  expect_rgba(colors[0], hex(0x440154));
  expect_rgba(colors[2], hex(0xFDE725));
  // Values given apart from the arguments are taken over as well, and map the same way.
  kalvorcore::memory::PooledVector<double> c{0.0, 2.0, 4.0};
  const auto* values = c.data();
  // The colour values are passed as their own argument rather than in the options, and they are
  // taken over as well.
  auto apart = ax->scatter_points({{0, 0}, {1, 1}, {2, 4}}, std::move(c), {.vmin = 0.0});
  EXPECT_EQ(apart->get_array().data(), values);
  const auto apart_colors = apart->get_facecolors();
  ASSERT_EQ(apart_colors.size(), 3u);
  expect_rgba(apart_colors[0], hex(0x440154));
  expect_rgba(apart_colors[2], hex(0xFDE725));
  expect_error<kalvorcore::ValueError>(
      [&] { ax->scatter_points({{0, 0}, {1, 1}}, {.c = {1.0}}); },
      "'c' argument has 1 elements, which is inconsistent with 'x' and 'y' with size 2.");
  expect_error<kalvorcore::ValueError>(
      [&] {
        // The same count check applies when the values are passed apart from the options.
        ax->scatter_points({{0, 0}, {1, 1}}, {1.0}, {});
      },
      "'c' argument has 1 elements, which is inconsistent with 'x' and 'y' with size 2.");
}

// Points shared with their maker (a curve's chart data): read in place by the line and by
// its clones, held whatever the maker drops, and checked as copied points are.
TEST_F(PlotModel, LinesShareThePointsTheyAreGiven) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto x = std::make_shared<const std::vector<double>>(std::vector<double>{0.0, 0.5, 1.0});
  auto y = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, 0.25, 0.0});
  const double* x_points = x->data();
  // Starts from an empty line so that set_data is the only source of the points.
  auto line = ax->plot({}, {});
  line->set_data(x, y);
  // Dropping the caller's pointer leaves the points alive, because the line holds its own share.
  x.reset();
  EXPECT_EQ(line->get_xdata().data(), x_points);
  EXPECT_THAT(line->get_ydata(), ElementsAre(1.0, 0.25, 0.0));
  // The clone's line reads the same buffer rather than a copy.
  EXPECT_EQ(fig->clone()->axes()[0]->get_lines()[0]->get_xdata().data(), x_points);
  expect_error<kalvorcore::ValueError>(
      [&] { line->set_data(y, std::make_shared<const std::vector<double>>(std::vector<double>{1.0})); },
      "x and y must have same first dimension, but have shapes (3,) and (1,)");
  // Default-built Points are empty, which clears both axes' data.
  line->set_data(plt::Line2D::Points(), plt::Line2D::Points());
  EXPECT_TRUE(line->get_xdata().empty());
  EXPECT_TRUE(line->get_ydata().empty());
}

TEST_F(PlotModel, CloneIsIndependentAndRewired) {
  auto fig = plt::figure();
  auto ax = fig->add_subplot();
  auto bars = ax->bar({0, 1}, {1, 2}, {.color = "#0A2A46"});
  auto line = ax->plot({0, 1}, {0, 1});
  ax->legend({.labels = {"line", "bars"}});
  auto im = ax->imshow({{0, 1}});
  auto cb = fig->colorbar(*im);
  ax->set_title("original");
  // The clone is taken after everything is built, so the legend, containers and colorbar links
  // must all point into the copy.
  auto copy = fig->clone();

  (*bars)[0].set_facecolor("#E63241");
  ax->set_title("changed");
  // Changed after cloning; the clone must still show 0 and 1.
  line->set_data({5, 6}, {7, 8});

  auto cax = copy->axes()[0];
  EXPECT_NE(cax, ax);
  EXPECT_EQ(cax->get_title(), "original");
  expect_rgba(cax->patches()[0]->get_facecolor(), hex(0x0A2A46));
  EXPECT_THAT(cax->get_lines()[0]->get_xdata(), ElementsAre(0, 1));
  // The legend handles refer to the clone's own line and container, not the original's.
  EXPECT_EQ(cax->get_legend()->entries()[0].handle, cax->get_lines()[0]);
  EXPECT_EQ(cax->get_legend()->entries()[1].handle, cax->containers()[0]);
  // A container in the clone holds the same rectangle objects as the clone's patches().
  EXPECT_EQ(cax->containers()[0]->patches()[1], cax->patches()[1]);
  auto cim = cax->images()[0];
  ASSERT_TRUE(cim->colorbar());
  // The clone gets a new colorbar, pointing back to the clone's image and placed in the clone's
  // second axes.
  EXPECT_NE(cim->colorbar(), cb);
  EXPECT_EQ(cim->colorbar()->mappable(), cim.get());
  EXPECT_EQ(cim->colorbar()->ax(), copy->axes()[1]);
  EXPECT_EQ(cax->get_figure(), copy);
}

}  // namespace
