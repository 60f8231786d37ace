#include "kalvorcore/evaluation/fairness/classification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "tests/evaluation/fairness/fixtures.hpp"
#include "tests/platform/plot/layout_probe.hpp"

namespace {

namespace fair = kalvorcore::evaluation::fairness;
namespace ev = kalvorcore::evaluation;
using namespace fairness_test;
using kalvorcore::NdArray;
using kalvorcore::py_round;
using kalvorcore::Shape;
using kalvorcore::data::ClassificationData;
using kalvorcore::data::Label;
using kalvorcore::data::Labels;
using kalvorcore::data::SensitiveFeatures;
using kalvorcore::data::SensitiveFeaturesToLabels;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using ::testing::ElementsAre;

constexpr double floor_rate = 1.1920928955078125e-07;

ClassificationData classification(Labels classes, Labels target, Labels labels, SensitiveFeatures features,
                                  SensitiveFeaturesToLabels covered) {
  const std::size_t n = target.size(), k = classes.size();
  return ClassificationData{.distinct_classes = std::move(classes),
                            .target = std::move(target),
                            .labels = std::move(labels),
                            .confidence = NdArray<double>(Shape{n, k}, 1.0 / static_cast<double>(k)),
                            .n_groundtruth = static_cast<std::int64_t>(n),
                            .n_predictions = static_cast<std::int64_t>(n),
                            .sensitive_features = std::move(features),
                            .sensitive_features_to_labels_mapping = std::move(covered)};
}

std::vector<Label> all_of(const Labels& classes) { return classes.to_list(); }

// ---------------------------------------------------------------- rate operations

// A group's counts as one row of numbers (samples, errors, then the targets, predictions and
// hits per class), group by group; `populated_only` leaves out the groups without samples.
std::vector<std::vector<std::int64_t>> count_rows(const std::vector<fair::GroupCounts>& counts, bool populated_only) {
  std::vector<std::vector<std::int64_t>> out;
  for (const fair::GroupCounts& g : counts) {
    if (populated_only && g.samples == 0) continue;
    std::vector<std::int64_t> row{g.samples, g.errors};
    for (const auto* v : {&g.targets, &g.predicted, &g.hits}) row.insert(row.end(), v->begin(), v->end());
    out.push_back(std::move(row));
  }
  return out;
}

TEST(RateOperations, BinaryRatesOfThePositiveClass) {
  const Labels classes(Ints{0, 1});
  const auto ops = fair::_get_tpr_and_fpr_ops(classes, Label(std::int64_t{1}));
  struct Case {
    Ints target, labels;
    double tpr, fpr;
  };
  const std::vector<Case> cases{
      {{1, 1, 0, 0}, {1, 0, 0, 0}, 0.5, 0.0},
      {{1, 1, 1}, {1, 0, 1}, 2.0 / 3.0, 0.0},  // only positives: no false positive rate
      {{0, 0, 0}, {1, 0, 0}, 0.0, 1.0 / 3.0},  // no positive: true positive rate 0
      {{0, 1}, {1, 0}, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    const std::vector<std::int32_t> t = fair::class_codes(classes, Labels(c.target)),
                                    l = fair::class_codes(classes, Labels(c.labels));
    const auto counts = fair::count_groups(std::vector<std::int32_t>(t.size(), 0), 1, t, l, 2).front();
    EXPECT_DOUBLE_EQ(ops.tpr(counts), c.tpr) << ::testing::PrintToString(c.target);
    EXPECT_DOUBLE_EQ(ops.fpr(counts), c.fpr) << ::testing::PrintToString(c.target);
  }
}

TEST(RateOperations, MacroAveragesCountEveryConfiguredClass) {
  // With N samples, E wrong and K configured classes: (N - E)/N and E/((K - 1) N). A class
  // the group lacks still counts, so the same error share gives the same rate.
  struct Case {
    Texts classes, target, labels;
    double tpr, fpr;
  };
  const std::vector<Case> cases{
      {{"a", "b", "c"}, {"a", "a", "b"}, {"a", "b", "b"}, 2.0 / 3.0, 1.0 / 6.0},
      {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "c", "b"}, 1.0 / 3.0, 1.0 / 3.0},
      {{"a", "b", "c"}, {"a", "a"}, {"a", "a"}, 1.0, 0.0},
      {{"a", "b", "c"}, {"a", "b"}, {"b", "a"}, 0.0, 0.5},
      {{"a", "b", "c", "d"}, {"a", "b"}, {"b", "a"}, 0.0, 1.0 / 3.0},
  };
  for (const auto& c : cases) {
    const Labels classes(c.classes);
    EXPECT_DOUBLE_EQ(fair::_true_positive_rate_macro_average(classes, Labels(c.target), Labels(c.labels)), c.tpr)
        << ::testing::PrintToString(c.labels);
    EXPECT_DOUBLE_EQ(fair::_false_positive_rate_macro_average(classes, Labels(c.target), Labels(c.labels)), c.fpr)
        << ::testing::PrintToString(c.labels);
  }
}

TEST(RateOperations, OneClassFailsTheAssertion) {
  try {
    fair::_get_tpr_and_fpr_ops(Labels(Ints{1}), std::nullopt);
    FAIL();
  } catch (const kalvorcore::AssertionError& e) {
    EXPECT_STREQ(e.what(), "Dear Lord, please fix the following error: ");
  }
}

TEST(GroupOperations, ClassCodesAreConfiguredPositionsAndRefuseOtherLabels) {
  EXPECT_THAT(fair::class_codes(Labels(Ints{8, 5, 6}), Labels(Ints{8, 5, 6, 6})), ElementsAre(0, 1, 2, 2));
  EXPECT_THAT(fair::class_codes(Labels(Ints{INT64_MIN, INT64_MAX}), Labels(Ints{INT64_MAX, INT64_MIN})),
              ElementsAre(1, 0));
  // Between, below and above the configured numbers, and far off (an offset that wraps).
  for (const std::int64_t unknown : {std::int64_t{7}, std::int64_t{4}, std::int64_t{9}, INT64_MIN}) {
    try {
      fair::class_codes(Labels(Ints{5, 6, 8}), Labels(Ints{5, unknown}));
      ADD_FAILURE() << unknown;
    } catch (const kalvorcore::ValueError& e) {
      EXPECT_EQ(e.message(), "Label " + std::to_string(unknown) + " is not one of the configured classes.");
    }
  }
}

TEST(GroupOperations, CountsPerGroupAndClassForFewAndManyClasses) {
  // Row 3 belongs to no group. 300 classes count without the per-cell table.
  const std::vector<std::int32_t> group{0, 1, 0, -1, 1, 0}, target{0, 1, 2, 0, 1, 1}, labels{0, 2, 2, 1, 1, 0};
  for (const std::size_t k : {std::size_t{3}, std::size_t{300}}) {
    SCOPED_TRACE(k);
    const auto counts = fair::count_groups(group, 2, target, labels, k);
    const auto padded = [k](Ints v) {
      v.resize(k, 0);
      return v;
    };
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].samples, 3);
    EXPECT_EQ(counts[0].errors, 1);
    EXPECT_EQ(counts[0].targets, padded({1, 1, 1}));
    EXPECT_EQ(counts[0].predicted, padded({2, 0, 1}));
    EXPECT_EQ(counts[0].hits, padded({1, 0, 1}));
    EXPECT_EQ(counts[1].samples, 2);
    EXPECT_EQ(counts[1].errors, 1);
    EXPECT_EQ(counts[1].targets, padded({0, 2, 0}));
    EXPECT_EQ(counts[1].predicted, padded({0, 1, 1}));
    EXPECT_EQ(counts[1].hits, padded({0, 1, 0}));
  }
}

