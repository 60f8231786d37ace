// Reference numbers by hand (−ln(max share) / ln K) and from numpy 1.24.

#include "kalvorcore/evaluation/data_evaluation/classification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/evaluation/data_evaluation/fixtures.hpp"

namespace kalvorcore::testing::data_evaluation {
namespace {

namespace de = evaluation::data_evaluation;
using data::Labels;
using ::testing::ElementsAre;

// The floor and ceiling the shares are clipped to; an empty class shows as a bar of 100 ε percent.
constexpr double eps = std::numeric_limits<double>::epsilon();

// Labels equal the target and every confidence is the uniform 1/k, so only the target's class
// distribution drives the scores. n_groundtruth and n_predictions are both n.
data::ClassificationData classification(Labels classes, Labels target, data::SensitiveFeatures features = {}) {
  const std::size_t n = target.size(), k = classes.size();
  return data::ClassificationData{.distinct_classes = std::move(classes),
                                  .target = target,
                                  .labels = target,
                                  .confidence = NdArray<double>(Shape{n, k}, 1.0 / static_cast<double>(k)),
                                  .n_groundtruth = static_cast<std::int64_t>(n),
                                  .n_predictions = static_cast<std::int64_t>(n),
                                  .sensitive_features = std::move(features),
                                  .sensitive_features_to_labels_mapping = {}};
}

// The bar heights, in percent, from a chart's data.
List heights(const Value& chart) { return chart["height"].as_list(); }

// Balance is −ln(largest share) / ln K for K classes. For three to one: −ln 0.75 / ln 2 = 0.2877 /
// 0.6931 = 0.4150. With one class holding all, the share is clipped to 1 − ε, so the balance is
// about ε / ln 2 = 3.2e-16. For the empty class of three, the largest share is 0.5, giving ln 2 /
// ln 3 = 0.6309. For the label outside the classes, n = 4 and a holds 0.5, giving ln 2 / ln 2 =
// 1.0.
TEST(ClassBalance, SharesBalanceAndBars) {
  struct Case {
    const char* name;
    Labels labels, classes;
    double balance;
    Floats bars;
  };
  const std::vector<Case> cases{
      {"even", Labels(Texts{"a", "a", "b", "b"}), Labels(Texts{"a", "b"}), 1.0, {50.0, 50.0}},
      {"three to one", Labels(Texts{"a", "a", "a", "b"}), Labels(Texts{"a", "b"}), 0.4150374992788438, {75.0, 25.0}},
      // Clipped to 1 − ε and ε: never exactly 0.
      {"one class holds all",
       Labels(Texts{"a", "a", "a", "a"}),
       Labels(Texts{"a", "b"}),
       3.2034265038149186e-16,
       {99.99999999999997, 2.220446049250313e-14}},
      {"empty class",
       Labels(Texts{"a", "b"}),
       Labels(Texts{"a", "b", "c"}),
       0.6309297535714575,
       {50.0, 50.0, eps * 100.0}},
      // x is no class: it counts in n only, and only the largest share matters.
      {"label outside the classes", Labels(Texts{"a", "a", "b", "x"}), Labels(Texts{"a", "b"}), 1.0, {50.0, 25.0}},
      // Integer labels; the chart follows the order of the classes, not of the labels.
      {"integers",
       Labels(Ints{2, 2, 2, 0}),
       Labels(Ints{2, 0, 1}),
       -std::log(0.75) / std::log(3.0),
       {75.0, 25.0, eps * 100.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title and the two axis labels are passed straight through to the figure and the chart
    // data.
    const de::ClassBalance b = de::_get_class_balance_score_and_diagram(c.labels, c.classes, "T", "X", "Y");
    EXPECT_DOUBLE_EQ(b.balance, c.balance);
    const List h = heights(b.chart_data);
    ASSERT_EQ(h.size(), c.bars.size());
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_DOUBLE_EQ(h[i].as_float(), c.bars[i]) << i;
    EXPECT_EQ(b.chart_data["xlabel"], Value("X"));
    EXPECT_EQ(b.chart_data["ylabel"], Value("Y"));
    EXPECT_EQ(b.figure->axes().front()->get_title(), "T");
  }
}

// The classes come in the order b, a and every label is a, so the first bar is the empty class and
// the second the full one.
TEST(ClassBalance, ChartCategoriesAndLabelsFollowTheClasses) {
  const auto b = de::_get_class_balance_score_and_diagram(Labels(Texts{"a", "a", "a", "a"}), Labels(Texts{"b", "a"}),
                                                          "T", "X", "Y");
  const auto& ax = *b.figure->axes().front();
  std::vector<std::string> ticks, bar_texts;
  for (const auto& t : ax.get_xticklabels()) ticks.push_back(t->get_text());
  for (const auto& t : ax.texts()) bar_texts.push_back(t->get_text());
  EXPECT_THAT(ticks, ElementsAre("b", "a"));
  // Value labels with one decimal: the clipped shares read 0.0 and 100.0.
  EXPECT_THAT(bar_texts, ElementsAre("0.0", "100.0"));
}

// The lambda returns the error's type name and text, or "(no error)". Errors keep their type and
// carry the shared prefix.
TEST(ClassBalance, FailuresPassTheWrapper) {
  const auto message = [](const Labels& labels, const Labels& classes) {
    try {
      de::_get_class_balance_score_and_diagram(labels, classes, "T", "X", "Y");
    } catch (const AssertionError& e) {
      return "AssertionError: " + std::string(e.what());
    } catch (const ZeroDivisionError& e) {
      return "ZeroDivisionError: " + std::string(e.what());
    }
    return std::string("(no error)");
  };
  // A single class (ln K = 0) raises an AssertionError whose text is the prefix alone.
  EXPECT_EQ(message(Labels(Texts{"a"}), Labels(Texts{"a"})),
            "AssertionError: Dear Lord, please fix the following error: ");
  // Empty labels (n = 0) raise a ZeroDivisionError with the prefix before the division message.
  EXPECT_EQ(message(Labels(Texts{}), Labels(Texts{"a", "b"})),
            "ZeroDivisionError: Dear Lord, please fix the following error: float division by zero");
}

// One f among three m gives shares 25 and 75; the groups come in sorted order f, m, and the
// balance is 0.4150. Each attribute adds a fig key and then a chart key.
TEST(SensitiveGroupBalance, OneAttributeTwoAttributesAndPlainNames) {
  const Value cfg = config(true);
  {
    data::SensitiveFeatures f;
    f.set("sex", Labels(Texts{"f", "m", "m", "m"}));
    const auto g = de::_get_fairness_evaluation_and_diagrams(cfg, f);
    EXPECT_DOUBLE_EQ(g.balance, 0.4150374992788438);
    EXPECT_THAT(keys(g.charts), ElementsAre("feature_sex_ratio_dataset_fig", "feature_sex_ratio_dataset_chart"));
    const Value& chart = g.charts.at("feature_sex_ratio_dataset_chart");
    EXPECT_EQ(chart["xlabel"], Value("Attribute 'sex'"));
    EXPECT_EQ(heights(chart), (List{25.0, 75.0}));
    EXPECT_EQ(utils::as_figure(g.charts.at("feature_sex_ratio_dataset_fig"))->axes().front()->get_title(),
              "Group distribution of 'sex'");
  }
  {
    // Groups in ascending order (1, 2, 3), each attribute weighs the same in the mean.
    data::SensitiveFeatures f;
    f.set("age", Labels(Ints{3, 1, 2, 1, 3, 2}));
    f.set("sex", Labels(Texts{"f", "m", "m", "m"}));
    const auto g = de::_get_fairness_evaluation_and_diagrams(cfg, f);
    // age is balanced (1.0) and sex is 0.4150, so the mean is (1 + 0.4150) / 2 = 0.7075.
    EXPECT_DOUBLE_EQ(g.balance, 0.707518749639422);
    EXPECT_THAT(keys(g.charts), ElementsAre("feature_age_ratio_dataset_fig", "feature_age_ratio_dataset_chart",
                                            "feature_sex_ratio_dataset_fig", "feature_sex_ratio_dataset_chart"));
    std::vector<std::string> ticks;
    for (const auto& t :
         utils::as_figure(g.charts.at("feature_age_ratio_dataset_fig"))->axes().front()->get_xticklabels()) {
      ticks.push_back(t->get_text());
    }
    EXPECT_THAT(ticks, ElementsAre("1", "2", "3"));
  }
  {
    // A name holding format characters is plain text in the title, label and keys.
    data::SensitiveFeatures f;
    f.set("100% {} %s", Labels(Ints{0, 1}));
    const auto g = de::_get_fairness_evaluation_and_diagrams(cfg, f);
    EXPECT_THAT(keys(g.charts),
                ElementsAre("feature_100% {} %s_ratio_dataset_fig", "feature_100% {} %s_ratio_dataset_chart"));
    EXPECT_EQ(utils::as_figure(g.charts.at("feature_100% {} %s_ratio_dataset_fig"))->axes().front()->get_title(),
              "Group distribution of '100% {} %s'");
    EXPECT_EQ(g.charts.at("feature_100% {} %s_ratio_dataset_chart")["xlabel"], Value("Attribute '100% {} %s'"));
  }
}

// Rating bands, plus the dataset_parity and fairness_features nodes built by linear_node with the
// given weights.
Value classification_settings(double parity_weight, double fairness_weight) {
  return Value::dict({{"rating", bands()},
                      {"dataset_parity", linear_node(parity_weight)},
                      {"fairness_features", linear_node(fairness_weight)}});
}

// With fairness off, the fairness weight 0.4 is added to dataset_parity (0.6 + 0.4 = 1.0) and the
// fairness weight is set to 0. Targets 0, 1, 1, 0 are balanced, so the score is 10.
TEST(ClassificationDataset, KeysWithoutFairnessAndTheWeightMove) {
  // Balance 1.0 with weight 0.6 + the moved 0.4: 10.0, not 6.0.
  Value settings = classification_settings(0.6, 0.4);
  const Dict r = de::_calculate_rating_classification(config(false), settings,
                                                      classification(Labels(Ints{0, 1}), Labels(Ints{0, 1, 1, 0})));
  EXPECT_THAT(keys(r), ElementsAre("cls_ratio_dataset_fig", "cls_ratio_dataset_chart", "examined_sensitive_features",
                                   "rating_score", "rating_reasons"));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value(List{}));
  EXPECT_EQ(r.at("rating_score"), Value(10.0));
  EXPECT_EQ(r.at("rating_reasons"), Value(recommendation("GOOD_BALANCE")));
  EXPECT_TRUE(utils::is_figure(r.at("cls_ratio_dataset_fig")));
  // The move happened in the mapping handed in.
  EXPECT_EQ(settings["dataset_parity"]["weight"], Value(1.0));
  EXPECT_EQ(settings["fairness_features"]["weight"], Value(0.0));
}

// With fairness on, the weights stay as given; the reasons for parity and for fairness are joined
// by a blank line.
TEST(ClassificationDataset, KeysWithFairnessInTheirOrder) {
  data::SensitiveFeatures f;
  f.set("age", Labels(Ints{1, 2, 1, 2}));
  f.set("sex", Labels(Texts{"f", "m", "m", "m"}));
  Value settings = classification_settings(0.6, 0.4);
  const Dict r = de::_calculate_rating_classification(config(true), settings,
                                                      classification(Labels(Ints{0, 1}), Labels(Ints{0, 0, 0, 1}), f));
  EXPECT_THAT(keys(r), ElementsAre("cls_ratio_dataset_fig", "cls_ratio_dataset_chart", "examined_sensitive_features",
                                   "feature_age_ratio_dataset_fig", "feature_age_ratio_dataset_chart",
                                   "feature_sex_ratio_dataset_fig", "feature_sex_ratio_dataset_chart", "rating_score",
                                   "rating_reasons"));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value(texts({"age", "sex"})));
  // 0.6 · 4.150 + 0.4 · 10 · (1 + 0.41504) / 2 = 2.4902 + 2.8301 = 5.3203.
  EXPECT_EQ(r.at("rating_score"), Value(5.32));
  EXPECT_EQ(r.at("rating_reasons"),
            Value(recommendation("MEDIUM_BALANCE") + "\n\n" + recommendation("GOOD_FAIRNESS_BALANCE")));
  EXPECT_EQ(settings["fairness_features"]["weight"], Value(0.4));
}

// A balance a hair above 1 must still yield exactly 10 and the GOOD reason rather than a score
// past the scale.
TEST(ClassificationDataset, PerfectBalanceJustAboveOneRatesAsPerfect) {
  // Seven equal classes: −ln(1/7) / ln 7 is 1.0000000000000002 in double arithmetic (as
  // Python's math.log gives it); the rating still reads 10 with the GOOD text.
  const Labels seven(Ints{0, 1, 2, 3, 4, 5, 6});
  const auto b = de::_get_class_balance_score_and_diagram(seven, seven, "T", "X", "Y");
  EXPECT_EQ(b.balance, 1.0000000000000002);
  Value settings = classification_settings(0.6, 0.4);
  const Dict r = de::_calculate_rating_classification(config(false), settings,
                                                      classification(seven, Labels(Ints{6, 5, 4, 3, 2, 1, 0})));
  EXPECT_EQ(r.at("rating_score"), Value(10.0));
  EXPECT_EQ(r.at("rating_reasons"), Value(recommendation("GOOD_BALANCE")));
}

// Without fairness_features the call fails with a KeyError: the prefix followed by the quoted key.
TEST(ClassificationDataset, MissingSettingsFailWithTheKey) {
  Value settings = Value::dict({{"rating", bands()}, {"dataset_parity", linear_node(1.0)}});
  try {
    de::_calculate_rating_classification(config(false), settings,
                                         classification(Labels(Ints{0, 1}), Labels(Ints{0, 1})));
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Dear Lord, please fix the following error: 'fairness_features'");
  }
}

// The public method takes no settings and reads the aspect's own, then appends rating_enum and
// rating_data_evaluation_fig. Two calls on the same data give the same score and different figure
// objects, so the first call's weight move does not carry over to the second.
TEST(ClassificationDataset, AspectAppendsTheRatingAndDecodesAfreshOnEveryCall) {
  de::DataEvaluation aspect;
  const auto data = classification(Labels(Ints{0, 1}), Labels(Ints{0, 0, 0, 1}));
  const Dict first = aspect.calculate_rating_classification(config(false), data);
  const Dict second = aspect.calculate_rating_classification(config(false), data);
  EXPECT_THAT(keys(first),
              ElementsAre("cls_ratio_dataset_fig", "cls_ratio_dataset_chart", "examined_sensitive_features",
                          "rating_score", "rating_reasons", "rating_enum", "rating_data_evaluation_fig"));
  // The stored curve rates a balance of 0.415 (75/25) about 4.5: MEDIUM, the same both times.
  EXPECT_EQ(first.at("rating_score"), second.at("rating_score"));
  const double score = first.at("rating_score").as_float();
  EXPECT_GT(score, 4.0);
  EXPECT_LE(score, 7.0);
  EXPECT_EQ(str(first.at("rating_enum")), "DataEnum.MEDIUM");
  EXPECT_TRUE(utils::is_figure(first.at("rating_data_evaluation_fig")));
  EXPECT_NE(utils::as_figure(first.at("cls_ratio_dataset_fig")), utils::as_figure(second.at("cls_ratio_dataset_fig")));
}

}  // namespace
}  // namespace kalvorcore::testing::data_evaluation
