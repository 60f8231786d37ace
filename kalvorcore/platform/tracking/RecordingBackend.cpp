/*
 * Keeps experiments, runs and artifacts in memory and appends one RecordedCall for each successful
 * creating, updating or logging call, so tests can check what code logged and in what order.
 * Lookups and describe are not recorded. Each recorded method checks its input and the run's
 * existence before storing anything, so a call that throws leaves no record. Artifacts are kept by
 * run id and normalised path, and a later write to the same path replaces the earlier content.
 */
#include "kalvorcore/platform/tracking/RecordingBackend.hpp"

#include "kalvorcore/platform/tracking/local_artifacts.hpp"
#include "kalvorcore/platform/tracking/names.hpp"

namespace kalvorcore::tracking {
namespace {
// Only kind and run id are set here; each caller fills the fields its kind uses.
RecordedCall make_call(RecordedCall::Kind kind, std::string run_id) {
  RecordedCall call;
  call.kind = kind;
  call.run_id = std::move(run_id);
  return call;
}
}  // namespace

// Ids are positions in experiments_, so "Default" takes "0" and the first created experiment gets
// "1".
RecordingBackend::RecordingBackend() { experiments_.emplace_back("0", "Default"); }

std::vector<RecordedCall> RecordingBackend::logging_calls() const {
  std::vector<RecordedCall> out;
  // Calls are copied out in their original order; creation and update calls are left out.
  for (const RecordedCall& call : calls_) {
    if (call.kind == RecordedCall::Kind::log_metric || call.kind == RecordedCall::Kind::log_metrics ||
        call.kind == RecordedCall::Kind::log_artifact) {
      out.push_back(call);
    }
  }
  return out;
}

std::string RecordingBackend::describe() const { return "recording backend"; }

std::optional<std::string> RecordingBackend::get_experiment_id_by_name(const std::string& name) {
  // Linear search. There is no deleted state here, so every created name is always found.
  for (const auto& [id, known] : experiments_) {
    if (known == name) return id;
  }
  return std::nullopt;
}

std::string RecordingBackend::create_experiment(const std::string& name) {
  if (get_experiment_id_by_name(name)) throw MlflowException("Experiment '" + name + "' already exists");
  // Experiments are never removed, so the current count is an unused id. With only "Default"
  // present, the first new id is "1".
  const std::string id = std::to_string(experiments_.size());
  experiments_.emplace_back(id, name);
  RecordedCall call = make_call(RecordedCall::Kind::create_experiment, "");
  call.name = name;
  call.experiment_id = id;
  calls_.push_back(std::move(call));
  return id;
}

RunInfo RecordingBackend::create_run(const std::string& experiment_id, const std::string& run_name,
                                     const std::string& user_id, std::int64_t start_time, const std::vector<Tag>&) {
  bool known = false;
  // Linear check over the known ids.
  for (const auto& experiment : experiments_) known = known || experiment.first == experiment_id;
  if (!known) throw MlflowException("Could not find experiment with ID " + experiment_id);
  RunInfo run{.run_id = new_run_id(),
              .experiment_id = experiment_id,
              .run_name = run_name,
              .user_id = user_id,
              .status = RunStatus::running,
              .start_time = start_time,
              .end_time = std::nullopt,
              .artifact_uri = "recording:/" + experiment_id,
              .lifecycle_stage = "active"};
  // The recording: URI only labels the run, for example recording:/0/<run id>/artifacts. Its
  // artifacts are kept in artifacts_, not under this URI.
  run.artifact_uri += "/" + run.run_id + "/artifacts";
  runs_[run.run_id] = run;
  RecordedCall call = make_call(RecordedCall::Kind::create_run, run.run_id);
  call.name = run_name;
  call.experiment_id = experiment_id;
  calls_.push_back(std::move(call));
  return run;
}

RunInfo& RecordingBackend::find(const std::string& run_id) {
  const auto it = runs_.find(run_id);
  if (it == runs_.end()) throw MlflowException("Run '" + run_id + "' not found");
  return it->second;
}

// Returns a copy, so later updates to the stored run do not reach values already returned.
RunInfo RecordingBackend::get_run(const std::string& run_id) { return find(run_id); }

void RecordingBackend::update_run(const std::string& run_id, RunStatus status, std::optional<std::int64_t> end_time) {
  RunInfo& run = find(run_id);
  run.status = status;
  // end_time replaces the stored one even when empty. The recorded call keeps only the status.
  run.end_time = end_time;
  RecordedCall call = make_call(RecordedCall::Kind::update_run, run_id);
  call.status = status;
  calls_.push_back(std::move(call));
}

void RecordingBackend::log_metric(const RunInfo& run, const Metric& metric) {
  validate_metric_key(metric.key);
  // Called only for its throw on an unknown run id. The rest of the given RunInfo is not compared
  // with the stored run.
  find(run.run_id);
  RecordedCall call = make_call(RecordedCall::Kind::log_metric, run.run_id);
  call.metrics = {metric};
  calls_.push_back(std::move(call));
}

void RecordingBackend::log_metrics(const RunInfo& run, const std::vector<Metric>& metrics) {
  for (const Metric& metric : metrics) validate_metric_key(metric.key);
  find(run.run_id);
  RecordedCall call = make_call(RecordedCall::Kind::log_metrics, run.run_id);
  // An empty list is still recorded, as one call with no metrics.
  call.metrics = metrics;
  calls_.push_back(std::move(call));
}

void RecordingBackend::log_artifact_bytes(const RunInfo& run, const std::string& artifact_file,
                                          std::string_view bytes) {
  const std::string path = normalize_artifact_file(artifact_file);
  find(run.run_id);
  // The normalised path is computed first, so a bad path throws before the run lookup. The map
  // keeps only the latest bytes, while calls_ keeps every version.
  artifacts_[run.run_id][path] = std::string(bytes);
  RecordedCall call = make_call(RecordedCall::Kind::log_artifact, run.run_id);
  call.artifact_file = path;
  call.bytes = std::string(bytes);
  calls_.push_back(std::move(call));
}

void RecordingBackend::log_artifact_file(const RunInfo& run, const std::filesystem::path& local_file,
                                         const std::string& artifact_dir) {
  const std::string dir = normalize_artifact_path(artifact_dir);
  const std::string name = local_file.filename().string();
  // The normalised directory and the file's own name are joined before normalising. For example,
  // "plots" and /tmp/a.png give "plots/a.png".
  const std::string path = normalize_artifact_file(dir.empty() ? name : dir + "/" + name);
  // The file is read before the run is looked up, so a read failure is reported even for an
  // unknown run.
  std::string bytes = read_local_file(local_file);
  find(run.run_id);
  artifacts_[run.run_id][path] = bytes;
  RecordedCall call = make_call(RecordedCall::Kind::log_artifact, run.run_id);
  call.artifact_file = path;
  call.bytes = std::move(bytes);
  call.from_local_file = true;
  calls_.push_back(std::move(call));
}

}  // namespace kalvorcore::tracking