TEST(GroupOperations, GroupsInAscendingOrderAndJointIds) {
  const auto numeric = fair::group_codes(Labels(Ints{10, 2, 33, 2, 10}));
  EXPECT_EQ(numeric.dictionary, Labels(Ints{2, 10, 33}));
  EXPECT_THAT(numeric.codes, ElementsAre(1, 0, 2, 0, 1));
  EXPECT_THAT(numeric.counts, ElementsAre(2, 2, 1));
  const auto text = fair::group_codes(Labels(Texts{"10", "2", "33", "2"}));
  EXPECT_EQ(text.dictionary, Labels(Texts{"10", "2", "33"}));
  EXPECT_THAT(text.codes, ElementsAre(0, 1, 2, 1));
  // Values far apart take the hash path and give the same coding.
  const auto wide = fair::group_codes(Labels(Ints{INT64_MAX, INT64_MIN, 0, INT64_MIN}));
  EXPECT_EQ(wide.dictionary, Labels(Ints{INT64_MIN, 0, INT64_MAX}));
  EXPECT_THAT(wide.codes, ElementsAre(2, 0, 1, 0));

  std::vector<std::int32_t> joint{0, 0, 1, 1, -1, 1};
  const std::vector<std::int32_t> other{0, 1, 1, 1, 0, -1};
  EXPECT_EQ(fair::join_groups(joint, 2, other, 2), 3u);
  EXPECT_THAT(joint, ElementsAre(0, 1, 2, 2, -1, -1));
}

