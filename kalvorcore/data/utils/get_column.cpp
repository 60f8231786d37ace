#include "kalvorcore/data/utils/get_column.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/memory/page_advice.hpp"
#include "kalvorcore/platform/table/packed_text.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"

namespace kalvorcore::data::utils {
namespace {

[[noreturn]] void raise_missing(std::string_view column, std::string_view dataset_str) {
  throw _expected_error(
      ValueError(fmt::format("Found missing or NaN values in columm '{}' in {} data set.", column, dataset_str)));
}

[[noreturn]] void raise_non_integer(std::string_view column, std::string_view dataset_str) {
  throw _expected_error(ValueError(
      fmt::format("Found non-integer values in column '{}' in {} data set, which cannot be read as integers.", column,
                  dataset_str)));
}

// Exactly representable bounds of int64 as doubles: [-2^63, 2^63).
constexpr double two_63 = 9223372036854775808.0;

bool integral(double v) { return std::isfinite(v) && std::trunc(v) == v && v >= -two_63 && v < two_63; }

// Numbers given as labels: a float64 column, or a mixed one whose cells are all numbers
// (no text). Such a column must hold integral values only; anything else is refused
// rather than read as texts of its numbers, since 1.5 and "1.5" would silently become
// different classes.
void require_integral_numbers(const Column& values, std::string_view column, std::string_view dataset_str) {
  if (values.kind() == ColumnKind::float64) {
    const auto v = values.float64_values();
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!values.is_missing(i) && !integral(v[i])) raise_non_integer(column, dataset_str);
    return;
  }
  if (values.kind() != ColumnKind::mixed) return;
  const auto& cells = values.mixed_values();
  bool fraction = false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (std::holds_alternative<std::string>(cells[i])) return;
    if (const auto* d = std::get_if<double>(&cells[i]); d != nullptr && !values.is_missing(i) && !integral(*d))
      fraction = true;
  }
  if (fraction) raise_non_integer(column, dataset_str);
}

// The texts of a text column by row, plain or coded, read in place.
struct TextsAt {
  explicit TextsAt(const Column& column) {
    if (column.text_coded()) {
      codes = column.text_codes();
      dictionary = &column.text_dictionary();
    } else {
      plain = &column.text_values();
    }
  }
  const std::string& operator[](std::size_t row) const {
    return plain != nullptr ? (*plain)[row] : (*dictionary)[codes[row]];
  }

  const std::vector<std::string>* plain = nullptr;
  std::span<const std::uint32_t> codes;
  const std::vector<std::string>* dictionary = nullptr;
};

