// The data set aspect through the entry, on the example data sets and a small table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/service.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/recursive_filter_svg.hpp"
#include "tests/evaluation/data_evaluation/fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::testing::data_evaluation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The entry as JSON, the enumeration member written as its text (as a host writes it).
std::string as_json(const Value& entry) {
  Value copy = entry;
  copy["rating_enum"] = str(entry["rating_enum"]);
  return dump_json(copy);
}

// Reads the pandas-style JSON file. Outside detection, the first member's table is the whole
// input. Per image, each member's key maps to its own table in the image tables.
data::TableInput tables(const std::string& file, bool per_image) {
  const Dict members = read_json_with_pandas(file);
  if (!per_image) return as_table(members.begin()->second);
  data::ImageTables images;
  for (const auto& [key, value] : members) images.emplace(key, as_table(value));
  return images;
}

struct Example {
  Value config;
  data::TableInput predictions, annotations;
};

// Loads the config, predictions and annotations from examples/data/<task>/ under the source
// directory. Only the "detection" task reads its tables per image.
Example example(const std::string& task) {
  const std::string dir = std::string(KALVOR_SOURCE_DIR) + "/examples/data/" + task + "/";
  const bool per_image = task == "detection";
  Example e{data::get_config(dir + "config.yaml"), tables(dir + "predictions.json", per_image),
            tables(dir + "annotations.json", per_image)};
  // Switches the data set aspect on whatever config.yaml says, so every task's entry is produced
  // and checked below.
  e.config["data_evaluation"]["examine"] = true;
  // The sensitive-group part of the data set aspect is not what this test looks at.
  e.config["fairness"]["examine"] = false;
  return e;
}

TEST(KalvorDataEvaluation, EveryExampleTaskRatesTheDataSet) {
  // For each task, the keys expected between the two titles and the rating keys, in the order the
  // entry holds them.
  const std::map<std::string, std::vector<std::string>> task_keys{
      {"classification", {"cls_ratio_dataset_fig", "cls_ratio_dataset_chart", "examined_sensitive_features"}},
      {"regression",
       {"target_mean", "target_median", "target_stddev", "target_variance", "target_skewness", "target_kurtosis",
        "target_variation_coef", "target_boxplot_hist_fig", "target_boxplot_chart", "target_histogram_chart",
        "examined_sensitive_features"}},
      {"detection",
       {"target_data_distribution_fig", "target_data_distribution_chart", "pred_data_distribution_fig",
        "pred_data_distribution_chart", "examined_sensitive_features"}},
  };
  for (const auto& [task, keys_before] : task_keys) {
    SCOPED_TRACE(task);
    const Example e = example(task);
    // The capture must exist before kalvor runs, to record the info message that starts the
    // aspect.
    LogCapture log(LogLevel::info);
    const EvaluationResult r =
        kalvor({.config = e.config, .predictions = e.predictions, .annotations = e.annotations, .return_svg = true});
    EXPECT_TRUE(log.contains("Starting examinations for evaluation aspect 'data_evaluation'"));
    // The expected order is the titles, then the task's keys, then the rating keys and "active".
    // ElementsAreArray checks order, so adding or moving a key breaks this test.
    std::vector<std::string> expected{"full_title", "short_title"};
    expected.insert(expected.end(), keys_before.begin(), keys_before.end());
    for (const char* k : {"rating_score", "rating_reasons", "rating_enum", "rating_data_evaluation_fig", "active"}) {
      expected.emplace_back(k);
    }
    const Dict& entry = r.at("data_evaluation").as_dict();
    EXPECT_THAT(keys(entry), ElementsAreArray(expected));
    EXPECT_EQ(entry.at("full_title"), Value("Data Set Evaluation"));
    EXPECT_EQ(entry.at("active"), Value(true));
    const double score = entry.at("rating_score").as_float();
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 10.0);
    EXPECT_TRUE(utils::is_figure(entry.at("rating_data_evaluation_fig")));
  }
}

TEST(KalvorDataEvaluation, NonFiniteStatisticsSurviveTheResultAndItsJson) {
  // A zero-mean target: the coefficient of variation is +inf; two values: kurtosis −2.
  Example e = example("regression");
  // Targets −1, 1, −1, 1 have mean 0 and standard deviation 1, so the coefficient of variation is
  // 1/0 = +inf. Two values in equal numbers give an excess kurtosis of −2.
  e.annotations = Table::from_columns({{"target", std::vector<double>{-1.0, 1.0, -1.0, 1.0}}});
  e.predictions = Table::from_columns({{"predictions", std::vector<double>{-0.5, 0.5, -1.5, 1.0}}});
  e.config["performance"]["examine"] = false;
  // These predictions carry no standard deviation.
  e.config["uncertainty"]["examine"] = false;
  const EvaluationResult r = kalvor({.config = e.config, .predictions = e.predictions, .annotations = e.annotations});
  const Dict& entry = r.at("data_evaluation").as_dict();
  EXPECT_EQ(entry.at("target_variation_coef"), Value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(entry.at("target_kurtosis"), Value(-2.0));
  // This call leaves out return_svg, and the entry then holds no boxplot figure, unlike the first
  // test.
  EXPECT_FALSE(entry.contains("target_boxplot_hist_fig"));
  const std::string text = as_json(r.at("data_evaluation"));
  // The dump writes +inf as the bare token Infinity. On failure, the first 400 characters are
  // shown.
  EXPECT_NE(text.find("\"target_variation_coef\": Infinity"), std::string::npos) << text.substr(0, 400);
  // parse_json must read Infinity back as +inf, so the value survives the round trip.
  const Value back = parse_json(text);
  EXPECT_EQ(back["target_variation_coef"], Value(std::numeric_limits<double>::infinity()));

  // A constant target: NaN shape statistics, also after the round trip.
  e.annotations = Table::from_columns({{"target", std::vector<double>{0.0, 0.0, 0.0}}});
  // A constant target 0, 0, 0 has variance 0, so skewness is 0/0 and standard deviation over mean
  // is 0/0, both NaN.
  e.predictions = Table::from_columns({{"predictions", std::vector<double>{0.1, 0.0, -0.1}}});
  const EvaluationResult c = kalvor({.config = e.config, .predictions = e.predictions, .annotations = e.annotations});
  const Value parsed = parse_json(as_json(c.at("data_evaluation")));
  // NaN never compares equal, so the parsed values are checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(parsed["target_skewness"].as_float()));
  EXPECT_TRUE(std::isnan(parsed["target_variation_coef"].as_float()));
}

}  // namespace
}  // namespace kalvorcore::testing::data_evaluation
