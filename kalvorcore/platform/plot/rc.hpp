#pragma once

// Process-wide settings of the charting facility and style contexts.
//
// `rc()` maps the usual setting names ("font.size", "axes.prop_cycle", "figure.figsize",
// "boxplot.notch", …) to values. Every key that exists is in `rc_defaults()`: setting an
// unknown key raises KeyError, a value of the wrong kind TypeError. New figures and axes
// take a snapshot of the settings in force when they are created, and artists resolve
// their look when they are drawn into the model, so a figure rendered after its style
// context ended still looks as it did inside it.
//
// Settings are shared by the whole process: draw on one thread only.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/plot/colors.hpp"

namespace kalvorcore::plot {

// One setting value: a truth value, a number, a text (colours included), an RGBA
// quadruple, a list of numbers (sizes, limits) or a list of texts (the colour cycle).
class KALVOR_API RcValue {
 public:
  using Variant = std::variant<bool, double, std::string, Rgba, std::vector<double>,
                               std::vector<std::string>>;
  RcValue() : v_(false) {}
  RcValue(bool b) : v_(b) {}                                  // NOLINT
  RcValue(int i) : v_(static_cast<double>(i)) {}              // NOLINT
  RcValue(double d) : v_(d) {}                                // NOLINT
  RcValue(const char* s) : v_(std::string(s)) {}              // NOLINT
  RcValue(std::string s) : v_(std::move(s)) {}                // NOLINT
  RcValue(Rgba c) : v_(c) {}                                  // NOLINT
  RcValue(std::vector<double> v) : v_(std::move(v)) {}        // NOLINT
  RcValue(std::initializer_list<double> v) : v_(std::vector<double>(v)) {}
  RcValue(std::vector<std::string> v) : v_(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  // Typed reads; each raises TypeError naming `key` when the value is of another kind.
  bool as_bool(std::string_view key) const;
  double as_double(std::string_view key) const;
  const std::string& as_text(std::string_view key) const;
  Color as_color(std::string_view key) const;
  const std::vector<double>& as_doubles(std::string_view key) const;
  const std::vector<std::string>& as_texts(std::string_view key) const;
  friend bool operator==(const RcValue&, const RcValue&) = default;

 private:
  Variant v_;
};

class KALVOR_API RcParams {
 public:
  RcParams() = default;
  explicit RcParams(std::map<std::string, RcValue, std::less<>> values) : values_(std::move(values)) {}

  // Raises KeyError "'<key>' is not a valid rc parameter" for an unknown key.
  const RcValue& at(std::string_view key) const;
  // Validates the key (KeyError) and the kind of value against the default (TypeError);
  // an integer given for a number is accepted, so is a colour text or RGBA for a colour.
  void set(std::string_view key, RcValue value);
  bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }

  bool get_bool(std::string_view key) const { return at(key).as_bool(key); }
  double get_double(std::string_view key) const { return at(key).as_double(key); }
  const std::string& get_text(std::string_view key) const { return at(key).as_text(key); }
  Color get_color(std::string_view key) const { return at(key).as_color(key); }
  const std::vector<double>& get_doubles(std::string_view key) const { return at(key).as_doubles(key); }
  const std::vector<std::string>& get_texts(std::string_view key) const { return at(key).as_texts(key); }
  // The colour cycle ("axes.prop_cycle": a list of colour texts).
  const std::vector<std::string>& color_cycle() const { return get_texts("axes.prop_cycle"); }

  const std::map<std::string, RcValue, std::less<>>& values() const { return values_; }
  friend bool operator==(const RcParams&, const RcParams&) = default;

 private:
  std::map<std::string, RcValue, std::less<>> values_;
};

// The live settings of the process.
KALVOR_API RcParams& rc();
// The facility's own defaults (what "default" restores).
KALVOR_API const RcParams& rc_defaults();
// Resets every setting to its default.
KALVOR_API void rcdefaults();

// One entry of a style environment: the text "default" (every setting back to its
// default) or a mapping of settings applied on top.
class KALVOR_API RcEnvironmentItem {
 public:
  using Mapping = std::vector<std::pair<std::string, RcValue>>;
  // Raises ValueError unless `style` is "default".
  RcEnvironmentItem(const char* style);      // NOLINT
  RcEnvironmentItem(std::string style);      // NOLINT
  RcEnvironmentItem(Mapping settings);       // NOLINT
  RcEnvironmentItem(std::initializer_list<std::pair<std::string, RcValue>> settings)
      : settings_(settings) {}
  bool is_default() const { return is_default_; }
  const Mapping& settings() const { return settings_; }

 private:
  bool is_default_ = false;
  Mapping settings_;
};

// Applies an environment for the lifetime of the object: remembers every setting,
// applies the entries in order (a later one overriding an earlier one), and puts every
// setting back on destruction, also when an exception leaves the scope. A bad entry
// (unknown key, wrong kind) raises from the constructor with the settings already
// restored. Contexts nest.
class KALVOR_API rc_context {
 public:
  explicit rc_context(const std::vector<RcEnvironmentItem>& environment = {});
  ~rc_context();
  rc_context(const rc_context&) = delete;
  rc_context& operator=(const rc_context&) = delete;

 private:
  RcParams saved_;
};

}  // namespace kalvorcore::plot
