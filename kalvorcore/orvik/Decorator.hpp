#pragma once

// Argument checks for calibration entry points that receive dynamic values.
//
// The C++ signatures carry the type rules statically (bins: an integer or a list of integers;
// equal_intervals, detection: booleans; sample_threshold: an integer; a parametric input: a pair).
// Code that converts a dynamic value into these types reports a mismatch with these messages:
//   "arg 'bins' does not match one of types (<class 'int'>, <class 'tuple'>, <class 'list'>)"
//   "arg 'equal_intervals' does not match <class 'bool'>"
// Both raise AssertionError, marked expected.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kalvorcore::orvik {

// "<class 'int'>"
std::string type_text(std::string_view type_name);
// "(<class 'tuple'>, <class 'list'>)"
std::string types_text(std::initializer_list<std::string_view> type_names);

// AssertionError "arg '%s' does not match %s".
[[noreturn]] void raise_arg_mismatch(std::string_view parameter, std::string_view type_name);
// AssertionError "arg '%s' does not match one of types %s".
[[noreturn]] void raise_arg_mismatch_one_of(std::string_view parameter,
                                            std::initializer_list<std::string_view> type_names);

}  // namespace kalvorcore::orvik
