/*
 * Test helpers that tie a side effect to an object's lifetime. TempDir creates a folder under the
 * system temporary directory, named from a new run id, and removes it with all its content on
 * destruction. ScopedEnv records a variable's prior value before setting or unsetting it, then
 * restores that value or unsets the variable when destroyed. Copying is deleted in both, so each
 * cleanup runs once.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kalvorcore/platform/tracking/names.hpp"

namespace kalvorcore::mlflow_test {

// A fresh folder under the system's temporary location, removed with its content.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("kalvor-mlflow-test-" + tracking::new_run_id())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, removes) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kalvorcore::mlflow_test
