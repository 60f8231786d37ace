#include "kalvorcore/platform/table/Index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {

Index::Index(std::vector<std::int64_t> labels) : labels_(std::move(labels)) {}
Index::Index(std::vector<std::string> labels) : labels_(std::move(labels)) {}

Index Index::range(std::size_t size) {
  std::vector<std::int64_t> labels(size);
  std::iota(labels.begin(), labels.end(), std::int64_t{0});
  return Index(std::move(labels));
}

std::size_t Index::size() const noexcept {
  return std::visit([](const auto& labels) { return labels.size(); }, labels_);
}

RowLabel Index::label(std::size_t row) const {
  if (row >= size()) throw IndexError(fmt::format("row {} out of range for an index of {} rows", row, size()));
  return std::visit([row](const auto& labels) { return RowLabel(labels[row]); }, labels_);
}

const std::vector<std::int64_t>& Index::int_labels() const {
  if (is_text()) throw TypeError("the index holds text labels");
  return std::get<std::vector<std::int64_t>>(labels_);
}

const std::vector<std::string>& Index::text_labels() const {
  if (!is_text()) throw TypeError("the index holds integer labels");
  return std::get<std::vector<std::string>>(labels_);
}

std::size_t Index::position(const RowLabel& label) const {
  std::size_t found = size();
  std::size_t count = 0;
  std::visit(
      [&](const auto& labels) {
        using L = typename std::decay_t<decltype(labels)>::value_type;
        const L* wanted = std::get_if<L>(&label);
        if (wanted == nullptr) return;
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (labels[i] == *wanted) {
            if (count++ == 0) found = i;
          }
        }
      },
      labels_);
  if (count == 0) throw KeyError(label_text(label));
  if (count > 1) throw ValueError(fmt::format("row label {} is not unique ({} rows)", label_text(label), count));
  return found;
}

bool Index::has_duplicates() const {
  return std::visit(
      [](const auto& labels) {
        using L = typename std::decay_t<decltype(labels)>::value_type;
        std::unordered_set<L> seen;
        for (const L& l : labels) {
          if (!seen.insert(l).second) return true;
        }
        return false;
      },
      labels_);
}

std::vector<std::size_t> Index::sort_order() const {
  std::vector<std::size_t> order(size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::visit(
      [&](const auto& labels) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
      },
      labels_);
  return order;
}

Index Index::take(std::span<const std::size_t> positions) const {
  const std::size_t n = size();
  for (std::size_t p : positions) {
    if (p >= n) throw IndexError(fmt::format("row {} out of range for an index of {} rows", p, n));
  }
  return std::visit(
      [&](const auto& labels) {
        std::decay_t<decltype(labels)> out;
        out.reserve(positions.size());
        for (std::size_t p : positions) out.push_back(labels[p]);
        return Index(std::move(out));
      },
      labels_);
}

bool operator==(const Index& a, const Index& b) {
  if (a.empty() && b.empty()) return true;
  return a.labels_ == b.labels_;
}

std::string label_text(const RowLabel& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return repr_text(std::get<std::string>(label));
}

}  // namespace kalvorcore
