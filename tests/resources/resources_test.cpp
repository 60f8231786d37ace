// The embedded resources against their plain sources in resources/: what the build stored
// deciphers to the sources, and the sources meet what their readers need.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/resources/embedded.hpp"
#include "kalvorcore/resources/keys.hpp"
#include "tests/support/snippet_keys.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace res = kalvorcore::resources;
namespace kc = kalvorcore::crypto;

// Reads and parses a source file under resources/. A file that cannot be opened records a
// non-fatal failure before the parse.
json source(const std::string& rel) {
  std::ifstream in(std::string(KALVOR_SOURCE_DIR) + "/resources/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// Takes the tree by value and removes "_comment" from every object at any depth. It does not
// descend into arrays, so an object inside an array keeps its "_comment".
json without_comments(json node) {
  if (node.is_object()) {
    node.erase("_comment");
    for (auto& [key, child] : node.items()) child = without_comments(child);
  }
  return node;
}

// The key, the nonce and the ciphertext are all stored as base64, and each is decoded before the
// AES-128 EAX decryption.
std::string decipher(std::string_view blob, std::string_view key, std::string_view nonce) {
  return kc::aes128_eax_decrypt(kc::base64_decode(key), kc::base64_decode(nonce), kc::base64_decode(blob));
}

// Rating settings are stored as one ciphertext per file under "rating_settings/<name>". They share
// a single settings key and nonce.
json decoded_settings(const std::string& name) {
  return json::parse(decipher(res::get("rating_settings/" + name), res::keys::settings_key_encoded,
                              res::keys::settings_nonce_encoded));
}

// Walks a dotted path one key at a time. For example "metrics.ECE.max_bins" takes three steps. It
// returns nullptr as soon as a key is absent or a value on the way is not an object. The pointer
// refers into `tree` and is valid only while that tree lives.
const json* at_path(const json& tree, const std::string& path) {
  const json* node = &tree;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The contains check comes first, so the const operator[] below is never called with a missing
    // key.
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

// Appends the dotted path of every leaf depth-first, in the tree's own order, which ordered_json
// keeps as written. Arrays and scalars count as leaves, and an empty object adds nothing. For
// example {"a":{"b":1},"c":2} gives "a.b" then "c".
void collect_leaves(const json& node, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [key, child] : node.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (child.is_object()) {
      collect_leaves(child, path, out);
    } else {
      out.push_back(path);
    }
  }
}

// Counts the nested objects below `node`, not counting `node` itself. For example
// {"a":{"b":{}},"c":1} gives 2.
int count_inner(const json& node) {
  int n = 0;
  for (const auto& [key, child] : node.items()) {
    if (child.is_object()) n += 1 + count_inner(child);
  }
  return n;
}

// ---------------------------------------------------------------- snippets

TEST(EmbeddedSnippets, EveryStoredLeafDeciphersToItsSourceText) {
  for (const std::string lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const json plain = source("language/" + lang + ".json");
    // The stored tree has the same shape as the source tree, but each leaf is a base64 ciphertext.
    const json stored = json::parse(res::get("language/" + lang + ".json"));
    std::vector<std::string> plain_paths, stored_paths;
    collect_leaves(plain, "", plain_paths);
    collect_leaves(stored, "", stored_paths);
    // This is fatal, so every path used below also exists in the stored tree and at_path never
    // returns nullptr there.
    ASSERT_EQ(stored_paths, plain_paths);
    for (const auto& path : plain_paths) {
      const std::string blob = at_path(stored, path)->get<std::string>();
      // Base64 text comes in groups of four characters, and even a single byte needs one group.
      EXPECT_GE(blob.size(), 4u) << path;
      EXPECT_EQ(blob.size() % 4, 0u) << path;
      EXPECT_EQ(decipher(blob, res::keys::language_key_encoded, res::keys::language_nonce_encoded),
                at_path(plain, path)->get<std::string>())
          << path;
    }
  }
}

TEST(EmbeddedSnippets, KeySetAndOrderOfBothTrees) {
  for (const std::string lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const json tree = source("language/" + lang + ".json");
    std::vector<std::string> paths;
    collect_leaves(tree, "", paths);
    EXPECT_EQ(paths, kalvorcore::testing::snippet_leaf_paths(lang));
    // German has exactly one leaf more than English, and the check below confirms that English
    // lacks it.
    EXPECT_EQ(paths.size(), lang == "de" ? 237u : 236u);
    EXPECT_EQ(count_inner(tree), 42);
  }
  EXPECT_EQ(at_path(source("language/en.json"), kalvorcore::testing::german_only_leaf), nullptr);
}

TEST(EmbeddedSnippets, TextsAreNonEmptyAndFormatSnippetsHoldOnePlaceholder) {
  const auto& formats = kalvorcore::testing::format_snippets();
  // The list of paths that must hold exactly one placeholder has a fixed size of 21, so an entry
  // added to or dropped from that list is noticed.
  ASSERT_EQ(formats.size(), 21u);
  const std::set<std::string> format_set(formats.begin(), formats.end());
  for (const std::string lang : {"en", "de"}) {
    const json tree = source("language/" + lang + ".json");
    std::vector<std::string> paths;
    collect_leaves(tree, "", paths);
    for (const auto& path : paths) {
      SCOPED_TRACE(lang + " " + path);
      const std::string text = at_path(tree, path)->get<std::string>();
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find_first_of("*`|\n"), std::string::npos) << "markup character in " << text;
      // The text equals its own tail only if the first non-blank character is at position 0.
      EXPECT_EQ(text, text.substr(text.find_first_not_of(' '))) << "leading blank";
      // Placeholders: "%s" exactly once in a format snippet (other percent signs doubled),
      // and none in a plain one.
      int placeholders = 0;
      bool stray = false;
      // Scans for percent signs. "%s" counts as a placeholder and "%%" is skipped as a pair. Any
      // other percent, including one at the very end, is marked stray. For example "50%% of %s"
      // gives one placeholder and nothing stray.
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == 's') {
          ++placeholders;
          ++i;
        } else if (next == '%') {
          ++i;
        } else {
          stray = true;
        }
      }
      // Stray percent signs are rejected only in format snippets, while a plain snippet must
      // simply contain no "%s".
      if (format_set.count(path)) {
        EXPECT_EQ(placeholders, 1);
        EXPECT_FALSE(stray);
      } else {
        EXPECT_EQ(placeholders, 0);
      }
    }
  }
}