TEST(GroupOperations, JointCountsFromTheAttributesEqualThoseOfTheJointIds) {
  // The populated joint groups are those join_groups numbers, whatever their order: few
  // tuples are counted directly (two attributes, and three), many through the joint ids.
  const std::vector<std::int32_t> target{0, 1, 2, 0, 1, 2, 0, 1, 2, 2}, labels{0, 2, 2, 1, 1, 0, 0, 1, 2, 0};
  const std::vector<std::int32_t> a{0, 1, 0, 1, -1, 2, 1, 1, 0, 2}, b{1, 1, 0, 0, 0, -1, 1, 2, 1, 2},
      c{3, 0, 3, 0, 1, 2, 2, 0, 3, 1};
  const auto populated = [](const std::vector<fair::GroupCounts>& counts) {
    std::vector<std::vector<std::int64_t>> out = count_rows(counts, true);
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::vector<std::int32_t>> groups;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"two attributes", {a, b}, {3, 3}},
      {"three attributes", {a, b, c}, {3, 3, 4}},
      // 3 x 3 x 1000 tuples: through the joint ids.
      {"many tuples", {a, b, c}, {3, 3, 1000}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::span<const std::int32_t>> spans(t.groups.begin(), t.groups.end());
    std::vector<std::int32_t> joint = t.groups[0];
    std::size_t joint_groups = t.sizes[0];
    for (std::size_t g = 1; g < t.groups.size(); ++g)
      joint_groups = fair::join_groups(joint, joint_groups, t.groups[g], t.sizes[g]);
    const auto expected = populated(fair::count_groups(joint, joint_groups, target, labels, 3));
    EXPECT_EQ(populated(fair::count_joint_groups(spans, t.sizes, target, labels, 3)), expected);
    EXPECT_FALSE(expected.empty());
  }
}

