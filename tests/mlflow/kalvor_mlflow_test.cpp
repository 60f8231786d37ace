// Whole evaluations logged by kalvor_mlflow into a local file store and over REST, read
// back as MLflow would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/kalvorcore.hpp"
#include "kalvorcore/platform/tracking/FileStore.hpp"
#include "kalvorcore/platform/tracking/tracking.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "support.hpp"
#include "tests/platform/tracking/loopback_server.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore {
namespace {

namespace fs = std::filesystem;
using mlflow_test::ScopedEnv;
using mlflow_test::TempDir;

// Root of the example inputs; each task folder used here holds config.yaml, predictions.json and
// annotations.json.
const fs::path examples = fs::path(KALVOR_SOURCE_DIR) / "examples" / "data";

// Reads the whole file in binary mode, so the PDF bytes reach the %PDF check unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For tasks other than detection only the first member of the JSON becomes the table; detection
// keeps every member, under its key from the file, as a table of its own.
data::TableInput tables(const std::string& task, const char* file) {
  const Dict members = read_json_with_pandas((examples / task / file).string());
  if (task != "detection") return as_table(members.begin()->second);
  data::ImageTables images;
  for (const auto& [key, value] : members) images.emplace(key, as_table(value));
  return images;
}

// The example configuration with performance and the named aspects examined, no others.
Value config_with(const std::string& task, const std::vector<std::string>& aspects) {
  Value config = data::get_config((examples / task / "config.yaml").string());
  // For aspects {"data_evaluation"} this sets data_evaluation.examine true and fairness and
  // uncertainty false; any other section, such as robustness, keeps the value from the file.
  for (const char* aspect : {"data_evaluation", "fairness", "uncertainty"}) {
    config[aspect]["examine"] = Value(std::find(aspects.begin(), aspects.end(), aspect) != aspects.end());
  }
  config["performance"]["examine"] = Value(true);
  return config;
}

// The result as the JSON artifact holds it: bands as their names.
Value plain(const Value& value) {
  // A band object is recognized by its repr: GOOD is tested before MEDIUM and any other object
  // becomes BAD. Dicts are rebuilt key by key, while lists and plain values come back unchanged,
  // so a band inside a list would stay an object.
  if (value.is_object())
    return Value(repr(value).find("GOOD") != std::string::npos     ? "GOOD"
                 : repr(value).find("MEDIUM") != std::string::npos ? "MEDIUM"
                                                                   : "BAD");
  if (value.is_dict()) {
    Dict out;
    for (const auto& [key, item] : value.as_dict()) out.set(key, plain(item));
    return Value(std::move(out));
  }
  return value;
}

std::vector<std::string> files_below(const fs::path& root, const std::string& extension) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) {
      out.push_back(fs::relative(entry.path(), root).string());
    }
  }
  // Sorted relative paths, so the matchers do not depend on the order in which the directory walk
  // yields files.
  std::sort(out.begin(), out.end());
  return out;
}

class KalvorMlflow : public ::testing::Test {
 protected:
  // TMPDIR points at this folder, so files the report step puts in the temporary folder land in
  // scratch/tmp, which TearDown then requires to be empty.
  void SetUp() override { fs::create_directories(scratch.path() / "tmp"); }
  // Ends whatever run a test left active and sets the shared client's backend back to nullptr, so
  // no test inherits the state of another.
  void TearDown() override {
    tracking::end_run();
    tracking::default_client().set_backend(nullptr);
    // The report's temporary folder is gone, whichever way the call ended.
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
  }

  // Declared before the ScopedEnv members and therefore constructed first, which tmpdir needs
  // because its initializer calls scratch.path().
  TempDir scratch;
  ScopedEnv tmpdir{"TMPDIR", (scratch.path() / "tmp").string()};
  // The MLflow variables are unset, so the host environment cannot choose the run, the experiment
  // or the token for these tests.
  ScopedEnv run_env{"MLFLOW_RUN_ID", std::nullopt};
  ScopedEnv experiment_env{"MLFLOW_EXPERIMENT_NAME", std::nullopt};
  ScopedEnv experiment_id_env{"MLFLOW_EXPERIMENT_ID", std::nullopt};
  ScopedEnv token_env{"MLFLOW_TRACKING_TOKEN", std::nullopt};
  // Zero retries, so a refused request fails at once instead of being sent again.
  ScopedEnv retries_env{"MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0"};
};

