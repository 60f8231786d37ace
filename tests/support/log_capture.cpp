/*
 * A scoped log capture: the constructor saves the current level, sets the requested one and
 * registers a callback that appends each level and message to entries_, and the destructor
 * unregisters that callback by id_ before restoring the saved level.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>

namespace kalvorcore::testing {

LogCapture::LogCapture(LogLevel level) : previous_(log_level()) {
  set_log_level(level);
  // The callback holds `this`, which is why copying is deleted and the destructor must remove it
  // before entries_ goes away.
  id_ = add_log_callback([this](LogLevel l, std::string_view m) { entries_.emplace_back(l, std::string(m)); });
}

LogCapture::~LogCapture() {
  remove_log_callback(id_);
  set_log_level(previous_);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.first == level) out.push_back(e.second);
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.second.find(text) != std::string::npos; });
}

}  // namespace kalvorcore::testing