// Whether a text spells an integer, as Column::to_int64 reads it.
bool spells_integer(const std::string& text) {
  try {
    Column(std::vector<std::string>{text}).to_int64();
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

// IndexError for the first selected position past the column's end. The column's length
// is asked once: it is a visit of the storage, not a field.
void check_positions(const Column& stored, const RowSelection& rows) {
  const std::size_t size = stored.size();
  for (std::size_t p : rows.positions())
    if (p >= size) throw IndexError(fmt::format("row {} out of range for a column of {} rows", p, size));
}

// Missing-value test of the selected rows.
bool selection_has_missing(const Column& values, RowSelection rows) {
  if (!values.has_missing()) return false;
  if (rows.all()) return true;
  for (std::size_t p : rows.positions())
    if (values.is_missing(p)) return true;
  return false;
}

// The common layouts read straight through the selection, with the results and errors the
// general path gives for the taken column: integers as integers, floats as floats, texts
// as texts (missing cells as the markers of the conversions). Anything else: nothing.
std::optional<ColumnArray> read_selected(const Column& values, std::span<const Dtype> requested_dtypes,
                                         RowSelection rows, std::size_t n) {
  if (requested_dtypes.empty()) return std::nullopt;
  const Dtype first = requested_dtypes.front();
  const auto gather = [&](const auto& stored, auto missing) {
    using V = std::decay_t<decltype(stored[0])>;
    std::vector<V> out;
    reserve_rows(out, n);
    if (!values.has_missing()) {
      for (std::size_t i = 0; i < n; ++i) out.push_back(stored[rows[i]]);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = rows[i];
        out.push_back(values.is_missing(p) ? V(missing) : stored[p]);
      }
    }
    return ColumnArray(std::move(out));
  };
  if (first == Dtype::int64 && values.kind() == ColumnKind::int64)
    return gather(values.int64_values(), missing_int64_marker);
  if (first == Dtype::float64 && values.kind() == ColumnKind::float64)
    return gather(values.float64_values(), std::numeric_limits<double>::quiet_NaN());
  if (values.kind() == ColumnKind::text) {
    const TextsAt texts(values);
    if (first == Dtype::text) return gather(texts, "nan");
    // Integers, else texts, of a text column: the integer reading fails when the first
    // selected cell is missing or spells no integer, and the texts are then gathered once.
    // When it spells one, the general path decides.
    if (first == Dtype::int64 && requested_dtypes.size() > 1 && requested_dtypes[1] == Dtype::text && n > 0) {
      const std::size_t p = rows[0];
      if (values.is_missing(p) || !spells_integer(texts[p])) return gather(texts, "nan");
    }
  }
  return std::nullopt;
}

const Column& existing_column(const Table& dataframe, std::string_view column, std::string_view dataset_str) {
  if (!dataframe.has_column(column)) {
    throw _expected_error(
        AttributeError(fmt::format("Could not find column '{}' in {} data set.", column, dataset_str)));
  }
  return dataframe.column(column);
}

// The selected rows of a column, taken only when the selection is not the whole column.
class Selected {
 public:
  Selected(const Column& stored, RowSelection rows) : stored_(stored) {
    if (!rows.all()) taken_ = stored.take(rows.positions());
  }
  const Column& operator*() const { return taken_ ? *taken_ : stored_; }

 private:
  const Column& stored_;
  std::optional<Column> taken_;
};

}  // namespace

std::string dtypes_text(std::span<const Dtype> dtypes) {
  std::string out = "[";
  for (std::size_t i = 0; i < dtypes.size(); ++i) {
    if (i > 0) out += ", ";
    switch (dtypes[i]) {
      case Dtype::int64:
        out += "int";
        break;
      case Dtype::text:
        out += "str";
        break;
      case Dtype::float64:
        out += "float";
        break;
    }
  }
  return out + "]";
}

ColumnArray get_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                       std::span<const Dtype> requested_dtypes, bool tolerate_missing_vals, RowSelection rows) {
  return _basic_exception_wrapper([&]() -> ColumnArray {
    const Column& stored = existing_column(dataframe, column, dataset_str);
    check_positions(stored, rows);
    if (!tolerate_missing_vals && selection_has_missing(stored, rows)) raise_missing(column, dataset_str);
    if (!rows.all() || stored.kind() == ColumnKind::text) {
      if (auto read = read_selected(stored, requested_dtypes, rows, rows.size(stored.size()))) return std::move(*read);
    }
    const Selected selected(stored, rows);
    const Column& values = *selected;
    if (!tolerate_missing_vals && values.has_missing()) raise_missing(column, dataset_str);
    for (Dtype dtype : requested_dtypes) {
      if (dtype == Dtype::int64) require_integral_numbers(values, column, dataset_str);
      std::vector<double> floats;
      try {
        if (dtype == Dtype::int64) return values.to_int64();
        if (dtype == Dtype::text) return values.to_text();
        floats = values.to_float64();
      } catch (const ValueError&) {
        continue;
      }
      // Texts such as "nan" or "inf" are no numbers a caller can have meant; they count
      // as missing like a stored NaN.
      if (!tolerate_missing_vals && values.kind() != ColumnKind::float64)
        for (const double v : floats)
          if (!std::isfinite(v)) raise_missing(column, dataset_str);
      return floats;
    }
    throw _expected_error(
        ValueError(fmt::format("Failed to convert column '{}' in {} data set to one of the "
                               "following types: {}.",
                               column, dataset_str, dtypes_text(requested_dtypes))));
  });
}

Labels get_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                        bool tolerate_missing_vals, RowSelection rows) {
  static constexpr Dtype request[] = {Dtype::int64, Dtype::text};
  ColumnArray values = get_column(dataframe, column, dataset_str, request, tolerate_missing_vals, rows);
  if (auto* ints = std::get_if<std::vector<std::int64_t>>(&values)) return Labels(std::move(*ints));
  return Labels(std::move(std::get<std::vector<std::string>>(values)));
}

