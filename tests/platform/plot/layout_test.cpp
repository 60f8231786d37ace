#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/layout.hpp"
#include "tests/platform/plot/layout_probe.hpp"

namespace plt = kalvorcore::plot;
namespace detail = kalvorcore::plot::detail;

namespace {

bool overlaps(const detail::Box& a, const detail::Box& b) {
  return a.x < b.right() - 0.01 && b.x < a.right() - 0.01 && a.y < b.bottom() - 0.01 && b.y < a.bottom() - 0.01;
}

struct Drawn {
  std::string what;
  detail::Box box;
};

// Every text and legend the figure draws, with its box in points.
std::vector<Drawn> decorations(const plt::Figure& fig, detail::FigureLayout& layout) {
  layout = detail::compute_layout(fig);
  std::vector<Drawn> out;
  for (const auto& ax : fig.axes()) {
    auto it = layout.boxes.find(ax.get());
    if (it == layout.boxes.end()) continue;
    detail::AxesScene s = detail::build_scene(*ax, it->second);
    for (const auto& t : s.texts) out.push_back({t.text, detail::text_bounds(t)});
    if (s.legend) out.push_back({"legend", s.legend->frame});
  }
  return out;
}

std::shared_ptr<plt::Figure> with_outside_legend() {
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  ax->plot({0, 1}, {0, 1});
  ax->plot({0, 1}, {1, 0});
  ax->set_title("A title that is long enough to matter");
  ax->set_ylabel("precision of the detector");
  ax->set_xlabel("recall");
  ax->legend({.labels = {"a rather long class name", "b"}, .loc = "center left",
              .bbox_to_anchor = std::array<double, 2>{1.02, 0.5}, .borderaxespad = 0});
  return fig;
}

std::shared_ptr<plt::Figure> two_rows() {
  plt::rc_context ctx({plt::RcEnvironmentItem{{"figure.constrained_layout.use", true}}});
  auto fig = plt::figure({.figsize = std::make_pair(5.0, 5.0)});
  for (int i = 1; i <= 2; ++i) {
    auto ax = fig->add_subplot(2, 1, i);
    ax->bar({0, 1, 2}, {10, 20, 15});
    ax->set_title("Panel " + std::to_string(i));
    ax->set_xlabel("Confidence");
    ax->set_ylabel("% of Samples");
  }
  return fig;
}

std::shared_ptr<plt::Figure> rotated_labels_and_colorbar() {
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "compressed"});
  auto ax = fig->add_subplot();
  auto im = ax->imshow({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  ax->set_xticks({0, 1, 2}, {"pedestrian", "traffic light", "motorcycle"}, {.rotation = 45, .ha = "right"});
  ax->set_yticks({0, 1, 2}, {"pedestrian", "traffic light", "motorcycle"});
  ax->set_xlabel("Predicted label");
  ax->set_ylabel("True label");
  ax->set_title("Confusion matrix");
  fig->colorbar(*im, {.label = "count of samples"});
  return fig;
}

std::shared_ptr<plt::Figure> twin_and_tight() {
  auto fig = plt::figure({.figsize = std::make_pair(4.0, 3.0), .layout = "tight"});
  auto ax = fig->add_subplot();
  ax->plot({0, 1}, {0, 1000000});
  ax->set_ylabel("left");
  auto twin = ax->twinx();
  twin->plot({0, 1}, {0.00001, 0.00002});
  twin->set_ylabel("Expected Calibration Error (ECE)");
  ax->set_title("Accuracy, confidence and ECE\n- val -");
  return fig;
}

// The scene of the figure's only axes, with the layout it was built in.
detail::AxesScene only_scene(const plt::Figure& fig, detail::FigureLayout& layout) {
  layout = detail::compute_layout(fig);
  const auto& ax = fig.axes().front();
  return detail::build_scene(*ax, layout.boxes.at(ax.get()));
}

TEST(PlotLayout, LongTitlesAndLabelsFitTheFigure) {
  // The longest attribute name a configuration allows, in the fairness charts' texts.
  const std::string quoted = "'age_group_of_the_applicant_at_the_time_of_the_first_applications'";
  ASSERT_EQ(quoted.size(), 66u);
  struct Case {
    const char* what;
    std::string title, xlabel;
    bool shortened;  // a word too wide for the figure ends in an ellipsis
  };
  const Case cases[] = {
      {"english", "Selection rate per group of " + quoted, "Groups of " + quoted, false},
      {"german", "Sch\u00e4tzungsdisparit\u00e4t je Gruppe von " + quoted, "Gruppen von " + quoted, false},
      {"one word wider than the figure", std::string(200, 'w'), std::string(300, 'x'), true},
      {"short", "Selection rate", "Groups", false},
  };
  for (const auto& c : cases) {
    auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
    auto ax = fig->add_subplot();
    ax->bar({0, 1}, {0.4, 0.6});
    ax->set_title(c.title);
    ax->set_xlabel(c.xlabel);
    ax->set_ylabel("Selection rate");
    detail::FigureLayout layout;
    const detail::AxesScene s = only_scene(*fig, layout);
    for (const std::string& wanted : {c.title, c.xlabel}) {
      auto it = std::find_if(s.texts.begin(), s.texts.end(), [&](const detail::TextItem& t) {
        std::string joined = t.text;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        const bool cut = t.text.size() > 3 && t.text.ends_with("\u2026");
        return joined == wanted || (c.shortened && cut && wanted.starts_with(t.text.substr(0, t.text.size() - 3)));
      });
      ASSERT_NE(it, s.texts.end()) << c.what << ": " << wanted;
      const detail::Box b = detail::text_bounds(*it);
      EXPECT_GE(b.x, 0) << c.what << ": " << it->text;
      EXPECT_LE(b.right(), layout.width) << c.what << ": " << it->text;
      EXPECT_EQ(it->text.ends_with("\u2026"), c.shortened) << c.what << ": " << it->text;
    }
    // The plot area keeps most of the width: only the y axis' texts sit beside it.
    EXPECT_GT(s.box.w, 0.8 * layout.width) << c.what;
    EXPECT_GT(s.box.h, 0.4 * layout.height) << c.what;
  }
  // The axes keep the texts as given; only the drawing fits them.
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  ax->set_title(cases[0].title);
  EXPECT_EQ(ax->get_title(), cases[0].title);
}

TEST(PlotLayout, DecorationsStayInsideTheFigureAndApart) {
  const std::pair<const char*, std::function<std::shared_ptr<plt::Figure>()>> cases[] = {
      {"outside legend", with_outside_legend},
      {"two rows", two_rows},
      {"rotated labels and colour bar", rotated_labels_and_colorbar},
      {"twin axes, tight", twin_and_tight},
  };
  for (const auto& [name, make] : cases) {
    auto fig = make();
    detail::FigureLayout layout;
    auto drawn = decorations(*fig, layout);
    ASSERT_FALSE(drawn.empty()) << name;
    for (const auto& d : drawn) {
      EXPECT_GE(d.box.x, 0) << name << ": " << d.what;
      EXPECT_GE(d.box.y, 0) << name << ": " << d.what;
      EXPECT_LE(d.box.right(), layout.width) << name << ": " << d.what;
      EXPECT_LE(d.box.bottom(), layout.height) << name << ": " << d.what;
      // Outside texts never cover a plot area.
      for (const auto& ax : fig->axes()) {
        auto it = layout.boxes.find(ax.get());
        if (it == layout.boxes.end() || d.what == "legend") continue;
        EXPECT_FALSE(overlaps(d.box, it->second)) << name << ": '" << d.what << "' covers a plot area";
      }
    }
    for (std::size_t i = 0; i < drawn.size(); ++i)
      for (std::size_t j = i + 1; j < drawn.size(); ++j)
        EXPECT_FALSE(overlaps(drawn[i].box, drawn[j].box))
            << name << ": '" << drawn[i].what << "' overlaps '" << drawn[j].what << "'";
  }
}

// Class names of 40 characters whose first 34 are shared by every fifth class, as
// histology classes may be.
std::vector<std::string> long_names(std::size_t k) {
  const char* stems[] = {"Large_cell_neuroendocrine_carcinoma", "Small_cell_lung_carcinoma_of_the_left",
                         "Adenocarcinoma_in_situ_non_mucinous", "Squamous_cell_carcinoma_keratinizing",
                         "Pleomorphic_carcinoma_with_giant_cells"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < k; ++i) {
    std::string n = std::string(stems[i % 5]).substr(0, 34) + "_" + std::to_string(i) + "_";
    n.resize(40, 'x');
    names.push_back(n);
  }
  return names;
}

struct ChartTexts {
  const char* lang;
  const char *title, *xlabel, *ylabel;
};
const ChartTexts kEnglish{"en", "Confusion matrix", "Predicted class", "Ground-truth class"};
const ChartTexts kGerman{"de", "Konfusionsmatrix", "Vorhergesagte Klasse", "Annotierte Klasse"};

// A confusion matrix as the performance aspect draws it: a 6.7 x 4.02 inch figure with the
// compressed layout, 8-point tick labels without tick marks, a colour bar, the x tick
// labels set upright.
std::shared_ptr<plt::Figure> matrix_chart(const std::vector<std::string>& names, const ChartTexts& texts) {
  std::shared_ptr<plt::Figure> fig;
  {
    plt::rc_context ctx({plt::RcEnvironmentItem{{"xtick.labelsize", 8.0},
                                                {"ytick.labelsize", 8.0},
                                                {"axes.labelpad", 12.0},
                                                {"xtick.bottom", false},
                                                {"ytick.left", false}}});
    fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "compressed"});
    auto ax = fig->add_subplot();
    const std::size_t k = names.size();
    std::vector<std::vector<double>> cells(k, std::vector<double>(k, 1.0));
    for (std::size_t i = 0; i < k; ++i) cells[i][i] = 40.0 + static_cast<double>(i);
    auto im = ax->imshow(cells);
    fig->colorbar(*im);
    std::vector<double> ticks;
    for (std::size_t i = 0; i < k; ++i) ticks.push_back(static_cast<double>(i));
    ax->set_xticks(ticks, names, {.rotation = 0.0});
    ax->set_yticks(ticks, names);
  }
  auto ax = fig->axes().front();
  ax->set_title(texts.title);
  ax->set_xlabel(texts.xlabel);
  ax->set_ylabel(texts.ylabel);
  return fig;
}

