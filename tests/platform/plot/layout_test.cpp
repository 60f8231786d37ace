#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/layout.hpp"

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

}  // namespace