TEST(GroupOperations, OnePassCountsEqualEachAttributesCountsAndTheirJointCounts) {
  // Every attribute groups every sample. Each attribute's counts must be count_groups' for its
  // codes, group by group, and the joint counts count_joint_groups', tuple by tuple; from
  // one-byte and from four-byte class codes alike.
  const std::vector<std::int32_t> target{0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 1}, labels{0, 2, 2, 1, 1, 0, 0, 1, 2, 0, 1};
  const std::vector<std::int32_t> a{0, 1, 0, 1, 2, 2, 1, 1, 0, 2, 0}, b{1, 1, 0, 0, 0, 1, 1, 2, 1, 2, 2},
      c{3, 0, 3, 0, 1, 2, 2, 0, 3, 1, 1};
  const std::vector<std::uint8_t> target8(target.begin(), target.end()), labels8(labels.begin(), labels.end());
  const auto flat = [](const std::vector<fair::GroupCounts>& counts) { return count_rows(counts, false); };
  const struct {
    const char* name;
    std::vector<std::vector<std::int32_t>> groups;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one attribute", {c}, {4}},
      {"two attributes", {a, b}, {3, 3}},
      {"three attributes", {a, b, c}, {3, 3, 4}},
      // Groups beyond every code: empty groups, counted as such.
      {"unused groups", {b, a}, {5, 3}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const std::vector<std::span<const std::int32_t>> spans(t.groups.begin(), t.groups.end());
    for (const bool narrow : {true, false}) {
      SCOPED_TRACE(narrow ? "one byte" : "four bytes");
      const std::optional<fair::AttributeCounts> counted =
          narrow ? fair::count_attribute_groups(spans, t.sizes, target8, labels8, 3)
                 : fair::count_attribute_groups(spans, t.sizes, target, labels, 3);
      ASSERT_TRUE(counted.has_value());
      ASSERT_EQ(counted->attributes.size(), t.groups.size());
      for (std::size_t g = 0; g < t.groups.size(); ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(flat(counted->attributes[g]), flat(fair::count_groups(t.groups[g], t.sizes[g], target, labels, 3)));
      }
      if (t.groups.size() < 2) {
        EXPECT_TRUE(counted->joint.empty());
      } else {
        EXPECT_EQ(flat(counted->joint), flat(fair::count_joint_groups(spans, t.sizes, target, labels, 3)));
      }
    }
  }
  // Too many cells for one table (3 x 3 x 1000 tuples of 9 cells), or no attribute: the
  // callers count one by one.
  const std::vector<std::span<const std::int32_t>> many{a, b, c};
  EXPECT_FALSE(fair::count_attribute_groups(many, {3, 3, 1000}, target, labels, 3).has_value());
  EXPECT_FALSE(fair::count_attribute_groups({}, {}, target, labels, 3).has_value());
}

// ---------------------------------------------------------------- task function

TEST(ClassificationFairness, WorkedExampleRatesChartsAndKeys) {
  // Group a: targets 1 1 0 0, labels 1 0 0 0 (selection 0.25, TPR 0.5, FPR 0);
  // group b: targets 1 0, labels 1 1 (selection 1, TPR 1, FPR 1).
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{1, 1, 0, 0, 1, 0}), Labels(Ints{1, 0, 0, 0, 1, 1}),
                                   {{"g", Labels(Texts{"a", "a", "a", "a", "b", "b"})}}, {{"g", all_of(classes)}});
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
  EXPECT_THAT(r.keys(), ElementsAre("demographic_parity_difference_score", "equalized_odds_difference_score",
                                    "examined_sensitive_features", "rating_score", "rating_reasons",
                                    "selection_rate_diagram_g_fig", "selection_rate_diagram_g",
                                    "disparity_diagram_g_fig", "disparity_diagram_g"));
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(0.75));
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(1.0));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value::list({"g"}));
  // 0.5 · 10 (1 − 0.75) + 0.5 · 10 (1 − 1).
  EXPECT_EQ(r.at("rating_score"), Value(1.25));
  EXPECT_EQ(r.at("rating_reasons").as_str(), snippet("en", {"fairness", "recommendations", "BAD_SELECTION"}) + "\n\n" +
                                                 snippet("en", {"fairness", "recommendations", "BAD_ESTIMATION"}));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_g")["height"]), (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(r.at("selection_rate_diagram_g")["xlabel"], Value("Groups of 'g'"));
  EXPECT_EQ(numbers(r.at("disparity_diagram_g")["height"]), (std::vector<double>{0.5, 0.0, 0.0, 1.0}));
  EXPECT_EQ(axes_of(r, "selection_rate_diagram_g_fig")->get_title(), "Selection rate per group of 'g'");
  EXPECT_THAT(tick_texts(*axes_of(r, "disparity_diagram_g_fig")), ElementsAre("a", "b"));
  EXPECT_THAT(axes_of(r, "disparity_diagram_g_fig")->get_legend()->get_texts(),
              ElementsAre(snippet("en", {"fairness", "diagrams", "estimation_disparity", "legend_underestimation"}),
                          snippet("en", {"fairness", "diagrams", "estimation_disparity", "legend_overestimation"})));
  EXPECT_EQ(axes_of(r, "selection_rate_diagram_g_fig")->get_legend(), nullptr);
}