TEST_F(KalvorMlflow, ClassificationIsReadBackFromTheFileStore) {
  const fs::path root = scratch.path() / "mlruns";
  // A plain directory as tracking URI selects the local file store under root.
  tracking::set_tracking_uri(root.string());
  // The run is started here, so kalvor_mlflow logs into this host run and leaves it open until the
  // end_run below.
  const tracking::RunInfo run = tracking::start_run();
  Value config = config_with("classification", {"data_evaluation"});
  // Robustness is switched on but is not among the evaluated aspects, which causes the single
  // warning checked below.
  config["robustness"]["examine"] = Value(true);
  testing::LogCapture log(LogLevel::info);
  // mlflow_step 4 becomes the step of every metric, hence the " 4\n" endings below.
  const EvaluationResult result = kalvor_mlflow({.config = config,
                                                 .predictions = tables("classification", "predictions.json"),
                                                 .annotations = tables("classification", "annotations.json"),
                                                 .mlflow_step = 4});
  tracking::end_run();
  // The configuration is read three times (here, by kalvor_mlflow and by kalvor); the
  // evaluation warns once.
  EXPECT_EQ(log.messages(LogLevel::warning),
            std::vector<std::string>{"Configuration setting 'robustness.examine' is switched on, but it is not evaluated."});
  // The default experiment has id 0, so the run's files are under root/0/<run id>.
  const fs::path dir = root / "0" / run.run_id;

  // Metrics: one "timestamp value step" line each; performance has no rating score.
  const auto metric = [&](const std::string& name) {
    const std::string line = read_file(dir / "metrics" / name);
    // Drops the timestamp up to the first space and leaves "value step\n"; a repr of 0.5, for
    // example, must give "0.5 4\n".
    return line.substr(line.find(' ') + 1);
  };
  EXPECT_EQ(metric("performance/accuracy"), repr(result.at("performance")["accuracy"]) + " 4\n");
  EXPECT_EQ(metric("data_evaluation/rating_score"), repr(result.at("data_evaluation")["rating_score"]) + " 4\n");
  EXPECT_FALSE(fs::exists(dir / "metrics" / "performance" / "rating_score"));
  // Fairness and uncertainty were switched off, so they leave no metric folder at all.
  EXPECT_FALSE(fs::exists(dir / "metrics" / "fairness"));
  EXPECT_FALSE(fs::exists(dir / "metrics" / "uncertainty"));

  const fs::path artifacts = dir / "artifacts";
  EXPECT_THAT(files_below(artifacts, ".svg"), ::testing::ElementsAre("data_evaluation/cls_ratio_dataset_fig.svg",
                                                                     "performance/confusion_matrix_fig.svg"));
  // rfind from position 0 only matches at the start, so this checks that the report begins with
  // %PDF.
  EXPECT_EQ(read_file(artifacts / "report.pdf").rfind("%PDF", 0), 0u);
  // The artifact must equal the returned result once plain has turned its band objects into names.
  EXPECT_EQ(parse_json(read_file(artifacts / "kalvor-result.json")), plain(Value(result)));
  // No key ending in _fig is left in the JSON; the charts went out as SVG files instead.
  EXPECT_EQ(read_file(artifacts / "kalvor-result.json").find("_fig\""), std::string::npos);
}

// A local store that cannot take an artifact fails as the service does: an expected error
// that names the run, with the system's reason and the file.
TEST_F(KalvorMlflow, ALocalStoreThatCannotTakeTheReportNamesTheRunAndTheReason) {
  const fs::path root = scratch.path() / "mlruns";
  tracking::set_tracking_uri(root.string());
  const tracking::RunInfo run = tracking::start_run();
  // The report's artifact path in the host run; the folder created there turns the report's write
  // into the errno 21 error.
  const fs::path report = root / "0" / run.run_id / "artifacts" / "report.pdf";
  fs::create_directories(report);  // a folder where the report goes
  try {
    kalvor_mlflow({.config = config_with("classification", {}),
                   .predictions = tables("classification", "predictions.json"),
                   .annotations = tables("classification", "annotations.json")});
    ADD_FAILURE();
  } catch (const OSError& error) {
    EXPECT_TRUE(_is_error_expected(error));
    EXPECT_EQ(error.message(), "[Errno 21] Is a directory: '" + report.string() + "' (MLflow run " + run.run_id + ")");
  }
  // Everything before the report was logged; the host's run is the host's to end.
  EXPECT_TRUE(fs::exists(report.parent_path() / "kalvor-result.json"));
  EXPECT_EQ(tracking::active_run()->run_id, run.run_id);
  // The store still lists the run as RUNNING: the failure wrote no FAILED status to a run the
  // client did not start.
  EXPECT_EQ(tracking::FileStore(root).get_run(run.run_id).status, tracking::RunStatus::running);
  tracking::end_run();
}