// Grouped bars over categories, their labels turned by 45 degrees as the house bar chart
// turns crowded ones; `horizontal` puts the categories on the y axis instead.
std::shared_ptr<plt::Figure> category_bars(const std::vector<std::string>& names, bool horizontal) {
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  std::vector<double> at, heights;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at.push_back(static_cast<double>(i));
    heights.push_back(0.3 + 0.01 * static_cast<double>(i));
  }
  if (horizontal) {
    for (std::size_t i = 0; i < names.size(); ++i)
      ax->add_patch(std::make_shared<plt::Rectangle>(std::array<double, 2>{0.0, at[i] - 0.4}, heights[i], 0.8));
    ax->set_xlim(0, 1);
    ax->set_ylim(-0.5, static_cast<double>(names.size()) - 0.5);
    ax->set_yticks(at, names);
  } else {
    ax->bar(at, heights);
    ax->set_xticks(at, names, {.rotation = 45, .ha = "right"});
  }
  ax->set_title("Selection rate per group of 'histology'");
  ax->set_xlabel(horizontal ? "Selection rate" : "Groups of 'histology'");
  ax->set_ylabel(horizontal ? "Groups of 'histology'" : "Selection rate");
  return fig;
}

TEST(PlotLayout, CategoryTickLabelsNeverOverlapAndEveryTextStaysInside) {
  struct Case {
    std::string what;
    std::function<std::shared_ptr<plt::Figure>()> make;
    double given;                 // angle of the x labels in the axes
    std::optional<double> drawn;  // and as drawn
    double min_plot_height;       // share of the figure
    std::size_t min_shown = 1;    // labels drawn on each axis at least
  };
  std::vector<Case> cases;
  for (std::size_t k : {12u, 30u})
    for (const ChartTexts* texts : {&kEnglish, &kGerman})
      cases.push_back({"matrix of " + std::to_string(k) + " classes, " + texts->lang,
                       [k, texts] { return matrix_chart(long_names(k), *texts); }, 0, 90, 0.4});
  cases.push_back({"3 short classes", [] { return matrix_chart({"cat", "dog", "bird"}, kEnglish); }, 0, 0, 0.6});
  // Names that need no shortening but, beside a square plot, more room than its slack.
  cases.push_back({"6 classes, names of 26 characters", [] {
                     std::vector<std::string> names;
                     for (const auto& n : long_names(6)) names.push_back(n.substr(0, 22) + n.substr(34));
                     return matrix_chart(names, kGerman);
                   },
                   0, 45, 0.4});
  cases.push_back({"12 categories under bars", [] { return category_bars(long_names(12), false); }, 45, 45, 0.5});
  cases.push_back({"30 categories under bars", [] { return category_bars(long_names(30), false); }, 45, 90, 0.5});
  cases.push_back({"30 categories beside bars", [] { return category_bars(long_names(30), true); }, 0, 0, 0.6});
  // Names that share a long start and end and differ in the middle, or only at the end:
  // cutting either end alone makes them read alike.
  auto numbered = [](std::size_t k, bool at_end) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < k; ++i)
      names.push_back(at_end ? "a_very_long_class_name_for_label_fitting_number_" + std::to_string(i)
                             : "a_very_long_class_name_number_" + std::to_string(i) + "_for_label_fitting");
    return names;
  };
  for (const ChartTexts* texts : {&kEnglish, &kGerman}) {
    for (bool at_end : {false, true}) {
      const std::string where = at_end ? " differing at the end, " : " differing in the middle, ";
      cases.push_back({"matrix of 3 names" + where + texts->lang,
                       [=] { return matrix_chart(numbered(3, at_end), *texts); }, 0, std::nullopt, 0.4, 3});
      for (std::size_t k : {12u, 30u})
        cases.push_back({"matrix of " + std::to_string(k) + " names" + where + texts->lang,
                         [=] { return matrix_chart(numbered(k, at_end), *texts); }, 0, 90, 0.4});
    }
  }
  cases.push_back({"3 categories under bars, differing in the middle",
                   [=] { return category_bars(numbered(3, false), false); }, 45, std::nullopt, 0.5, 3});
  cases.push_back({"30 categories under bars, differing in the middle",
                   [=] { return category_bars(numbered(30, false), false); }, 45, 90, 0.5});
  cases.push_back({"30 categories beside bars, differing in the middle",
                   [=] { return category_bars(numbered(30, false), true); }, 0, 0, 0.6});
  for (const auto& c : cases) {
    auto fig = c.make();
    const auto d = kalvorcore::testing::drawn(*fig);
    kalvorcore::testing::expect_texts_inside_and_apart(d, c.what);
    const auto& ax = fig->axes().front();
    const auto& box = d.layout.boxes.at(ax.get());
    // What the layout shortened stays told apart; the axes keep the full names and angle.
    std::set<std::string> shown[2];  // below the plot, beside it
    for (const auto& t : d.texts) {
      if (t.axes != ax.get() || !t.tick_label) continue;
      const bool below = t.item.va == "top";  // the x axis' labels hang from it
      EXPECT_TRUE(shown[below ? 0 : 1].insert(t.item.text).second) << c.what << ": two labels read '" << t.item.text << "'";
      if (below && c.drawn) {
        EXPECT_EQ(t.item.rotation, *c.drawn) << c.what << ": " << t.item.text;
      }
    }
    EXPECT_GE(shown[0].size(), c.min_shown) << c.what;
    EXPECT_GE(shown[1].size(), c.min_shown) << c.what;
    EXPECT_EQ(ax->get_xticklabels().front()->get_rotation(), ax->xaxis().fixed_labels.empty() ? 0.0 : c.given) << c.what;
    for (const auto& t : ax->get_yticklabels()) EXPECT_FALSE(t->get_text().ends_with("\u2026")) << c.what;
    EXPECT_GT(box.h, c.min_plot_height * d.layout.height) << c.what;
  }
}

}  // namespace

