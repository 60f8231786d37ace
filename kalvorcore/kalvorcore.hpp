#pragma once

// kalvorcore: evaluation of machine-learning models from their predictions and the
// ground truth (data set, performance, calibration, fairness).

#include <utility>

#include "kalvorcore/errors/KalvorInternalError.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/io/pandas_json_write.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/mlflow.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/service.hpp"

namespace kalvorcore {

inline constexpr const char* name = "kalvorcore";
inline constexpr const char* version = "0.2.1";

// Runs `body`, which initialises a runtime facility (fonts, embedded resources, the HTTP
// client, ...). An ImportError leaving it becomes a new ModuleNotFoundError with the same
// message and no marks; every other error passes unchanged.
template <class F>
decltype(auto) import_exception_wrapper(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const ImportError& error) {
    detail::handle_import_error(error);
  }
}

}  // namespace kalvorcore
