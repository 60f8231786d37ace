#pragma once

// A client of an MLflow experiment-tracking service with a current run, as MLflow's own
// clients keep one:
//
//   tracking::set_tracking_uri("http://mlflow.example:5000");     // or MLFLOW_TRACKING_URI
//   tracking::start_run({.experiment_name = "evaluations", .run_name = "nightly"});
//   tracking::log_metric("performance/accuracy", 0.93);
//   tracking::log_artifact("report.pdf");
//   tracking::end_run();
//
// Tracking URI: what set_tracking_uri gave, else MLFLOW_TRACKING_URI, else "./mlruns".
// A local path or a "file:" URI selects the local file store (FileStore), "http(s)://…"
// a tracking server (RestStore, configured from the environment); any other scheme is a
// ValueError when the store is first needed.
//
// Current run: start_run makes one current; every logging operation acts on it, and when
// there is none it first starts one (attaching to MLFLOW_RUN_ID when set, else in the
// experiment of MLFLOW_EXPERIMENT_ID or MLFLOW_EXPERIMENT_NAME, else "0") and logs its id
// at info level. The run stays current until end_run (for the process's default client,
// at the latest when the process exits normally).
//
// Errors: ValueError for bad arguments (checked before anything is logged or a run is
// started), FileNotFoundError/OSError for local files, MlflowException for failures the
// store reports. A failed call leaves what was logged before it.
//
// The client does no work in the background and is meant for one thread.

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvorcore/platform/tracking/Backend.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::plot {
class Figure;
}

namespace kalvorcore::tracking {

struct StartRunOptions {
  // Attach to this existing run instead of creating one (default: MLFLOW_RUN_ID).
  std::optional<std::string> run_id = std::nullopt;
  // The experiment of a new run, by id or by name (a missing name is created); at most one.
  std::optional<std::string> experiment_id = std::nullopt;
  std::optional<std::string> experiment_name = std::nullopt;
  // The name of a new run; a random readable name when none.
  std::optional<std::string> run_name = std::nullopt;
};

class KALVOR_API TrackingClient {
 public:
  // The store follows the tracking URI, resolved when it is first needed.
  TrackingClient();
  // Uses `backend` until set_tracking_uri or set_backend replaces it.
  explicit TrackingClient(std::shared_ptr<Backend> backend);
  ~TrackingClient();
  TrackingClient(const TrackingClient&) = delete;
  TrackingClient& operator=(const TrackingClient&) = delete;

  // Selects the store for runs started from now on; a current run keeps its store.
  void set_tracking_uri(std::string uri);
  // The URI in effect (see above), exactly as given (it may hold credentials: do not log it).
  std::string tracking_uri() const;
  void set_backend(std::shared_ptr<Backend> backend);
  // The store for new runs, created from the tracking URI on first use.
  std::shared_ptr<Backend> backend();

  // Starts (or attaches to) a run and makes it current; returns its info. Throws
  // ValueError when a run is already current or both experiment fields are given,
  // MlflowException when the run to attach to does not exist or is deleted.
  RunInfo start_run(const StartRunOptions& options = {});
  // Marks the current run as ended with `status` and its end time; nothing when none is
  // current. The run stays current when the store rejects the update.
  void end_run(RunStatus status = RunStatus::finished);
  std::optional<RunInfo> active_run() const;

