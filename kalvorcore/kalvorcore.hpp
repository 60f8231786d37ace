#pragma once

// kalvorcore: evaluation of machine-learning models from their predictions and the
// ground truth (data set, performance, calibration, fairness).

#include "kalvorcore/errors/KalvorInternalError.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/errors/import_exception_wrapper.hpp"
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

}  // namespace kalvorcore