// A store that fills up while the evaluation is logged (a file size limit set once the run
// exists: EFBIG, as ENOSPC on a full disk). The error is the one that stopped the logging,
// naming the run; the run the client started for the call ends FAILED where the store still
// takes that write, and a refused end replaces nothing; no metric file is left empty.
TEST_F(KalvorMlflow, AStoreThatFillsUpKeepsTheFirstErrorAndEndsItsOwnRunFailed) {
  // One scenario per row; each gets its own store folder under mlruns, so runs of different rows
  // never mix.
  struct Row {
    const char* name;
    rlim_t room;        // bytes a file may hold once the run exists
    const char* fails;  // how the path the error names ends
    tracking::RunStatus status;
    bool end_refused;  // the store cannot take the FAILED status either
  };
  // 4096 bytes leave room for the metric lines and the FAILED status but not for an SVG; 8 bytes
  // refuse the first metric line and the status write alike.
  const Row rows[] = {
      {"small-files", 4096, "\\.svg", tracking::RunStatus::failed, false},
      {"nothing", 8, "/metrics/data_evaluation/rating_score", tracking::RunStatus::running, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = scratch.path() / "mlruns" / row.name;
    tracking::set_tracking_uri(root.string());
    // No run may be active, so kalvor_mlflow's client starts its own, the case in which it must
    // try to end the run FAILED.
    ASSERT_FALSE(tracking::active_run());
    std::optional<tracking::test::FileSizeLimit> full;
    kalvorcore::testing::LogCapture log(LogLevel::info);
    // The client tells of the run it starts for the first logging call.
    const int id = add_log_callback([&](LogLevel, std::string_view message) {
      if (message.rfind("Started MLflow run ", 0) == 0 && !full) full.emplace(row.room);
    });
    std::string message;
    try {
      kalvor_mlflow({.config = config_with("classification", {"data_evaluation"}),
                     .predictions = tables("classification", "predictions.json"),
                     .annotations = tables("classification", "annotations.json")});
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      message = error.message();
    }
    // The callback and then the limit are removed before the store is read, so the test's own
    // reads and its end_run are not limited.
    remove_log_callback(id);
    full.reset();
    std::vector<std::string> run_ids;
    // The test does not know the run id, so it takes it from the only directory the store made
    // under experiment 0.
    for (const auto& e : fs::directory_iterator(root / "0")) {
      if (e.is_directory()) run_ids.push_back(e.path().filename());
    }
    ASSERT_EQ(run_ids.size(), 1u);
    const std::string run_id = run_ids[0];
    // The regex lets any path lie between the run folder and the failing file, whose path is fixed
    // only by how it ends.
    EXPECT_THAT(message, ::testing::MatchesRegex("\\[Errno 27\\] File too large: '" + (root / "0" / run_id).string() +
                                                 ".*" + row.fails + "' \\(MLflow run " + run_id + "\\)"));
    EXPECT_EQ(tracking::FileStore(root).get_run(run_id).status, row.status);
    // When the FAILED write is refused the run stays the active one, so active_run() has a value
    // in exactly that row.
    EXPECT_EQ(tracking::active_run().has_value(), row.end_refused);
    const std::vector<std::string> warnings = log.messages(LogLevel::warning);
    if (row.end_refused) {
      EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::StartsWith("Could not mark MLflow run " + run_id +
                                                                         " as FAILED: [Errno 27] File too large: '")));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // Every metric file that exists must hold bytes: a refused write may not leave an empty file
    // behind.
    for (const auto& e : fs::recursive_directory_iterator(root / "0" / run_id / "metrics")) {
      if (e.is_regular_file()) {
        EXPECT_GT(e.file_size(), 0u) << e.path();
      }
    }
    // Ends the run still active in the row whose FAILED write was refused, before the next row's
    // ASSERT_FALSE.
    tracking::end_run();
  }
}

