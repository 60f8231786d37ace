#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "kalvorcore/platform/ndarray/NdArray.hpp"

namespace kalvorcore::testing {

// `f` raises an error of kind E with exactly `message`, marked expected.
template <class E, class F>
void ExpectError(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_TRUE(e.expected());
  }
}

// `f` raises an error of kind E with exactly `message`, without the expected mark.
template <class E, class F>
void ExpectPlainError(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_FALSE(e.expected());
  }
}

// The message of the error of kind E that `f` raises; "no error" when it raises none,
// "other error: ..." when it raises something else.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// Element-wise closeness in flat order; NaN matches NaN.
inline ::testing::AssertionResult Near(const NdArray<double>& got, const std::vector<double>& want,
                                       double tol = 1e-12) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double g = got.flat(i);
    const bool ok = (std::isnan(g) && std::isnan(want[i])) || g == want[i] || std::fabs(g - want[i]) <= tol;
    if (!ok) return ::testing::AssertionFailure() << "element " << i << ": " << g << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kalvorcore::testing
