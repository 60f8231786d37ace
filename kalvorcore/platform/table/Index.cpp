/*
 * Implements the row index, which holds its labels in one of three forms: signed integers, texts,
 * or canonical decimal texts kept as numbers. The numeric form can also be a range, where the
 * label of each row is the row itself. The text constructor and decimal_texts choose the numeric
 * form when every label qualifies, from_decimals builds it, and stack and take keep numbers as
 * numbers. Each query branches on the form held, and for numbers it reproduces what the spelled
 * texts would give: equality by parsed value, and order through TextOrder keys or a digit-tree
 * walk. Texts are spelled only by label and text_labels, and text_labels caches them once per
 * shared store.
 */
#include "kalvorcore/platform/table/Index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {
namespace {

// At most 19 digits always fit an unsigned 64-bit number.
constexpr std::size_t max_decimal_digits = 19;

// The number a canonical non-negative decimal text spells: digits only, no leading zero
// unless the text is "0".
std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  // Refusing texts over 19 digits keeps the loop below from overflowing, since 10^19 - 1 is under
  // 2^64. A leading zero is refused so "07" stays a text distinct from "7". "0" alone passes
  // because the zero check needs a size above one.
  if (text.empty() || text.size() > max_decimal_digits || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string decimal_text(std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
  // and ptr always marks the end of the digits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

std::size_t digit_count(std::uint64_t value) {
  // Counts at least one digit, so 0 gives 1, 9 gives 1 and 10 gives 2.
  std::size_t n = 1;
  while (value >= 10) value /= 10, ++n;
  return n;
}

constexpr std::uint64_t power_of_ten(std::size_t k) {
  std::uint64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

// The texts' code-point order on their numbers: the shorter text is compared with the
// leading digits of the longer one; equal leading digits put the shorter text first.
struct TextOrder {
  // Left-aligned to 19 digits (below 10^19, so it fits), and the digit count.
  struct Key {
    // The value scaled so its first digit sits in the 19th place. 7 and 70 both become 7 * 10^18,
    // while 8 becomes 8 * 10^18 and so sorts after "70", as the texts do.
    std::uint64_t aligned;
    std::uint8_t digits;
    friend bool operator<(const Key& a, const Key& b) {
      // Equal aligned values mean one text is the other followed by zeros, so the shorter one is a
      // prefix and comes first: "7" (1 digit) precedes "70" (2 digits).
      return a.aligned != b.aligned ? a.aligned < b.aligned : a.digits < b.digits;
    }
    friend bool operator==(const Key& a, const Key& b) = default;
  };
  static Key key(std::uint64_t value) {
    const std::size_t d = digit_count(value);
    // The product stays below 10^19 only for values below 10^19, which holds for every number kept
    // in decimal form: canonical_decimal caps texts at 19 digits and decimal_texts spells larger
    // numbers as texts.
    return Key{value * power_of_ten(max_decimal_digits - d), static_cast<std::uint8_t>(d)};
  }
};

// The numbers 0 .. n-1 in the order of their decimal texts ("0", "1", "10", "100", ...,
// "11", ...): a walk of the digit tree, so no text is compared.
void append_in_text_order(std::size_t value, std::size_t n, std::vector<std::size_t>& order) {
  order.push_back(value);
  // A value above (n - 1) / 10 has every child value * 10 + digit at or past n, so the walk stops
  // without computing value * 10, which could overflow near the size_t limit. For n = 12 the bound
  // is 1: 1 goes on and gets 10 and 11, while 2 stops.
  if (value > (n - 1) / 10) return;
  // Each child follows its parent in digit order, which is text order because a text precedes
  // every longer text it prefixes.
  for (std::size_t digit = 0; digit < 10 && value * 10 + digit < n; ++digit) {
    append_in_text_order(value * 10 + digit, n, order);
  }
}

}  // namespace

Index::Index(std::vector<std::int64_t> labels) : labels_(std::move(labels)) {}

// At the first label that is not a canonical decimal, the texts are kept as given. Otherwise every
// label is parsed, and the constructor notes whether they read 0, 1, 2, ... so from_decimals can
// drop the numbers.
Index::Index(std::vector<std::string> labels) {
  std::vector<std::uint64_t> values;
  values.reserve(labels.size());
  bool range = true;
  for (const std::string& label : labels) {
    const std::optional<std::uint64_t> value = canonical_decimal(label);
    if (!value) {
      labels_ = std::move(labels);
      return;
    }
    // range stays true only while each number equals its position: {"0","1","2"} is a range,
    // {"0","2"} is not.
    range = range && *value == values.size();
    values.push_back(*value);
  }
  // No labels give an empty text index, so a decimal index built here always has at least one row.
  if (values.empty()) {
    labels_ = std::move(labels);
    return;
  }
  *this = from_decimals(std::move(values), range);
}

// Each call gets a fresh spelled-text cache from the DecimalTexts default. range may be true only
// when values[i] == i for every i, because the numbers are then discarded and at() answers with
// the row.
Index Index::from_decimals(std::vector<std::uint64_t> values, bool range) {
  Index out;
  DecimalTexts decimals;
  decimals.count = values.size();
  decimals.range = range;
  // A range needs no numbers: its labels are its positions.
  if (!range) decimals.values = std::move(values);
  out.labels_ = std::move(decimals);
  return out;
}

Index Index::decimal_range(std::size_t size) {
  Index out;
  DecimalTexts decimals;
  decimals.count = size;
  decimals.range = true;
  out.labels_ = std::move(decimals);
  return out;
}

Index Index::range(std::size_t size) {
  std::vector<std::int64_t> labels(size);
  std::iota(labels.begin(), labels.end(), std::int64_t{0});
  return Index(std::move(labels));
}

Index Index::text_range(std::size_t size) {
  // Size 0 gives an empty text index rather than an empty decimal one, the same as the text
  // constructor gives for no labels.
  if (size == 0) return Index(std::vector<std::string>{});
  return decimal_range(size);
}

Index Index::decimal_texts(std::vector<std::uint64_t> values) {
  if (values.empty()) return Index(std::vector<std::string>{});
  bool range = true;
  // Detects 0, 1, 2, ... so from_decimals can drop the numbers.
  for (std::size_t i = 0; i < values.size() && range; ++i) range = values[i] == i;
  // Numbers past 19 digits are rare enough to be held as texts.
  for (std::uint64_t v : values) {
    // One number of 20 digits sends the whole list to the text form, because TextOrder::key aligns
    // only up to 19 digits. The text constructor then keeps them as texts, since canonical_decimal
    // refuses 20 digits.
    if (v >= power_of_ten(max_decimal_digits)) {
      std::vector<std::string> texts;
      texts.reserve(values.size());
      for (std::uint64_t w : values) texts.push_back(decimal_text(w));
      return Index(std::move(texts));
    }
  }
  return from_decimals(std::move(values), range);
}

Index Index::stack(std::span<const Index* const> parts) {
  std::size_t rows = 0;
  bool all_decimal = true;
  for (const Index* part : parts) {
    // Every part must match the kind of the first part. A decimal index counts as text, so it
    // stacks with plain texts.
    if (part->is_text() != parts.front()->is_text()) {
      throw TypeError("cannot stack row labels that are integers in one index and texts in another");
    }
    rows += part->size();
    all_decimal = all_decimal && std::holds_alternative<DecimalTexts>(part->labels_);
  }
  // With no parts the result is the default empty integer index. With parts but no rows, taking no
  // positions from the first part gives an empty index of that part's kind.
  if (parts.empty() || rows == 0) return parts.empty() ? Index() : parts.front()->take({});
  const auto append = [rows](auto& out, const auto& labels) {
    // Reserves room for all rows while the output is still empty.
    if (out.empty()) out.reserve(rows);
    out.insert(out.end(), labels.begin(), labels.end());
  };
  if (!parts.front()->is_text()) {
    std::vector<std::int64_t> labels;
    for (const Index* part : parts) append(labels, part->int_labels());
    return Index(std::move(labels));
  }
  // When every part holds numbers, the numbers are merged and the range flag is recomputed.
  // Stacking a range of 2 with the decimal text "2" gives {0,1,2}, which is a range again.
  if (all_decimal) {
    std::vector<std::uint64_t> values;
    values.reserve(rows);
    for (const Index* part : parts) {
      const DecimalTexts& d = std::get<DecimalTexts>(part->labels_);
      for (std::size_t i = 0; i < d.count; ++i) values.push_back(d.at(i));
    }
    bool range = true;
    for (std::size_t i = 0; i < values.size() && range; ++i) range = values[i] == i;
    return from_decimals(std::move(values), range);
  }
  // Parts that mix numbers and plain texts fall back to texts; text_labels spells the numeric
  // parts.
  std::vector<std::string> labels;
  for (const Index* part : parts) append(labels, part->text_labels());
  return Index(std::move(labels));
}

std::size_t Index::size() const noexcept {
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) return d->count;
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return t->size();
  return std::get<std::vector<std::int64_t>>(labels_).size();
}

RowLabel Index::label(std::size_t row) const {
  if (row >= size()) throw IndexError(fmt::format("row {} out of range for an index of {} rows", row, size()));
  // Spells the number on each call and leaves the shared cache untouched.
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) return RowLabel(decimal_text(d->at(row)));
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return RowLabel((*t)[row]);
  return RowLabel(std::get<std::vector<std::int64_t>>(labels_)[row]);
}

const std::vector<std::int64_t>& Index::int_labels() const {
  if (is_text()) throw TypeError("the index holds text labels");
  return std::get<std::vector<std::int64_t>>(labels_);
}

const std::vector<std::string>& Index::text_labels() const {
  if (!is_text()) throw TypeError("the index holds integer labels");
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) {
    // call_once fills the cache that every copy of this index shares through spelled. Concurrent
    // first calls therefore spell the texts only once, and the returned reference lives as long as
    // that shared store.
    std::call_once(d->spelled->once, [d] {
      d->spelled->texts.reserve(d->count);
      for (std::size_t i = 0; i < d->count; ++i) d->spelled->texts.push_back(decimal_text(d->at(i)));
    });
    return d->spelled->texts;
  }
  return std::get<std::vector<std::string>>(labels_);
}