namespace {

// Room for n codes, reserved as for other columns of rows, its pages faulted in by one call
// where it spans many: on a virtual machine every fault of a fresh page is an exit, and a
// million codes would take hundreds of them one by one. Only advice: a kernel without it
// leaves the faults to the writes. The pages are those holding the room, all mapped.
void reserve_codes(std::vector<std::int32_t>& codes, std::size_t n) {
  reserve_rows(codes, n);
  memory::populate_for_write(codes.data(), codes.capacity() * sizeof(std::int32_t), std::size_t{256} << 10);
}

// The distinct values of a column in order of first occurrence, each under the id of that
// order. The few values of a group attribute are found by comparison with each; a hash map
// takes over past `few` of them.
template <class Key, class V, class Hash = std::hash<Key>>
class FirstSeen {
 public:
  // The id of `key`; a new one, its value made by `value_of`, when first seen.
  template <class ValueOf>
  std::int32_t id(const Key& key, ValueOf&& value_of) {
    constexpr std::size_t few = 8;
    if (keys_.size() <= few) {
      for (std::size_t k = 0; k < keys_.size(); ++k)
        if (keys_[k] == key) return static_cast<std::int32_t>(k);
      const auto code = static_cast<std::int32_t>(keys_.size());
      keys_.push_back(key);
      distinct_.push_back(value_of(key));
      if (keys_.size() > few)
        for (std::size_t k = 0; k < keys_.size(); ++k) id_of_.emplace(keys_[k], static_cast<std::int32_t>(k));
      return code;
    }
    auto [it, inserted] = id_of_.try_emplace(key, static_cast<std::int32_t>(distinct_.size()));
    if (inserted) distinct_.push_back(value_of(key));
    return it->second;
  }
  std::vector<V>& distinct() { return distinct_; }

 private:
  std::vector<Key> keys_;
  std::unordered_map<Key, std::int32_t, Hash> id_of_;
  std::vector<V> distinct_;
};

// Counts of the codes of `codes` below `distinct`, each code replaced by `rank[code]` unless
// `rank` is null. Consecutive rows count into separate arrays, so that runs of one code do
// not wait on one counter.
std::vector<std::int64_t> count_and_rank(std::vector<std::int32_t>& codes, std::size_t distinct,
                                         const std::int32_t* rank) {
  std::vector<std::int64_t> counts(distinct, 0);
  std::int32_t* c = codes.data();
  const std::size_t n = codes.size();
  constexpr std::size_t lanes = 4;
  if (distinct > 4096) {
    for (std::size_t i = 0; i < n; ++i) {
      ++counts[static_cast<std::size_t>(c[i])];
      if (rank != nullptr) c[i] = rank[c[i]];
    }
    return counts;
  }
  std::vector<std::int64_t> lane(distinct * lanes, 0);
  std::int64_t* u = lane.data();
  const auto pass = [&](auto ranked) {
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::int32_t v = c[i + l];
        ++u[l * distinct + static_cast<std::size_t>(v)];
        if constexpr (decltype(ranked)::value) c[i + l] = rank[v];
      }
    }
    for (; i < n; ++i) {
      const std::int32_t v = c[i];
      ++u[static_cast<std::size_t>(v)];
      if constexpr (decltype(ranked)::value) c[i] = rank[v];
    }
  };
  if (rank != nullptr) {
    pass(std::true_type());
  } else {
    pass(std::false_type());
  }
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t k = 0; k < distinct; ++k) counts[k] += u[l * distinct + k];
  return counts;
}

// Codes handed out in order of first occurrence, renumbered in place to the ascending order
// of their values and counted on the way.
template <class V>
CodedLabels in_ascending_order(std::vector<std::int32_t> codes, std::vector<V> distinct) {
  // Every value occurs and each once: the ascending order is a plain sort of positions.
  std::vector<std::int32_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return distinct[static_cast<std::size_t>(a)] < distinct[static_cast<std::size_t>(b)];
  });
  std::vector<std::int32_t> rank(order.size());
  bool identity = true;
  for (std::size_t r = 0; r < order.size(); ++r) {
    rank[static_cast<std::size_t>(order[r])] = static_cast<std::int32_t>(r);
    identity = identity && order[r] == static_cast<std::int32_t>(r);
  }
  const std::vector<std::int64_t> used = count_and_rank(codes, distinct.size(), identity ? nullptr : rank.data());
  CodedLabels out;
  std::vector<V> ascending;
  ascending.reserve(order.size());
  out.counts.reserve(order.size());
  for (const std::int32_t o : order) {
    ascending.push_back(std::move(distinct[static_cast<std::size_t>(o)]));
    out.counts.push_back(used[static_cast<std::size_t>(o)]);
  }
  out.codes = std::move(codes);
  out.dictionary = Labels(std::move(ascending));
  return out;
}

