#include "kalvorcore/platform/tracking/RestStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kalvorcore/platform/tracking/tracking.hpp"
#include "loopback_server.hpp"
#include "support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::tracking {
namespace {

using Json = nlohmann::json;
using test::LoopbackServer;
using test::Reply;
using test::SeenRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* token = "tok-3f9a-SECRET";

// Answers like an MLflow tracking server with an artifact proxy.
struct FakeMlflow {
  std::string artifact_root = "mlflow-artifacts:/";

  Reply operator()(const SeenRequest& request) const {
    const auto ends = [&](const std::string& endpoint) {
      return request.path.size() >= endpoint.size() &&
             request.path.compare(request.path.size() - endpoint.size(), endpoint.size(), endpoint) == 0;
    };
    if (ends("/experiments/get-by-name")) {
      if (request.params.at("experiment_name") == "known") {
        return {200, R"({"experiment": {"experiment_id": "5", "name": "known", "lifecycle_stage": "active"}})"};
      }
      return {404, R"({"error_code": "RESOURCE_DOES_NOT_EXIST", "message": "Could not find experiment"})"};
    }
    if (ends("/experiments/create")) return {200, R"({"experiment_id": "12"})"};
    if (ends("/runs/create")) {
      const Json body = Json::parse(request.body);
      const std::string experiment = body["experiment_id"];
      Json info = {{"run_id", "r123"},       {"run_uuid", "r123"},
                   {"experiment_id", experiment}, {"run_name", body["run_name"]},
                   {"user_id", body["user_id"]},  {"status", "RUNNING"},
                   {"start_time", body["start_time"]}, {"artifact_uri", artifact_root + experiment + "/r123/artifacts"},
                   {"lifecycle_stage", "active"}};
      return {200, Json{{"run", {{"info", info}, {"data", Json::object()}}}}.dump()};
    }
    if (ends("/runs/get")) {
      Json info = {{"run_id", request.params.at("run_id")}, {"experiment_id", "3"}, {"run_name", "old"},
                   {"status", "FAILED"}, {"start_time", "1700000000000"}, {"end_time", "1700000001000"},
                   {"artifact_uri", artifact_root + "3/" + request.params.at("run_id") + "/artifacts"},
                   {"lifecycle_stage", "active"}};
      return {200, Json{{"run", {{"info", info}}}}.dump()};
    }
    return {200, "{}"};
  }
};

class RestStoreTest : public ::testing::Test {
 protected:
  test::CleanTrackingEnv env;
  test::TempDir tmp;
  std::vector<double> sleeps;

  RestOptions options(const std::string& uri) {
    RestOptions o;
    o.tracking_uri = uri;
    o.token = token;
    o.max_retries = 3;
    o.backoff_factor = 0.5;
    o.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    return o;
  }
  std::shared_ptr<RestStore> store(const std::string& uri) { return std::make_shared<RestStore>(options(uri)); }

  static std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& error) {
      return error.message();
    }
    return "(no error)";
  }
};

