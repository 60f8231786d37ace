/*
 * Fixed tables of report snippet keys for tests. snippet_key_set groups leaf names under dotted
 * parent paths, format_snippets lists full paths whose text takes one printf-style value, and
 * snippet_leaf_paths joins the groups into full paths for one language, dropping german_only_leaf
 * unless the language is "de". Both tables are function-local statics, built on first call and
 * returned by const reference, so callers share one copy and no call order is needed.
 */
#pragma once

// The key set of both snippet trees, in stored order: each parent path with the leaves
// directly under it. The German tree alone holds common_diagrams.detection_percentage.

#include <string>
#include <vector>

namespace kalvorcore::testing {

// One group of the stored order. Parents are not unique: the root "" appears twice, once at the
// start and once after chap1_table, so a key's position depends on which group it is in.
struct SnippetNode {
  // A dotted path from the root, or "" for keys at the top level; it may span several levels, as
  // in "performance.diagrams.confusion_matrix".
  const char* parent;
  // Pointers to string literals, so they stay valid for the whole program.
  std::vector<const char*> leaves;
};

// Joined by snippet_leaf_paths, the groups give 237 paths for "de" and 236 for any other language.
inline const std::vector<SnippetNode>& snippet_key_set() {
  // The vector order is the stored order, so merging the two root groups or moving a group changes
  // the order that snippet_leaf_paths yields.
  static const std::vector<SnippetNode> nodes = {
      {"", {"title", "issued_prefix", "figure", "table", "width", "height", "metric", "value", "annex"}},
      {"main_headings", {"issued_model", "declaration_of_approvement", "data_evaluation", "uncertainty", "fairness", "annex"}},
      {"main_headings_subchapter", {"rating", "recommendations"}},
      {"main_chap_text",
       {"evaluation_rating", "evaluation_assessment", "not_examined", "failed"}},
      {"chap1_table", {"date", "model", "model_revision", "model_hash", "dataset_name", "dataset_revision", "dataset_hash",
                       "task", "demo_hint"}},
      {"", {"chap2_approvement_text"}},
      {"common_diagrams", {"sample_density", "sample_percentage", "detection_percentage", "attribute"}},
      {"data_evaluation", {"chapter_title", "dataset_size"}},
      {"data_evaluation.diagrams.target_distribution", {"caption", "title", "xlabel"}},
      {"data_evaluation.diagrams.target_distribution_position", {"caption", "title", "xlabel", "ylabel"}},
      {"data_evaluation.diagrams.pred_distribution_position", {"caption", "title", "xlabel", "ylabel"}},
      {"data_evaluation.diagrams.sensitive_feature_distribution", {"caption", "title"}},
      {"data_evaluation.diagrams.regression_histogram", {"caption", "title", "xlabel"}},
      {"data_evaluation.diagrams.regression_correlation_target",
       {"caption", "title", "ylabel", "legend_valid", "legend_invalid"}},
      {"data_evaluation.metric_table",
       {"caption", "target_mean", "target_median", "target_mode", "target_stddev", "target_variance", "target_skewness",
        "target_kurtosis", "target_variation_coef", "correlation_target"}},
      {"data_evaluation.recommendations",
       {"GOOD_BALANCE", "GOOD_BALANCE_POSITION", "GOOD_FAIRNESS_BALANCE", "GOOD_FAIRNESS_CORRELATION_TARGET",
        "GOOD_DATASET_DIVERGENCE", "MEDIUM_BALANCE", "MEDIUM_BALANCE_POSITION", "MEDIUM_FAIRNESS_BALANCE",
        "MEDIUM_FAIRNESS_CORRELATION_TARGET", "MEDIUM_DATASET_DIVERGENCE", "BAD_BALANCE", "BAD_BALANCE_POSITION",
        "BAD_FAIRNESS_BALANCE", "BAD_FAIRNESS_CORRELATION_TARGET", "BAD_DATASET_DIVERGENCE", "NAN_BALANCE",
        "NAN_BALANCE_POSITION", "NAN_FAIRNESS_BALANCE", "NAN_FAIRNESS_CORRELATION_TARGET", "NAN_DATASET_DIVERGENCE"}},
      {"performance", {"chapter_title", "binary_positive_note"}},
      {"performance.diagrams.confusion_matrix", {"caption", "title", "xlabel", "ylabel"}},
      {"performance.diagrams.precision_recall", {"caption", "title", "xlabel", "ylabel"}},
      {"performance.diagrams.bar_chart_detection_performance", {"caption", "title", "xlabel", "ylabel"}},
      {"performance.diagrams.linear_regression", {"caption", "title", "xlabel", "ylabel"}},
      {"performance.diagrams.residual_histogram", {"caption", "title", "xlabel"}},
      {"performance.metric_table",
       {"caption", "accuracy", "balanced_accuracy", "average_precision", "precision", "recall", "f1", "mae", "medae",
        "mse", "rmse", "mape", "r2_score"}},
      {"uncertainty", {"chapter_title", "rating_homogeneity", "rating_outlier"}},
      {"uncertainty.diagrams.confidence_histogram",
       {"title", "xlabel", "legend_accuracy_binary_classification", "legend_accuracy_multi_classification",
        "legend_accuracy_detection", "legend_confidence", "legend_bars_classification", "legend_bars_detection"}},
      {"uncertainty.diagrams.reliability_diagram",
       {"caption_binary_classification", "caption_multi_classification", "caption_detection", "title", "xlabel",
        "ylabel_binary_classification", "ylabel_multi_classification", "ylabel_detection", "legend_perfect",
        "legend_output", "legend_gap"}},
      {"uncertainty.diagrams.reliability_regression",
       {"caption", "title", "xlabel", "ylabel", "legend_perfect", "legend_output"}},
      {"uncertainty.diagrams.reliability_diagram_xy", {"caption", "title", "xlabel", "ylabel", "zlabel"}},
      {"uncertainty.diagrams.reliability_diagram_wh", {"caption", "title", "xlabel", "ylabel", "zlabel"}},
      {"uncertainty.metric_table",
       {"caption", "ece", "ece_percent", "mce", "mce_percent", "nll", "brier", "dece", "pinball", "qce"}},
      {"uncertainty.recommendations",
       {"GOOD_METRICS", "GOOD_HOMOGENEITY", "GOOD_OUTLIERS", "MEDIUM_METRICS", "MEDIUM_HOMOGENEITY",
        "MEDIUM_OUTLIERS", "BAD_METRICS", "BAD_HOMOGENEITY", "BAD_OUTLIERS", "NAN_METRICS", "NAN_HOMOGENEITY",
        "NAN_OUTLIERS"}},
      {"fairness", {"chapter_title"}},
      {"fairness.diagrams.selection_rate", {"caption", "title", "ylabel", "xlabel"}},
      {"fairness.diagrams.estimation_disparity",
       {"caption", "title", "xlabel", "ylabel", "legend_underestimation", "legend_overestimation"}},
      {"fairness.diagrams.regression_correlation_prediction",
       {"caption", "title", "ylabel", "legend_valid", "legend_invalid"}},
      {"fairness.diagrams.regression_correlation_error", {"caption", "title", "ylabel", "legend_valid", "legend_invalid"}},
      {"fairness.diagrams.regression_estimation_disparity",
       {"caption", "title", "xlabel", "ylabel", "legend_rmse", "legend_mae"}},
      {"fairness.diagrams.regression_residual_distribution", {"caption", "title", "xlabel"}},
      {"fairness.metric_table",
       {"caption", "demographic_parity_difference", "equalized_odds_difference", "max_mae_difference",
        "correlation_prediction", "correlation_error", "independence", "sufficiency", "separation"}},
      {"fairness.recommendations",
       {"GOOD_SELECTION", "GOOD_ESTIMATION", "GOOD_MAE_PARITY", "GOOD_CORRELATION_ERROR", "MEDIUM_SELECTION",
        "MEDIUM_ESTIMATION", "MEDIUM_MAE_PARITY", "MEDIUM_CORRELATION_ERROR", "BAD_SELECTION", "BAD_ESTIMATION",
        "BAD_MAE_PARITY", "BAD_CORRELATION_ERROR", "NAN_SELECTION", "NAN_ESTIMATION", "NAN_MAE_PARITY",
        "NAN_CORRELATION_ERROR"}},
  };
  return nodes;
}

// This is compared against the joined path, parent + "." + leaf, so it must match that exact form
// and not the leaf name alone.
inline constexpr const char* german_only_leaf = "common_diagrams.detection_percentage";

// The snippets that their readers fill printf-style with one value.
inline const std::vector<std::string>& format_snippets() {
  // Unlike snippet_key_set, these are full dotted paths. Each of the 21 is a leaf in
  // snippet_key_set and none is the German-only one, so every one appears in both languages'
  // lists. Their order here does not follow the stored order.
  static const std::vector<std::string> paths = {
      "data_evaluation.diagrams.sensitive_feature_distribution.title",
      "data_evaluation.diagrams.regression_correlation_target.title",
      "fairness.diagrams.selection_rate.title",
      "fairness.diagrams.selection_rate.xlabel",
      "fairness.diagrams.estimation_disparity.title",
      "fairness.diagrams.estimation_disparity.xlabel",
      "fairness.diagrams.regression_residual_distribution.title",
      "fairness.diagrams.regression_estimation_disparity.title",
      "fairness.diagrams.regression_correlation_prediction.title",
      "fairness.diagrams.regression_correlation_error.title",
      "data_evaluation.diagrams.sensitive_feature_distribution.caption",
      "data_evaluation.diagrams.regression_correlation_target.caption",
      "fairness.diagrams.selection_rate.caption",
      "fairness.diagrams.estimation_disparity.caption",
      "fairness.diagrams.regression_estimation_disparity.caption",
      "fairness.diagrams.regression_residual_distribution.caption",
      "fairness.diagrams.regression_correlation_prediction.caption",
      "fairness.diagrams.regression_correlation_error.caption",
      "data_evaluation.metric_table.correlation_target",
      "performance.binary_positive_note",
      "uncertainty.diagrams.reliability_diagram.caption_binary_classification",
  };
  // A const reference to the static, so callers that need to change the list must copy it.
  return paths;
}

// Every leaf path of the tree of `language` ("en" or "de"), in stored order.
inline std::vector<std::string> snippet_leaf_paths(const std::string& language) {
  // Built anew on each call and returned by value, unlike the two tables above.
  std::vector<std::string> paths;
  // The outer loop walks the groups and the inner one their leaves, each in vector order, so the
  // result keeps the stored order, including the second root group's single key after the
  // chap1_table keys.
  for (const auto& node : snippet_key_set()) {
    for (const char* leaf : node.leaves) {
      // `*node.parent` is false only for an empty parent. For example, {"", "annex"} gives
      // "annex", and {"main_headings", "annex"} gives "main_headings.annex", so leaves with the
      // same name under different parents stay distinct.
      std::string path = *node.parent ? std::string(node.parent) + "." + leaf : std::string(leaf);
      // Any language other than "de" drops the key, so "en", an unknown code or an empty string
      // all give the English list of 236 paths.
      if (language != "de" && path == german_only_leaf) continue;
      paths.push_back(std::move(path));
    }
  }
  // No two groups produce the same joined path, so the result holds no duplicates.
  return paths;
}

}  // namespace kalvorcore::testing