// Codes of the selected rows' values, read through `key_at` (a key per row, missing cells
// included), with `value_of` making a dictionary value of a key.
template <class Key, class Hash = std::hash<Key>, class KeyAt, class ValueOf>
CodedLabels code_selected(std::size_t n, KeyAt&& key_at, ValueOf&& value_of) {
  using V = decltype(value_of(key_at(0)));
  FirstSeen<Key, V, Hash> seen;
  std::vector<std::int32_t> codes;
  reserve_codes(codes, n);
  for (std::size_t i = 0; i < n; ++i) codes.push_back(seen.id(key_at(i), value_of));
  return in_ascending_order(std::move(codes), std::move(seen.distinct()));
}

// A text compared by its pack when it is short, as group names mostly are; longer texts
// compare their bytes.
struct TextKey {
  std::string_view text;
  PackedText packed;

  explicit TextKey(std::string_view t) : text(t), packed(PackedText::of(t)) {}
  friend bool operator==(const TextKey& a, const TextKey& b) {
    return a.packed == b.packed && (a.packed.whole || a.text == b.text);
  }
};

struct TextKeyHash {
  std::size_t operator()(const TextKey& k) const noexcept { return std::hash<std::string_view>()(k.text); }
};

// The ids of the short texts seen so far, in a direct-mapped table of ShortText keys: a row
// whose text is one of them costs a pack, a multiplication and one comparison, without a
// branch on its value. The multiplier is chosen again when two keys would share a slot.
class ShortTextIds {
 public:
  static constexpr std::size_t bits = 6;
  static constexpr std::size_t most = 16;  // keys held; later ones are left to the caller

  // The id of `key` if held, else -1.
  std::int32_t find(const ShortText& key) const noexcept {
    const Slot& s = slots_[slot_of(key, multiplier_)];
    return s.key == key ? s.id : -1;
  }
  void add(const ShortText& key, std::int32_t id) {
    if (held_.size() >= most) return;
    held_.push_back({key, id});
    if (place(multiplier_)) return;
    for (std::uint64_t seed = 1; seed <= 64; ++seed)
      if (place(multiplier_ + 2 * seed * 0x9E3779B97F4A7C15ULL)) return;
    // No multiplier found: the key stays with the caller's slower lookup.
    held_.pop_back();
    place(multiplier_);
  }

 private:
  struct Slot {
    ShortText key;  // empty slots hold the default key, which no text packs to
    std::int32_t id = -1;
  };
  static std::size_t slot_of(const ShortText& key, std::uint64_t multiplier) noexcept {
    return static_cast<std::size_t>(((key.lo ^ key.hi) * multiplier) >> (64 - bits));
  }
  // Whether every held key gets a slot of its own under `multiplier` (then in use).
  bool place(std::uint64_t multiplier) {
    std::array<Slot, std::size_t{1} << bits> slots{};
    for (const Slot& h : held_) {
      Slot& s = slots[slot_of(h.key, multiplier)];
      if (s.id >= 0) return false;
      s = h;
    }
    slots_ = slots;
    multiplier_ = multiplier;
    return true;
  }

  std::array<Slot, std::size_t{1} << bits> slots_{};
  std::uint64_t multiplier_ = 0x9E3779B97F4A7C15ULL;
  std::vector<Slot> held_;
};

