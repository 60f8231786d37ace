/*
 * Implements the tracking client. It resolves a store from the tracking URI, keeps at most one
 * current run together with the store it was started on, and forwards each logging call to that
 * store after checking its arguments. backend() builds the store lazily and caches it until
 * set_tracking_uri clears it; start_run creates or attaches a run and records it in active_. Every
 * log call goes through current_run, which first starts a run with default options when none is
 * current. The free functions act on one static default_client, which registers an exit handler
 * once its first run starts.
 */
#include "kalvorcore/platform/tracking/tracking.hpp"

#include <cctype>
#include <cstdlib>

#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/tracking/FileStore.hpp"
#include "kalvorcore/platform/tracking/RestStore.hpp"
#include "kalvorcore/platform/tracking/http.hpp"
#include "kalvorcore/platform/tracking/local_artifacts.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/tracking/uri.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::tracking {
namespace {

constexpr const char* default_tracking_uri = "./mlruns";
constexpr const char* default_experiment_id = "0";

// An unset variable and one set to "" both count as absent, so MLFLOW_RUN_ID="" does not attach to
// any run.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string program_name() {
  std::error_code error;
  // Reads the /proc link; on any error the name is empty and start_run leaves out the source-name
  // tag.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.filename().string();
}

}  // namespace

// Pairs the run with the store it was created on, so a later set_tracking_uri or set_backend does
// not redirect its logging.
struct TrackingClient::ActiveRun {
  RunInfo info;
  std::shared_ptr<Backend> backend;
};

std::shared_ptr<Backend> make_backend(const std::string& uri) {
  const UriParts parts = split_uri(uri);
  if (parts.scheme.empty()) return std::make_shared<FileStore>(uri);
  if (parts.scheme == "file") return std::make_shared<FileStore>(file_uri_to_path(uri));
  if (parts.scheme == "http" || parts.scheme == "https") {
    return std::make_shared<RestStore>(RestOptions::from_environment(uri));
  }
  // redact_uri keeps any user info in the URI out of the message.
  throw ValueError("The tracking URI '" + redact_uri(uri) + "' has the scheme '" + parts.scheme +
                   "', which this client does not support (use a local path, a file: URI or an http(s) address)");
}

void load_tracking_client() { ensure_http_initialised(); }

TrackingClient::TrackingClient() = default;
TrackingClient::TrackingClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
TrackingClient::~TrackingClient() = default;

void TrackingClient::set_tracking_uri(std::string uri) {
  tracking_uri_ = std::move(uri);
  // Dropping the cached store makes the next backend() call build one from the new URI; a current
  // run keeps the store held in active_.
  backend_.reset();
}

std::string TrackingClient::tracking_uri() const {
  if (tracking_uri_) return *tracking_uri_;
  // The variable is read on every call while no URI was set, so changing it affects the next store
  // that is built.
  return env("MLFLOW_TRACKING_URI").value_or(default_tracking_uri);
}

void TrackingClient::set_backend(std::shared_ptr<Backend> backend) { backend_ = std::move(backend); }

std::shared_ptr<Backend> TrackingClient::backend() {
  // If make_backend throws, backend_ stays empty and the next call tries again.
  if (!backend_) backend_ = make_backend(tracking_uri());
  return backend_;
}

RunInfo TrackingClient::start_run(const StartRunOptions& options) {
  if (active_) {
    throw ValueError("Run with UUID " + active_->info.run_id +
                     " is already active. End it with end_run() before starting another run.");
  }
  if (options.experiment_id && options.experiment_name) {
    throw ValueError("Give the experiment of a run by id or by name, not both");
  }
  const std::shared_ptr<Backend> store = backend();
  // An explicit run_id wins over MLFLOW_RUN_ID; either one means attaching instead of creating.
  const std::optional<std::string> attach_to = options.run_id ? options.run_id : env("MLFLOW_RUN_ID");
  RunInfo run;
  if (attach_to) {
    run = store->get_run(*attach_to);
    if (run.lifecycle_stage == "deleted") {
      throw MlflowException("Cannot start run with ID " + *attach_to + " because it is in the deleted state.");
    }
    // Only an experiment_id is compared with the run's experiment; an experiment_name is not
    // looked at when attaching.
    if (options.experiment_id && *options.experiment_id != run.experiment_id) {
      throw ValueError("The run " + *attach_to + " belongs to the experiment " + run.experiment_id + ", not to " +
                       *options.experiment_id);
    }
    // The store is updated before active_ is set, so a failed update leaves no run current.
    store->update_run(run.run_id, RunStatus::running, std::nullopt);
    run.status = RunStatus::running;
    // A resumed run has no end time until end_run sets one.
    run.end_time.reset();
  } else {
    std::string experiment_id = default_experiment_id;
    const auto by_name = [&](const std::string& name) {
      const std::optional<std::string> found = store->get_experiment_id_by_name(name);
      return found ? *found : store->create_experiment(name);
    };
    // Precedence: options id, options name, MLFLOW_EXPERIMENT_ID, MLFLOW_EXPERIMENT_NAME, then
    // "0"; a name the store does not know is created through by_name.
    if (options.experiment_id) {
      experiment_id = *options.experiment_id;
    } else if (options.experiment_name) {
      experiment_id = by_name(*options.experiment_name);
    } else if (const auto id = env("MLFLOW_EXPERIMENT_ID")) {
      experiment_id = *id;
    } else if (const auto name = env("MLFLOW_EXPERIMENT_NAME")) {
      experiment_id = by_name(*name);
    }
    // An empty run_name counts as none and gets a random name.
    const std::string run_name = options.run_name && !options.run_name->empty() ? *options.run_name : new_run_name();
    const std::string user = current_user_name();
    std::vector<Tag> tags = {{"mlflow.runName", run_name}, {"mlflow.user", user}, {"mlflow.source.type", "LOCAL"}};
    if (const std::string program = program_name(); !program.empty()) tags.push_back({"mlflow.source.name", program});
    run = store->create_run(experiment_id, run_name, user, now_ms(), tags);
  }
  // The hook runs only after a run is recorded, so the default client registers its exit handler
  // only once some run exists.
  active_ = std::make_unique<ActiveRun>(ActiveRun{run, store});
  if (after_run_started_) after_run_started_();
  return run;
}