TEST(EmbeddedSnippets, GermanTextsUseUmlautsAndSharpS) {
  const json tree = source("language/de.json");
  std::vector<std::string> paths;
  collect_leaves(tree, "", paths);
  for (const auto& path : paths) {
    const std::string text = at_path(tree, path)->get<std::string>();
    // These are plain substring matches, so "groess" also catches "groesser" and "Groesse" inside
    // longer words.
    for (const char* transcription : {"fuer", "Fuer", "ueber", "Ueber", "moeglich", "Hoehe", "groess", "Groess",
                                      "gemaess", "maessig", "Maessig", "haeufig", "Haeufig", "koennen"}) {
      EXPECT_EQ(text.find(transcription), std::string::npos) << path << ": " << text;
    }
  }
  EXPECT_EQ(at_path(tree, "height")->get<std::string>(), "Höhe");
}

// ---------------------------------------------------------------- rating settings

const std::vector<std::string> settings_names = {
    "data_evaluation_classification", "data_evaluation_regression", "data_evaluation_detection",
    "performance_classification_detection", "performance_regression",
    "fairness_classification", "fairness_regression", "fairness_detection",
    "uncertainty_classification", "uncertainty_regression", "uncertainty_detection",
};

TEST(EmbeddedSettings, ElevenBlobsDecodeToTheirSourcesWithoutComments) {
  std::set<std::string> stored;
  for (const auto& e : res::all()) {
    // Removes the 16-character "rating_settings/" prefix. Comparing sets then rejects extra stored
    // settings as well as missing ones.
    if (e.name.starts_with("rating_settings/")) stored.insert(std::string(e.name.substr(16)));
  }
  EXPECT_EQ(stored, std::set<std::string>(settings_names.begin(), settings_names.end()));
  for (const auto& name : settings_names) {
    SCOPED_TRACE(name);
    const json decoded = decoded_settings(name);
    EXPECT_EQ(decoded, without_comments(source("rating_settings/" + name + ".json")));
    EXPECT_TRUE(decoded.is_object());
    EXPECT_FALSE(decoded.contains("_comment"));
  }
}

// A score node, with the range its raw measure can take and whether a larger raw value is better.
struct ScoreNode {
  // The dotted path of the node inside its settings file.
  const char* path;
  // The measure's possible range, which the curve's x values must extend beyond on both sides.
  double low, high;
  bool higher_is_better;
};

// The nodes rated together in one call of the weighted score.
struct Group {
  // The name of the settings file that holds the nodes.
  const char* settings;
  std::vector<ScoreNode> nodes;
};