// The codes of code_selected for a plain text column (missing cells read as the text
// "nan"). Short texts held in their string objects are found in a ShortTextIds table; the
// others, and any text the table does not hold, take the lookup of FirstSeen, which hands
// out the ids for both.
CodedLabels code_plain_texts(const std::vector<std::string>& values, const std::vector<bool>& absent, RowSelection rows,
                             std::size_t n) {
  FirstSeen<TextKey, std::string, TextKeyHash> seen;
  ShortTextIds table;
  const auto value_of = [](const TextKey& k) { return std::string(k.text); };
  const auto slow = [&](std::string_view text) {
    const std::size_t before = seen.distinct().size();
    const std::int32_t id = seen.id(TextKey(text), value_of);
    if (seen.distinct().size() > before && text.size() <= ShortText::longest) table.add(ShortText::of(text), id);
    return id;
  };
  std::vector<std::int32_t> codes;
  reserve_codes(codes, n);
  const auto pass = [&](auto all, auto any_absent) {
    const std::span<const std::size_t> positions = rows.positions();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = decltype(all)::value ? i : positions[i];
      if constexpr (decltype(any_absent)::value) {
        if (absent[p]) {
          codes.push_back(slow("nan"));
          continue;
        }
      }
      const std::string& text = values[p];
      ShortText key;
      std::int32_t id = ShortText::in_place(text, key) ? table.find(key) : -1;
      if (id < 0) id = slow(text);
      codes.push_back(id);
    }
  };
  const bool any_absent = !absent.empty();
  if (rows.all()) {
    if (any_absent) {
      pass(std::true_type(), std::true_type());
    } else {
      pass(std::true_type(), std::false_type());
    }
  } else {
    if (any_absent) {
      pass(std::false_type(), std::true_type());
    } else {
      pass(std::false_type(), std::false_type());
    }
  }
  return in_ascending_order(std::move(codes), std::move(seen.distinct()));
}

// A forward iterator over `table[slot_at(i)]` for i from 0: a range of them inserted into a
// vector's reserved room is written once, not zero-filled first.
template <class SlotAt>
struct MappedRows {
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::int32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::int32_t*;
  using reference = const std::int32_t&;

  std::size_t i = 0;
  const SlotAt* slot_at = nullptr;
  const std::int32_t* table = nullptr;

  reference operator*() const { return table[(*slot_at)(i)]; }
  MappedRows& operator++() {
    ++i;
    return *this;
  }
  MappedRows operator++(int) {
    MappedRows before = *this;
    ++i;
    return before;
  }
  friend difference_type operator-(const MappedRows& a, const MappedRows& b) {
    return static_cast<difference_type>(a.i) - static_cast<difference_type>(b.i);
  }
  friend bool operator==(const MappedRows& a, const MappedRows& b) { return a.i == b.i; }
};

// The `n` codes `table[slot_at(i)]`.
template <class SlotAt>
std::vector<std::int32_t> mapped_rows(std::size_t n, const SlotAt& slot_at, const std::int32_t* table) {
  std::vector<std::int32_t> codes;
  reserve_codes(codes, n);
  codes.insert(codes.end(), MappedRows<SlotAt>{0, &slot_at, table}, MappedRows<SlotAt>{n, &slot_at, table});
  return codes;
}

// The `n` codes `table[slot_at(i)]` (each below `distinct`) and the count of each, taken in
// the same pass: consecutive rows count into separate arrays, as in count_and_rank. The room
// is zero-filled first (a write of the faulted-in pages, cheaper than a second pass reading
// the codes to count them).
template <class SlotAt>
std::vector<std::int32_t> mapped_and_counted_rows(std::size_t n, const SlotAt& slot_at, const std::int32_t* table,
                                                  std::size_t distinct, std::vector<std::int64_t>& counts) {
  constexpr std::size_t lanes = 4;
  std::vector<std::int32_t> codes;
  reserve_codes(codes, n);
  codes.resize(n);
  std::int32_t* const c = codes.data();
  std::vector<std::int64_t> lane(distinct * lanes, 0);
  std::int64_t* const u = lane.data();
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::int32_t v = table[slot_at(i + l)];
      c[i + l] = v;
      ++u[l * distinct + static_cast<std::size_t>(v)];
    }
  }
  for (; i < n; ++i) {
    const std::int32_t v = table[slot_at(i)];
    c[i] = v;
    ++u[static_cast<std::size_t>(v)];
  }
  counts.assign(distinct, 0);
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t k = 0; k < distinct; ++k) counts[k] += u[l * distinct + k];
  return codes;
}