void TrackingClient::end_run(RunStatus status) {
  if (!active_) return;
  // The store is updated first; if that throws, active_ is not reset, so the run stays current and
  // end_run can be called again.
  active_->backend->update_run(active_->info.run_id, status, now_ms());
  active_.reset();
}

std::optional<RunInfo> TrackingClient::active_run() const {
  if (!active_) return std::nullopt;
  return active_->info;
}

TrackingClient::ActiveRun& TrackingClient::current_run() {
  if (!active_) {
    // Uses default options, so the environment variables choose the run or experiment; start_run
    // has set active_, which is why the log line can read its backend.
    const RunInfo run = start_run();
    log::info("Started MLflow run " + run.run_id + " ('" + run.run_name + "') in experiment " + run.experiment_id +
              " of " + redact_uri(active_->backend->describe()));
  }
  return *active_;
}

void TrackingClient::log_metric(std::string_view key, double value, std::optional<std::int64_t> step) {
  // The key is checked before current_run, so a bad key neither starts a run nor logs anything.
  validate_metric_key(key);
  ActiveRun& run = current_run();
  run.backend->log_metric(run.info, Metric{std::string(key), value, now_ms(), step.value_or(0)});
}

void TrackingClient::log_metrics(const std::vector<std::pair<std::string, double>>& metrics,
                                 std::optional<std::int64_t> step) {
  // All keys are checked before the run is fetched, so one bad key logs none of the batch.
  for (const auto& entry : metrics) validate_metric_key(entry.first);
  ActiveRun& run = current_run();
  const std::int64_t timestamp = now_ms();
  std::vector<Metric> batch;
  batch.reserve(metrics.size());
  // Every entry shares one timestamp and one step, which is 0 when none is given.
  for (const auto& [key, value] : metrics) batch.push_back(Metric{key, value, timestamp, step.value_or(0)});
  run.backend->log_metrics(run.info, batch);
}

std::vector<std::pair<std::string, double>> TrackingClient::metrics_from_mapping(const Value& metrics) {
  if (!metrics.is_dict()) {
    throw TypeError("log_metrics expects a mapping of metric names to numbers, got " + metrics.type_name());
  }
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [key, value] : metrics.as_dict()) {
    // Bools are tested first and become 1.0 or 0.0, other numbers go through as_float; anything
    // else throws while the list is still being built, so nothing reaches the store.
    if (value.is_bool()) {
      out.emplace_back(key, value.as_bool() ? 1.0 : 0.0);
    } else if (value.is_number()) {
      out.emplace_back(key, value.as_float());
    } else {
      throw TypeError("Got invalid value " + repr(value) + " for metric '" + key +
                      "'. Please specify value as a valid double (64-bit floating point)");
    }
  }
  return out;
}

void TrackingClient::log_dict(const Value& dictionary, std::string_view artifact_file) {
  const std::string path = normalize_artifact_file(artifact_file);
  const std::string extension = std::filesystem::path(path).extension().string();
  // Only the final extension counts, so "a.yaml.json" is written as JSON.
  if (extension == ".yaml" || extension == ".yml") {
    throw ValueError("log_dict writes JSON only; the artifact '" + path + "' asks for YAML");
  }
  // The dictionary is serialised before current_run, so a dump failure throws without starting a
  // run.
  const std::string text = dump_json(dictionary, JsonDumpOptions{.indent = 2});
  ActiveRun& run = current_run();
  run.backend->log_artifact_bytes(run.info, path, text);
}