TEST(ClassificationFairness, ALabelThatIsNoClassKeepsTheAspectsMessage) {
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{1, 0}), Labels(Ints{1, 7}), {{"g", Labels(Texts{"a", "b"})}},
                                   {{"g", all_of(classes)}});
  for (int call = 0; call < 2; ++call) {
    try {
      fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
      ADD_FAILURE() << "no error";
    } catch (const kalvorcore::ValueError& e) {
      EXPECT_EQ(e.message(),
                "Dear Lord, please fix the following error: Label 7 is not one of the configured classes.");
    }
  }
}

TEST(ClassificationFairness, EachPartialScoreSelectsItsOwnRecommendation) {
  // Both groups select half of their samples (parity holds), but group a is right on every
  // sample and group b wrong on every one: TPR 1 against 0, FPR 0 against 1. The selection
  // score is GOOD and the estimation score BAD, so the two texts cannot be exchanged.
  const Labels classes(Ints{0, 1});
  const auto data =
      classification(classes, Labels(Ints{1, 1, 0, 0, 1, 1, 0, 0}), Labels(Ints{1, 1, 0, 0, 0, 0, 1, 1}),
                     {{"g", Labels(Texts{"a", "a", "a", "a", "b", "b", "b", "b"})}}, {{"g", all_of(classes)}});
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(0.0));
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(1.0));
  // 0.5 · 10 (1 − 0) + 0.5 · 10 (1 − (1 − the floored rate))
  EXPECT_EQ(r.at("rating_score"), Value(5.0));
  EXPECT_EQ(r.at("rating_reasons").as_str(), snippet("en", {"fairness", "recommendations", "GOOD_SELECTION"}) + "\n\n" +
                                                 snippet("en", {"fairness", "recommendations", "BAD_ESTIMATION"}));
}

TEST(ClassificationFairness, JointGroupsAndAttributesRestrictedToClasses) {
  // Samples:   0 1 2 3 4 5 6 7
  // target     1 1 0 0 1 1 0 0
  // labels     1 0 1 0 1 1 0 0
  // age        y y y y o o o o   (all classes)
  // sex        f m . . f m . .   (class 1 only)
  // age: y selection 0.5, TPR 0.5, FPR 0.5; o selection 0.5, TPR 1, FPR 0 -> spread 0.
  // sex: f selection 1, TPR 1; m selection 0.5, TPR 0.5 -> spread 0.5.
  // Joint over the class-1 samples: (y,f) TPR 1, (y,m) 0, (o,f) 1, (o,m) 1 -> EO 1.
  const Labels classes(Ints{0, 1});
  const auto data = classification(
      classes, Labels(Ints{1, 1, 0, 0, 1, 1, 0, 0}), Labels(Ints{1, 0, 1, 0, 1, 1, 0, 0}),
      {{"age", Labels(Texts{"y", "y", "y", "y", "o", "o", "o", "o"})}, {"sex", Labels(Texts{"f", "m", "f", "m"})}},
      {{"age", all_of(classes)}, {"sex", {Label(std::int64_t{1})}}});
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(0.5));
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(1.0));
  EXPECT_EQ(r.at("examined_sensitive_features"), Value::list({"age", "sex"}));
  const auto keys = r.keys();
  EXPECT_EQ(
      std::vector<std::string>(keys.begin() + 5, keys.end()),
      (std::vector<std::string>{"selection_rate_diagram_age_fig", "selection_rate_diagram_age",
                                "disparity_diagram_age_fig", "disparity_diagram_age", "selection_rate_diagram_sex_fig",
                                "selection_rate_diagram_sex", "disparity_diagram_sex_fig", "disparity_diagram_sex"}));
  // Groups in ascending order: o before y, f before m.
  EXPECT_EQ(numbers(r.at("disparity_diagram_age")["height"]), (std::vector<double>{0.0, 0.5, 0.0, 0.5}));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_sex")["height"]), (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(numbers(r.at("disparity_diagram_sex")["height"]), (std::vector<double>{0.0, 0.5, 0.0, 0.0}));
}

