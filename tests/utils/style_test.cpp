/*
 * Checks the chart style helpers: the rule for rotating tick labels, the style environments
 * applied through a context that sets chart settings and restores them on exit, the house color
 * cycle, and the raw settings tables with their conversion to chart setting values. Tests that
 * change the global chart settings use ChartTest, which resets them around each test.
 */
#include "kalvorcore/utils/style.hpp"

#include <gmock/gmock.h>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using testing::ChartTest;
using testing::expect_error;

TEST(ShouldLabelsRotate, LongestLabelTimesCountAbove30) {
  struct Case {
    const char* name;
    List labels;
    bool rotated;
  };
  // Builds n copies of one label.
  auto repeat = [](std::size_t n, const std::string& s) { return List(n, Value(s)); };
  List ints;
  for (int i = 1; i <= 10; ++i) ints.push_back(i);
  // Rotation needs the longest label length times the count to exceed 30, so exactly 30 stays
  // flat; integers count by their digits, so ten integers of at most 2 digits give 20.
  const Case cases[] = {
      {"3 x 10 characters = 30", repeat(3, "abcdefghij"), false},
      {"4 x 8 characters = 32", repeat(4, "abcdefgh"), true},
      {"31 one-character labels", repeat(31, "x"), true},
      {"one label of 31 characters", repeat(1, std::string(31, 'y')), true},
      {"integers 1..10 count digits: 2 x 10", ints, false},
      {"labels of different lengths use the longest", List{"a", "abcdefghijk", "b"}, true},
      {"no labels", List{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(style::should_labels_rotate(c.labels), c.rotated) << c.name;
  // A float label is rejected with a TypeError, not measured.
  expect_error<TypeError>([] { style::should_labels_rotate(List{1.5}); },
                          "Tick labels must be texts or integers, not float");
}

TEST_F(ChartTest, EnvironmentsSetTheHouseLook) {
  struct Case {
    const char* name;
    const List& env;
    bool grid;
    const char* grid_axis;
    bool spines;
  };
  // Matrix and heat turn the grid off and show spines; the others show a grid and hide spines,
  // with bar and hist limiting the grid to the y axis.
  const Case cases[] = {
      {"default", style::defaultplotenv(), true, "both", false},
      {"bar", style::barplotenv(), true, "y", false},
      {"hist", style::histplotenv(), true, "y", false},
      {"matrix", style::matrixplotenv(), false, "both", true},
      {"heat", style::heatplotenv(), false, "both", true},
  };
  for (const auto& c : cases) {
    style::mplcontext ctx(c.env);
    auto fig = plot::figure();
    auto ax = fig->add_subplot();
    // Every environment sets the same size, 6.7 inches wide and 0.6 times that high, and the
    // constrained layout.
    EXPECT_EQ(fig->get_size_inches(), std::make_pair(6.7, 6.7 * 0.6)) << c.name;
    EXPECT_EQ(fig->get_layout_engine(), "constrained") << c.name;
    EXPECT_EQ(ax->yaxis().grid, c.grid) << c.name;
    EXPECT_EQ(ax->xaxis().grid, c.grid && std::string(c.grid_axis) == "both") << c.name;
    EXPECT_EQ(ax->spine("left").visible, c.spines) << c.name;
    EXPECT_EQ(ax->spine("top").visible, c.spines) << c.name;
  }
  // This context stays active to the test's end; the fixture's TearDown resets the settings
  // afterwards.
  style::mplcontext hist(style::histplotenv());
  EXPECT_TRUE(plot::rc().get_bool("patch.force_edgecolor"));
  EXPECT_EQ(plot::rc().get_text("patch.edgecolor"), "white");
}

TEST_F(ChartTest, SeriesTakeTheHouseCycleAndWrapAfterNine) {
  style::mplcontext ctx(style::defaultplotenv());
  auto fig = plot::figure();
  auto ax = fig->add_subplot();
  std::vector<std::string> colors;
  // Each new line takes the next cycle color; the cycle has nine entries, so the tenth line
  // repeats the first.
  for (int i = 0; i < 10; ++i) colors.push_back(ax->plot({0, 1}, {0, 1})->get_color().text());
  EXPECT_EQ(colors[0], style::veskoblue);
  EXPECT_EQ(colors[1], style::veskopurple);
  EXPECT_EQ(colors[8], style::veskoobsidian);
  EXPECT_EQ(colors[9], style::veskoblue);
}

TEST_F(ChartTest, ContextRestoresAfterAnError) {
  // Set before the context so the test can see it put back rather than reset to its default.
  plot::rc().set("font.size", 14);
  try {
    style::mplcontext ctx(style::matrixplotenv());
    EXPECT_EQ(plot::rc().get_text("image.cmap"), "Blues");
    throw ValueError("drawing failed");
  } catch (const ValueError&) {
  }
  // Leaving the scope through the exception restored the font size, the default colormap and the
  // grid flag.
  EXPECT_EQ(plot::rc().get_double("font.size"), 14);
  EXPECT_EQ(plot::rc().get_text("image.cmap"), "viridis");
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

TEST(Style, SettingsReadByOtherModulesAndTheBridge) {
  EXPECT_EQ(style::plotrc_general().at("ytick.labelcolor"), Value("#121212"));
  EXPECT_EQ(style::plotrc_general().at("ytick.labelsize"), Value(8));
  EXPECT_EQ(style::plotrc_matrix().at("image.cmap"), Value("Blues"));
  EXPECT_EQ(style::legend_outsidepos().keys(), (std::vector<std::string>{"bbox_to_anchor", "borderaxespad", "loc"}));
  EXPECT_EQ(style::dims_reliability_hist, std::make_pair(6.7, 6.7));
  auto cycle = style::to_rc_value(style::plotrc_general().at("axes.prop_cycle"));
  EXPECT_EQ(cycle, plot::RcValue(std::vector<std::string>{"#0A2A46", "#8E0F58", "#09A603", "#E63241", "#7B838C",
                                                          "#F18029", "#21557E", "#DF1B69", "#121212"}));
  // A list of numbers becomes a list of doubles, the integer 4 included.
  EXPECT_EQ(style::to_rc_value(Value::list({6.7, 4})), plot::RcValue(std::vector<double>{6.7, 4.0}));
  expect_error<TypeError>([] { style::to_rc_value(Value()); }, "None is not a chart setting value");
  // A style name that is not known fails when the context is built.
  expect_error<ValueError>([] { style::mplcontext ctx(List{"classic"}); }, "'classic' is not a known style.");
}

}  // namespace
}  // namespace kalvorcore::utils
