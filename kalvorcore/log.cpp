/*
 * Runs the "Kalvor" channel as one spdlog logger, created on first use. It feeds two sinks: one
 * writes timestamped lines to standard error, the other hands the bare message to the attached
 * callbacks. The logger's level filters messages for both sinks. The standard-error switch only
 * changes that sink's own level.
 */
#include "kalvorcore/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

namespace kalvorcore {
namespace {

// `off`, and any value not listed, maps to spdlog's off level.
spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::off:
      break;
  }
  return spdlog::level::off;
}

// spdlog's trace falls under debug and its critical under error, so every spdlog level maps to one
// of the five LogLevel values.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  if (level <= spdlog::level::debug) return LogLevel::debug;
  if (level == spdlog::level::info) return LogLevel::info;
  if (level == spdlog::level::warn) return LogLevel::warning;
  if (level <= spdlog::level::critical) return LogLevel::error;
  return LogLevel::off;
}

// Forwards every message to the attached callbacks.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Ids start at 1 and grow with each attachment. The lock is base_sink's own `mutex_`, which
  // spdlog already holds while `sink_it_` runs.
  int add(LogCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.emplace(++last_id_, std::move(callback));
    return last_id_;
  }
  void remove(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(id);
  }

 protected:
  // Runs with `mutex_` held, so a callback must not attach or detach callbacks. Callbacks run in
  // id order, which is attachment order.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (const auto& [id, callback] : callbacks_) callback(from_spdlog(msg.level), text);
  }
  void flush_() override {}

 private:
  std::map<int, LogCallback> callbacks_;
  int last_id_ = 0;
};

struct Channel {
  std::shared_ptr<CallbackSink> callbacks = std::make_shared<CallbackSink>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> to_stderr = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;

  Channel() {
    // The pattern applies only to the standard-error sink; callbacks get the raw payload without
    // timestamp or level.
    to_stderr->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
    logger = std::make_shared<spdlog::logger>("Kalvor", spdlog::sinks_init_list{to_stderr, callbacks});
    logger->set_level(spdlog::level::info);
  }
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
Channel& channel() {
  static Channel instance;
  return instance;
}

}  // namespace

int add_log_callback(LogCallback callback) { return channel().callbacks->add(std::move(callback)); }
void remove_log_callback(int id) { channel().callbacks->remove(id); }
void set_log_level(LogLevel level) { channel().logger->set_level(to_spdlog(level)); }
LogLevel log_level() { return from_spdlog(channel().logger->level()); }

void set_log_to_stderr(bool enabled) {
  // Trace lets through everything the logger passes. Off silences standard error while callbacks
  // still receive messages.
  channel().to_stderr->set_level(enabled ? spdlog::level::trace : spdlog::level::off);
}

namespace log {
// `should_log` checks only the logger's level, not the sinks' levels.
bool enabled(LogLevel level) { return channel().logger->should_log(to_spdlog(level)); }
// The message goes in as a "{}" argument, so braces inside it are not read as format fields.
void debug(std::string_view message) { channel().logger->debug("{}", message); }
void info(std::string_view message) { channel().logger->info("{}", message); }
void warning(std::string_view message) { channel().logger->warn("{}", message); }
void error(std::string_view message) { channel().logger->error("{}", message); }
}  // namespace log

}  // namespace kalvorcore
