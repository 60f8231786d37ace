/*
 * Implements the label array, which holds either integers or texts in a single variant. Most
 * operations are one generic lambda passed to std::visit, so each works on whichever vector is
 * present. from_list settles the kind when labels are built, and ints and texts give typed access
 * that throws on the wrong kind. unique chooses between a presence table, a hash set and a full
 * sort according to the spread and number of values. The free functions convert between labels and
 * Values and print the array.
 */
#include "kalvorcore/data/Labels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::data {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (top bits 10), so each code point counts
// once; the two-byte "é" gives 1.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Labels::Labels(std::vector<std::int64_t> values) : values_(std::move(values)) {}
Labels::Labels(std::vector<std::string> values) : values_(std::move(values)) {}

Labels Labels::from_list(const std::vector<Label>& labels) {
  // The whole list is scanned first so the kind is fixed before any label is converted.
  const bool any_text =
      std::any_of(labels.begin(), labels.end(), [](const Label& l) { return std::holds_alternative<std::string>(l); });
  if (!any_text) {
    std::vector<std::int64_t> ints;
    ints.reserve(labels.size());
    // No label is a text on this path, so every std::get finds an integer.
    for (const Label& l : labels) ints.push_back(std::get<std::int64_t>(l));
    return Labels(std::move(ints));
  }
  std::vector<std::string> texts;
  texts.reserve(labels.size());
  for (const Label& l : labels) {
    // In a mixed list the integer 7 becomes the text "7".
    texts.push_back(std::holds_alternative<std::string>(l) ? std::get<std::string>(l)
                                                           : std::to_string(std::get<std::int64_t>(l)));
  }
  return Labels(std::move(texts));
}

std::size_t Labels::size() const noexcept {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

const std::vector<std::int64_t>& Labels::ints() const {
  if (is_text()) throw TypeError("the labels are texts, not integers");
  return std::get<std::vector<std::int64_t>>(values_);
}

const std::vector<std::string>& Labels::texts() const {
  if (!is_text()) throw TypeError("the labels are integers, not texts");
  return std::get<std::vector<std::string>>(values_);
}

Label Labels::at(std::size_t i) const {
  if (i >= size()) throw IndexError(fmt::format("index {} is out of bounds for {} labels", i, size()));
  // Label(v[i]) builds the alternative matching the stored kind.
  return std::visit([i](const auto& v) { return Label(v[i]); }, values_);
}

std::vector<Label> Labels::to_list() const {
  return std::visit([](const auto& v) { return std::vector<Label>(v.begin(), v.end()); }, values_);
}

bool Labels::contains(const Label& label) const {
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // get_if gives null when the label is of the other kind, so the integer 1 is never found
        // among texts.
        const T* wanted = std::get_if<T>(&label);
        return wanted != nullptr && std::find(v.begin(), v.end(), *wanted) != v.end();
      },
      values_);
}

Labels Labels::unique() const {
  // Labels and groups are few against the samples: collect the distinct values in one pass
  // and sort only those, instead of sorting a copy of every label. Many distinct values
  // fall back to sorting the copy, which is then cheaper than the growing set.
  constexpr std::size_t many = std::size_t{1} << 16;
  return std::visit(
      [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          // Integer classes mostly lie close together: a flag per value of their span.
          if (!v.empty()) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            // Unsigned subtraction cannot overflow even for lo = INT64_MIN and hi = INT64_MAX.
            const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
            if (span < many) {
              // One flag per number in the span. For {3,1,3}: base 1, span 2, flags [1,0,1],
              // result [1,3], already ascending.
              std::vector<std::uint8_t> present(span + 1, 0);
              const std::int64_t base = *lo;
              for (const std::int64_t x : v)
                present[static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(base)] = 1;
              std::vector<std::int64_t> out;
              for (std::uint64_t d = 0; d <= span; ++d)
                if (present[d]) out.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + d));
              return Labels(std::move(out));
            }
          }
        }
        using Key = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;
        std::unordered_set<Key> seen;
        std::vector<T> out;
        for (const T& x : v) {
          if (!seen.insert(Key(x)).second) continue;
          // Past `many` distinct values the collected ones are replaced by a full copy; the sort
          // and unique below give the same result either way.
          if (seen.size() > many) {
            out = v;
            break;
          }
          out.push_back(x);
        }
        std::sort(out.begin(), out.end());
        // On the hash-set path out is already distinct; unique removes repeats only when the full
        // copy was taken.
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return Labels(std::move(out));
      },
      values_);
}

Labels Labels::sorted() const {
  return std::visit(
      [](auto v) {
        std::sort(v.begin(), v.end());
        return Labels(std::move(v));
      },
      values_);
}

Labels Labels::filter(const std::vector<bool>& keep) const {
  if (keep.size() != size()) {
    throw ValueError(fmt::format("mask of length {} does not match {} labels", keep.size(), size()));
  }
  return std::visit(
      [&](const auto& v) {
        std::decay_t<decltype(v)> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (keep[i]) out.push_back(v[i]);
        }
        return Labels(std::move(out));
      },
      values_);
}

std::string Labels::dtype_name() const {
  if (!is_text()) return "int64";
  // longest starts at 1, so an empty array or one of empty texts yields "<U1".
  std::size_t longest = 1;
  for (const std::string& t : texts()) longest = std::max(longest, code_points(t));
  return "<U" + std::to_string(longest);
}

bool operator==(const Labels& a, const Labels& b) {
  // Two empty arrays are equal whatever their kind. Otherwise the variant comparison makes arrays
  // of different kinds unequal.
  if (a.empty() && b.empty()) return true;
  return a.values_ == b.values_;
}

Value label_value(const Label& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return Value(*i);
  return Value(std::get<std::string>(label));
}

Label label_from_value(const Value& value) {
  // Only int and str Values become labels; every other kind reaches the TypeError.
  if (value.is_int()) return value.as_int();
  if (value.is_str()) return value.as_str();
  throw TypeError(fmt::format("a class label must be an int or a str, not {}", value.type_name()));
}

List label_list(const Labels& labels) {
  List out;
  out.reserve(labels.size());
  for (const Label& l : labels.to_list()) out.push_back(label_value(l));
  return out;
}

Labels labels_from_list(const List& values) {
  std::vector<Label> labels;
  labels.reserve(values.size());
  for (const Value& v : values) labels.push_back(label_from_value(v));
  // from_list decides the kind, so one str among ints turns the whole result into texts.
  return Labels::from_list(labels);
}

std::string repr_array(const Labels& labels) {
  // The span views the stored vector without copying it.
  if (labels.is_text()) return kalvorcore::repr_array(std::span<const std::string>(labels.texts()));
  return kalvorcore::repr_array(std::span<const std::int64_t>(labels.ints()));
}

}  // namespace kalvorcore::data
