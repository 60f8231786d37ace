#pragma once

// A small insertion-ordered mapping, used for the records' per-attribute and
// per-threshold fields. Lookup is linear: these mappings hold a handful of entries.

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  // A repeated key keeps its first position and takes the later value.
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
  }

  bool contains(const K& key) const { return find(key) != nullptr; }
  const V* find(const K& key) const {
    for (const auto& item : items_) {
      if (item.first == key) return &item.second;
    }
    return nullptr;
  }
  // KeyError (the key's repr) when `key` is missing.
  const V& at(const K& key) const {
    if (const V* v = find(key)) return *v;
    if constexpr (std::is_same_v<K, std::string>) {
      throw KeyError(repr_text(key));
    } else {
      throw KeyError(repr_float(static_cast<double>(key)));
    }
  }
  // Stores `value`; a present key keeps its position.
  void set(K key, V value) {
    for (auto& item : items_) {
      if (item.first == key) {
        item.second = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

  // Same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

}  // namespace kalvorcore::data