  // One value of metric `key` at `step` (0 when none), stamped with the current time in
  // ms. Throws ValueError for a key MLflow would reject (see validate_metric_key).
  void log_metric(std::string_view key, double value, std::optional<std::int64_t> step = std::nullopt);
  // Several metrics with one time stamp and `step`, in the given order; an empty list is
  // passed on as well. Nothing is logged when one key is invalid.
  void log_metrics(const std::vector<std::pair<std::string, double>>& metrics,
                   std::optional<std::int64_t> step = std::nullopt);
  // The same from a mapping (a Value holding a dict, or a Dict) of metric names to numbers:
  // int, float (NaN and ±inf kept) or bool (1.0/0.0), in the mapping's order. Throws
  // TypeError, before anything is logged, when it is not a mapping or a value is not a
  // number. (A template only so that a braced list keeps choosing the overload above.)
  template <class M>
    requires(std::same_as<M, Value> || std::same_as<M, Dict>)
  void log_metrics(const M& metrics, std::optional<std::int64_t> step = std::nullopt) {
    log_metrics(metrics_from_mapping(Value(metrics)), step);
  }
  // Stores `dictionary` as the JSON artifact `artifact_file` the way MLflow's clients write
  // it (Python's json.dump with indent 2: NaN, Infinity and -Infinity as bare tokens,
  // non-ASCII escaped as \uXXXX). Throws TypeError when the mapping holds an object (a chart
  // or any other host object: convert it first), ValueError for a bad path or a ".yaml" or
  // ".yml" file (only JSON is written).
  void log_dict(const Value& dictionary, std::string_view artifact_file);
  // Renders `figure` in the format that the extension of `artifact_file` names (".svg",
  // ".png" at the figure's own dpi, ".pdf"; any letter case) and stores it there. Throws
  // ValueError for another extension, a bad path or a null figure, before anything is logged.
  void log_figure(const std::shared_ptr<plot::Figure>& figure, std::string_view artifact_file);
  void log_figure(const plot::Figure& figure, std::string_view artifact_file);
  // Stores `text` (or any bytes) as the artifact `artifact_file`, a relative path inside
  // the run's artifact root. Throws ValueError for an absolute path or one that climbs out
  // of the root with "..".
  void log_text(std::string_view text, std::string_view artifact_file);
  void log_bytes(std::string_view bytes, std::string_view artifact_file);
  // Copies the regular file `local_path` into the run as <artifact_path>/<file name>
  // (at the root when `artifact_path` is none or empty). Throws FileNotFoundError when it
  // does not exist, OSError when it is not a regular file, ValueError for a bad
  // `artifact_path`.
  void log_artifact(const std::filesystem::path& local_path,
                    const std::optional<std::string>& artifact_path = std::nullopt);

 private:
  struct ActiveRun;
  ActiveRun& current_run();
  static std::vector<std::pair<std::string, double>> metrics_from_mapping(const Value& metrics);

  std::optional<std::string> tracking_uri_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<ActiveRun> active_;
  std::function<void()> after_run_started_;
  friend TrackingClient& default_client();
};

// The process's client (created on first use), on which the functions below act. A run
// still current in it when the process exits normally is ended as FINISHED then.
KALVOR_API TrackingClient& default_client();

// Initialises what the client needs at run time (the HTTP library); throws ImportError
// when that fails. Cheap after the first call.
KALVOR_API void load_tracking_client();

// A store for `uri` as the tracking URI rules above say.
KALVOR_API std::shared_ptr<Backend> make_backend(const std::string& uri);

KALVOR_API void set_tracking_uri(std::string uri);
KALVOR_API std::string get_tracking_uri();
KALVOR_API RunInfo start_run(const StartRunOptions& options = {});
KALVOR_API void end_run(RunStatus status = RunStatus::finished);
KALVOR_API std::optional<RunInfo> active_run();
KALVOR_API void log_metric(std::string_view key, double value, std::optional<std::int64_t> step = std::nullopt);
KALVOR_API void log_metrics(const std::vector<std::pair<std::string, double>>& metrics,
                            std::optional<std::int64_t> step = std::nullopt);
template <class M>
  requires(std::same_as<M, Value> || std::same_as<M, Dict>)
void log_metrics(const M& metrics, std::optional<std::int64_t> step = std::nullopt) {
  default_client().log_metrics(metrics, step);
}
KALVOR_API void log_dict(const Value& dictionary, std::string_view artifact_file);
KALVOR_API void log_figure(const std::shared_ptr<plot::Figure>& figure, std::string_view artifact_file);
KALVOR_API void log_text(std::string_view text, std::string_view artifact_file);
KALVOR_API void log_bytes(std::string_view bytes, std::string_view artifact_file);
KALVOR_API void log_artifact(const std::filesystem::path& local_path,
                             const std::optional<std::string>& artifact_path = std::nullopt);

}  // namespace kalvorcore::tracking
