#pragma once

// One way to read the items of a list Value, whichever form holds them: a List of Values
// or a packed array of doubles (see Value.hpp). Readers outside the value type go through
// this view rather than asking which form they have, so that both forms read alike.

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

// The items of a list. Iterating gives each item as a `const Value&`: the stored one, or
// for a packed list a float made from its element (held by the iterator: valid until the
// iterator moves on or goes). Nothing is boxed up front, so a reader may walk millions of
// packed points. The view reads the list it was made from, which must outlive it unchanged.
class ListItems {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = const Value&;
    using pointer = const Value*;

    iterator() = default;
    reference operator*() const {
      if (floats_ == nullptr) return stored_[pos_];
      current_ = Value(floats_[pos_]);
      return current_;
    }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++pos_;
      return *this;
    }
    void operator++(int) { ++pos_; }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class ListItems;
    iterator(const Value* stored, const double* floats, std::size_t pos)
        : stored_(stored), floats_(floats), pos_(pos) {}
    const Value* stored_ = nullptr;
    const double* floats_ = nullptr;  // null for a List
    std::size_t pos_ = 0;
    mutable Value current_;
  };

  explicit ListItems(const List& items) noexcept : stored_(items.data()), size_(items.size()) {}
  explicit ListItems(std::span<const double> floats) noexcept
      : floats_(floats.data()), size_(floats.size()), packed_(true) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return {stored_, floats_, 0}; }
  iterator end() const { return {stored_, floats_, size_}; }
  // A copy of item `index` (< size(), unchecked).
  Value operator[](std::size_t index) const { return packed_ ? Value(floats_[index]) : stored_[index]; }
  // Item `index` (< size(), unchecked) where the list holds it as a Value; nullptr where
  // it holds a bare double (copy that out with operator[]).
  const Value* stored(std::size_t index) const { return packed_ ? nullptr : stored_ + index; }
  // Every item as a double, for readers that only need numbers, where the list holds them
  // so (a packed list); nullopt otherwise, even when every item is a float (the items are
  // not scanned here: read them).
  std::optional<std::span<const double>> floats() const {
    if (!packed_) return std::nullopt;
    return std::span<const double>(floats_, size_);
  }

 private:
  const Value* stored_ = nullptr;
  const double* floats_ = nullptr;
  std::size_t size_ = 0;
  bool packed_ = false;
};

// The items of `list`; TypeError "expected list, got <type>" for any other kind.
KALVOR_API ListItems list_items(const Value& list);

}  // namespace kalvorcore
