#pragma once

// Small builders shared by the tests of the data set aspect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::testing::data_evaluation {

using Floats = std::vector<double>;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// The configuration the aspect reads: the language object and the fairness switch.
inline Value config(bool fairness, const char* language = "en") {
  return Value::dict({{"language", Value(std::make_shared<language::Language>(Value(language)))},
                      {"fairness", Value::dict({{"examine", fairness}})}});
}

inline std::string snippet(const List& path) { return language::Language(Value("en"))[path]; }
inline std::string recommendation(const std::string& name) {
  return snippet(List{Value("data_evaluation"), Value("recommendations"), Value(name)});
}

// A score node without spline: the raw measure (clamped to 0..1) times 10.
inline Value linear_node(double weight, bool invert = false) {
  return Value::dict({{"weight", weight}, {"invert", invert}});
}
inline Value bands() { return Value::dict({{"good", Value::list({7.0, 10.0})}, {"medium", Value::list({4.0, 7.0})}}); }

// The aspect's own stored settings, decoded.
inline Value stored_settings(std::string_view blob) {
  return evaluation::data_evaluation::DataEvaluation()._decode_settings(blob);
}

inline std::vector<std::string> keys(const Dict& d) { return d.keys(); }

inline List texts(std::initializer_list<const char*> items) {
  List out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

}  // namespace kalvorcore::testing::data_evaluation
