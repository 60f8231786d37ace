/*
 * Computes classification fairness. Labels become class codes, samples are grouped by each
 * sensitive attribute and per-group confusion counts are tallied. The largest between-group
 * spreads of selection rate and of true and false positive rate give the demographic parity and
 * equalized odds differences, which are then rated and charted. When every attribute covers all
 * classes and holds a value per sample, one count_attribute_groups pass yields each attribute's
 * counts and the joint counts. Otherwise each attribute is counted alone over four-byte codes with
 * samples of uncovered classes left out, and the joint groups are counted afterwards.
 */
#include "kalvorcore/evaluation/fairness/classification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/fill_snippet.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::fairness {

namespace {

// Adding 0.0 turns a rounded -0.0 into +0.0, so a small negative value that rounds to zero is
// stored as 0.
double round_to(double x, int decimals) { return py_round(x, decimals) + 0.0; }

// Finds the label's index in distinct_classes by linear search, so positions follow the configured
// class order. A missing label raises ValueError naming the label and all classes.
std::size_t class_position(const data::Labels& distinct_classes, const data::Label& label) {
  for (std::size_t c = 0; c < distinct_classes.size(); ++c)
    if (distinct_classes.at(c) == label) return c;
  throw ValueError(fmt::format("The positive class {} is not one of the configured classes {}.",
                               repr(data::label_value(label)), repr(Value(data::label_list(distinct_classes)))));
}

// Counts all samples as one group with every group code 0, so count_groups returns exactly one
// record. class_codes raises ValueError for a label outside distinct_classes.
GroupCounts single_group_counts(const data::Labels& distinct_classes, const data::Labels& target,
                                const data::Labels& labels) {
  if (target.size() != labels.size()) {
    throw ValueError(fmt::format("{} targets and {} predicted labels do not line up.", target.size(), labels.size()));
  }
  const std::vector<std::int32_t> t = class_codes(distinct_classes, target);
  const std::vector<std::int32_t> l = class_codes(distinct_classes, labels);
  const std::vector<std::int32_t> one_group(t.size(), 0);
  return count_groups(one_group, 1, t, l, distinct_classes.size()).front();
}

// The larger between-group difference of the two rates over the groups.
double equalized_odds_difference(const std::vector<GroupCounts>& groups, const TprFprOps& ops) {
  std::vector<double> tpr, fpr;
  for (const GroupCounts& g : groups) {
    // Empty groups are skipped so their zero rates do not widen the spread, and fewer than two
    // populated groups give 0. Example: TPR {0.9, 0.6} and FPR {0.1, 0.2} give max(0.3, 0.1) =
    // 0.3.
    if (g.samples == 0) continue;
    tpr.push_back(ops.tpr(g));
    fpr.push_back(ops.fpr(g));
  }
  return std::max(between_group_difference(tpr), between_group_difference(fpr));
}

List number_list(const std::vector<double>& values) { return List(values.begin(), values.end()); }

}  // namespace

TprFprOps _get_tpr_and_fpr_ops(const data::Labels& distinct_classes,
                               const std::optional<data::Label>& binary_pos_label) {
  return _basic_exception_wrapper([&] {
    // Fewer than two classes leave nothing to compare, and the error carries no message.
    if (distinct_classes.size() < 2) throw AssertionError("");
    if (distinct_classes.size() > 2) {
      // More than two classes ignore binary_pos_label.
      return TprFprOps{true_positive_rate_macro_average, false_positive_rate_macro_average};
    }
    if (!binary_pos_label) throw ValueError("Two classes need a positive class for the rates of a group.");
    const std::size_t positive = class_position(distinct_classes, *binary_pos_label);
    // The lambdas capture the class index by value, so the returned operations do not refer to
    // this call's locals.
    return TprFprOps{[positive](const GroupCounts& g) { return true_positive_rate(g, positive); },
                     [positive](const GroupCounts& g) { return false_positive_rate(g, positive); }};
  });
}

double _true_positive_rate_macro_average(const data::Labels& distinct_classes, const data::Labels& target,
                                         const data::Labels& labels) {
  return _basic_exception_wrapper(
      [&] { return true_positive_rate_macro_average(single_group_counts(distinct_classes, target, labels)); });
}

