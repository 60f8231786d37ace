#pragma once

// The row index of a `Table`: one label per row, all integers or all texts.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kalvorcore/export.hpp"

namespace kalvorcore {

using RowLabel = std::variant<std::int64_t, std::string>;

class KALVOR_API Index {
 public:
  // An empty integer index.
  Index() = default;
  Index(std::vector<std::int64_t> labels);
  Index(std::vector<std::string> labels);
  // The labels 0 .. size-1.
  static Index range(std::size_t size);

  bool is_text() const noexcept { return std::holds_alternative<std::vector<std::string>>(labels_); }
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // IndexError past the end.
  RowLabel label(std::size_t row) const;
  // TypeError when the labels are of the other kind.
  const std::vector<std::int64_t>& int_labels() const;
  const std::vector<std::string>& text_labels() const;

  // The position of `label`: KeyError when no row has it (a label of the other kind never
  // matches), ValueError when more than one row has it.
  std::size_t position(const RowLabel& label) const;
  bool has_duplicates() const;

  // Positions that order the labels ascending (numbers numerically, texts by code point),
  // equal labels keeping their order.
  std::vector<std::size_t> sort_order() const;
  // IndexError for a position past the end.
  Index take(std::span<const std::size_t> positions) const;

  // The same labels in the same order; two empty indexes are equal whatever their kind.
  friend KALVOR_API bool operator==(const Index& a, const Index& b);

 private:
  std::variant<std::vector<std::int64_t>, std::vector<std::string>> labels_;
};

// How a label is written in messages: 0, 'a' (Python repr).
KALVOR_API std::string label_text(const RowLabel& label);

}  // namespace kalvorcore
