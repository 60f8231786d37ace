/*
 * Keeps MLflow experiments and runs as folders and YAML files under one root, in the layout
 * MLflow's own tools read. Each public method runs its disk work inside on_disk, so file-system
 * errors come out as the OSError kind of their errno and bad YAML comes out as MlflowException.
 * Experiments are found by scanning the root and .trash for meta.yaml files. Runs are found either
 * by scanning every experiment folder for the run id, or directly through the experiment id a
 * RunInfo carries. A run's meta.yaml is always written whole by emit_run_meta and read back by
 * parse_run_meta, so update_run rewrites the file rather than patching it.
 */
#include "kalvorcore/platform/tracking/FileStore.hpp"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "kalvorcore/platform/tracking/local_artifacts.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/tracking/uri.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::tracking {
namespace fs = std::filesystem;
namespace {

// The constructor creates this experiment id and name when the root has no 0/meta.yaml. After
// that, lookups treat it like any other experiment.
constexpr const char* default_experiment_id = "0";
constexpr const char* default_experiment_name = "Default";
// Folder under the root that holds deleted experiments. Run and experiment-folder scans skip it,
// but name and id scans include it.
constexpr const char* trash_folder = ".trash";

// Runs a file-system step and reports its failure as the OSError kind of its errno, with the
// system's reason.
template <class F>
decltype(auto) on_disk(F&& step) {
  // decltype(auto) keeps the step's own return type, void included, so one wrapper serves readers
  // and writers. Other exceptions, such as MlflowException from validation, pass through
  // unchanged.
  try {
    return step();
  } catch (const fs::filesystem_error& error) {
    // Only the errno value and the failing path go to raise_file_error, not the library's whole
    // message.
    raise_file_error(error.code().value(), error.path1());
  } catch (const YAML::Exception& error) {
    throw MlflowException(std::string("Malformed meta.yaml in the MLflow file store: ") + error.what());
  }
}

// The file is read as text first, so a read failure comes through read_local_file. A parse failure
// comes out as YAML::Exception, which on_disk turns into the malformed meta.yaml message.
YAML::Node read_yaml(const fs::path& path) { return YAML::Load(read_local_file(path)); }

std::string text_field(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  // A missing key and an explicit null both give an empty string, which callers treat as absent.
  // For example, run_id falls back to run_uuid, and an empty artifact_location falls back to the
  // run's own folder. A non-string scalar, such as a numeric experiment_id, is read as its text.
  return value && !value.IsNull() ? value.as<std::string>() : std::string();
}

// PyYAML reads double-quoted scalars as text, so ids such as "0" stay texts for MLflow.
void put_text(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

// Keys are written in alphabetical order. Tags is always an empty flow list, and entry point,
// source name and source version are always empty; tags live as files under tags/ instead.
std::string emit_run_meta(const RunInfo& run) {
  YAML::Emitter out;
  // A run without end_time is written as lowercase null, which parse_run_meta reads back as no end
  // time.
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  put_text(out, "artifact_uri", run.artifact_uri);
  out << YAML::Key << "end_time" << YAML::Value;
  if (run.end_time) {
    out << *run.end_time;
  } else {
    out << YAML::Null;
  }
  put_text(out, "entry_point_name", "");
  put_text(out, "experiment_id", run.experiment_id);
  put_text(out, "lifecycle_stage", run.lifecycle_stage);
  put_text(out, "run_id", run.run_id);
  put_text(out, "run_name", run.run_name);
  // run_uuid repeats run_id, and parse_run_meta accepts either.
  put_text(out, "run_uuid", run.run_id);
  put_text(out, "source_name", "");
  out << YAML::Key << "source_type" << YAML::Value << 4;  // SourceType.LOCAL
  put_text(out, "source_version", "");
  out << YAML::Key << "start_time" << YAML::Value << run.start_time;
  out << YAML::Key << "status" << YAML::Value << static_cast<int>(run.status);
  out << YAML::Key << "tags" << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  put_text(out, "user_id", run.user_id);
  out << YAML::EndMap;
  // The emitter's text has no final newline, so one is appended.
  return std::string(out.c_str()) + "\n";
}

RunInfo parse_run_meta(const YAML::Node& meta) {
  RunInfo run;
  run.run_id = text_field(meta, "run_id");
  if (run.run_id.empty()) run.run_id = text_field(meta, "run_uuid");
  run.experiment_id = text_field(meta, "experiment_id");
  run.run_name = text_field(meta, "run_name");
  run.user_id = text_field(meta, "user_id");
  run.artifact_uri = text_field(meta, "artifact_uri");
  run.lifecycle_stage = text_field(meta, "lifecycle_stage");
  // When start_time is absent or null it keeps RunInfo's default. When end_time is absent or null
  // it stays empty, marking a run that has not ended.
  if (meta["start_time"] && !meta["start_time"].IsNull()) run.start_time = meta["start_time"].as<std::int64_t>();
  if (meta["end_time"] && !meta["end_time"].IsNull()) run.end_time = meta["end_time"].as<std::int64_t>();
  // A missing status reads as 1. A value outside 1..5, for example 7, throws instead of being cast
  // to a RunStatus the code does not list.
  const int status = meta["status"] ? meta["status"].as<int>() : 1;
  if (status < 1 || status > 5)
    throw MlflowException("Run meta.yaml holds the unknown status " + std::to_string(status));
  run.status = static_cast<RunStatus>(status);
  return run;
}

void write_tag(const fs::path& run_dir, const Tag& tag) {
  // The key is checked before it becomes a path, then normalised, so a key holding "/" makes
  // sub-folders under tags/. The tag's value is the file's whole content.
  validate_key(tag.key, KeyKind::tag);
  const fs::path path = run_dir / "tags" / fs::path(normalize_artifact_file(tag.key));
  create_folders(path.parent_path());
  write_file_atomically(path, tag.value);
}

}  // namespace

FileStore::FileStore(const fs::path& root) : root_(fs::absolute(root).lexically_normal()) {
  // The store's own folders are the store: a failure to make them names the store's root.
  std::error_code error;
  // The error_code overloads are used so that a failure names root_ rather than whichever sub-path
  // the library reports.
  fs::create_directories(root_, error);
  // .trash is only attempted after the root succeeded, so the first error stops the chain and is
  // the one reported.
  if (!error) fs::create_directories(root_ / trash_folder, error);
  if (error) raise_file_error(error.value(), root_);
  on_disk([&] {
    // The default experiment is written only when its meta.yaml is missing, so reopening a store
    // keeps its creation time and name.
    if (!fs::exists(root_ / default_experiment_id / "meta.yaml")) {
      fs::create_directories(root_ / default_experiment_id);
      write_experiment(default_experiment_id, default_experiment_name);
    }
  });
}

std::string FileStore::describe() const { return path_to_file_uri(root_); }

void FileStore::write_experiment(const std::string& id, const std::string& name) {
  // Creation time and last update time share one timestamp. artifact_location is the experiment
  // folder as a file URI, and create_run uses it as the base for run artifacts. The folder must
  // already exist before this is called.
  const std::int64_t now = now_ms();
  YAML::Emitter out;
  out << YAML::BeginMap;
  put_text(out, "artifact_location", path_to_file_uri(root_ / id));
  out << YAML::Key << "creation_time" << YAML::Value << now;
  put_text(out, "experiment_id", id);
  out << YAML::Key << "last_update_time" << YAML::Value << now;
  put_text(out, "lifecycle_stage", "active");
  put_text(out, "name", name);
  out << YAML::EndMap;
  write_file_atomically(root_ / id / "meta.yaml", std::string(out.c_str()) + "\n");
}

std::optional<FileStore::Experiment> FileStore::find_experiment(const std::string& name) const {
  // MLflow deletes an experiment by moving its folder into .trash; the name stays taken.
  for (const fs::path& folder : {root_, root_ / trash_folder}) {
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const fs::path meta_path = entry.path() / "meta.yaml";
      // Plain files, the .trash folder itself and folders without meta.yaml are skipped. Any
      // folder name is accepted, not only numeric ones.
      if (!entry.is_directory() || entry.path().filename() == trash_folder || !fs::exists(meta_path)) continue;
      const YAML::Node meta = read_yaml(meta_path);
      if (text_field(meta, "name") != name) continue;
      // An experiment counts as deleted when it sits in .trash or its lifecycle_stage is
      // "deleted". The root is scanned before .trash, and the first name match in directory order
      // wins.
      return Experiment{text_field(meta, "experiment_id"),
                        folder != root_ || text_field(meta, "lifecycle_stage") == "deleted"};
    }
  }
  return std::nullopt;
}

