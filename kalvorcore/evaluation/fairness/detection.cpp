/*
 * Measures detection fairness as the spread of ground-truth match rates between the groups of each
 * sensitive attribute. A first pass builds an Attribute per sensitive feature that holds, for
 * every IoU threshold, the share of each group's objects flagged as matched; objects of classes
 * the attribute does not cover are left out. A second loop walks the thresholds in iou_scores
 * order, charts each attribute and takes the largest spread as that threshold's demographic parity
 * difference, which it rates. The score of the threshold equal to rating.iou becomes the overall
 * rating that drives the recommendations.
 */
#include "kalvorcore/evaluation/fairness/detection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/fairness/group_rates.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/fill_snippet.hpp"
#include "kalvorcore/utils/get_pyplot_bar.hpp"
#include "kalvorcore/utils/get_pyplot_json.hpp"
#include "kalvorcore/utils/rating_recommendations.hpp"
#include "kalvorcore/utils/rating_score.hpp"

namespace kalvorcore::evaluation::fairness {

namespace {

// Adding 0.0 turns a rounded -0.0 into +0.0.
double round_to(double x, int decimals) { return py_round(x, decimals) + 0.0; }

// groups holds the group names in dictionary order, and match_rates[t][g] is aligned with the
// thresholds span and with those names.
struct Attribute {
  std::string name;
  List groups;
  std::vector<std::vector<double>> match_rates;  // per threshold, per group
};

}  // namespace

Dict _calculate_rating_detection(const Value& config, const Value& task_settings,
                                 const data::DetectionData& application_input) {
  return _basic_exception_wrapper([&] {
    const data::DetectionObjects& gt = application_input.groundtruth;
    const std::span<const double> thresholds = application_input.iou_scores.values();
    // Holds one class code per ground-truth object; class_codes throws ValueError for an unknown
    // label.
    const std::vector<std::int32_t> object_class = class_codes(gt.distinct_classes, gt.labels);
    if (!gt.sensitive_features || !gt.sensitive_features_to_labels_mapping) {
      throw RuntimeError("Internal error: the ground-truth objects carry no sensitive features.");
    }

    // Match rates of every attribute and threshold: one pass over the objects each, with a
    // matched and a total counter per group.
    std::vector<Attribute> attributes;
    for (const auto& [feature_name, values] : *gt.sensitive_features) {
      const GroupCoding& coding = values;
      const std::vector<bool> coverage =
          class_coverage(*gt.sensitive_features_to_labels_mapping, feature_name, gt.distinct_classes);
      // Objects of uncovered classes get -1 and are never counted as matched.
      const std::vector<std::int32_t> group = sample_groups(object_class, coverage, coding.codes, feature_name);
      Attribute attribute{feature_name, data::label_list(coding.dictionary), {}};
      for (const double t : thresholds) {
        const std::span<const double> flags = gt.matched.at(t).values();
        if (flags.size() != group.size()) {
          throw RuntimeError(
              fmt::format("Internal error: {} match flags for {} ground-truth objects.", flags.size(), group.size()));
        }
        std::vector<std::int64_t> matched(coding.dictionary.size(), 0);
        for (std::size_t i = 0; i < group.size(); ++i) {
          // Only a flag exactly equal to 1.0 counts as a match.
          if (group[i] >= 0 && flags[i] == 1.0) ++matched[static_cast<std::size_t>(group[i])];
        }
        std::vector<double> rates(matched.size());
        for (std::size_t g = 0; g < rates.size(); ++g) {
          // The denominator is the group's object count taken from its coding, not recounted here.
          // Example: 3 matched of 4 gives 0.75, and 0 matched gives selection_rate_floor.
          rates[g] =
              std::max(static_cast<double>(matched[g]) / static_cast<double>(coding.counts[g]), selection_rate_floor);
        }
        attribute.match_rates.push_back(std::move(rates));
      }
      attributes.push_back(std::move(attribute));
    }

    const auto& language = *config["language"].as<language::Language>();
    const std::string title = language.get("fairness", "diagrams", "selection_rate", "title");
    const std::string xlabel = language.get("fairness", "diagrams", "selection_rate", "xlabel");
    const std::string ylabel = language.get("fairness", "diagrams", "selection_rate", "ylabel");
    // The rated threshold is compared with == below, so it must equal one of the iou_scores values
    // exactly: 0.5 matches 0.5 but not 0.5000001.
    const Value& rated_iou = task_settings["rating"]["iou"];
    const double rated = rated_iou.as_float();
    const Value& node = task_settings["standard_metrics"]["demographic_parity_difference"];

    Dict result;
    std::optional<double> overall_rating_score;
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
      const double thr = thresholds[t];
      log::info(fmt::format("Calculate fairness metrics for IoU {:.4f}", thr));
      const std::string iou_text = fmt::format("{:.4f}", thr);
      // Reset for each threshold, then grows to the largest spread over all attributes.
      double demographic_parity_difference = 0.0;
      Dict diagrams;
      for (const Attribute& attribute : attributes) {
        const std::vector<double>& rates = attribute.match_rates[t];
        const std::string chart_xlabel = utils::fill_snippet(xlabel, attribute.name);
        const utils::BarChart chart = utils::get_bar_chart_pyplot({
            .values = {rates},
            .category_names = attribute.groups,
            .title = utils::fill_snippet(title, attribute.name),
            .xlabel = chart_xlabel,
            .ylabel = ylabel,
            .ylimits = std::pair{0.0, 1.05},
            .label_decimals = 2,
        });
        Value chart_json = utils::get_bar_chart_json(*chart.axes, chart_xlabel, ylabel);
        demographic_parity_difference = std::max(demographic_parity_difference, between_group_difference(rates));
        diagrams.set("selection_rate_diagram_" + attribute.name + "_iou_" + iou_text + "_fig",
                     utils::figure_value(chart.figure));
        // This key has no threshold suffix, but each threshold writes into its own entry, so
        // entries do not collide.
        diagrams.set("selection_rate_diagram_" + attribute.name, std::move(chart_json));
      }
      const utils::RatingScore rating =
          utils::get_rating_score(List{Value(demographic_parity_difference)}, List{node},
                                  {.aspect = "fairness", .measures = {"demographic_parity_difference"}});
      // If several thresholds equal rated, the last one's score is kept.
      if (thr == rated) overall_rating_score = rating.rating_score;
      Dict entry;
      entry.set("demographic_parity_difference_score", round_to(demographic_parity_difference, 4));
      // Example: a threshold score of 7.345 is stored here as 73.45, while the top-level
      // rating_score keeps the unscaled value.
      entry.set("rating_score", round_to(rating.rating_score * 10.0, 2));
      for (auto& [key, value] : diagrams) entry.set(key, std::move(value));
      result.set("iou_" + iou_text, Value(std::move(entry)));
    }
    // Reached when no threshold equals rated, including when iou_scores is empty.
    if (!overall_rating_score) {
      throw RuntimeError("Overall rating score has not been computed due to missing IoU score " + str(rated_iou) +
                         " which is required for rating computation.");
    }
    const std::string reasons = utils::get_rating_recommendations(
        config, "fairness", task_settings, Value::list({*overall_rating_score}), Value::list({"SELECTION"}));
    List examined;
    for (const Attribute& attribute : attributes) examined.emplace_back(attribute.name);
    result.set("examined_sensitive_features", std::move(examined));
    result.set("rating_score", round_to(*overall_rating_score, 2));
    result.set("rating_reasons", reasons);
    return result;
  });
}

}  // namespace kalvorcore::evaluation::fairness
