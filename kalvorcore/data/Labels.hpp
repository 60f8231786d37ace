#pragma once

// Class labels: a label is an integer or a text; a `Labels` array holds labels of one kind
// only. Labels compare by kind and value, so the integer 1 never equals the text "1".

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::data {

using Label = std::variant<std::int64_t, std::string>;

class KALVOR_API Labels {
 public:
  // An empty integer array.
  Labels() = default;
  explicit Labels(std::vector<std::int64_t> values);
  explicit Labels(std::vector<std::string> values);
  // One kind from a list of labels: all integers stay integers; as soon as one is a text
  // every integer is written in decimal digits and the array holds texts. Empty: integers.
  static Labels from_list(const std::vector<Label>& labels);

  bool is_text() const noexcept { return std::holds_alternative<std::vector<std::string>>(values_); }
  bool is_int() const noexcept { return !is_text(); }
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // TypeError when the array holds the other kind.
  const std::vector<std::int64_t>& ints() const;
  const std::vector<std::string>& texts() const;
  // IndexError past the end.
  Label at(std::size_t i) const;
  std::vector<Label> to_list() const;

  // Whether `label` is one of the elements (same kind and value).
  bool contains(const Label& label) const;
  // The distinct elements in ascending order (numeric order, or code-point order of texts).
  Labels unique() const;
  // Ascending order, repeated elements kept.
  Labels sorted() const;
  // The elements where `keep` is true; ValueError for a mask of another length.
  Labels filter(const std::vector<bool>& keep) const;

  // The element type's name as array libraries write it: "int64", or "<U" and the
  // largest text length in code points ("<U1" for an empty text array).
  std::string dtype_name() const;

  friend KALVOR_API bool operator==(const Labels& a, const Labels& b);

 private:
  std::variant<std::vector<std::int64_t>, std::vector<std::string>> values_;
};

// A label as a Value (int or str), and back. label_from_value raises TypeError for a
// Value that is neither an int nor a str (a bool is neither).
KALVOR_API Value label_value(const Label& label);
KALVOR_API Label label_from_value(const Value& value);
// The labels as a list of Values, and a list of int/str Values as Labels (texts as soon as
// one is a text; TypeError for other kinds).
KALVOR_API List label_list(const Labels& labels);
KALVOR_API Labels labels_from_list(const List& values);
// numpy's str() of the array: [0 1], ['cat' 'dog'].
KALVOR_API std::string repr_array(const Labels& labels);

}  // namespace kalvorcore::data
