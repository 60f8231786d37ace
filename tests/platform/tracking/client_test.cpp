/*
 * Drives TrackingClient against a RecordingBackend, which keeps each backend call with its
 * arguments, so tests can check what reached the store and in what order. The tests cover implicit
 * run start, conversion of arguments, and validation that happens before anything is logged. They
 * also cover how the store is chosen from the tracking URI and environment, and how the experiment
 * is chosen from the environment. Each test gets a fresh recorder and a scratch folder from the
 * fixture.
 */
#include "kalvorcore/platform/tracking/tracking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/tracking/FileStore.hpp"
#include "kalvorcore/platform/tracking/RecordingBackend.hpp"
#include "kalvorcore/platform/tracking/RestStore.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::tracking {
namespace {

using Kind = RecordedCall::Kind;
using ::testing::ElementsAre;

// A value type with no known serialization, used to make log_dict fail.
struct Opaque final : Object {
  std::shared_ptr<Object> clone() const override { return std::make_shared<Opaque>(); }
  std::string type_name() const override { return "Opaque"; }
  std::string repr() const override { return "<Opaque>"; }
};

class ClientTest : public ::testing::Test {
 protected:
  test::CleanTrackingEnv env;
  test::TempDir tmp;
  std::shared_ptr<RecordingBackend> recorder = std::make_shared<RecordingBackend>();
};

// The first log call without a run creates one in experiment "0". That gives two backend calls,
// create_run and then the metric, plus one info line announcing the run. A second call reuses that
// run and adds no further info line.
TEST_F(ClientTest, LoggingWithoutARunStartsOneInTheDefaultExperiment) {
  testing::LogCapture log;
  TrackingClient client(recorder);
  client.log_metric("a", 1.0);
  ASSERT_TRUE(client.active_run());
  const RunInfo run = *client.active_run();
  ASSERT_EQ(recorder->calls().size(), 2u);
  EXPECT_EQ(recorder->calls()[0].kind, Kind::create_run);
  EXPECT_EQ(recorder->calls()[0].experiment_id, "0");
  EXPECT_EQ(recorder->calls()[1].run_id, run.run_id);
  EXPECT_THAT(log.messages(LogLevel::info),
              ElementsAre("Started MLflow run " + run.run_id + " ('" + run.run_name +
                          "') in experiment 0 of recording backend"));
  client.log_metric("b", 2.0);  // the same run, no second start
  EXPECT_EQ(recorder->calls().size(), 3u);
  EXPECT_EQ(log.messages(LogLevel::info).size(), 1u);
}

// log_text and log_artifact both reach the backend as log_artifact calls, and from_local_file
// tells them apart.
TEST_F(ClientTest, RecorderKeepsTheCallsInOrderWithTheirArguments) {
  TrackingClient client(recorder);
  client.start_run({.run_name = "r"});
  client.log_metric("x/y", 0.5, 2);
  client.log_metrics({{"b", 2.0}, {"a", 1.0}});
  client.log_metrics({}, 9);
  client.log_text("{}", "./out//kalvor-result.json");
  const std::filesystem::path local = tmp.path() / "report.pdf";
  std::ofstream(local) << "%PDF";
  client.log_artifact(local);
  std::filesystem::remove(local);
  client.end_run(RunStatus::killed);

  const auto calls = recorder->calls();
  std::vector<Kind> kinds;
  for (const auto& call : calls) kinds.push_back(call.kind);
  EXPECT_THAT(kinds, ElementsAre(Kind::create_run, Kind::log_metric, Kind::log_metrics, Kind::log_metrics,
                                 Kind::log_artifact, Kind::log_artifact, Kind::update_run));
  EXPECT_EQ(calls[0].name, "r");
  EXPECT_EQ(calls[1].metrics[0].key, "x/y");
  EXPECT_EQ(calls[1].metrics[0].value, 0.5);
  EXPECT_EQ(calls[1].metrics[0].step, 2);
  ASSERT_EQ(calls[2].metrics.size(), 2u);
  EXPECT_EQ(calls[2].metrics[0].key, "b");
  EXPECT_EQ(calls[2].metrics[1].key, "a");
  EXPECT_EQ(calls[2].metrics[0].step, 0);  // no step given
  // All metrics of one batch share a single timestamp.
  EXPECT_EQ(calls[2].metrics[0].timestamp, calls[2].metrics[1].timestamp);
  EXPECT_TRUE(calls[3].metrics.empty());
  // The artifact path is normalized: the leading ./ and the doubled slash are dropped.
  EXPECT_EQ(calls[4].artifact_file, "out/kalvor-result.json");
  EXPECT_FALSE(calls[4].from_local_file);
  EXPECT_EQ(calls[5].artifact_file, "report.pdf");
  EXPECT_EQ(calls[5].bytes, "%PDF");
  EXPECT_TRUE(calls[5].from_local_file);
  EXPECT_EQ(calls[6].status, RunStatus::killed);
  // Five logging calls: the metric, two metric batches (one of them empty) and two artifacts.
  // create_run and update_run are not counted here.
  EXPECT_EQ(recorder->logging_calls().size(), 5u);
  EXPECT_FALSE(client.active_run());
}

// A mapping keeps its insertion order, not sorted order. Ints and bools become doubles (true gives
// 1.0) and NaN passes through, all at the given step.
TEST_F(ClientTest, MetricsFromAMappingKeepItsOrderAndConvertNumbers) {
  TrackingClient client(recorder);
  client.log_metrics(Value::dict({{"z", 1}, {"nan", std::nan("")}, {"flag", true}, {"a", 0.25}}), 5);
  client.log_metrics(Dict{});
  const auto calls = recorder->logging_calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> seen;
  for (const Metric& m : calls[0].metrics) seen.push_back(m.key + "=" + repr_float(m.value) + "@" + std::to_string(m.step));
  EXPECT_THAT(seen, ElementsAre("z=1.0@5", "nan=nan@5", "flag=1.0@5", "a=0.25@5"));
  EXPECT_TRUE(calls[1].metrics.empty());

  recorder->clear_calls();
  // Text, None and a non-mapping are refused with TypeError. The valid "ok" entry in front of a
  // bad one is not logged on its own, so the recorder stays empty.
  const std::pair<Value, std::string> bad[] = {
      {Value::dict({{"ok", 1.0}, {"text", "0.5"}}),
       "Got invalid value '0.5' for metric 'text'. Please specify value as a valid double (64-bit floating point)"},
      {Value::dict({{"none", nullptr}}),
       "Got invalid value None for metric 'none'. Please specify value as a valid double (64-bit floating point)"},
      {Value::list({1.0}), "log_metrics expects a mapping of metric names to numbers, got list"},
  };
  for (const auto& [metrics, message] : bad) {
    try {
      client.log_metrics(metrics);
      ADD_FAILURE() << message;
    } catch (const TypeError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  EXPECT_TRUE(recorder->calls().empty());
}

// Each call is refused with an Error before any backend call, so no run starts implicitly. The
// refused calls cover bad metric keys, escaping or empty artifact paths, missing files, a folder
// given as a file, unsupported dict or figure suffixes, a null figure and an unserializable value.
TEST_F(ClientTest, BadArgumentsLogNothingAndStartNoRun) {
  TrackingClient client(recorder);
  const std::vector<std::function<void()>> bad = {
      [&] { client.log_metric("a//b", 1.0); },
      [&] { client.log_metrics({{"ok", 1.0}, {"no\u20acsigns", 2.0}}); },
      [&] { client.log_text("x", "../x"); },
      [&] { client.log_bytes("x", ""); },
      [&] { client.log_artifact(tmp.path() / "missing"); },
      [&] { client.log_artifact(tmp.path()); },
      [&] { client.log_artifact(tmp.path() / "missing", "/abs"); },
      [&] { client.log_dict(Value::dict({{"a", 1}}), "../result.json"); },
      [&] { client.log_dict(Value::dict({{"a", 1}}), "result.yaml"); },
      [&] { client.log_figure(plot::figure(), "chart.jpg"); },
      [&] { client.log_figure(plot::figure(), "../chart.svg"); },
      [&] { client.log_figure(std::shared_ptr<plot::Figure>(), "chart.svg"); },
      [&] { client.log_dict(Value::dict({{"chart", std::make_shared<Opaque>()}}), "result.json"); },
  };
  for (const auto& call : bad) EXPECT_THROW(call(), Error);
  EXPECT_TRUE(recorder->calls().empty());
  EXPECT_FALSE(client.active_run());
}

TEST_F(ClientTest, TrackingUriChoosesTheStore) {
  TrackingClient client;
  EXPECT_EQ(client.tracking_uri(), "./mlruns");
  {
    test::ScopedEnv uri("MLFLOW_TRACKING_URI", "file://" + (tmp.path() / "from env").string());
    EXPECT_EQ(client.tracking_uri(), "file://" + (tmp.path() / "from env").string());
    const auto store = std::dynamic_pointer_cast<FileStore>(client.backend());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->root(), tmp.path() / "from env");
    client.set_tracking_uri((tmp.path() / "set").string());  // wins over the environment
    EXPECT_EQ(std::dynamic_pointer_cast<FileStore>(client.backend())->root(), tmp.path() / "set");
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<RestStore>(make_backend("https://mlflow.example")));
  EXPECT_THROW(make_backend("databricks://profile"), ValueError);
}

// The active run stays bound to the backend it started on. After the URI changes, the metric still
// reaches the recorder and no folder appears at the new location.
TEST_F(ClientTest, CurrentRunKeepsItsStoreWhenTheUriChanges) {
  TrackingClient client(recorder);
  client.start_run();
  client.set_tracking_uri((tmp.path() / "other").string());
  client.log_metric("a", 1.0);
  client.end_run();
  EXPECT_EQ(recorder->logging_calls().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "other"));
}

// MLFLOW_EXPERIMENT_ID picks experiment 1 when start_run names none. A new name creates experiment
// 2 and an existing name finds 1 again, so an explicit name takes precedence over the environment.
TEST_F(ClientTest, ExperimentFromTheEnvironment) {
  recorder->create_experiment("first");
  test::ScopedEnv id("MLFLOW_EXPERIMENT_ID", "1");
  TrackingClient client(recorder);
  EXPECT_EQ(client.start_run().experiment_id, "1");
  client.end_run();
  EXPECT_EQ(client.start_run({.experiment_name = "second"}).experiment_id, "2");
  client.end_run();
  EXPECT_EQ(client.start_run({.experiment_name = "first"}).experiment_id, "1");
}

}  // namespace
}  // namespace kalvorcore::tracking
