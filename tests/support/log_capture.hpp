#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/log.hpp"

namespace kalvorcore::testing {

// Collects the channel's messages while alive; lowers the level to `level` and restores it.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::pair<LogLevel, std::string>>& entries() const { return entries_; }
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(LogLevel level) const;
  bool contains(const std::string& text) const;
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<LogLevel, std::string>> entries_;
  LogLevel previous_;
  int id_;
};

}  // namespace kalvorcore::testing