std::size_t Index::position(const RowLabel& label) const {
  std::size_t found = size();
  std::size_t count = 0;
  // Counts every match but records only the first position, so a label held twice is reported with
  // its count instead of being found.
  const auto scan = [&](const auto& labels, const auto& wanted) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == wanted) {
        if (count++ == 0) found = i;
      }
    }
  };
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) {
    const auto* text = std::get_if<std::string>(&label);
    // Only a text label that is a canonical decimal can match. An integer label, or a text such as
    // "07", leaves wanted empty and ends in KeyError.
    const std::optional<std::uint64_t> wanted = text ? canonical_decimal(*text) : std::nullopt;
    if (wanted && d->range) {
      // In a range, the label's number is its own position, so it is found without a scan when it
      // is below count.
      if (*wanted < d->count) found = *wanted, count = 1;
    } else if (wanted) {
      scan(d->values, *wanted);
    }
  } else if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) {
    if (const auto* wanted = std::get_if<std::string>(&label)) scan(*t, *wanted);
  } else if (const auto* wanted = std::get_if<std::int64_t>(&label)) {
    scan(std::get<std::vector<std::int64_t>>(labels_), *wanted);
  }
  if (count == 0) throw KeyError(label_text(label));
  if (count > 1) throw ValueError(fmt::format("row label {} is not unique ({} rows)", label_text(label), count));
  return found;
}

