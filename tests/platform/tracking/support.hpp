/*
 * Test helpers for the tracking client's tests: a temporary folder deleted on destruction, a
 * scoped environment variable that puts back its earlier state, a bundle that blanks every MLFLOW_
 * variable the client reads, and readers for a whole file, its lines and a folder tree. The scoped
 * types act only through construction and destruction. A test declares them before the code under
 * test, and they undo their changes in reverse order when the scope ends.
 */
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/platform/tracking/names.hpp"
#include "tests/support/file_size_limit.hpp"

namespace kalvorcore::tracking::test {

// A fresh folder under the system's temporary location, removed with its content.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("kalvor-tracking-" + new_run_id())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload swallows removal errors, so the destructor cannot throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, removes) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Only a variable that was set is recorded. That lets the destructor tell a variable that was
    // unset (unset it again) from one that was set (write the old text back).
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Copying is deleted so that the restore in the destructor runs once per ScopedEnv.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Clears every variable the client reads, so that the caller's shell does not leak in.
struct CleanTrackingEnv {
  ScopedEnv uri{"MLFLOW_TRACKING_URI", std::nullopt};
  ScopedEnv run{"MLFLOW_RUN_ID", std::nullopt};
  ScopedEnv experiment_id{"MLFLOW_EXPERIMENT_ID", std::nullopt};
  ScopedEnv experiment_name{"MLFLOW_EXPERIMENT_NAME", std::nullopt};
  ScopedEnv token{"MLFLOW_TRACKING_TOKEN", std::nullopt};
  ScopedEnv user{"MLFLOW_TRACKING_USERNAME", std::nullopt};
  ScopedEnv password{"MLFLOW_TRACKING_PASSWORD", std::nullopt};
  ScopedEnv insecure{"MLFLOW_TRACKING_INSECURE_TLS", std::nullopt};
  ScopedEnv cert{"MLFLOW_TRACKING_SERVER_CERT_PATH", std::nullopt};
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // Lines are split at '\n' and lose their terminator. A last line without a newline still counts,
  // and a file that cannot be opened yields an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every regular file below `root`, as paths relative to it, sorted.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // Checked first because recursive_directory_iterator throws on a missing root; a missing folder
  // reads as holding no files.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Sorted so that comparisons do not depend on the order in which the file system lists entries.
  std::sort(out.begin(), out.end());
  return out;
}

using kalvorcore::testing::FileSizeLimit;

}  // namespace kalvorcore::tracking::test
