#include "kalvorcore/platform/tracking/names.hpp"

#include <gtest/gtest.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::tracking {
namespace {

TEST(ArtifactPath, NormalisesRelativePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.json", "a/b/c.json"},
      {"./a//b/", "a/b"},
      {"a/./b/../c.svg", "a/c.svg"},
      {"a/..", ""},
      {"", ""},
      {".", ""},
      {"data_evaluation/cls ratio.svg", "data_evaluation/cls ratio.svg"},
      {"..hidden/x", "..hidden/x"},  // a name starting with two dots does not climb
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_artifact_path(in), out) << in;
}

TEST(ArtifactPath, RejectsAbsoluteAndClimbingPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/passwd",
       "Artifact path '/etc/passwd' is absolute; artifact paths are relative to the run's artifact root"},
      {"//x", "Artifact path '//x' is absolute; artifact paths are relative to the run's artifact root"},
      {"../x", "Artifact path '../x' climbs out of the run's artifact root"},
      {"a/../../x", "Artifact path 'a/../../x' climbs out of the run's artifact root"},
      {"a/b/../../..", "Artifact path 'a/b/../../..' climbs out of the run's artifact root"},
  };
  for (const auto& [in, message] : cases) {
    try {
      normalize_artifact_path(in);
      ADD_FAILURE() << in;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  EXPECT_THROW(normalize_artifact_path(std::string("a\0b", 3)), ValueError);
  try {
    normalize_artifact_file("a/..");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), "Artifact file 'a/..' names no file");
  }
}

// MLflow reads a store back with its own key rule; a key it refuses there makes its
// search fail for the whole experiment, so the client refuses it before logging.
TEST(MetricKey, AcceptsMlflowNamesAndRejectsOthers) {
  for (const std::string& ok :
       std::vector<std::string>{"accuracy", "performance/iou_0.5000/ap", "a-b_c.d e", "auc:macro", "\u00c4hnlichkeit",
                                "x\u00b2", "\u0663\u0664", "a/..b", std::string(125, 'a') + std::string(125, 'b')}) {
    EXPECT_NO_THROW(validate_metric_key(ok)) << ok;
  }
  std::string umlauts;  // 250 characters, 500 bytes: MLflow counts characters
  for (int i = 0; i < 250; ++i) umlauts += "\u00e4";
  EXPECT_NO_THROW(validate_metric_key(umlauts));

  const std::string path_rule = "'. Names are stored as relative file paths and must not change when read as one.";
  const std::string characters =
      "'. Names may only contain alphanumerics, underscores (_), dashes (-), periods (.), spaces ( ), colons (:) and "
      "slashes (/).";
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/cron", "Invalid metric name: '../../etc/cron" + path_rule},
      {"/abs", "Invalid metric name: '/abs" + path_rule},
      {"a//b", "Invalid metric name: 'a//b" + path_rule},
      {"a/", "Invalid metric name: 'a/" + path_rule},
      {"./a", "Invalid metric name: './a" + path_rule},
      {"..a", "Invalid metric name: '..a" + path_rule},
      {"", "Invalid metric name: '" + path_rule},
      {"loss\u2014val", "Invalid metric name: 'loss\u2014val" + characters},  // em dash
      {"\u20acuro", "Invalid metric name: '\u20acuro" + characters},
      {"ok\U0001F642", "Invalid metric name: 'ok\U0001F642" + characters},
      {"e\u0301", "Invalid metric name: 'e\u0301" + characters},  // a combining mark is no word character
      {"a\nb", "Invalid metric name: 'a\nb" + characters},
      {"bad\xff", "Invalid metric name: 'bad\xff" + characters},
      {"a\\b", "Invalid metric name: 'a\\b" + characters},
      {std::string(251, 'a'), "Invalid metric name: '" + std::string(251, 'a') +
                                  "'. Names may be at most 250 characters long; this one has 251."},
      {umlauts + "a",
       "Invalid metric name: '" + umlauts + "a'. Names may be at most 250 characters long; this one has 251."},
  };
  for (const auto& [key, message] : cases) {
    try {
      validate_metric_key(key);
      ADD_FAILURE() << key;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  try {
    validate_key("a b\u20ac", KeyKind::tag);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), "Invalid tag name: 'a b\u20ac" + characters);
  }
  EXPECT_THROW(validate_key("x//y", KeyKind::parameter), ValueError);
}

TEST(Ids, OnlyFolderSafeIdsPass) {
  EXPECT_NO_THROW(validate_run_id("0f3c9a2b4d5e6f708192a3b4c5d6e7f8"));
  EXPECT_NO_THROW(validate_experiment_id("0"));
  for (const char* bad : {"", "../0", "a/b", "-x", ".", "a b"}) {
    EXPECT_THROW(validate_run_id(bad), ValueError) << bad;
    EXPECT_THROW(validate_experiment_id(bad), ValueError) << bad;
  }
}

TEST(RunIds, AreFreshVersion4Hex) {
  const std::string a = new_run_id();
  const std::string b = new_run_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a[12], '4');
}

}  // namespace
}  // namespace kalvorcore::tracking