TEST_F(RestStoreTest, RunLifecycleUsesTheRestEndpointsAndBodies) {
  LoopbackServer server{FakeMlflow{}};
  testing::LogCapture log(LogLevel::debug);
  TrackingClient client(store(server.url() + "/prefix/"));
  const std::int64_t before = now_ms();
  const RunInfo run = client.start_run({.experiment_name = "evals", .run_name = "r1"});
  EXPECT_EQ(run.run_id, "r123");
  EXPECT_EQ(run.experiment_id, "12");
  EXPECT_EQ(run.artifact_uri, "mlflow-artifacts:/12/r123/artifacts");
  client.log_metric("fairness/rating_score", std::nan(""));
  client.log_metrics({{"a", 1.5}, {"b", std::numeric_limits<double>::infinity()}}, 4);
  client.log_metrics({});  // an empty mapping sends nothing
  client.end_run(RunStatus::failed);
  const std::int64_t after = now_ms();

  const auto requests = server.requests();
  std::vector<std::string> calls;
  for (const auto& r : requests) calls.push_back(r.method + " " + r.path);
  EXPECT_THAT(calls, ElementsAre("GET /prefix/api/2.0/mlflow/experiments/get-by-name",
                                 "POST /prefix/api/2.0/mlflow/experiments/create",
                                 "POST /prefix/api/2.0/mlflow/runs/create",
                                 "POST /prefix/api/2.0/mlflow/runs/log-metric",
                                 "POST /prefix/api/2.0/mlflow/runs/log-batch",
                                 "POST /prefix/api/2.0/mlflow/runs/update"));
  EXPECT_EQ(requests[0].params.at("experiment_name"), "evals");
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"name": "evals"})"));

  const Json create = Json::parse(requests[2].body);
  EXPECT_EQ(create["experiment_id"], "12");
  EXPECT_EQ(create["run_name"], "r1");
  EXPECT_EQ(create["user_id"], current_user_name());
  EXPECT_GE(create["start_time"].get<std::int64_t>(), before);
  EXPECT_LE(create["start_time"].get<std::int64_t>(), after);
  EXPECT_THAT(create["tags"].dump(), HasSubstr(R"({"key":"mlflow.runName","value":"r1"})"));

  Json metric = Json::parse(requests[3].body);
  const std::int64_t stamp = metric["timestamp"];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  metric.erase("timestamp");
  EXPECT_EQ(metric, Json::parse(R"({"run_id": "r123", "key": "fairness/rating_score", "value": "NaN", "step": 0})"));

  Json batch = Json::parse(requests[4].body);
  for (auto& m : batch["metrics"]) m.erase("timestamp");
  EXPECT_EQ(batch, Json::parse(R"({"run_id": "r123", "metrics": [{"key": "a", "value": 1.5, "step": 4},
                                  {"key": "b", "value": "Infinity", "step": 4}], "params": [], "tags": []})"));

  Json update = Json::parse(requests[5].body);
  EXPECT_GE(update["end_time"].get<std::int64_t>(), stamp);
  update.erase("end_time");
  EXPECT_EQ(update, Json::parse(R"({"run_id": "r123", "status": "FAILED"})"));

  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + token) << r.path;
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
    }
  }
  ASSERT_FALSE(log.messages(LogLevel::debug).empty());
  for (const auto& line : log.messages()) EXPECT_THAT(line, Not(HasSubstr(token)));
}

TEST_F(RestStoreTest, RunIdFromEnvironmentIsFetchedAndMarkedRunning) {
  LoopbackServer server{FakeMlflow{}};
  test::ScopedEnv run_id("MLFLOW_RUN_ID", "abc42");
  TrackingClient client(store(server.url()));
  const RunInfo run = client.start_run();
  EXPECT_EQ(run.run_id, "abc42");
  EXPECT_EQ(run.experiment_id, "3");
  EXPECT_EQ(run.start_time, 1700000000000);  // int64 as protobuf's JSON text
  EXPECT_EQ(run.status, RunStatus::running);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/2.0/mlflow/runs/get");
  EXPECT_EQ(requests[0].params.at("run_id"), "abc42");
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"run_id": "abc42", "status": "RUNNING"})"));
}

TEST_F(RestStoreTest, LargeBatchesGoInChunksOfAThousand) {
  LoopbackServer server{FakeMlflow{}};
  TrackingClient client(store(server.url()));
  std::vector<std::pair<std::string, double>> metrics;
  for (int i = 0; i < 2500; ++i) metrics.emplace_back("m" + std::to_string(i), i);
  client.log_metrics(metrics, 7);

  std::vector<std::size_t> sizes;
  std::vector<std::string> keys;
  for (const auto& r : server.requests()) {
    if (r.path != "/api/2.0/mlflow/runs/log-batch") continue;
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["run_id"], "r123");
    sizes.push_back(body["metrics"].size());
    for (const auto& m : body["metrics"]) {
      keys.push_back(m["key"]);
      EXPECT_EQ(m["step"], 7);
    }
  }
  EXPECT_THAT(sizes, ElementsAre(1000u, 1000u, 500u));
  ASSERT_EQ(keys.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(keys[static_cast<std::size_t>(i)], "m" + std::to_string(i));
}