bool Index::has_duplicates() const {
  const auto any_repeat = [](const auto& labels) {
    using L = typename std::decay_t<decltype(labels)>::value_type;
    std::unordered_set<L> seen;
    for (const L& l : labels) {
      if (!seen.insert(l).second) return true;
    }
    return false;
  };
  // A range holds distinct labels by construction.
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) return !d->range && any_repeat(d->values);
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return any_repeat(*t);
  return any_repeat(std::get<std::vector<std::int64_t>>(labels_));
}

std::size_t Index::adjacent_repeat() const {
  const auto first_repeat = [](const auto& labels) {
    for (std::size_t i = 1; i < labels.size(); ++i) {
      if (labels[i] == labels[i - 1]) return i;
    }
    return labels.size();
  };
  // Consecutive labels of a range always differ, so none repeats.
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) return d->range ? d->count : first_repeat(d->values);
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return first_repeat(*t);
  return first_repeat(std::get<std::vector<std::int64_t>>(labels_));
}

std::size_t Index::adjacent_repeat(std::span<const std::size_t> order) const {
  const std::size_t n = size();
  for (std::size_t p : order) {
    // Positions are checked up front, so labels[order[i]] below never reads past the end.
    if (p >= n) throw IndexError(fmt::format("row {} out of range for an index of {} rows", p, n));
  }
  const auto first_repeat = [&order](const auto& labels) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (labels[order[i]] == labels[order[i - 1]]) return i;
    }
    return order.size();
  };
  // The labels 0 .. n-1 are distinct: a repeat needs a position listed twice.
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) {
    if (!d->range) return first_repeat(d->values);
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (order[i] == order[i - 1]) return i;
    }
    return order.size();
  }
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return first_repeat(*t);
  return first_repeat(std::get<std::vector<std::int64_t>>(labels_));
}

