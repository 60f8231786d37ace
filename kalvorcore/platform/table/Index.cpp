#include "kalvorcore/platform/table/Index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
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

namespace {

// Whether the texts are the decimal numbers 0 .. n-1 in row order, the labels a table
// written with the default row labels comes back with.
bool is_decimal_range(const std::vector<std::string>& labels) {
  char digits[24];
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (labels[i].size() != length || std::memcmp(labels[i].data(), digits, length) != 0) return false;
  }
  return true;
}

// The numbers 0 .. n-1 in the order of their decimal texts ("0", "1", "10", "100", ...,
// "11", ...): a walk of the digit tree, so no text is compared.
void append_in_text_order(std::size_t value, std::size_t n, std::vector<std::size_t>& order) {
  order.push_back(value);
  if (value > (n - 1) / 10) return;
  for (std::size_t digit = 0; digit < 10 && value * 10 + digit < n; ++digit) {
    append_in_text_order(value * 10 + digit, n, order);
  }
}

}  // namespace

std::vector<std::size_t> Index::sort_order() const {
  const std::size_t n = size();
  std::vector<std::size_t> order;
  if (const auto* texts = std::get_if<std::vector<std::string>>(&labels_); texts && is_decimal_range(*texts)) {
    order.reserve(n);
    if (n > 0) order.push_back(0);
    for (std::size_t first = 1; first < 10 && first < n; ++first) append_in_text_order(first, n, order);
    return order;
  }
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::visit(
      [&](const auto& labels) {
        if (std::is_sorted(labels.begin(), labels.end())) return;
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
