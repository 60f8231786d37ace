#pragma once

#include "tests/platform/tracking/support.hpp"

namespace kalvorcore::mlflow_test {

using tracking::test::ScopedEnv;
using tracking::test::TempDir;

}  // namespace kalvorcore::mlflow_test