namespace {

// The counts of a confusion matrix written into its cells, as the performance aspect does:
// `largest` down the diagonal, off it counts from 10 to 99, or from 0 to 9 with `small_off`.
std::shared_ptr<plt::Figure> matrix_with_counts(std::size_t k, int largest, bool small_off = false) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < k; ++i) names.push_back("class_" + std::to_string(i));
  auto fig = matrix_chart(names, kEnglish);
  auto ax = fig->axes().front();
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const int count = i == j      ? largest - static_cast<int>(i)
                        : small_off ? static_cast<int>((i * 7 + j * 3) % 10)
                                    : static_cast<int>((i * 7 + j * 3) % 90) + 10;
      ax->text(static_cast<double>(j), static_cast<double>(i), std::to_string(count), {.ha = "center", .va = "center"});
    }
  return fig;
}

// Every count or none (a blank cell among written ones reads as empty), all in one size.
TEST(PlotLayout, CellCountsFitTheirCellsAllOrNone) {
  struct Case {
    std::string what;
    std::size_t k;
    int largest;
    bool all_drawn;      // every count, or none
    bool own_size;       // every count keeps the size it was given
    bool small_off = false;
  };
  const std::vector<Case> cases = {
      {"2 classes", 2, 9000, true, true},
      {"3 classes", 3, 250, true, true},
      {"12 classes, two- and three-digit counts", 12, 400, true, false},
      // The diagonal, the correct predictions, is the widest: one digit more than the rest.
      {"30 classes, single-digit counts off the diagonal", 30, 48, false, false, true},
      {"30 classes", 30, 999, false, false},
      {"60 classes", 60, 99, false, false, true},
  };
  for (const auto& c : cases) {
    auto fig = matrix_with_counts(c.k, c.largest, c.small_off);
    const auto& ax = fig->axes().front();
    const auto texts = kalvorcore::testing::drawn_data_texts(*fig, *ax);
    kalvorcore::testing::expect_apart(texts, c.what);
    const auto layout = detail::compute_layout(*fig);
    const auto scene = detail::build_scene(*ax, layout.boxes.at(ax.get()));
    const double cw = scene.box.w / static_cast<double>(c.k), ch = scene.box.h / static_cast<double>(c.k);
    EXPECT_EQ(texts.size(), c.all_drawn ? c.k * c.k : 0u) << c.what;
    for (const auto& t : texts) {
      EXPECT_EQ(t.size, texts.front().size) << c.what << ": " << t.text;
      EXPECT_GE(t.size, 5.0) << c.what;
      EXPECT_EQ(t.size == 10.0, c.own_size) << c.what << ": " << t.text << " at " << t.size;
      // Inside the cell it is centred on.
      const detail::Box b = detail::text_bounds(t);
      const double col = std::floor((t.x - scene.box.x) / cw), row = std::floor((t.y - scene.box.y) / ch);
      EXPECT_GE(b.x, scene.box.x + col * cw) << c.what << ": " << t.text;
      EXPECT_LE(b.right(), scene.box.x + (col + 1) * cw) << c.what << ": " << t.text;
      EXPECT_GE(b.y, scene.box.y + row * ch) << c.what << ": " << t.text;
      EXPECT_LE(b.bottom(), scene.box.y + (row + 1) * ch) << c.what << ": " << t.text;
    }
    // The axes keep every count.
    EXPECT_EQ(ax->texts().size(), c.k * c.k) << c.what;
  }
}

}  // namespace