// The codes of code_selected for a coded text column, without reading a text per row (missing
// cells count as the text "nan", as they read). The dictionary's entries are placed among
// their distinct texts first, the rows mapped through the table of those places in one pass,
// and the texts no selected row uses dropped afterwards. A dictionary much larger than the
// selection has its rows counted per entry first instead, so that only the entries in use
// are sorted.
CodedLabels code_coded_texts(const Column& stored, RowSelection rows, std::size_t n) {
  const std::span<const std::uint32_t> entry_of = stored.text_codes();
  const std::vector<std::string>& dictionary = stored.text_dictionary();
  // One slot per dictionary entry, and the last for missing cells.
  const std::size_t missing_slot = dictionary.size();
  const std::size_t slot_count = dictionary.size() + 1;
  const bool any_missing = stored.has_missing();
  const std::span<const std::size_t> positions = rows.positions();
  const auto slot_of_row = [&](std::size_t p) -> std::size_t {
    return any_missing && stored.is_missing(p) ? missing_slot : entry_of[p];
  };
  static const std::string nan_text = "nan";
  const auto text_of = [&](std::size_t s) -> const std::string& {
    return s == missing_slot ? nan_text : dictionary[s];
  };
  // The slots in use, in the ascending order of their texts; equal texts (a missing cell and
  // "nan", or an entry listed twice) share a value.
  std::vector<std::size_t> slots;
  const bool few_entries = slot_count <= 4096 || slot_count <= n / 16;
  if (few_entries) {
    // The missing cells' slot only where there are any: a value no row has costs a pass.
    slots.resize(any_missing ? slot_count : dictionary.size());
    std::iota(slots.begin(), slots.end(), std::size_t{0});
  } else {
    std::vector<std::uint8_t> used(slot_count, 0);
    for (std::size_t i = 0; i < n; ++i) used[slot_of_row(rows[i])] = 1;
    for (std::size_t s = 0; s < slot_count; ++s)
      if (used[s] != 0) slots.push_back(s);
  }
  std::sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) { return text_of(a) < text_of(b); });
  std::vector<std::int32_t> value_of(slot_count, 0);
  std::vector<std::string> ascending;
  for (const std::size_t s : slots) {
    if (ascending.empty() || ascending.back() != text_of(s)) ascending.push_back(text_of(s));
    value_of[s] = static_cast<std::int32_t>(ascending.size() - 1);
  }
  std::vector<std::int32_t> codes;
  std::vector<std::int64_t> counts;
  const std::uint32_t* entries = entry_of.data();
  const std::size_t* at = positions.data();
  // Few distinct texts (group names) are counted in the pass that maps the rows; more are
  // counted after it, each count where count_and_rank puts it.
  const auto map = [&](const auto& slot_at) {
    if (ascending.size() <= 4096) {
      codes = mapped_and_counted_rows(n, slot_at, value_of.data(), ascending.size(), counts);
    } else {
      codes = mapped_rows(n, slot_at, value_of.data());
      counts = count_and_rank(codes, ascending.size(), nullptr);
    }
  };
  if (any_missing) {
    map([&](std::size_t i) { return slot_of_row(rows[i]); });
  } else if (rows.all()) {
    map([entries](std::size_t i) { return entries[i]; });
  } else {
    map([entries, at](std::size_t i) { return entries[at[i]]; });
  }
  CodedLabels out;
  if (std::find(counts.begin(), counts.end(), 0) != counts.end()) {
    // Texts of entries no selected row uses: renumbered without them.
    std::vector<std::int32_t> kept(counts.size(), -1);
    std::vector<std::string> in_use;
    for (std::size_t v = 0; v < counts.size(); ++v) {
      if (counts[v] == 0) continue;
      kept[v] = static_cast<std::int32_t>(in_use.size());
      in_use.push_back(std::move(ascending[v]));
      out.counts.push_back(counts[v]);
    }
    for (std::int32_t& c : codes) c = kept[static_cast<std::size_t>(c)];
    ascending = std::move(in_use);
  } else {
    out.counts = std::move(counts);
  }
  out.codes = std::move(codes);
  out.dictionary = Labels(std::move(ascending));
  return out;
}

}  // namespace