TEST(ClassificationFairness, AttributesOfEveryClassAndTheirJointGroups) {
  // Samples:   0 1 2 3 4 5 6 7
  // target     1 1 0 0 1 1 0 0
  // labels     1 0 1 0 1 1 0 0
  // age        y y y y o o o o
  // sex        f m f m f m f m
  // age: o selection 0.5, TPR 1, FPR 0; y selection 0.5, TPR 0.5, FPR 0.5 -> spread 0.
  // sex: f selection 0.75, TPR 1, FPR 0.5; m selection 0.25, TPR 0.5, FPR 0 -> spread 0.5.
  // Each attribute's own equalized odds is 0.5; the joint groups (y,f) TPR 1 FPR 1, (y,m)
  // TPR 0 FPR 0, (o,f) and (o,m) TPR 1 FPR 0 give 1.
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{1, 1, 0, 0, 1, 1, 0, 0}), Labels(Ints{1, 0, 1, 0, 1, 1, 0, 0}),
                                   {{"age", Labels(Texts{"y", "y", "y", "y", "o", "o", "o", "o"})},
                                    {"sex", Labels(Texts{"f", "m", "f", "m", "f", "m", "f", "m"})}},
                                   {{"age", all_of(classes)}, {"sex", all_of(classes)}});
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(0.5));
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(1.0));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_age")["height"]), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(numbers(r.at("disparity_diagram_age")["height"]), (std::vector<double>{0.0, 0.5, 0.0, 0.5}));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_sex")["height"]), (std::vector<double>{0.75, 0.25}));
  EXPECT_EQ(numbers(r.at("disparity_diagram_sex")["height"]), (std::vector<double>{0.0, 0.5, 0.5, 0.0}));
}

TEST(ClassificationFairness, DisjointAttributesFallBackToTheLargestAttributeDifference) {
  // "a" covers class 0, "b" class 1: no sample is covered by both, so equalized odds is
  // the larger of the two attributes' own differences.
  // a (samples 0-3, targets 0): group 1 labels 0 1 (FPR 0.5), group 2 labels 0 0 (FPR 0) -> 0.5.
  // b (samples 4-7, targets 1): group 1 labels 0 0 (TPR 0), group 2 labels 1 1 (TPR 1) -> 1.
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{0, 0, 0, 0, 1, 1, 1, 1}), Labels(Ints{0, 1, 0, 0, 0, 0, 1, 1}),
                                   {{"a", Labels(Ints{1, 1, 2, 2})}, {"b", Labels(Ints{1, 1, 2, 2})}},
                                   {{"a", {Label(std::int64_t{0})}}, {"b", {Label(std::int64_t{1})}}});
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), classification_settings(), data);
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(1.0));
  EXPECT_EQ(numbers(r.at("disparity_diagram_a")["height"]), (std::vector<double>{1.0, 1.0, 0.5, 0.0}));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_a")["height"]), (std::vector<double>{0.5, floor_rate}));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_b")["height"]), (std::vector<double>{floor_rate, 1.0}));
}

TEST(ClassificationFairness, FlooredRatesEnterTheDifferenceUnrounded) {
  // Group x is never selected (rate 2^-23), y half the time: the spread is
  // 0.49999988079071045; stored rounded, rated unrounded.
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{0, 1, 0, 1}), Labels(Ints{0, 0, 1, 0}),
                                   {{"g", Labels(Texts{"x", "x", "y", "y"})}}, {{"g", all_of(classes)}});
  Value settings = classification_settings();
  settings["standard_metrics"]["equalized_odds_difference"]["weight"] = 0.0;
  settings["standard_metrics"]["demographic_parity_difference"]["weight"] = 1.0;
  const Dict r = fair::_calculate_rating_classification(binary_config(Value(1)), settings, data);
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(0.5));
  EXPECT_EQ(r.at("rating_score"), Value(py_round(10.0 * (1.0 - 0.49999988079071045), 2)));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_g")["height"]), (std::vector<double>{floor_rate, 0.5}));
}

