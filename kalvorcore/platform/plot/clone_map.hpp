#pragma once

// Pointer remapping for deep copies of a figure graph (internal).

#include <memory>
#include <unordered_map>

#include "kalvorcore/platform/plot/artists.hpp"

namespace kalvorcore::plot::detail {

class CloneMap {
 public:
  void add(const void* old_ptr, std::shared_ptr<void> copy) { map_[old_ptr] = std::move(copy); }

  // The copy registered for `old`, or `old` itself when none is.
  template <class T>
  std::shared_ptr<T> find(const std::shared_ptr<T>& old) const {
    if (!old) return old;
    auto it = map_.find(old.get());
    return it == map_.end() ? old : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  std::weak_ptr<T> find(const std::weak_ptr<T>& old) const {
    return find(old.lock());
  }
  // The copy of an artist, made (and remapped) on first request.
  template <class T>
  std::shared_ptr<T> artist(const std::shared_ptr<T>& old) {
    if (!old) return old;
    auto it = map_.find(old.get());
    if (it != map_.end()) return std::static_pointer_cast<T>(it->second);
    auto copy = std::static_pointer_cast<T>(old->copy());
    map_[old.get()] = copy;
    copy->remap(*this);
    return copy;
  }

 private:
  std::unordered_map<const void*, std::shared_ptr<void>> map_;
};

}  // namespace kalvorcore::plot::detail