TEST_F(KalvorMlflow, DetectionLogsEveryThresholdIntoTheFileStore) {
  const fs::path root = scratch.path() / "mlruns";
  tracking::set_tracking_uri(root.string());
  const tracking::RunInfo run = tracking::start_run();
  // No mlflow_step is given, so every metric line below ends with step 0.
  const EvaluationResult result = kalvor_mlflow({.config = config_with("detection", {}),
                                                 .predictions = tables("detection", "predictions.json"),
                                                 .annotations = tables("detection", "annotations.json")});
  tracking::end_run();
  const fs::path dir = root / "0" / run.run_id;
  // Configured 0.25 and 0.75, then the 0.5 the intake adds.
  for (const char* t : {"0.2500", "0.5000", "0.7500"}) {
    for (const char* m : {"ap", "precision", "recall", "f1"}) {
      // Each threshold has a folder named iou_ plus the value with four decimals, holding one file
      // per metric.
      const std::string line = read_file(dir / "metrics" / "performance" / (std::string("iou_") + t) / m);
      EXPECT_EQ(line.substr(line.find(' ') + 1), repr(result.at("performance")[std::string("iou_") + t][m]) + " 0\n")
          << t << m;
    }
  }
  // Data evaluation is switched off here, so only the performance charts for each threshold
  // appear.
  EXPECT_THAT(files_below(dir / "artifacts", ".svg"),
              ::testing::ElementsAre("performance/bar_chart_detection_performance_iou_0.2500_fig.svg",
                                     "performance/bar_chart_detection_performance_iou_0.5000_fig.svg",
                                     "performance/bar_chart_detection_performance_iou_0.7500_fig.svg",
                                     "performance/precision_recall_curve_iou_0.2500_fig.svg",
                                     "performance/precision_recall_curve_iou_0.5000_fig.svg",
                                     "performance/precision_recall_curve_iou_0.7500_fig.svg"));
  EXPECT_EQ(read_file(dir / "artifacts" / "report.pdf").rfind("%PDF", 0), 0u);
  EXPECT_EQ(parse_json(read_file(dir / "artifacts" / "kalvor-result.json")), plain(Value(result)));
}

// Answers like a tracking server with an artifact proxy; `fail_batches` refuses metric batches.
struct FakeServer {
  bool fail_batches = false;
  // Matches on path endings only, so the API prefix does not matter; any request it does not
  // recognize gets 200 with an empty JSON object.
  tracking::test::Reply operator()(const tracking::test::SeenRequest& request) const {
    const auto ends = [&](const std::string& end) {
      return request.path.size() >= end.size() &&
             request.path.compare(request.path.size() - end.size(), end.size(), end) == 0;
    };
    // The created run r1 names an mlflow-artifacts URI, so its artifacts are uploaded through the
    // server's artifact proxy paths below /api/2.0/mlflow-artifacts/artifacts/0/r1/artifacts.
    if (ends("/runs/create")) {
      return {200, R"({"run": {"info": {"run_id": "r1", "experiment_id": "0", "run_name": "n", "status": "RUNNING",
               "start_time": "1", "artifact_uri": "mlflow-artifacts:/0/r1/artifacts", "lifecycle_stage": "active"}}})"};
    }
    // With fail_batches set every metric batch gets a 400 carrying an MLflow error code and a
    // message the client must hand on.
    if (fail_batches && ends("/runs/log-batch")) {
      return {400, R"({"error_code": "INVALID_PARAMETER_VALUE", "message": "metric batch refused"})"};
    }
    return {200, "{}"};
  }
};

