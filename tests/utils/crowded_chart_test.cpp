// Bar charts of many classes and groups as the fairness and data-set aspects draw them:
// the legend, the value labels and every other text fit the figure and stay apart.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "support.hpp"
#include "tests/platform/plot/layout_probe.hpp"

namespace kalvorcore::utils {
namespace {

using testing::ChartTest;

std::vector<std::string> class_names(std::size_t k) {
  std::vector<std::string> names;
  for (std::size_t c = 0; c < k; ++c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "class_name_number_%02zu", c);
    names.emplace_back(buf);
  }
  return names;
}

// Selection rates of `classes` classes over `groups` groups, spread so that neighbouring
// bars differ a little (their labels read differently and stand at different heights).
BarChart selection_rates(std::size_t groups, std::size_t classes, const std::string& lang,
                         std::vector<std::string> names = {}) {
  std::vector<std::vector<double>> values(classes, std::vector<double>(groups));
  for (std::size_t c = 0; c < classes; ++c)
    for (std::size_t g = 0; g < groups; ++g)
      values[c][g] = 0.3 + 0.01 * static_cast<double>((g * 7 + c * 3) % 11);
  List groups_of;
  for (std::size_t g = 0; g < groups; ++g) groups_of.push_back(Value("group_" + std::to_string(g)));
  const bool de = lang == "de";
  plot::LegendArgs legend;
  legend.labels = names.empty() ? class_names(classes) : std::move(names);
  return get_bar_chart_pyplot({.values = values,
                               .category_names = groups_of,
                               .title = de ? "Auswahlrate je Gruppe des Merkmals 'histology'"
                                           : "Selection rate per group of 'histology'",
                               .xlabel = de ? "Gruppen des Merkmals 'histology'" : "Groups of 'histology'",
                               .ylabel = de ? "Auswahlrate" : "Selection rate",
                               .ylimits = std::pair{0.0, 1.05},
                               .legend_opts = legend,
                               .label_decimals = 2});
}

// Estimation disparity of `groups` groups, two series and the legend inside the plot, as
// the fairness aspect draws it.
BarChart disparity(std::size_t groups) {
  std::vector<std::vector<double>> values(2, std::vector<double>(groups));
  List groups_of;
  for (std::size_t g = 0; g < groups; ++g) {
    values[0][g] = 0.1 + 0.02 * static_cast<double>((g * 5) % 13);
    values[1][g] = 0.05 + 0.01 * static_cast<double>((g * 3) % 7);
    groups_of.push_back(Value("group_" + std::to_string(g)));
  }
  return get_bar_chart_pyplot({.values = values,
                               .category_names = groups_of,
                               .title = "Estimation disparity per group of 'histology'",
                               .xlabel = "Groups of 'histology'",
                               .ylabel = "Rate",
                               .ylimits = std::pair{0.0, 1.05},
                               .legend_opts = plot::LegendArgs{.labels = {"Underestimation", "Overestimation"}},
                               .legend_outside = false,
                               .label_decimals = 2});
}

// Precision, recall and average precision of `classes` classes, as the detection
// performance aspect draws them.
BarChart detection_scores(std::size_t classes) {
  std::vector<std::vector<double>> values(3, std::vector<double>(classes));
  List names;
  for (std::size_t c = 0; c < classes; ++c) {
    for (std::size_t s = 0; s < 3; ++s) values[s][c] = 0.4 + 0.05 * static_cast<double>((c * 3 + s * 5) % 11);
    names.push_back(Value(static_cast<std::int64_t>(c)));
  }
  return get_bar_chart_pyplot({.values = values,
                               .category_names = names,
                               .title = "Detection performance per class",
                               .xlabel = "Class",
                               .ylabel = "Score",
                               .ylimits = std::pair{0.0, 1.05},
                               .legend_opts = plot::LegendArgs{.labels = {"Precision", "Recall", "AP"}}});
}

// The shares of 30 classes in per cent, as the data-set aspect's class histogram draws them.
BarChart class_shares(std::size_t classes) {
  std::vector<double> percent;
  List names;
  for (std::size_t c = 0; c < classes; ++c) {
    percent.push_back(3.0 + 0.1 * static_cast<double>((c * 13) % 17));
    names.push_back(Value(class_names(classes)[c]));
  }
  return get_bar_chart_pyplot({.values = {percent},
                               .category_names = names,
                               .title = "Class distribution",
                               .xlabel = "Class",
                               .ylabel = "% of Samples",
                               .ylimits = std::pair{0.0, 105.0}});
}

TEST_F(ChartTest, ALongLegendFitsTheFigureAndLeavesThePlotItsArea) {
  for (const std::string lang : {"en", "de"}) {
    const BarChart chart = selection_rates(4, 30, lang);
    const auto d = kalvorcore::testing::drawn(*chart.figure);
    kalvorcore::testing::expect_texts_inside_and_apart(d, "30 classes, " + lang);
    ASSERT_EQ(d.legends.size(), 1u);
    std::size_t entries = 0;
    for (const auto& t : d.texts)
      if (t.item.text.starts_with("class_name_number_")) {
        ++entries;
        EXPECT_EQ(t.item.text.size(), 20u) << "cut: " << t.item.text;
      }
    EXPECT_EQ(entries, 30u) << lang;
    const auto& box = d.layout.boxes.at(chart.axes.get());
    EXPECT_GE(box.h, 0.5 * d.layout.height) << lang;
    EXPECT_GE(box.w, 0.4 * d.layout.width) << lang;
    // The chart data keep every class.
    EXPECT_EQ(chart.axes->get_legend()->get_texts().size(), 30u);
  }
}

// All value labels of a chart or none: a subset would read as the data.
TEST_F(ChartTest, ValueLabelsOfManyBarsAreAllShownOrNoneAndNeverTouch) {
  struct Case {
    std::string what;
    BarChart chart;
    std::size_t bars;
    std::optional<bool> shown{};  // all of them, or none; unset: as they fit
  };
  // Four names of 45 characters alike but for the last: a legend too wide for the side.
  std::vector<std::string> alike;
  for (char last : {'A', 'B', 'C', 'D'}) alike.push_back(std::string("Adenocarcinoma_in_situ_nonmucinous_type_of_") + last);
  std::vector<Case> cases;
  cases.push_back({"3 groups x 1 class", selection_rates(3, 1, "en"), 3, true});
  cases.push_back({"3 groups x 3 classes", selection_rates(3, 3, "en"), 9, true});
  cases.push_back({"2 groups x 4 classes alike but for the last character", selection_rates(2, 4, "en", alike), 8, true});
  cases.push_back({"2 groups x 4 classes alike but for the last character, de", selection_rates(2, 4, "de", alike), 8,
                   true});
  cases.push_back({"15 groups x 3 classes", selection_rates(15, 3, "en"), 45});
  cases.push_back({"15 groups x 3 classes, de", selection_rates(15, 3, "de"), 45});
  cases.push_back({"40 groups x 3 classes", selection_rates(40, 3, "en"), 120, false});
  cases.push_back({"40 groups x 3 classes, de", selection_rates(40, 3, "de"), 120, false});
  cases.push_back({"disparity of 15 groups", disparity(15), 30});
  cases.push_back({"disparity of 40 groups", disparity(40), 80, false});
  cases.push_back({"detection, 25 classes", detection_scores(25), 75, false});
  cases.push_back({"30-class histogram", class_shares(30), 30});
  for (const auto& c : cases) {
    const auto& fig = *c.chart.figure;
    const auto d = kalvorcore::testing::drawn(fig);
    kalvorcore::testing::expect_texts_inside_and_apart(d, c.what);
    const auto values = kalvorcore::testing::drawn_data_texts(fig, *c.chart.axes);
    kalvorcore::testing::expect_apart(values, c.what, 0.5);
    EXPECT_TRUE(values.empty() || values.size() == c.bars) << c.what << ": " << values.size() << " of " << c.bars;
    if (c.shown) {
      EXPECT_EQ(values.size(), *c.shown ? c.bars : 0u) << c.what;
    }
    for (const auto& t : values) {
      EXPECT_GE(t.size, 5.0) << c.what;
      EXPECT_EQ(t.size, values.front().size) << c.what;
      EXPECT_EQ(t.rotation, values.front().rotation) << c.what;
      EXPECT_TRUE(t.rotation == 0 || t.rotation == 90) << c.what;
      for (const auto& [x, y] : plot::detail::text_corners(t))
        EXPECT_TRUE(x >= 0 && x <= d.layout.width && y >= 0 && y <= d.layout.height) << c.what << ": " << t.text;
    }
    if (c.bars == 9) {
      for (const auto& t : values) EXPECT_EQ(t.rotation, 0.0) << c.what;
    }
    // The chart data keep every value.
    EXPECT_EQ(c.chart.axes->texts().size(), c.bars) << c.what;
  }
}

}  // namespace
}  // namespace kalvorcore::utils
