/*
 * Implements stack-trace capture and the exit handling of the error guard. Frames sit behind a
 * shared pointer, so copying an error shares its trace. handle_guarded_error either rethrows the
 * in-flight object or raises a prefixed rebuild that carries the original trace.
 * handle_foreign_error first maps a standard exception onto the nearest kind, then raises the
 * prefixed rebuild. handle_guarded_error must run inside a catch handler, because it rethrows with
 * a bare throw.
 */
#include "kalvorcore/errors/exceptions.hpp"

#include <boost/stacktrace.hpp>
#include <filesystem>
#include <future>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

#include "kalvorcore/errors/os_error.hpp"

namespace kalvorcore {

struct StackTrace::Impl {
  boost::stacktrace::stacktrace frames;
};

StackTrace StackTrace::capture(std::size_t skip) {
  StackTrace trace;
  auto impl = std::make_shared<Impl>();
  // +1 skips this function itself.
  impl->frames = boost::stacktrace::stacktrace(skip + 1, static_cast<std::size_t>(-1));
  trace.impl_ = std::move(impl);
  return trace;
}

std::string StackTrace::to_string() const {
  // A default-constructed trace has no Impl, so it reports empty text and size 0.
  if (!impl_) return {};
  std::ostringstream out;
  out << impl_->frames;
  return out.str();
}

std::size_t StackTrace::size() const { return impl_ ? impl_->frames.size() : 0; }

// Skip 1 also drops the constructor's own frame, so the trace starts where the error was built.
Error::Error(std::string message) : message_(std::move(message)), trace_(StackTrace::capture(1)) {}

Error::~Error() = default;

std::unique_ptr<Error> Error::rebuild(std::string message) const {
  return std::make_unique<Error>(std::move(message));
}

void Error::raise() const { throw *this; }

bool _is_error_expected(const Error& error) noexcept { return error.expected(); }

bool _has_been_processed(const Error& error) noexcept { return error.thrown_by_kalvor(); }

namespace detail {

void handle_guarded_error(Error& error) {
  if (_has_been_processed(error) || _is_error_expected(error) ||
      dynamic_cast<const ImportError*>(&error) != nullptr) {
    // The bare throw rethrows the original object with its dynamic type intact, now marked, so
    // outer guards pass it through.
    error.mark_thrown_by_kalvor();
    throw;
  }
  // Example: KeyError "x" becomes a new KeyError whose message is the prefix followed by "x".
  // rebuild gave it a fresh trace, so the original trace is copied over it.
  std::unique_ptr<Error> rewritten = error.rebuild(std::string(unexpected_error_prefix) + error.message());
  rewritten->set_stack_trace(error.stack_trace());
  rewritten->mark_thrown_by_kalvor();
  rewritten->raise();
  __builtin_unreachable();  // raise() never returns; the compiler cannot see through the virtual call
}

namespace {

// The nearest kind of a standard library or third-party exception.
std::unique_ptr<Error> translate(const std::exception& error) {
  std::string message = error.what();
  // Filesystem and stream failures derive from system_error, so they must be tested first. Only
  // filesystem_error gets the errno-specific kind.
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr ||
      dynamic_cast<const std::ios_base::failure*>(&error) != nullptr) {
    const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    // Both categories hold errno values on this platform.
    if (fs != nullptr) return errors::os_error_of(fs->code().value(), message);
    return std::make_unique<OSError>(message);
  }
  if (dynamic_cast<const std::system_error*>(&error) != nullptr) return std::make_unique<OSError>(message);
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return std::make_unique<IndexError>(message);
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
      dynamic_cast<const std::domain_error*>(&error) != nullptr ||
      dynamic_cast<const std::length_error*>(&error) != nullptr ||
      dynamic_cast<const std::regex_error*>(&error) != nullptr)
    return std::make_unique<ValueError>(message);
  if (dynamic_cast<const std::bad_cast*>(&error) != nullptr ||
      dynamic_cast<const std::bad_variant_access*>(&error) != nullptr ||
      dynamic_cast<const std::bad_typeid*>(&error) != nullptr)
    return std::make_unique<TypeError>(message);
  if (dynamic_cast<const std::range_error*>(&error) != nullptr ||
      dynamic_cast<const std::overflow_error*>(&error) != nullptr ||
      dynamic_cast<const std::underflow_error*>(&error) != nullptr)
    return std::make_unique<ValueError>(message);
  // Any other std::exception, bad_alloc included, becomes RuntimeError.
  return std::make_unique<RuntimeError>(message);
}

}  // namespace

void handle_foreign_error(const std::exception& error) {
  std::unique_ptr<Error> kind = translate(error);
  // The rewritten error keeps its own fresh trace, since a foreign exception carries none.
  std::unique_ptr<Error> rewritten = kind->rebuild(std::string(unexpected_error_prefix) + kind->message());
  rewritten->mark_thrown_by_kalvor();
  rewritten->raise();
  __builtin_unreachable();  // raise() never returns; the compiler cannot see through the virtual call
}

// Only the message carries over; the ImportError's marks and trace are dropped.
void handle_import_error(const ImportError& error) { throw ModuleNotFoundError(error.message()); }

}  // namespace detail
}  // namespace kalvorcore
