#pragma once

// MLflow's local file store, laid out so that MLflow's own tools (UI, client, `mlflow ui
// --backend-store-uri`) read it:
//
//   <root>/.trash/
//   <root>/<experiment id>/meta.yaml           artifact_location, creation_time, experiment_id,
//                                              last_update_time, lifecycle_stage, name
//   <root>/<experiment id>/<run id>/meta.yaml  artifact_uri, end_time, entry_point_name,
//                                              experiment_id, lifecycle_stage, run_id, run_name,
//                                              run_uuid, source_name, source_type, source_version,
//                                              start_time, status (1..5), tags, user_id
//   <run>/metrics/<key>                        one line per value: "timestamp value step"; a "/"
//                                              in the key makes sub-folders
//   <run>/params/, <run>/tags/<key>            one file per entry, holding the value
//   <run>/artifacts/                           the run's artifact root ("file:" URI), unless
//                                              the experiment names another artifact_location
//   <root>/.trash/<experiment id>/             experiments MLflow deleted: their ids and names
//                                              stay taken
//
// The store folder is created on first use, with the experiment "Default" (id "0").

#include <filesystem>

#include "kalvorcore/platform/tracking/Backend.hpp"

namespace kalvorcore::tracking {

class KALVOR_API FileStore final : public Backend {
 public:
  // `root` is made absolute against the current directory. Creates the root, ".trash" and
  // the default experiment when missing; throws the OSError kind of the failure when that
  // fails, naming the absolute root for the store's folders ("[Errno 20] Not a directory:
  // '/data/a-file/mlruns'").
  explicit FileStore(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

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

 private:
  struct Experiment {
    std::string id;
    bool deleted = false;
  };
  // The experiment named `name`, active or deleted (in .trash), or none.
  std::optional<Experiment> find_experiment(const std::string& name) const;
  std::filesystem::path run_dir(const RunInfo& run) const;
  std::filesystem::path find_run_dir(const std::string& run_id) const;
  void write_experiment(const std::string& id, const std::string& name);

  std::filesystem::path root_;
};

}  // namespace kalvorcore::tracking