TEST_F(KalvorMlflow, OneEvaluationOverRest) {
  tracking::test::LoopbackServer server{FakeServer{}};
  // An http URL as tracking URI makes the client talk REST to the loopback server.
  tracking::set_tracking_uri(server.url());
  tracking::start_run();
  const EvaluationResult result = kalvor_mlflow({.config = config_with("classification", {"data_evaluation"}),
                                                 .predictions = tables("classification", "predictions.json"),
                                                 .annotations = tables("classification", "annotations.json")});
  tracking::end_run();  // while the server still answers
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) {
    // Run creation and updates are skipped, leaving only the logging requests in the order they
    // were sent.
    if (request.path.find("/runs/create") != std::string::npos ||
        request.path.find("/runs/update") != std::string::npos) {
      continue;
    }
    std::string line = request.method + " " + request.path;
    if (request.path.find("log-") != std::string::npos) {
      const nlohmann::json body = nlohmann::json::parse(request.body);
      // log-batch bodies hold a metrics array and log-metric bodies a single metric, which is
      // wrapped in an array so both add their keys the same way.
      const nlohmann::json metrics = body.contains("metrics") ? body["metrics"] : nlohmann::json::array({body});
      for (const auto& m : metrics) line += " " + m["key"].get<std::string>();
    }
    seen.push_back(line);
  }
  // No log-batch is expected for data evaluation, whose classification batch is empty; its rating
  // score goes alone as a log-metric, and the JSON is uploaded before the report.
  EXPECT_THAT(seen,
              ::testing::ElementsAre(
                  "POST /api/2.0/mlflow/runs/log-metric data_evaluation/rating_score",
                  "POST /api/2.0/mlflow/runs/log-batch performance/accuracy performance/balanced_accuracy "
                  "performance/precision performance/recall performance/f1",
                  "PUT /api/2.0/mlflow-artifacts/artifacts/0/r1/artifacts/data_evaluation/cls_ratio_dataset_fig.svg",
                  "PUT /api/2.0/mlflow-artifacts/artifacts/0/r1/artifacts/performance/confusion_matrix_fig.svg",
                  "PUT /api/2.0/mlflow-artifacts/artifacts/0/r1/artifacts/kalvor-result.json",
                  "PUT /api/2.0/mlflow-artifacts/artifacts/0/r1/artifacts/report.pdf"));
  for (const auto& request : server.requests()) {
    if (request.path.ends_with("/kalvor-result.json")) {
      EXPECT_EQ(parse_json(request.body), plain(Value(result)));
    }
    if (request.path.ends_with("/report.pdf")) {
      EXPECT_EQ(request.body.rfind("%PDF", 0), 0u);
    }
  }
}

TEST_F(KalvorMlflow, ServiceAndEvaluationFailuresReachTheCaller) {
  // The token must not show up in the error message that reaches the caller.
  ScopedEnv token{"MLFLOW_TRACKING_TOKEN", "tok-SECRET-123"};
  tracking::test::LoopbackServer server{FakeServer{.fail_batches = true}};
  tracking::set_tracking_uri(server.url());
  tracking::start_run();
  try {
    kalvor_mlflow({.config = config_with("classification", {}),
                   .predictions = tables("classification", "predictions.json"),
                   .annotations = tables("classification", "annotations.json")});
    ADD_FAILURE();
  } catch (const tracking::MlflowException& error) {
    EXPECT_TRUE(_is_error_expected(error));
    EXPECT_THAT(error.message(), ::testing::HasSubstr("metric batch refused"));
    // The server's message is kept and the run id r1 from the create reply is appended.
    EXPECT_THAT(error.message(), ::testing::EndsWith(" (MLflow run r1)"));
    EXPECT_THAT(error.message(), ::testing::Not(::testing::HasSubstr("SECRET")));
  }

  // An evaluation that fails logs nothing: its error arrives as kalvor raised it.
  const std::size_t before = server.requests().size();
  try {
    // A detection configuration with classification tables makes the evaluation fail before any
    // logging, so the request count must stay the same.
    kalvor_mlflow({.config = config_with("detection", {}),
                   .predictions = tables("classification", "predictions.json"),
                   .annotations = tables("classification", "annotations.json")});
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_TRUE(_is_error_expected(error));
    // Only the start of the message is fixed; it is the evaluation's own error about detection
    // mode.
    EXPECT_EQ(error.message().rfind("On detection mode", 0), 0u) << error.message();
  }
  EXPECT_EQ(server.requests().size(), before);
  tracking::end_run();  // while the server still answers
}

}  // namespace
}  // namespace kalvorcore