std::optional<std::string> FileStore::get_experiment_id_by_name(const std::string& name) {
  return on_disk([&]() -> std::optional<std::string> {
    const std::optional<Experiment> found = find_experiment(name);
    // A deleted experiment gives no id here, even though its name still blocks create_experiment.
    if (!found || found->deleted) return std::nullopt;
    return found->id;
  });
}

std::string FileStore::create_experiment(const std::string& name) {
  // An empty name is rejected before any disk access.
  if (name.empty()) throw ValueError("Invalid experiment name: ''. An experiment needs a name.");
  return on_disk([&] {
    if (const std::optional<Experiment> found = find_experiment(name)) {
      if (found->deleted) {
        throw MlflowException("Experiment '" + name +
                              "' already exists in deleted state. Restore it, or remove it for good from the .trash "
                              "folder of " +
                              describe() + ", to use the name again.");
      }
      throw MlflowException("Experiment '" + name + "' already exists in the store " + describe());
    }
    // Ids count up from the largest numeric one, deleted experiments included (MLflow keeps
    // their ids); creating the folder claims the id even when another process creates
    // experiments at the same time.
    long long next = 1;
    for (const fs::path& folder : {root_, root_ / trash_folder}) {
      if (!fs::is_directory(folder)) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string id = entry.path().filename().string();
        // Only names of 1 to 17 digits count, which keeps stoll in range. For example, folders 0
        // and 3 plus .trash/7 give next = 8; a folder named "Default" is ignored.
        if (!id.empty() && id.size() < 18 && id.find_first_not_of("0123456789") == std::string::npos) {
          next = std::max(next, std::stoll(id) + 1);
        }
      }
    }
    // create_directory returns false when the folder already exists, so a folder made meanwhile by
    // another process just moves next on. An id already present in .trash is skipped as well.
    while (fs::exists(root_ / trash_folder / std::to_string(next)) ||
           !fs::create_directory(root_ / std::to_string(next))) {
      ++next;
    }
    const std::string id = std::to_string(next);
    write_experiment(id, name);
    return id;
  });
}