CodedLabels get_coded_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                   bool tolerate_missing_vals, RowSelection rows) {
  std::optional<CodedLabels> direct = _basic_exception_wrapper([&]() -> std::optional<CodedLabels> {
    const Column& stored = existing_column(dataframe, column, dataset_str);
    check_positions(stored, rows);
    if (!tolerate_missing_vals && selection_has_missing(stored, rows)) raise_missing(column, dataset_str);
    const std::size_t n = rows.size(stored.size());
    if (stored.kind() == ColumnKind::int64) {
      const std::span<const std::int64_t> values = stored.int64_values();
      const std::vector<bool> absent = stored.has_missing() ? stored.missing_mask() : std::vector<bool>();
      return code_selected<std::int64_t>(
          n,
          [&](std::size_t i) {
            const std::size_t p = rows[i];
            return !absent.empty() && absent[p] ? missing_int64_marker : values[p];
          },
          [](std::int64_t v) { return v; });
    }
    if (stored.kind() == ColumnKind::text && n > 0) {
      // Texts unless the first selected cell spells an integer (then the whole column
      // may be integers: the general reading decides).
      const std::size_t first = rows[0];
      if (!stored.is_missing(first) && spells_integer(TextsAt(stored)[first])) return std::nullopt;
      if (stored.text_coded()) return code_coded_texts(stored, rows, n);
      return code_plain_texts(stored.text_values(), stored.has_missing() ? stored.missing_mask() : std::vector<bool>(),
                              rows, n);
    }
    return std::nullopt;
  });
  if (direct) return std::move(*direct);
  return CodedLabels(get_label_column(dataframe, column, dataset_str, tolerate_missing_vals, rows));
}

bool has_missing_rows(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                      RowSelection rows) {
  return _basic_exception_wrapper([&] {
    const Column& stored = existing_column(dataframe, column, dataset_str);
    check_positions(stored, rows);
    return selection_has_missing(stored, rows);
  });
}

Labels get_text_label_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                             bool tolerate_missing_vals, RowSelection rows) {
  return _basic_exception_wrapper([&] {
    const Column& stored = existing_column(dataframe, column, dataset_str);
    if (stored.kind() == ColumnKind::text) {
      static constexpr Dtype request[] = {Dtype::text};
      return Labels(std::get<std::vector<std::string>>(
          get_column(dataframe, column, dataset_str, request, tolerate_missing_vals, rows)));
    }
    const Selected selected(stored, rows);
    const Column& values = *selected;
    if (!tolerate_missing_vals && values.has_missing()) raise_missing(column, dataset_str);
    require_integral_numbers(values, column, dataset_str);
    // Texts, missing cells ("nan") and, beside texts, fractions as to_text writes them;
    // integers and integral numbers in decimal digits.
    std::vector<std::string> out = values.to_text();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (values.is_missing(i)) continue;
      const Cell cell = values.cell(i);
      if (const auto* d = std::get_if<double>(&cell); d != nullptr && integral(*d)) {
        out[i] = std::to_string(static_cast<std::int64_t>(*d));
      } else if (const auto* b = std::get_if<bool>(&cell)) {
        // A character, not a literal: GCC 12 takes the inlined copy of a literal here for an overlap (-Wrestrict).
        out[i].assign(1, *b ? '1' : '0');
      }
    }
    return Labels(std::move(out));
  });
}

std::vector<double> get_float_column(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                                     RowSelection rows) {
  static constexpr Dtype request[] = {Dtype::float64};
  return std::get<std::vector<double>>(get_column(dataframe, column, dataset_str, request, false, rows));
}

FloatValues::FloatValues(const Table& dataframe, std::string_view column, std::string_view dataset_str,
                         RowSelection rows) {
  _basic_exception_wrapper([&] {
    const Column& stored = existing_column(dataframe, column, dataset_str);
    if (stored.kind() != ColumnKind::float64) {
      converted_ = get_float_column(dataframe, column, dataset_str, rows);
      values_ = converted_.data();
      size_ = converted_.size();
      return;
    }
    check_positions(stored, rows);
    if (selection_has_missing(stored, rows)) raise_missing(column, dataset_str);
    values_ = stored.float64_values().data();
    rows_ = rows;
    size_ = rows.size(stored.size());
  });
}

}  // namespace kalvorcore::data::utils