// NLL with logarithms to base K (classification) or in bits (detection) is at most
// -log2(2^-52) = 52 for the clipped confidences; the regression pinball loss and NLL are
// unbounded, and their curves are checked over a range far beyond any sensible model.
const std::vector<Group> groups = {
    {"data_evaluation_classification", {{"dataset_parity", 0, 1, true}, {"fairness_features", 0, 1, true}}},
    {"data_evaluation_detection",
     {{"dataset_position_distribution", 0, 1, true}, {"fairness_features", 0, 1, true}}},
    {"data_evaluation_regression",
     {{"dataset_divergence", 0, 1, false},
      {"fairness_features.label_balance", 0, 1, true},
      {"fairness_features.correlation_target", 0, 1, false}}},
    {"fairness_classification",
     {{"standard_metrics.demographic_parity_difference", 0, 1, false},
      {"standard_metrics.equalized_odds_difference", 0, 1, false}}},
    {"fairness_detection", {{"standard_metrics.demographic_parity_difference", 0, 1, false}}},
    {"fairness_regression",
     {{"standard_metrics.mae_error_ratio", 0, 1, true},
      {"standard_metrics.correlation_error", 0, 1, false},
      {"standard_metrics.separation", 0, 1, false},
      {"standard_metrics.sufficiency", 0, 1, false}}},
    {"uncertainty_classification", {{"metrics.ECE", 0, 1, false}, {"metrics.NLL", 0, 52, false}}},
    {"uncertainty_classification",
     {{"metrics", 0, 1, true}, {"homogeneity", 0, 1, false}, {"outliers", 0, 1, false}}},
    {"uncertainty_detection", {{"metrics.ECE", 0, 1, false}, {"metrics.NLL", 0, 52, false}}},
    {"uncertainty_detection", {{"metrics", 0, 1, true}, {"homogeneity", 0, 1, false}, {"outliers", 0, 1, false}}},
    {"uncertainty_regression",
     {{"metrics.Pinball", 0, 1e9, false}, {"metrics.NLL", -1e9, 1e9, false}, {"metrics.QCE", 0, 1, false}}},
    {"uncertainty_regression",
     {{"metrics", 0, 1, true}, {"homogeneity", 0, 1, false}, {"outliers", 0, 1, false}}},
};

TEST(EmbeddedSettings, ScoreNodesCoverTheirRangeAndEachGroupWeighsOne) {
  for (const auto& group : groups) {
    const json settings = decoded_settings(group.settings);
    double weights = 0.0;
    for (const auto& node_spec : group.nodes) {
      SCOPED_TRACE(std::string(group.settings) + " " + node_spec.path);
      const json* node = at_path(settings, node_spec.path);
      ASSERT_NE(node, nullptr);
      ASSERT_TRUE((*node)["weight"].is_number());
      ASSERT_TRUE((*node)["invert"].is_boolean());
      weights += (*node)["weight"].get<double>();
      EXPECT_GT((*node)["weight"].get<double>(), 0.0);
      ASSERT_TRUE(node->contains("evaluation_spline"));
      const auto x = (*node)["evaluation_spline"]["x"].get<std::vector<double>>();
      const auto y = (*node)["evaluation_spline"]["y"].get<std::vector<double>>();
      ASSERT_EQ(x.size(), y.size());
      ASSERT_GE(x.size(), 2u);
      // Strictly rising x values are needed for the curve to be read as a function of the raw
      // measure.
      for (std::size_t i = 1; i < x.size(); ++i) EXPECT_LT(x[i - 1], x[i]) << "x must rise strictly";
      for (double v : y) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
      }
      // The curve spans the measure's range with a margin on both sides.
      EXPECT_LT(x.front(), node_spec.low);
      EXPECT_GT(x.back(), node_spec.high);
      // Better raw values never score lower, and the best and worst ends reach 1 and 0.
      const bool invert = (*node)["invert"].get<bool>();
      // The curve rises when exactly one of the two flags is set. For example, ECE has
      // lower-is-better and invert false, so its y values must fall.
      const bool rising = node_spec.higher_is_better != invert;
      for (std::size_t i = 1; i < y.size(); ++i) {
        if (rising) {
          EXPECT_LE(y[i - 1], y[i]);
        } else {
          EXPECT_GE(y[i - 1], y[i]);
        }
      }
      // The best raw value lies at the right end when higher is better and at the left end
      // otherwise.
      const double best = node_spec.higher_is_better ? y.back() : y.front();
      const double worst = node_spec.higher_is_better ? y.front() : y.back();
      // With invert set, the stored y is the complement of the score. For example, invert true
      // with a best-end y of 0 gives a score of 1.
      EXPECT_EQ(invert ? 1.0 - best : best, 1.0);
      EXPECT_EQ(invert ? 1.0 - worst : worst, 0.0);
    }
    // The group's weights must sum to 1 within a total tolerance of about 1.001e-5.
    EXPECT_LE(std::fabs(weights - 1.0), 1e-08 + 1e-05) << group.settings;
  }
}

