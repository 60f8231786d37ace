#pragma once

// An in-memory backend that keeps every call made to it, in order, for tests of code that
// logs into a run. Experiments and runs live in memory; artifacts are kept as bytes (a
// logged local file is read when it is logged, so it may be removed afterwards).

#include <map>
#include <string>
#include <vector>

#include "kalvorcore/platform/tracking/Backend.hpp"

namespace kalvorcore::tracking {

struct RecordedCall {
  enum class Kind { create_experiment, create_run, update_run, log_metric, log_metrics, log_artifact };
  Kind kind = Kind::log_metric;
  std::string run_id;                 // every kind but create_experiment
  std::string name;                   // create_experiment: the name; create_run: the run name
  std::string experiment_id;          // create_experiment, create_run
  RunStatus status = RunStatus::running;  // update_run
  std::vector<Metric> metrics;        // log_metric (one), log_metrics (possibly none)
  std::string artifact_file;          // log_artifact: the normalised path inside the run
  std::string bytes;                  // log_artifact: the content
  bool from_local_file = false;       // log_artifact: copied from a local file
};

class KALVOR_API RecordingBackend final : public Backend {
 public:
  // Holds the experiment "Default" with id "0".
  RecordingBackend();

  const std::vector<RecordedCall>& calls() const { return calls_; }
  // The calls that log into runs (log_metric, log_metrics, log_artifact), in order.
  std::vector<RecordedCall> logging_calls() const;
  void clear_calls() { calls_.clear(); }
  // The latest content of every artifact, by run id and artifact path.
  const std::map<std::string, std::map<std::string, std::string>>& artifacts() const { return artifacts_; }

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
  RunInfo& find(const std::string& run_id);

  std::vector<std::pair<std::string, std::string>> experiments_;  // id, name
  std::map<std::string, RunInfo> runs_;
  std::map<std::string, std::map<std::string, std::string>> artifacts_;
  std::vector<RecordedCall> calls_;
};

}  // namespace kalvorcore::tracking