TEST_F(RestStoreTest, TransientFailuresAreRetriedWithBackOff) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // answers to log-metric, in order; the last one repeats
    int max_retries;
    double budget;
    std::vector<double> sleeps;
    std::size_t attempts;
    std::string error;  // "" when the call succeeds
  };
  const std::string label = "MLflow API request to /api/2.0/mlflow/runs/log-metric failed with HTTP ";
  const Case cases[] = {
      {"500 then 200", {{500, "oops"}, {200, "{}"}}, 3, 300, {0.5}, 2, ""},
      {"429 honours Retry-After", {{429, "{}", {{"Retry-After", "3"}}}, {200, "{}"}}, 3, 300, {3.0}, 2, ""},
      {"count exhausted", {{503, R"({"error_code": "TEMPORARILY_UNAVAILABLE", "message": "busy"})"}}, 2, 300,
       {0.5, 1.0}, 3, label + "503: TEMPORARILY_UNAVAILABLE: busy"},
      {"time budget exhausted", {{502, ""}}, 5, 1.6, {0.5, 1.0}, 3, label + "502: (empty response)"},
      {"400 is not retried", {{400, R"({"error_code": "INVALID_PARAMETER_VALUE", "message": "Bad metric"})"}}, 3, 300,
       {}, 1, label + "400: INVALID_PARAMETER_VALUE: Bad metric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    std::size_t served = 0;
    LoopbackServer server{[&](const SeenRequest& r) -> Reply {
      if (r.path != "/api/2.0/mlflow/runs/log-metric") return FakeMlflow{}(r);
      return c.replies[std::min(served++, c.replies.size() - 1)];
    }};
    RestOptions o = options(server.url());
    o.max_retries = c.max_retries;
    o.retry_budget = c.budget;
    TrackingClient client(std::make_shared<RestStore>(o));
    client.start_run();
    if (c.error.empty()) {
      EXPECT_NO_THROW(client.log_metric("x", 1.0));
    } else {
      EXPECT_EQ(message_of([&] { client.log_metric("x", 1.0); }), c.error);
    }
    EXPECT_EQ(served, c.attempts);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST_F(RestStoreTest, RetriesAreLoggedWithoutSecrets) {
  bool failed = false;
  LoopbackServer server{[&](const SeenRequest& r) -> Reply {
    if (r.path == "/api/2.0/mlflow/runs/log-metric" && !failed) {
      failed = true;
      return {500, "{}"};
    }
    return FakeMlflow{}(r);
  }};
  testing::LogCapture log(LogLevel::debug);
  TrackingClient client(store(server.url()));
  client.log_metric("x", 2.0);
  EXPECT_THAT(log.messages(LogLevel::warning),
              ElementsAre("MLflow request to /api/2.0/mlflow/runs/log-metric failed (HTTP 500); retry 1 of 3 in 0.5 s"));
  // Logging without a current run started one and said which.
  EXPECT_THAT(log.messages(LogLevel::info), ElementsAre(HasSubstr("Started MLflow run r123 (")));
  EXPECT_THAT(log.messages(LogLevel::info)[0], HasSubstr(") in experiment 0 of " + server.url()));
}

TEST_F(RestStoreTest, ArtifactsGoThroughTheProxyOrALocalFolder) {
  LoopbackServer server{FakeMlflow{}};
  TrackingClient client(store(server.url()));
  client.start_run({.experiment_id = "12"});
  client.log_text("<svg/>", "figures/a b.svg");
  const std::filesystem::path local = tmp.path() / "report.pdf";
  std::ofstream(local) << "%PDF";
  client.log_artifact(local);
  client.log_artifact(local, "docs/./x/..");
  std::vector<std::string> puts;
  for (const auto& r : server.requests()) {
    if (r.method != "PUT") continue;
    puts.push_back(r.path + " <" + r.body + "> " + r.header("Content-Type"));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + token);
  }
  EXPECT_THAT(puts, ElementsAre("/api/2.0/mlflow-artifacts/artifacts/12/r123/artifacts/figures/a b.svg <<svg/>> "
                                "image/svg+xml",
                                "/api/2.0/mlflow-artifacts/artifacts/12/r123/artifacts/report.pdf <%PDF> application/pdf",
                                "/api/2.0/mlflow-artifacts/artifacts/12/r123/artifacts/docs/report.pdf <%PDF> "
                                "application/pdf"));
  const std::size_t sent = server.requests().size();
  EXPECT_THROW(client.log_text("x", "../../escape.txt"), ValueError);
  EXPECT_THROW(client.log_artifact(local, "/etc"), ValueError);
  EXPECT_EQ(server.requests().size(), sent);
  client.end_run();

  // A server without the proxy hands out local "file:" locations: written directly.
  const std::filesystem::path root = tmp.path() / "artifacts root";
  LoopbackServer local_server{FakeMlflow{"file://" + root.string() + "/"}};
  TrackingClient local_client(store(local_server.url()));
  local_client.log_text("{}", "kalvor-result.json");
  EXPECT_EQ(test::read_file(root / "0" / "r123" / "artifacts" / "kalvor-result.json"), "{}");
  for (const auto& r : local_server.requests()) EXPECT_NE(r.method, "PUT");

  // Any other scheme is refused with the scheme named.
  LoopbackServer s3_server{FakeMlflow{"s3://bucket/"}};
  TrackingClient s3_client(store(s3_server.url()));
  EXPECT_EQ(message_of([&] { s3_client.log_text("{}", "r.json"); }),
            "Artifact URI 's3://bucket/0/r123/artifacts' has the scheme 's3', which this client cannot write to "
            "(supported: mlflow-artifacts, file)");
}

TEST_F(RestStoreTest, CredentialsStayWithTheTrackingServer) {
  LoopbackServer other{FakeMlflow{}};
  LoopbackServer server{[&](const SeenRequest& r) -> Reply {
    if (r.path == "/api/2.0/mlflow/runs/log-metric") {
      return {307, "", {{"Location", other.url() + "/api/2.0/mlflow/runs/log-metric"}}};
    }
    if (r.path == "/api/2.0/mlflow/runs/log-batch") return {308, "", {{"Location", "/moved/log-batch"}}};
    return FakeMlflow{}(r);
  }};
  // User info in the URI gives Basic credentials, which win over the token.
  RestOptions o = options("http://alice:pa%3Ass@" + server.url().substr(7));
  auto rest = std::make_shared<RestStore>(o);
  EXPECT_EQ(rest->describe(), server.url());
  TrackingClient client(rest);
  client.log_metric("x", 1.0);
  client.log_metrics({{"y", 2.0}});

  const std::string basic = "Basic YWxpY2U6cGE6c3M=";  // base64("alice:pa:ss")
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // runs/create, log-metric, log-batch, the same-origin redirect target
  EXPECT_EQ(seen[3].path, "/moved/log-batch");
  EXPECT_EQ(Json::parse(seen[3].body)["metrics"][0]["key"], "y");
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), basic) << r.path;
  const auto redirected = other.requests();
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0].method, "POST");
  EXPECT_EQ(Json::parse(redirected[0].body)["key"], "x");
  EXPECT_FALSE(redirected[0].has_header("Authorization"));
}

