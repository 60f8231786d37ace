#pragma once

// The library's error taxonomy and its error policy.
//
// Every error the library raises derives from `Error` (itself a `std::exception`).
// Kinds mirror the usual vocabulary: ValueError, TypeError, KeyError, SyntaxError, ... . Two marks
// travel with an error object:
//   expected          the library rejects the caller's input, configuration or request;
//                     the message is the whole diagnosis (set by `_expected_error`).
//   thrown_by_kalvor  the policy has dealt with this error; outer guards pass it on.
//
// `_basic_exception_wrapper(f)` runs `f` and lets expected errors, import errors and
// already processed errors pass unchanged (marked `thrown_by_kalvor`); any other error
// becomes a new error of the same kind whose message is
// "Dear Lord, please fix the following error: " + the original message, carrying the
// original stack trace. Foreign `std::exception`s are first translated to the nearest
// kind. Anything not derived from `std::exception` (forced unwinding included) passes
// every guard untouched.
//
// `import_exception_wrapper(f)` (import_exception_wrapper.hpp) turns an ImportError leaving `f`
// into a new ModuleNotFoundError with the same message.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kalvorcore/export.hpp"

namespace kalvorcore {

// A stack trace captured where an error was built. Cheap to copy (shared).
class KALVOR_API StackTrace {
 public:
  // Captures the calling thread's stack, skipping `skip` innermost frames.
  static StackTrace capture(std::size_t skip = 0);
  StackTrace() = default;
  // One frame per line: "#i address in function at file:line" as far as known.
  std::string to_string() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class KALVOR_API Error : public std::exception {
 public:
  explicit Error(std::string message);
  ~Error() override;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The kind's name as users know it: "ValueError", "KeyError", ...
  virtual const char* kind() const noexcept { return "Exception"; }

  bool expected() const noexcept { return expected_; }
  // True when this object, or its kind, bears the mark.
  virtual bool thrown_by_kalvor() const noexcept { return thrown_by_kalvor_; }
  void mark_expected() noexcept { expected_ = true; }
  void mark_thrown_by_kalvor() noexcept { thrown_by_kalvor_ = true; }

  const StackTrace& stack_trace() const noexcept { return trace_; }
  void set_stack_trace(StackTrace trace) { trace_ = std::move(trace); }

  // A new error of exactly this kind with `message` and no marks (stack trace fresh).
  virtual std::unique_ptr<Error> rebuild(std::string message) const;
  // Throws a copy of this error as its dynamic kind.
  [[noreturn]] virtual void raise() const;

 private:
  std::string message_;
  bool expected_ = false;
  bool thrown_by_kalvor_ = false;
  StackTrace trace_;
};

// Defines an error kind `Name` derived from `Base` that rebuilds and raises as itself.
#define KALVOR_DEFINE_ERROR_KIND(Name, Base)                                              \
  class KALVOR_API Name : public Base {                                                   \
   public:                                                                                \
    explicit Name(std::string message = "") : Base(std::move(message)) {}                 \
    const char* kind() const noexcept override { return #Name; }                          \
    std::unique_ptr<Error> rebuild(std::string message) const override {                  \
      return std::make_unique<Name>(std::move(message));                                  \
    }                                                                                     \
    [[noreturn]] void raise() const override { throw *this; }                             \
  }

KALVOR_DEFINE_ERROR_KIND(ValueError, Error);
KALVOR_DEFINE_ERROR_KIND(TypeError, Error);
KALVOR_DEFINE_ERROR_KIND(KeyError, Error);
KALVOR_DEFINE_ERROR_KIND(IndexError, Error);
KALVOR_DEFINE_ERROR_KIND(RuntimeError, Error);
KALVOR_DEFINE_ERROR_KIND(NotImplementedError, RuntimeError);
KALVOR_DEFINE_ERROR_KIND(AttributeError, Error);
KALVOR_DEFINE_ERROR_KIND(AssertionError, Error);
KALVOR_DEFINE_ERROR_KIND(ZeroDivisionError, Error);
KALVOR_DEFINE_ERROR_KIND(SyntaxError, Error);
KALVOR_DEFINE_ERROR_KIND(OSError, Error);
KALVOR_DEFINE_ERROR_KIND(PermissionError, OSError);
KALVOR_DEFINE_ERROR_KIND(FileNotFoundError, OSError);
KALVOR_DEFINE_ERROR_KIND(FileExistsError, OSError);
KALVOR_DEFINE_ERROR_KIND(NotADirectoryError, OSError);
KALVOR_DEFINE_ERROR_KIND(ImportError, Error);
KALVOR_DEFINE_ERROR_KIND(ModuleNotFoundError, ImportError);

// Sets the mark `expected` on `error` and returns it: `throw _expected_error(ValueError("…"));`
template <class E>
E _expected_error(E error) {
  error.mark_expected();
  return error;
}

KALVOR_API bool _is_error_expected(const Error& error) noexcept;
KALVOR_API bool _has_been_processed(const Error& error) noexcept;

// The message prefix of a rewritten unexpected failure (ends in one blank).
inline constexpr std::string_view unexpected_error_prefix = "Dear Lord, please fix the following error: ";

namespace detail {
// Exit handling of the error guard for the exception being handled. Marks and rethrows
// the same object, or throws its rewritten form; never returns.
[[noreturn]] KALVOR_API void handle_guarded_error(Error& error);
// Translates a foreign std::exception into the nearest kind and rewrites it.
[[noreturn]] KALVOR_API void handle_foreign_error(const std::exception& error);
// Exit handling of the import guard.
[[noreturn]] KALVOR_API void handle_import_error(const ImportError& error);
}  // namespace detail

// Runs `body` under the error policy and returns what it returns.
template <class F>
decltype(auto) _basic_exception_wrapper(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (Error& error) {
    detail::handle_guarded_error(error);
  } catch (const std::exception& error) {
    detail::handle_foreign_error(error);
  }
}

}  // namespace kalvorcore