TEST(ClassificationFairness, MulticlassSelectionIsOneVersusRestPerClass) {
  // Perfect predictions, but group x is always class a and group y always class b. With
  // no positive class the binary reading would floor every rate and find parity.
  const Labels classes(Texts{"a", "b", "c"});
  const auto data =
      classification(classes, Labels(Texts{"a", "a", "b", "b", "b", "c"}), Labels(Texts{"a", "a", "b", "b", "b", "c"}),
                     {{"g", Labels(Texts{"x", "x", "y", "y", "y", "y"})}}, {{"g", all_of(classes)}});
  const Dict r = fair::_calculate_rating_classification(config(), classification_settings(), data);
  // Class a: x 1, y floor -> 1 - 2^-23, the largest spread; b: floor vs 0.75; c: floor vs 0.25.
  EXPECT_EQ(r.at("demographic_parity_difference_score"), Value(1.0));
  EXPECT_EQ(r.at("equalized_odds_difference_score"), Value(0.0));
  EXPECT_EQ(r.at("rating_score"), Value(py_round(0.5 * 10.0 * floor_rate + 5.0, 2)));
  EXPECT_EQ(numbers(r.at("selection_rate_diagram_g")["height"]),
            (std::vector<double>{1.0, floor_rate, floor_rate, 0.75, floor_rate, 0.25}));
  EXPECT_THAT(axes_of(r, "selection_rate_diagram_g_fig")->get_legend()->get_texts(), ElementsAre("a", "b", "c"));
}

TEST(ClassificationFairness, SelectionRatesOfFourClassesCarryTheirValueLabels) {
  // Four classes of long names alike but for the last character, over two groups: each
  // of the eight bars has room for its rate, and every one is drawn.
  const std::string stem = "Adenocarcinoma_in_situ_nonmucinous_type_of_";
  const Labels classes(Texts{stem + "A", stem + "B", stem + "C", stem + "D"});
  const Labels target(Texts{stem + "A", stem + "B", stem + "C", stem + "D", stem + "A", stem + "B", stem + "C", stem + "D"});
  const Labels labels(Texts{stem + "A", stem + "B", stem + "C", stem + "A", stem + "A", stem + "B", stem + "D", stem + "D"});
  const auto data = classification(classes, target, labels, {{"g", Labels(Texts{"x", "x", "x", "x", "y", "y", "y", "y"})}},
                                   {{"g", all_of(classes)}});
  const Dict r = fair::_calculate_rating_classification(config(), classification_settings(), data);
  const auto fig = kalvorcore::utils::as_figure(r.at("selection_rate_diagram_g_fig"));
  const auto ax = fig->axes().front();
  EXPECT_EQ(ax->texts().size(), 8u);
  EXPECT_EQ(kalvorcore::testing::drawn_data_texts(*fig, *ax).size(), 8u);
}

TEST(ClassificationFairness, AspectAppendsBandAndColourBar) {
  const Labels classes(Ints{0, 1});
  const auto data = classification(classes, Labels(Ints{1, 1, 0, 0}), Labels(Ints{1, 1, 0, 0}),
                                   {{"g", Labels(Ints{1, 2, 1, 2})}}, {{"g", all_of(classes)}});
  fair::FairnessEvaluation aspect;
  const Dict r = aspect.calculate_rating_classification(binary_config(Value(1)), data);
  const auto keys = r.keys();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "rating_enum");
  EXPECT_EQ(keys.back(), "rating_fairness_fig");
  EXPECT_EQ(r.at("rating_score"), Value(10.0));
  EXPECT_EQ(r.at("rating_enum"), ev::enum_class<fair::FairnessEnum>().member("GOOD"));
}

}  // namespace