TEST_F(RestStoreTest, SecretsNeverReachErrorTexts) {
  // A server that echoes the credentials it got, and a port where nobody listens.
  LoopbackServer server{[](const SeenRequest& r) -> Reply {
    return {400, Json{{"error_code", "BAD_REQUEST"}, {"message", "got " + r.header("Authorization")}}.dump()};
  }};
  testing::LogCapture log(LogLevel::debug);
  const std::string error = message_of([&] { store(server.url())->create_experiment("e"); });
  EXPECT_EQ(error, "MLflow API request to /api/2.0/mlflow/experiments/create failed with HTTP 400: BAD_REQUEST: got Bearer ***");

  RestOptions o = options("http://bob:hunter2@" + server.url().substr(7));
  o.token.reset();
  const std::string basic_error = message_of([&] { RestStore(o).create_experiment("e"); });
  EXPECT_THAT(basic_error, HasSubstr("got Basic ***"));
  EXPECT_THAT(basic_error, Not(HasSubstr("Ym9iOmh1bnRlcjI")));

  int closed_port = 0;
  { LoopbackServer gone{FakeMlflow{}}; closed_port = gone.port(); }
  RestOptions down = options("http://bob:hunter2@127.0.0.1:" + std::to_string(closed_port));
  down.max_retries = 1;
  const std::string transport = message_of([&] { RestStore(down).get_run("x"); });
  EXPECT_THAT(transport, HasSubstr("MLflow API request to /api/2.0/mlflow/runs/get failed after 2 attempt(s): "));
  EXPECT_EQ(sleeps.back(), 0.5);
  for (const std::string& text : std::vector<std::string>{error, basic_error, transport}) {
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
  for (const auto& line : log.messages()) {
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, Not(HasSubstr(token)));
  }
  EXPECT_EQ(message_of([] { RestStore(RestOptions{.tracking_uri = "ftp://u:pw@host/x"}); }),
            "The tracking URI 'ftp://***@host/x' is not an http(s) address of a tracking server");
  EXPECT_EQ(message_of([] { make_backend("s3://u:pw@bucket/x"); }),
            "The tracking URI 's3://***@bucket/x' has the scheme 's3', which this client does not support (use a "
            "local path, a file: URI or an http(s) address)");
}

