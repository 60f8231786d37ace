/*
 * Helpers shared by the utils tests: color conversions, an exact-message error check and a fixture
 * that resets the charting settings.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::utils::testing {

// Splits a 0xRRGGBB value into red, green and blue scaled to 0..1 with full alpha; 0xFF8000 gives
// (1, 128/255, 0, 1).
inline plot::Rgba hex(unsigned v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1.0}; }

inline Value rgba_value(const plot::Rgba& c) { return Value::list({c.r, c.g, c.b, c.a}); }

// Prepends unexpected_error_prefix to the message.
inline std::string unexpected(const std::string& message) { return std::string(unexpected_error_prefix) + message; }

// Runs f and requires it to throw E with exactly this message; no throw is a test failure, and an
// exception of another type is not caught here and fails the test.
template <class E, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
  }
}

inline std::vector<std::string> keys(const Value& v) { return v.as_dict().keys(); }

// Settings of the charting facility back to its defaults around every test.
class ChartTest : public ::testing::Test {
 protected:
  // Resetting both before and after keeps one test's settings from leaking into the next, whatever
  // order the tests run in.
  void SetUp() override { plot::rcdefaults(); }
  void TearDown() override { plot::rcdefaults(); }
};

}  // namespace kalvorcore::utils::testing
