// The example host as a user runs it: exit status, messages, the result file.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kalvorcore/platform/value/json.hpp"

namespace {

namespace fs = std::filesystem;

const std::string program = std::string(KALVOR_BINARY_DIR) + "/examples/evaluate";
const std::string data = std::string(KALVOR_SOURCE_DIR) + "/examples/data/";

struct Outcome {
  int status;
  std::string output;  // standard output and standard error, without the log lines
};

Outcome run(const std::string& arguments) {
  FILE* pipe = ::popen((program + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) {
    const std::string line = buffer.data();
    if (line.find("[Kalvor]") == std::string::npos) output += line;
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string files(const std::string& task) {
  return "--config " + data + task + "/config.yaml --predictions " + data + task + "/predictions.json --annotations " +
         data + task + "/annotations.json";
}

class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program)) GTEST_SKIP() << "examples not built";
  }
};

TEST_F(Evaluate, BadCommandLinesAndFailedEvaluationsExitNonZeroWithTheMessage) {
  const std::string usage =
      "usage: evaluate --config FILE.yaml --predictions FILE.json --annotations FILE.json [--output-dir DIR] "
      "[--result FILE.json]\n";
  const struct {
    std::string arguments;
    int status;
    std::string output;
  } cases[] = {
      {"--config c.yaml --annotations a.json", 2, "evaluate: missing --predictions\n" + usage},
      {"--config", 2, "evaluate: missing value after --config\n" + usage},
      {files("regression") + " --verbose yes", 2, "evaluate: unknown argument --verbose\n" + usage},
      {"--config nope.yaml --predictions p.json --annotations a.json", 1,
       "evaluate: FileNotFoundError: [Errno 2] No such file or directory: 'nope.yaml'\n"},
      // Classification files under a detection configuration: the intake's own diagnosis.
      {"--config " + data + "detection/config.yaml --predictions " + data +
           "classification/predictions.json --annotations " + data + "classification/annotations.json",
       1,
       "evaluate: AttributeError: Field '__meta__' is required for the data set specification holding the width "
       "and height of each image.\n"},
      {files("regression") + " --output-dir out", 1,
       "evaluate: NotImplementedError: The PDF report is not available in this version of kalvorcore (0.2.1); no "
       "report was written to 'out'. Call kalvor without an output directory.\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_EQ(r.output, c.output) << c.arguments;
  }
}

TEST_F(Evaluate, EveryExampleRunsAndWritesItsResultWithoutChartObjects) {
  for (const char* task : {"classification", "regression", "detection"}) {
    const fs::path result = fs::path(KALVOR_BINARY_DIR) / (std::string("evaluate_result_") + task + ".json");
    fs::remove(result);
    const Outcome r = run(files(task) + " --result " + result.string());
    ASSERT_EQ(r.status, 0) << task << "\n" << r.output;
    EXPECT_NE(r.output.find("AI Performance\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Uncertainty Quality\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result written to " + result.string()), std::string::npos) << r.output;

    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    const kalvorcore::Value parsed = kalvorcore::parse_json(text.str());
    EXPECT_EQ(parsed["performance"]["active"], kalvorcore::Value(true)) << task;
    EXPECT_EQ(parsed["fairness"]["active"], kalvorcore::Value(false)) << task;
    EXPECT_EQ(parsed["uncertainty"]["active"], kalvorcore::Value(true)) << task;
    EXPECT_EQ(text.str().find("_fig\""), std::string::npos) << task;
  }
}

}  // namespace
