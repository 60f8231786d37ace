#pragma once

// The row index of a `Table`: one label per row, all integers or all texts.
//
// Texts that are all canonical non-negative decimals ("0", "17"; not "007", "-1", "+1") are
// held as their numbers, which is what tables read back from files mostly carry: they
// behave exactly like the texts (order, equality, positions, messages) at a fraction of the
// memory, and the texts themselves are only spelled out when `text_labels()` asks for them.

#include <cstdint>
#include <memory>
#include <mutex>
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
  // The texts "0" .. "size-1", and the texts of the given numbers, without spelling out any
  // text.
  static Index text_range(std::size_t size);
  static Index decimal_texts(std::vector<std::uint64_t> values);
  // The labels of `parts` one after another; TypeError when they mix integers and texts.
  static Index stack(std::span<const Index* const> parts);

  bool is_text() const noexcept { return labels_.index() != 0; }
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
  // The first row whose label equals the one of the row before it, size() when none does.
  std::size_t adjacent_repeat() const;
  // The same for the labels read in `order` (what take(order).adjacent_repeat() gives,
  // without taking them): the first i whose label at order[i] equals the one at
  // order[i-1], order.size() when none does. IndexError for a position past the end.
  std::size_t adjacent_repeat(std::span<const std::size_t> order) const;

  // Positions that order the labels ascending (numbers numerically, texts by code point),
  // equal labels keeping their order.
  std::vector<std::size_t> sort_order() const;
  // IndexError for a position past the end.
  Index take(std::span<const std::size_t> positions) const;

  // The same labels in the same order; two empty indexes are equal whatever their kind.
  friend KALVOR_API bool operator==(const Index& a, const Index& b);

 private:
  // Decimal texts held as numbers; their spelled-out texts are made once, on demand, and
  // shared by copies (the numbers never change after construction).
  struct DecimalTexts {
    struct Spelled {
      std::once_flag once;
      std::vector<std::string> texts;
    };
    std::vector<std::uint64_t> values;  // empty for a range, whose labels are its positions
    std::size_t count = 0;
    bool range = false;  // the label of row i is i
    std::uint64_t at(std::size_t row) const { return range ? row : values[row]; }
    std::shared_ptr<Spelled> spelled = std::make_shared<Spelled>();
  };
  static Index from_decimals(std::vector<std::uint64_t> values, bool range);
  static Index decimal_range(std::size_t size);

  std::variant<std::vector<std::int64_t>, std::vector<std::string>, DecimalTexts> labels_;
};

// How a label is written in messages: 0, 'a' (Python repr).
KALVOR_API std::string label_text(const RowLabel& label);

}  // namespace kalvorcore