namespace {

// `count` names of `length` characters: told apart at their start (`where` 's'), in the
// middle ('m') or only by the last character ('e'); `spread` adds up to that many
// characters, name by name, for names of several lengths.
std::vector<std::string> legend_names(std::size_t count, std::size_t length, char where, std::size_t spread = 0) {
  const std::string filler = "Adenocarcinoma_in_situ_nonmucinous_type_of_the_left_lung_";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = length + (spread ? i % (spread + 1) : 0);
    const std::string id = std::to_string(i);
    std::string name;
    if (where == 's') name = id + "_" + filler;
    else if (where == 'm') name = filler.substr(0, n / 2) + id + filler;
    else name = filler;
    name.resize(where == 'e' ? n - 1 : n, '_');
    if (where == 'e') name += static_cast<char>('A' + i);
    names.push_back(name);
  }
  return names;
}

// A chart in the shape of the fairness aspect's selection rates: per group one bar per
// legend entry, the legend anchored right of the plot. With `long_categories`, lines over
// y tick labels of 40 characters instead, which take a good part of the width left of the
// plot.
std::shared_ptr<plt::Figure> legend_chart(const std::vector<std::string>& entries, const ChartTexts& texts,
                                          bool long_categories) {
  auto fig = plt::figure({.figsize = std::make_pair(6.7, 4.02), .layout = "constrained"});
  auto ax = fig->add_subplot();
  const double n = static_cast<double>(entries.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const double at = static_cast<double>(e) / (n + 1);
    if (long_categories) ax->plot({0.0, 1.0}, {at, 1.0 - at});
    else ax->bar({at, 1.0 + at}, {0.3 + 0.5 * at, 0.6 - 0.3 * at}, {.width = {1.0 / (n + 1)}, .align = "edge"});
  }
  if (long_categories) ax->set_yticks({0.0, 0.5, 1.0}, long_names(3));
  ax->set_title(texts.title);
  ax->set_xlabel(texts.xlabel);
  ax->set_ylabel(texts.ylabel);
  ax->legend({.labels = entries, .loc = "center left", .bbox_to_anchor = std::array<double, 2>{1.02, 0.5},
              .borderaxespad = 0});
  return fig;
}