TEST(EmbeddedSettings, BandsAndTheRatedThreshold) {
  for (const auto& name : settings_names) {
    SCOPED_TRACE(name);
    const json settings = decoded_settings(name);
    // Performance settings carry no rating bands, so they are skipped.
    if (name.starts_with("performance")) {
      EXPECT_FALSE(settings.contains("rating"));
      continue;
    }
    for (const char* band : {"good", "medium"}) {
      // Each band is a [low, high] pair within the 0 to 10 score scale.
      const auto bounds = settings["rating"][band].get<std::vector<double>>();
      ASSERT_EQ(bounds.size(), 2u);
      EXPECT_LE(0.0, bounds[0]);
      EXPECT_LE(bounds[0], bounds[1]);
      EXPECT_LE(bounds[1], 10.0);
    }
    // The medium band sits directly below the good one, so every score has one band.
    EXPECT_EQ(settings["rating"]["medium"][1], settings["rating"]["good"][0]);
    // Only the detection files for fairness and uncertainty rate at one IoU threshold, and that
    // threshold must be 0.5.
    const bool rated_per_threshold = name == "fairness_detection" || name == "uncertainty_detection";
    EXPECT_EQ(settings["rating"].contains("iou"), rated_per_threshold);
    if (rated_per_threshold) {
      EXPECT_EQ(settings["rating"]["iou"].get<double>(), 0.5);
    }
  }
}

TEST(EmbeddedSettings, MetricParametersAreInRange) {
  // Bins must be integers of at least 1. Shares must lie strictly between 0 and 1. Levels must be
  // a non-empty array whose every entry lies strictly between 0 and 1.
  struct Param {
    const char* settings;
    const char* path;
    enum Kind { bins, share, levels } kind;
  };
  const Param params[] = {
      {"data_evaluation_detection", "dataset_position_distribution.n_bins", Param::bins},
      {"data_evaluation_regression", "dataset_divergence.n_bins", Param::bins},
      {"data_evaluation_regression", "dataset_divergence.quantile_bounds_alpha", Param::share},
      {"data_evaluation_regression", "fairness_features.correlation_target.pvalue", Param::share},
      {"performance_regression", "diagrams.residual_histogram.n_bins", Param::bins},
      {"performance_regression", "diagrams.residual_histogram.quantile_bounds_alpha", Param::share},
      {"fairness_regression", "residual_distribution.quantile", Param::share},
      {"fairness_regression", "standard_metrics.correlation_prediction.pvalue", Param::share},
      {"fairness_regression", "standard_metrics.correlation_error.pvalue", Param::share},
      {"uncertainty_classification", "metrics.ECE.max_bins", Param::bins},
      {"uncertainty_detection", "metrics.ECE.max_bins", Param::bins},
      {"uncertainty_regression", "metrics.Pinball.quantiles", Param::levels},
      {"uncertainty_regression", "metrics.QCE.quantiles", Param::levels},
  };
  for (const auto& p : params) {
    SCOPED_TRACE(std::string(p.settings) + " " + p.path);
    const json settings = decoded_settings(p.settings);
    const json* value = at_path(settings, p.path);
    ASSERT_NE(value, nullptr);
    switch (p.kind) {
      case Param::bins:
        ASSERT_TRUE(value->is_number_integer());
        EXPECT_GE(value->get<long>(), 1);
        break;
      case Param::share:
        ASSERT_TRUE(value->is_number());
        EXPECT_GT(value->get<double>(), 0.0);
        EXPECT_LT(value->get<double>(), 1.0);
        break;
      case Param::levels:
        ASSERT_TRUE(value->is_array());
        EXPECT_FALSE(value->empty());
        for (const auto& q : *value) {
          EXPECT_GT(q.get<double>(), 0.0);
          EXPECT_LT(q.get<double>(), 1.0);
        }
        break;
    }
  }
}

TEST(EmbeddedResources, LookupOfAMissingNameFails) {
  try {
    // Looking up an absent name must throw KeyError, and the message must quote the requested
    // name.
    res::get("rating_settings/nothing");
    FAIL() << "no error";
  } catch (const kalvorcore::KeyError& e) {
    EXPECT_EQ(e.message(), "No embedded resource named 'rating_settings/nothing'");
  }
}

}  // namespace
