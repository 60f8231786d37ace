#pragma once

// The library's log channel "Kalvor": progress at info level, tolerated data problems at
// warning level, failures the library reports before it raises them at error level, per-image
// details of box matching at debug level.
//
// By default messages at info level and above go to standard error. A host (or a test)
// can attach callbacks that receive every message the channel lets through, and change
// the channel's level. Callbacks run synchronously on the logging thread.

#include <functional>
#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"

namespace kalvorcore {

enum class LogLevel { debug, info, warning, error, off };

using LogCallback = std::function<void(LogLevel level, std::string_view message)>;

// Attaches `callback`; the returned id detaches it again.
KALVOR_API int add_log_callback(LogCallback callback);
KALVOR_API void remove_log_callback(int id);
// Messages below `level` are dropped everywhere (default: info).
KALVOR_API void set_log_level(LogLevel level);
KALVOR_API LogLevel log_level();
// Whether the standard-error sink is attached (default: true).
KALVOR_API void set_log_to_stderr(bool enabled);

namespace log {
KALVOR_API bool enabled(LogLevel level);
KALVOR_API void debug(std::string_view message);
KALVOR_API void info(std::string_view message);
KALVOR_API void warning(std::string_view message);
KALVOR_API void error(std::string_view message);
}  // namespace log

}  // namespace kalvorcore
