#pragma once

// The import guard: the runtime facilities a call sets up on first use (fonts, embedded
// resources, the HTTP client, ...) report a failure to load as ModuleNotFoundError.

#include <utility>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore {

// Runs `body`, which initialises a runtime facility. An ImportError leaving it becomes a new
// ModuleNotFoundError with the same message and no marks; every other error passes unchanged.
template <class F>
decltype(auto) import_exception_wrapper(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const ImportError& error) {
    detail::handle_import_error(error);
  }
}

}  // namespace kalvorcore