TEST(PlotLayout, LegendsWiderThanTwoFifthsOfTheFigureGoBelowAndThePlotKeepsHalfOfEachSide) {
  struct Case {
    std::string what;
    std::vector<std::string> entries;
    bool below;
    bool long_categories = false;
  };
  std::vector<Case> cases = {
      {"3 entries of 5 characters", legend_names(3, 5, 's'), false},
      {"10 entries of 12 characters", legend_names(10, 12, 's'), false},
      {"30 entries of 5 characters, in columns", legend_names(30, 5, 's'), false},
      // The last round's long legend: two columns of 20 characters.
      {"30 entries of 20 characters", legend_names(30, 20, 's'), true},
      {"30 entries of 50 characters", legend_names(30, 50, 's'), true},
      {"3 entries of 50 characters", legend_names(3, 50, 's'), true},
      {"12 entries of 35 to 45 characters", legend_names(12, 35, 's', 10), true},
      {"5 entries of 50 characters alike but for the middle", legend_names(5, 50, 'm'), true},
      {"4 entries of 45 characters alike but for the last", legend_names(4, 45, 'e'), true},
      // Narrow enough, but beside it the plot would keep less than half the width.
      {"3 entries of 25 characters beside long category labels", legend_names(3, 25, 's'), true, true},
      {"3 entries of 5 characters beside long category labels", legend_names(3, 5, 's'), false, true},
  };
  for (const auto& c : cases)
    for (const ChartTexts* texts : {&kEnglish, &kGerman}) {
      const std::string what = c.what + ", " + texts->lang;
      auto fig = legend_chart(c.entries, *texts, c.long_categories);
      const auto d = kalvorcore::testing::drawn(*fig);
      kalvorcore::testing::expect_texts_inside_and_apart(d, what);
      const auto& ax = fig->axes().front();
      const auto s = detail::build_scene(*ax, d.layout.boxes.at(ax.get()));
      ASSERT_TRUE(s.legend) << what;
      const detail::Box& frame = s.legend->frame, &box = s.box;
      const double W = d.layout.width, H = d.layout.height;
      // Every entry whole.
      ASSERT_EQ(s.legend->entries.size(), c.entries.size()) << what;
      for (std::size_t i = 0; i < c.entries.size(); ++i)
        EXPECT_EQ(s.legend->entries[i].label.text, c.entries[i]) << what;
      EXPECT_EQ(frame.y >= box.bottom(), c.below) << what << ": legend " << frame.w / W << " of the width";
      if (!c.below) {
        EXPECT_LE(frame.w, 0.4 * W) << what;
        EXPECT_GE(frame.x, box.right()) << what;
      }
      EXPECT_GE(box.w, 0.5 * W) << what;
      EXPECT_GE(box.h, 0.5 * H) << what;
    }
}

}  // namespace