std::vector<std::size_t> Index::sort_order() const {
  const std::size_t n = size();
  std::vector<std::size_t> order;
  const auto* decimals = std::get_if<DecimalTexts>(&labels_);
  // A range is ordered without building keys: 0 first, then the digit-tree walk from each first
  // digit 1 to 9. For n = 12 this gives 0, 1, 10, 11, 2, 3, ..., 9.
  if (decimals && decimals->range) {
    reserve_rows(order, n);
    if (n > 0) order.push_back(0);
    for (std::size_t first = 1; first < 10 && first < n; ++first) append_in_text_order(first, n, order);
    return order;
  }
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto stable_by = [&order](const auto& keys) {
    // Labels that are already ascending keep the identity order and skip the sort.
    if (std::is_sorted(keys.begin(), keys.end())) return;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  };
  if (decimals) {
    std::vector<TextOrder::Key> keys(n);
    // The keys make a numeric comparison give text order: values 9, 10 and 100 sort as 10, 100, 9,
    // just as "10" < "100" < "9".
    for (std::size_t i = 0; i < n; ++i) keys[i] = TextOrder::key(decimals->values[i]);
    stable_by(keys);
  } else if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) {
    stable_by(*t);
  } else {
    stable_by(std::get<std::vector<std::int64_t>>(labels_));
  }
  return order;
}

Index Index::take(std::span<const std::size_t> positions) const {
  const std::size_t n = size();
  for (std::size_t p : positions) {
    if (p >= n) throw IndexError(fmt::format("row {} out of range for an index of {} rows", p, n));
  }
  const auto gather = [&](const auto& labels) {
    std::decay_t<decltype(labels)> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(labels[p]);
    return out;
  };
  if (const auto* d = std::get_if<DecimalTexts>(&labels_)) {
    // Taking no rows gives an empty text index, so decimal indexes stay non-empty.
    if (positions.empty()) return Index(std::vector<std::string>{});
    // The labels 0 .. n-1 taken at some positions are those positions.
    if (d->range) return from_decimals(std::vector<std::uint64_t>(positions.begin(), positions.end()), false);
    return from_decimals(gather(d->values), false);
  }
  if (const auto* t = std::get_if<std::vector<std::string>>(&labels_)) return Index(gather(*t));
  return Index(gather(std::get<std::vector<std::int64_t>>(labels_)));
}

bool operator==(const Index& a, const Index& b) {
  // Empty indexes compare equal whatever their kind, so an empty integer index equals an empty
  // text index.
  if (a.empty() && b.empty()) return true;
  if (a.size() != b.size()) return false;
  using DecimalTexts = Index::DecimalTexts;
  const auto* da = std::get_if<DecimalTexts>(&a.labels_);
  const auto* db = std::get_if<DecimalTexts>(&b.labels_);
  if (da && db) {
    // Two ranges of the same size hold the same labels.
    if (da->range && db->range) return true;
    // Otherwise at() compares value by value, which also covers a range against explicit numbers.
    for (std::size_t i = 0; i < da->count; ++i) {
      if (da->at(i) != db->at(i)) return false;
    }
    return true;
  }
  if (da || db) {
    // Decimal numbers against spelled texts (an index of texts only gets here when a text
    // is not canonical, but the comparison does not rely on that).
    const auto* texts = std::get_if<std::vector<std::string>>(da ? &b.labels_ : &a.labels_);
    const DecimalTexts& decimals = da ? *da : *db;
    // A decimal index never equals an integer index of the same nonzero size.
    if (texts == nullptr) return false;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      // A text equals a number only when it is that number's canonical spelling, so "07" never
      // equals 7.
      const std::optional<std::uint64_t> v = canonical_decimal((*texts)[i]);
      if (!v || *v != decimals.at(i)) return false;
    }
    return true;
  }
  // From here both sides hold plain vectors, and differing kinds are unequal.
  if (a.labels_.index() != b.labels_.index()) return false;
  if (const auto* t = std::get_if<std::vector<std::string>>(&a.labels_)) {
    return *t == std::get<std::vector<std::string>>(b.labels_);
  }
  return std::get<std::vector<std::int64_t>>(a.labels_) == std::get<std::vector<std::int64_t>>(b.labels_);
}

std::string label_text(const RowLabel& label) {
  // Integer labels print bare; text labels go through repr_text.
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return repr_text(std::get<std::string>(label));
}

}  // namespace kalvorcore
