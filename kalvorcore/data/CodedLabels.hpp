#pragma once

// A column of labels held as codes into its distinct values, as a categorical column: one
// small integer per entry and every distinct value once. The distinct values are in
// ascending order (numeric order, or code-point order of texts) and each occurs at least
// once, so two columns with the same entries have the same codes and values.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalvorcore/data/Labels.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore::data {

struct KALVOR_API CodedLabels {
  std::vector<std::int32_t> codes;   // one per entry: the position of its value in `dictionary`
  Labels dictionary;                 // the distinct values, ascending
  std::vector<std::int64_t> counts;  // one per distinct value: its number of entries

  // No entries (an integer dictionary).
  CodedLabels() = default;
  // The coding of plain labels; implicit, so that a record can be written with its values.
  CodedLabels(const Labels& values);  // NOLINT(google-explicit-constructor)
  // Codes into a dictionary given in any order with distinct values, possibly some unused:
  // renumbered to the ascending order, unused values dropped. ValueError for a code outside
  // the dictionary, or for a value listed twice.
  static CodedLabels from_codes(std::vector<std::int32_t> codes, Labels dictionary);

  std::size_t size() const noexcept { return codes.size(); }
  bool empty() const noexcept { return codes.empty(); }
  // The label of entry i; IndexError past the end.
  Label at(std::size_t i) const;
  // The entries as plain labels.
  Labels decoded() const;

  friend KALVOR_API bool operator==(const CodedLabels& a, const CodedLabels& b);
};

}  // namespace kalvorcore::data
