#pragma once

// The storage side of the MLflow tracking client: one interface, served by the local file
// store (FileStore), a tracking server over the REST API (RestStore) and an in-memory
// recorder for tests of callers (RecordingBackend).
//
// Every operation either completes or throws an error of the library's taxonomy
// (kalvorcore/errors/exceptions.hpp); a server's rejection is an MlflowException carrying
// the server's error code and message. No text of an error or a log line ever holds a
// secret (token, password, user info of a URI).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore::tracking {

// A failure reported by the tracking service or store (a rejected request, a run that does
// not exist, an unreadable store).
KALVOR_DEFINE_ERROR_KIND(MlflowException, RuntimeError);

// MLflow's run states; the numbers are the ones the file store writes into meta.yaml.
enum class RunStatus { running = 1, scheduled = 2, finished = 3, failed = 4, killed = 5 };

// "RUNNING", "SCHEDULED", "FINISHED", "FAILED", "KILLED".
KALVOR_API const char* to_string(RunStatus status);
// The inverse of to_string; throws ValueError for any other text.
KALVOR_API RunStatus run_status_from_string(std::string_view text);

struct RunInfo {
  std::string run_id;
  std::string experiment_id;
  std::string run_name;
  std::string user_id;
  RunStatus status = RunStatus::running;
  std::int64_t start_time = 0;               // ms since the epoch
  std::optional<std::int64_t> end_time;      // ms since the epoch, none while running
  std::string artifact_uri;                  // "file:///…", "mlflow-artifacts:/…", …
  std::string lifecycle_stage = "active";    // "active" or "deleted"
};

struct Metric {
  std::string key;
  double value = 0.0;          // NaN and ±inf allowed
  std::int64_t timestamp = 0;  // ms since the epoch
  std::int64_t step = 0;
};

struct Tag {
  std::string key;
  std::string value;
};

class KALVOR_API Backend {
 public:
  virtual ~Backend();

  // The store's location for messages, with any credentials removed.
  virtual std::string describe() const = 0;

  // The id of the experiment named `name`, or none when there is none (or it is deleted).
  virtual std::optional<std::string> get_experiment_id_by_name(const std::string& name) = 0;
  // Creates an experiment and returns its id; throws MlflowException when the name is taken.
  virtual std::string create_experiment(const std::string& name) = 0;

  // Creates a run in status RUNNING. `run_name` is non-empty (the client picks one).
  virtual RunInfo create_run(const std::string& experiment_id, const std::string& run_name,
                             const std::string& user_id, std::int64_t start_time,
                             const std::vector<Tag>& tags) = 0;
  // Throws MlflowException when the run does not exist.
  virtual RunInfo get_run(const std::string& run_id) = 0;
  virtual void update_run(const std::string& run_id, RunStatus status, std::optional<std::int64_t> end_time) = 0;

  // One metric value (the operation log_metric).
  virtual void log_metric(const RunInfo& run, const Metric& metric) = 0;
  // Several values at once (the operation log_metrics); called also with an empty list.
  virtual void log_metrics(const RunInfo& run, const std::vector<Metric>& metrics) = 0;

  // Stores `bytes` as the artifact `artifact_file`, a path already checked by
  // normalize_artifact_path (relative, no "..", components joined by "/").
  virtual void log_artifact_bytes(const RunInfo& run, const std::string& artifact_file, std::string_view bytes) = 0;
  // Copies the regular file `local_file` into the run as `artifact_dir`/<file name>
  // (`artifact_dir` normalised as above, empty for the root).
  virtual void log_artifact_file(const RunInfo& run, const std::filesystem::path& local_file,
                                 const std::string& artifact_dir) = 0;
};

}  // namespace kalvorcore::tracking