RunInfo FileStore::create_run(const std::string& experiment_id, const std::string& run_name, const std::string& user_id,
                              std::int64_t start_time, const std::vector<Tag>& tags) {
  // The id is checked before it becomes a path segment.
  validate_experiment_id(experiment_id);
  return on_disk([&] {
    const fs::path experiment_meta = root_ / experiment_id / "meta.yaml";
    if (!fs::exists(experiment_meta)) {
      throw MlflowException("Could not find experiment with ID " + experiment_id + " in " + describe());
    }
    const YAML::Node experiment = read_yaml(experiment_meta);
    // The experiment's meta.yaml is read once here; it supplies both the deleted check and the
    // artifact location.
    if (text_field(experiment, "lifecycle_stage") == "deleted") {
      throw MlflowException("The experiment " + experiment_id + " is deleted; runs cannot be created in it");
    }
    RunInfo run;
    run.run_id = new_run_id();
    run.experiment_id = experiment_id;
    run.run_name = run_name;
    run.user_id = user_id;
    run.status = RunStatus::running;
    run.start_time = start_time;
    const fs::path dir = root_ / experiment_id / run.run_id;
    // As MLflow does: the run's artifacts live under its experiment's artifact location.
    std::string location = text_field(experiment, "artifact_location");
    while (!location.empty() && location.back() == '/') location.pop_back();
    // Trailing slashes are trimmed first, so a location ending in "/" still gives "<location>/<run
    // id>/artifacts". With no location, the run's own artifacts folder is used.
    run.artifact_uri =
        location.empty() ? path_to_file_uri(dir / "artifacts") : location + "/" + run.run_id + "/artifacts";
    // A run folder without a complete meta.yaml is no run: one that cannot be written in
    // full (a full disk) is removed again rather than left behind at every attempt.
    try {
      // Sub-folders are made before meta.yaml and tags after it. Any failure in this block removes
      // the whole run folder and rethrows the original error.
      for (const char* sub : {"metrics", "params", "tags", "artifacts"}) create_folders(dir / sub);
      write_file_atomically(dir / "meta.yaml", emit_run_meta(run));
      for (const Tag& tag : tags) write_tag(dir, tag);
    } catch (...) {
      std::error_code ignored;
      // Errors from the clean-up are ignored so they cannot replace the first failure.
      fs::remove_all(dir, ignored);
      throw;
    }
    return run;
  });
}