double _false_positive_rate_macro_average(const data::Labels& distinct_classes, const data::Labels& target,
                                          const data::Labels& labels) {
  return _basic_exception_wrapper(
      [&] { return false_positive_rate_macro_average(single_group_counts(distinct_classes, target, labels)); });
}

Dict _calculate_rating_classification(const Value& config, const Value& task_settings,
                                      const data::ClassificationData& application_input) {
  return _basic_exception_wrapper([&] {
    const data::Labels& classes = application_input.distinct_classes;
    const std::size_t k = classes.size();
    std::optional<data::Label> positive_label;
    // The positive label is read only when task_settings is a dict holding binary_positive_label.
    // Otherwise it stays empty, which _get_tpr_and_fpr_ops rejects for two classes.
    const Value& settings = config["task_settings"];
    if (settings.is_dict() && settings.contains("binary_positive_label")) {
      positive_label = data::label_from_value(settings["binary_positive_label"]);
    }
    const TprFprOps ops = _get_tpr_and_fpr_ops(classes, positive_label);
    const bool binary = k == 2;
    // With two classes positive_label is always set at this point, because the call above would
    // have thrown otherwise. With more classes the index is unused.
    const std::size_t positive = binary ? class_position(classes, *positive_label) : 0;

    // The record's codes, shared with the other aspects. A label that is no class (which the
    // intake rules out) is refused with this aspect's own message.
    data::ClassCodes target, labels;
    try {
      target = application_input.target_class_codes();
      labels = application_input.label_class_codes();
    } catch (const KeyError&) {
      class_codes(classes, application_input.target);
      class_codes(classes, application_input.labels);
      throw;
    }
    if (target.size() != labels.size()) {
      throw ValueError(fmt::format("{} targets and {} predicted labels do not line up.", target.size(), labels.size()));
    }

    // Every attribute's groups, and which of them cover some classes only.
    std::vector<std::vector<bool>> coverages;
    // Starts true, so with no sensitive features the combined pass is attempted and
    // count_attribute_groups returns nothing for the empty group list.
    bool every_sample_grouped = true;
    for (const auto& [feature_name, values] : application_input.sensitive_features) {
      coverages.push_back(
          class_coverage(application_input.sensitive_features_to_labels_mapping, feature_name, classes));
      const std::vector<bool>& coverage = coverages.back();
      // An attribute qualifies only if it covers every class and has exactly one code per target.
      every_sample_grouped = every_sample_grouped &&
                             std::find(coverage.begin(), coverage.end(), false) == coverage.end() &&
                             values.codes.size() == target.size();
    }
    // Attributes of every class hold a value per sample: their codes are the groups, and one
    // pass counts them all and their joint groups.
    std::optional<AttributeCounts> counted;
    // counted can still stay empty here. count_attribute_groups declines for an attribute with no
    // groups or for more than 65536 tuple-by-class cells, and the per-attribute path below then
    // runs.
    if (every_sample_grouped) {
      std::vector<std::span<const std::int32_t>> groups;
      std::vector<std::size_t> sizes;
      for (const auto& [feature_name, values] : application_input.sensitive_features) {
        groups.emplace_back(values.codes);
        sizes.push_back(values.dictionary.size());
      }
      // Both spans follow the class count: narrow for both, or wide for both.
      counted = target.wide.empty() ? count_attribute_groups(groups, sizes, target.narrow, labels.narrow, k)
                                    : count_attribute_groups(groups, sizes, target.wide, labels.wide, k);
    }
    // Four-byte codes for the attributes counted one by one.
    std::span<const std::int32_t> target_wide, labels_wide;
    // Fetched only for the per-attribute path. With no attributes the loop below never runs and
    // both spans stay empty.
    if (!counted && !application_input.sensitive_features.empty()) {
      target_wide = application_input.target_codes();
      labels_wide = application_input.label_codes();
    }

    const auto& language = *config["language"].as<language::Language>();
    const std::string sr_title = language.get("fairness", "diagrams", "selection_rate", "title");
    const std::string sr_xlabel = language.get("fairness", "diagrams", "selection_rate", "xlabel");
    const std::string sr_ylabel = language.get("fairness", "diagrams", "selection_rate", "ylabel");
    const std::string ed_title = language.get("fairness", "diagrams", "estimation_disparity", "title");
    const std::string ed_xlabel = language.get("fairness", "diagrams", "estimation_disparity", "xlabel");
    const std::string ed_ylabel = language.get("fairness", "diagrams", "estimation_disparity", "ylabel");
    const std::string legend_under =
        language.get("fairness", "diagrams", "estimation_disparity", "legend_underestimation");
    const std::string legend_over =
        language.get("fairness", "diagrams", "estimation_disparity", "legend_overestimation");

    // Both values only grow through std::max from 0, so with no attributes both scores are 0.
    double demographic_parity_difference = 0.0;
    double largest_attribute_eo = 0.0;
    // Every attribute's groups, for the joint groups; the per-sample groups of an attribute
    // that covers some classes only are kept in `partial`.
    std::vector<std::span<const std::int32_t>> attribute_groups;
    std::vector<std::size_t> attribute_sizes;
    std::vector<std::vector<std::int32_t>> partial;
    partial.reserve(application_input.sensitive_features.size());
    Dict diagrams;
    List examined;
    // Indexes coverages and counted->attributes, which were both filled in this same iteration
    // order over sensitive_features.
    std::size_t attribute = 0;
    for (const auto& [feature_name, values] : application_input.sensitive_features) {
      examined.emplace_back(feature_name);
      const GroupCoding& coding = values;
      const std::size_t n_groups = coding.dictionary.size();
      std::vector<GroupCounts> counts;
      if (counted) {
        // Moved out because each attribute's record is read only once; the joint counts are held
        // separately.
        counts = std::move(counted->attributes[attribute]);
      } else {
        const std::vector<bool>& coverage = coverages[attribute];
        // An attribute of every class holds a value per sample: its codes are the groups.
        std::span<const std::int32_t> group = coding.codes;
        // Partial coverage, or a code count that differs from the sample count, routes through
        // sample_groups. It marks uncovered samples -1 so count_groups skips them, and it throws
        // when codes and covered samples disagree.
        if (std::find(coverage.begin(), coverage.end(), false) != coverage.end() ||
            coding.codes.size() != target_wide.size()) {
          partial.push_back(sample_groups(target_wide, coverage, coding.codes, feature_name));
          // partial was reserved for every attribute, so it never reallocates in this loop and the
          // spans stored in attribute_groups keep pointing into its elements.
          group = partial.back();
        }
        counts = count_groups(group, n_groups, target_wide, labels_wide, k);
        attribute_groups.push_back(group);
        attribute_sizes.push_back(n_groups);
      }
      ++attribute;
      // The largest per-attribute value becomes the result when the joint groups cannot be
      // compared.
      largest_attribute_eo = std::max(largest_attribute_eo, equalized_odds_difference(counts, ops));

      // Selection rates: one series (the positive class) for two classes, one per class
      // (one-vs-rest) otherwise.
      std::vector<std::vector<double>> selection;
      // Example with three classes over two groups: class rates {0.4, 0.6}, {0.3, 0.3} and {0.3,
      // 0.1} give spreads 0.2, 0 and 0.2, so the attribute's spread is 0.2.
      const std::size_t series = binary ? 1 : k;
      double spread = 0.0;
      for (std::size_t s = 0; s < series; ++s) {
        const std::size_t cls = binary ? positive : s;
        std::vector<double> rates(n_groups);
        // selection_rate floors every rate, including that of a group with no samples, so empty
        // groups do take part in this spread.
        for (std::size_t g = 0; g < n_groups; ++g) rates[g] = selection_rate(counts[g], cls);
        spread = std::max(spread, between_group_difference(rates));
        selection.push_back(std::move(rates));
      }
      demographic_parity_difference = std::max(demographic_parity_difference, spread);

      std::vector<double> underestimation(n_groups), overestimation(n_groups);
      for (std::size_t g = 0; g < n_groups; ++g) {
        // Underestimation is the miss rate 1 − TPR and overestimation is the FPR. A group with no
        // samples shows 1.0 and 0.0, since both rates return 0 on a zero denominator.
        underestimation[g] = 1.0 - ops.tpr(counts[g]);
        overestimation[g] = ops.fpr(counts[g]);
      }

      // Group names come in dictionary order, which is the order of the group codes and therefore
      // of counts.
      const List category_names = data::label_list(coding.dictionary);
      const std::string selection_xlabel = utils::fill_snippet(sr_xlabel, feature_name);
      utils::BarChartArgs selection_args{
          .values = selection,
          .category_names = category_names,
          .title = utils::fill_snippet(sr_title, feature_name),
          .xlabel = selection_xlabel,
          .ylabel = sr_ylabel,
          .ylimits = std::pair{0.0, 1.05},
          .label_decimals = 2,
      };
      // Two classes plot a single series and need no legend; otherwise each class names its series
      // in configured order.
      if (!binary) {
        plot::LegendArgs legend;
        for (std::size_t c = 0; c < k; ++c) legend.labels.push_back(str(data::label_value(classes.at(c))));
        selection_args.legend_opts = legend;
      }
      const utils::BarChart selection_chart = utils::get_bar_chart_pyplot(selection_args);
      // The JSON form is read back from the chart's axes using the same axis labels.
      Value selection_json = utils::get_bar_chart_json(*selection_chart.axes, selection_xlabel, sr_ylabel);

      const std::string disparity_xlabel = utils::fill_snippet(ed_xlabel, feature_name);
      const utils::BarChart disparity_chart = utils::get_bar_chart_pyplot({
          .values = {underestimation, overestimation},
          .category_names = category_names,
          .title = utils::fill_snippet(ed_title, feature_name),
          .xlabel = disparity_xlabel,
          .ylabel = ed_ylabel,
          .ylimits = std::pair{0.0, 1.05},
          .legend_opts = plot::LegendArgs{.labels = {legend_under, legend_over}},
          .legend_outside = false,
          .label_decimals = 2,
      });
      Value disparity_json = utils::get_bar_chart_json(*disparity_chart.axes, disparity_xlabel, ed_ylabel);

      diagrams.set("selection_rate_diagram_" + feature_name + "_fig", utils::figure_value(selection_chart.figure));
      diagrams.set("selection_rate_diagram_" + feature_name, std::move(selection_json));
      diagrams.set("disparity_diagram_" + feature_name + "_fig", utils::figure_value(disparity_chart.figure));
      diagrams.set("disparity_diagram_" + feature_name, std::move(disparity_json));
    }

    // Equalized odds over the joint groups of all attributes (for one attribute its own
    // groups, already measured). The difference is read from the populated groups only, in
    // whatever order they come.
    double equalized_odds = largest_attribute_eo;
    if (application_input.sensitive_features.size() >= 2) {
      // counted->joint is filled only for two or more attributes, which matches this condition.
      const std::vector<GroupCounts> joint_counts =
          counted ? std::move(counted->joint)
                  : count_joint_groups(attribute_groups, attribute_sizes, target_wide, labels_wide, k);
      std::size_t populated = 0;
      for (const GroupCounts& g : joint_counts) populated += g.samples > 0 ? 1 : 0;
      // Example: two attributes whose samples fall only into the pairs (0,0) and (1,1) give two
      // populated joint groups, which are compared. If all samples fall into one pair, the
      // per-attribute value stays.
      if (populated >= 2) equalized_odds = equalized_odds_difference(joint_counts, ops);
    }

    const Value& metrics = task_settings["standard_metrics"];
    // The two measured values, their standard_metrics settings and the measure names are all
    // listed in the same order.
    const utils::RatingScore rating = utils::get_rating_score(
        List{Value(demographic_parity_difference), Value(equalized_odds)},
        List{metrics["demographic_parity_difference"], metrics["equalized_odds_difference"]},
        {.aspect = "fairness", .measures = {"demographic_parity_difference", "equalized_odds_difference"}});
    // The recommendation codes SELECTION and ESTIMATION are listed in the same order as the
    // separate scores of the two measures.
    const std::string reasons =
        utils::get_rating_recommendations(config, "fairness", task_settings, Value(number_list(rating.separate_scores)),
                                          Value::list({"SELECTION", "ESTIMATION"}));

    // Diagrams are collected separately and appended last, so every score key precedes every chart
    // key.
    Dict result;
    result.set("demographic_parity_difference_score", round_to(demographic_parity_difference, 4));
    result.set("equalized_odds_difference_score", round_to(equalized_odds, 4));
    result.set("examined_sensitive_features", std::move(examined));
    result.set("rating_score", round_to(rating.rating_score, 2));
    result.set("rating_reasons", reasons);
    for (auto& [key, value] : diagrams) result.set(key, std::move(value));
    return result;
  });
}

}  // namespace kalvorcore::evaluation::fairness