void TrackingClient::log_figure(const std::shared_ptr<plot::Figure>& figure, std::string_view artifact_file) {
  if (!figure) throw ValueError("log_figure got no figure (a null pointer) for '" + std::string(artifact_file) + "'");
  log_figure(*figure, artifact_file);
}

void TrackingClient::log_figure(const plot::Figure& figure, std::string_view artifact_file) {
  const std::string path = normalize_artifact_file(artifact_file);
  std::string extension = std::filesystem::path(path).extension().string();
  // Lower-casing lets "plot.PNG" select the PNG renderer.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bytes;
  // Rendering happens before current_run, so an unknown extension or a rendering failure starts no
  // run.
  if (extension == ".svg") {
    bytes = figure.to_svg();
  } else if (extension == ".png") {
    bytes = figure.to_png();
  } else if (extension == ".pdf") {
    bytes = figure.to_pdf();
  } else {
    throw ValueError("log_figure writes .svg, .png or .pdf files; the artifact '" + path + "' names none of them");
  }
  ActiveRun& run = current_run();
  run.backend->log_artifact_bytes(run.info, path, bytes);
}

void TrackingClient::log_text(std::string_view text, std::string_view artifact_file) {
  // Text is stored exactly as bytes; no encoding step is applied.
  log_bytes(text, artifact_file);
}

void TrackingClient::log_bytes(std::string_view bytes, std::string_view artifact_file) {
  const std::string path = normalize_artifact_file(artifact_file);
  ActiveRun& run = current_run();
  run.backend->log_artifact_bytes(run.info, path, bytes);
}

void TrackingClient::log_artifact(const std::filesystem::path& local_path,
                                  const std::optional<std::string>& artifact_path) {
  // A missing or empty artifact_path normalises to "", the artifact root, and is checked before
  // any run is started.
  const std::string dir = normalize_artifact_path(artifact_path.value_or(""));
  std::error_code error;
  // The error_code overload does not throw; when the status cannot be determined, exists reports
  // false, so that case also gives FileNotFoundError.
  const auto status = std::filesystem::status(local_path, error);
  if (!std::filesystem::exists(status)) throw FileNotFoundError("No such file: '" + local_path.string() + "'");
  if (!std::filesystem::is_regular_file(status)) throw OSError("Not a regular file: '" + local_path.string() + "'");
  ActiveRun& run = current_run();
  run.backend->log_artifact_file(run.info, local_path, dir);
}

namespace {
// As MLflow's clients do at interpreter exit: a run left current is ended as FINISHED, so
// that it does not stay RUNNING in the store for ever.
void end_default_run_at_exit() {
  // An exception leaving an atexit handler would call std::terminate, so a failure here is only
  // logged.
  try {
    default_client().end_run(RunStatus::finished);
  } catch (const std::exception& error) {
    log::warning(std::string("Could not end the current MLflow run at exit: ") + error.what());
  }
}
}  // namespace

TrackingClient& default_client() {
  // Built on the first call; the exit handler is registered later, so it runs before this object
  // is destroyed and can still use it.
  static TrackingClient client;
  // Registered once a run has been started, so that everything the store used for that
  // (the log channel, the YAML and HTTP libraries' own statics) was created before the
  // handler and is destroyed only after it has run.
  static const bool hook = [] {
    client.after_run_started_ = [] {
      // The static makes the handler register on the first run start only; the comma operator
      // evaluates log::enabled before std::atexit.
      static const bool at_exit = (log::enabled(LogLevel::info), std::atexit(&end_default_run_at_exit) == 0);
      (void)at_exit;
    };
    return true;
  }();
  (void)hook;
  return client;
}

// Each of these forwarding functions acts on the one default client, so they share its URI, store
// and current run.
void set_tracking_uri(std::string uri) { default_client().set_tracking_uri(std::move(uri)); }
std::string get_tracking_uri() { return default_client().tracking_uri(); }
RunInfo start_run(const StartRunOptions& options) { return default_client().start_run(options); }
void end_run(RunStatus status) { default_client().end_run(status); }
std::optional<RunInfo> active_run() { return default_client().active_run(); }
void log_metric(std::string_view key, double value, std::optional<std::int64_t> step) {
  default_client().log_metric(key, value, step);
}
void log_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::optional<std::int64_t> step) {
  default_client().log_metrics(metrics, step);
}
void log_dict(const Value& dictionary, std::string_view artifact_file) {
  default_client().log_dict(dictionary, artifact_file);
}
void log_figure(const std::shared_ptr<plot::Figure>& figure, std::string_view artifact_file) {
  default_client().log_figure(figure, artifact_file);
}
void log_text(std::string_view text, std::string_view artifact_file) { default_client().log_text(text, artifact_file); }
void log_bytes(std::string_view bytes, std::string_view artifact_file) {
  default_client().log_bytes(bytes, artifact_file);
}
void log_artifact(const std::filesystem::path& local_path, const std::optional<std::string>& artifact_path) {
  default_client().log_artifact(local_path, artifact_path);
}

}  // namespace kalvorcore::tracking