fs::path FileStore::find_run_dir(const std::string& run_id) const {
  // The id is checked before it becomes a path segment.
  validate_run_id(run_id);
  // Every experiment folder in the root is scanned, so a run is found without knowing its
  // experiment. Runs of experiments in .trash are not found, and the first match in directory
  // order wins.
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
    if (!entry.is_directory() || entry.path().filename() == trash_folder) continue;
    if (fs::exists(entry.path() / run_id / "meta.yaml")) return entry.path() / run_id;
  }
  throw MlflowException("Run '" + run_id + "' not found in " + describe());
}

RunInfo FileStore::get_run(const std::string& run_id) {
  return on_disk([&] {
    const fs::path dir = find_run_dir(run_id);
    RunInfo run = parse_run_meta(read_yaml(dir / "meta.yaml"));
    // An empty run_name in meta.yaml falls back to the mlflow.runName tag file, whose whole
    // content is the name.
    if (run.run_name.empty() && fs::exists(dir / "tags" / "mlflow.runName")) {
      run.run_name = read_local_file(dir / "tags" / "mlflow.runName");
    }
    return run;
  });
}

void FileStore::update_run(const std::string& run_id, RunStatus status, std::optional<std::int64_t> end_time) {
  on_disk([&] {
    const fs::path dir = find_run_dir(run_id);
    // The current meta.yaml is read, its status and end_time replaced, and the full file
    // rewritten. A nullopt end_time writes null, clearing an earlier end.
    RunInfo run = parse_run_meta(read_yaml(dir / "meta.yaml"));
    run.status = status;
    run.end_time = end_time;
    write_file_atomically(dir / "meta.yaml", emit_run_meta(run));
  });
}

fs::path FileStore::run_dir(const RunInfo& run) const {
  validate_experiment_id(run.experiment_id);
  validate_run_id(run.run_id);
  // Unlike find_run_dir, this uses the experiment id the RunInfo carries, so there is no scan. The
  // meta.yaml check stops a stale RunInfo from logging into a run folder that does not exist.
  const fs::path dir = root_ / run.experiment_id / run.run_id;
  if (!fs::exists(dir / "meta.yaml")) throw MlflowException("Run '" + run.run_id + "' not found in " + describe());
  return dir;
}

void FileStore::log_metric(const RunInfo& run, const Metric& metric) { log_metrics(run, {metric}); }

void FileStore::log_metrics(const RunInfo& run, const std::vector<Metric>& metrics) {
  // Every key is checked before any disk work, so one bad key means none of the batch is logged.
  for (const Metric& metric : metrics) validate_metric_key(metric.key);
  on_disk([&] {
    const fs::path dir = run_dir(run);
    for (const Metric& metric : metrics) {
      // A "/" in the key makes sub-folders. Each value is one appended line; for example,
      // timestamp 1000 and step 3 give "1000 <value> 3".
      const fs::path path = dir / "metrics" / fs::path(metric.key);
      create_folders(path.parent_path());
      append_to_file(path, std::to_string(metric.timestamp) + ' ' + repr_float(metric.value) + ' ' +
                               std::to_string(metric.step) + '\n');
    }
  });
}

void FileStore::log_artifact_bytes(const RunInfo& run, const std::string& artifact_file, std::string_view bytes) {
  on_disk([&] {
    // Called only to check that the run exists. The bytes go to the local folder that the run's
    // artifact_uri names, which need not be under the run folder.
    run_dir(run);
    write_local_artifact(local_artifact_root(run.artifact_uri), artifact_file, bytes);
  });
}

void FileStore::log_artifact_file(const RunInfo& run, const fs::path& local_file, const std::string& artifact_dir) {
  on_disk([&] {
    run_dir(run);
    copy_local_artifact(local_artifact_root(run.artifact_uri), local_file, artifact_dir);
  });
}

}  // namespace kalvorcore::tracking
