#pragma once

// A tracking server reached over MLflow's REST API 2.0 (libcurl):
//   experiments/get-by-name, experiments/create, runs/create, runs/get, runs/update,
//   runs/log-metric, runs/log-batch (at most 1000 metrics per request),
// all under <tracking URI>/api/2.0/mlflow/. Artifacts go through the server's artifact
// proxy (PUT <tracking URI>/api/2.0/mlflow-artifacts/artifacts/<path>) when the run's
// artifact URI has the scheme "mlflow-artifacts", are written directly when it is a local
// "file:" URI or path, and any other scheme is a ValueError.
//
// Credentials: Basic (user name and password, or the user info of the tracking URI) or
// Bearer (token); Basic wins when both are given, as in MLflow's clients. They are sent
// only to the tracking server's own origin (scheme, host, port): a redirect to another
// origin is followed without them. No secret appears in a log line or an error text.
//
// Requests answered with 429, 500, 502, 503 or 504, or failing in transport, are retried
// with exponential back-off (factor * 2^(n-1) seconds, a Retry-After header honoured, each
// wait capped), bounded both by a retry count and by a total waiting budget. Any other
// non-2xx answer becomes an MlflowException whose text holds the endpoint, the status and
// the server's error code and message.

#include <functional>
#include <memory>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/tracking/Backend.hpp"

namespace kalvorcore::tracking {

struct KALVOR_API RestOptions {
  std::string tracking_uri = "";  // "http(s)://[user:password@]host[:port][/prefix]"
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string ca_bundle = "";    // CA bundle for the server's certificate, "" for the system's
  std::string client_cert = "";  // client certificate (PEM), "" for none
  bool insecure_tls = false;  // skip certificate verification (logs a warning)
  int max_retries = 7;
  double backoff_factor = 2.0;    // seconds
  double backoff_max = 120.0;     // cap of one wait, seconds
  double retry_budget = 300.0;    // cap of all waits of one request, seconds
  long timeout_seconds = 120;     // per request
  int max_redirects = 5;
  // Waits between retries; std::this_thread::sleep_for when empty.
  std::function<void(double seconds)> sleep = nullptr;

  // Options from the environment, as MLflow's clients read it:
  //   MLFLOW_TRACKING_TOKEN, MLFLOW_TRACKING_USERNAME, MLFLOW_TRACKING_PASSWORD,
  //   MLFLOW_TRACKING_SERVER_CERT_PATH, MLFLOW_TRACKING_CLIENT_CERT_PATH,
  //   MLFLOW_TRACKING_INSECURE_TLS ("true"/"1"), MLFLOW_HTTP_REQUEST_MAX_RETRIES,
  //   MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR, MLFLOW_HTTP_REQUEST_TIMEOUT.
  // Throws ValueError for a malformed number or for insecure TLS combined with a CA bundle.
  static RestOptions from_environment(std::string tracking_uri);
};

class KALVOR_API RestStore final : public Backend {
 public:
  // Throws ValueError when the URI is not http(s) or names no host; ImportError when the
  // HTTP client cannot be initialised.
  explicit RestStore(RestOptions options);
  ~RestStore() override;

  std::string describe() const override;
  std::optional<std::string> get_experiment_id_by_name(const std::string& name) override;
  std::string create_experiment(const std::string& name) override;
  RunInfo create_run(const std::string& experiment_id, const std::string& run_name, const std::string& user_id,
                     std::int64_t start_time, const std::vector<Tag>& tags) override;
  RunInfo get_run(const std::string& run_id) override;
  void update_run(const std::string& run_id, RunStatus status, std::optional<std::int64_t> end_time) override;
  void log_metric(const RunInfo& run, const Metric& metric) override;
  void log_metrics(const RunInfo& run, const std::vector<Metric>& metrics) override;
  void log_artifact_bytes(const RunInfo& run, const std::string& artifact_file, std::string_view bytes) override;
  void log_artifact_file(const RunInfo& run, const std::filesystem::path& local_file,
                         const std::string& artifact_dir) override;

  static constexpr std::size_t max_metrics_per_batch = 1000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvorcore::tracking