TEST_F(RestStoreTest, EnvironmentSettings) {
  {
    test::ScopedEnv t("MLFLOW_TRACKING_TOKEN", "abc");
    test::ScopedEnv u("MLFLOW_TRACKING_USERNAME", "u");
    test::ScopedEnv p("MLFLOW_TRACKING_PASSWORD", "p");
    test::ScopedEnv c("MLFLOW_TRACKING_SERVER_CERT_PATH", "/etc/ca.pem");
    test::ScopedEnv r("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "2");
    test::ScopedEnv b("MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR", "0.25");
    test::ScopedEnv s("MLFLOW_HTTP_REQUEST_TIMEOUT", "9");
    const RestOptions o = RestOptions::from_environment("https://h");
    EXPECT_EQ(o.token, "abc");
    EXPECT_EQ(o.username, "u");
    EXPECT_EQ(o.password, "p");
    EXPECT_EQ(o.ca_bundle, "/etc/ca.pem");
    EXPECT_FALSE(o.insecure_tls);
    EXPECT_EQ(o.max_retries, 2);
    EXPECT_EQ(o.backoff_factor, 0.25);
    EXPECT_EQ(o.timeout_seconds, 9);
  }
  const std::pair<std::vector<std::pair<const char*, const char*>>, std::string> bad[] = {
      {{{"MLFLOW_TRACKING_INSECURE_TLS", "yes"}},
       "The environment variable MLFLOW_TRACKING_INSECURE_TLS must be 'true', 'false', '1' or '0', not 'yes'"},
      {{{"MLFLOW_TRACKING_INSECURE_TLS", "true"}, {"MLFLOW_TRACKING_SERVER_CERT_PATH", "/ca.pem"}},
       "MLFLOW_TRACKING_INSECURE_TLS and MLFLOW_TRACKING_SERVER_CERT_PATH cannot be set together: a CA bundle is "
       "pointless when certificates are not verified"},
      {{{"MLFLOW_HTTP_REQUEST_MAX_RETRIES", "-1"}},
       "The environment variable MLFLOW_HTTP_REQUEST_MAX_RETRIES must be a non-negative number, not '-1'"},
      {{{"MLFLOW_HTTP_REQUEST_TIMEOUT", "10s"}},
       "The environment variable MLFLOW_HTTP_REQUEST_TIMEOUT must be a non-negative number, not '10s'"},
  };
  for (const auto& [variables, message] : bad) {
    std::vector<std::unique_ptr<test::ScopedEnv>> set;
    for (const auto& [name, value] : variables) set.push_back(std::make_unique<test::ScopedEnv>(name, value));
    EXPECT_EQ(message_of([] { RestOptions::from_environment("https://h"); }), message);
  }
  // Skipping verification is an explicit opt-in, and it is said out loud.
  test::ScopedEnv insecure("MLFLOW_TRACKING_INSECURE_TLS", "TRUE");
  testing::LogCapture log;
  const RestStore rest(RestOptions::from_environment("https://mlflow.example:8443/"));
  EXPECT_THAT(log.messages(LogLevel::warning),
              ElementsAre("TLS certificate verification is disabled for the MLflow tracking server "
                          "https://mlflow.example:8443 (MLFLOW_TRACKING_INSECURE_TLS)"));
}

}  // namespace
}  // namespace kalvorcore::tracking
