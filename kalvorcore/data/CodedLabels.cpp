/*
 * Builds the canonical coded form of a label column. The constructor first codes plain labels,
 * either by order of first occurrence or, for closely spaced integers, through a table indexed by
 * value. Every result then passes through from_codes, which checks the codes, counts each
 * dictionary entry, sorts the dictionary, drops unused values and renumbers the codes to their
 * ascending rank. That shared last step is what lets operator== compare codes and dictionaries
 * directly. at and decoded map codes back through the dictionary.
 */
#include "kalvorcore/data/CodedLabels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

// Integer values spanning at most this many consecutive numbers are coded through a table
// instead of a hash map.
constexpr std::uint64_t dense_range = std::uint64_t{1} << 20;

// Codes in order of first occurrence and the distinct values (each copied once).
template <class Key, class Stored>
void first_occurrence(const std::vector<Stored>& values, std::vector<std::int32_t>& codes,
                      std::vector<Stored>& distinct) {
  // For texts the keys are string_views into `values`, which outlives the loop, so no text is
  // copied into the map. Codes are handed out as 0, 1, 2 as new values appear: ["b","a","b"] gives
  // codes [0,1,0] and distinct ["b","a"].
  std::unordered_map<Key, std::int32_t> id_of;
  codes.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Key key(values[i]);
    // try_emplace inserts only a new key, giving it the next code (the current distinct count); a
    // repeated key returns its existing entry unchanged.
    auto [it, inserted] = id_of.try_emplace(key, static_cast<std::int32_t>(distinct.size()));
    if (inserted) distinct.push_back(values[i]);
    codes[i] = it->second;
  }
}

CodedLabels code_ints(const std::vector<std::int64_t>& values) {
  std::vector<std::int32_t> codes;
  std::vector<std::int64_t> distinct;
  if (!values.empty()) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // The difference taken in unsigned arithmetic cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    if (span < dense_range) {
      // Ascending by construction: the table is walked in value order.
      const std::int64_t base = *lo;
      // One slot per number in [lo, hi], with -1 meaning absent. The first pass marks present
      // values with 0, and the second numbers them in ascending order. For values {7,5,7,9}: base
      // 5 and table size 5; slots 0, 2 and 4 get codes 0, 1 and 2; distinct is [5,7,9] and codes
      // are [1,0,1,2].
      std::vector<std::int32_t> code_of(static_cast<std::size_t>(span) + 1, -1);
      for (const std::int64_t v : values) code_of[static_cast<std::size_t>(v - base)] = 0;
      for (std::size_t v = 0; v < code_of.size(); ++v) {
        if (code_of[v] < 0) continue;
        code_of[v] = static_cast<std::int32_t>(distinct.size());
        distinct.push_back(base + static_cast<std::int64_t>(v));
      }
      codes.resize(values.size());
      // v - base always lies in [0, span], so the index stays inside the table.
      for (std::size_t i = 0; i < values.size(); ++i) codes[i] = code_of[static_cast<std::size_t>(values[i] - base)];
      // from_codes still runs here: it finds the order is already ascending, keeps the codes and
      // fills the counts.
      return CodedLabels::from_codes(std::move(codes), Labels(std::move(distinct)));
    }
  }
  // Empty input and widely spread integers land here; from_codes then sorts the first-occurrence
  // dictionary and renumbers.
  first_occurrence<std::int64_t>(values, codes, distinct);
  return CodedLabels::from_codes(std::move(codes), Labels(std::move(distinct)));
}

CodedLabels code_texts(const std::vector<std::string>& values) {
  std::vector<std::int32_t> codes;
  std::vector<std::string> distinct;
  first_occurrence<std::string_view>(values, codes, distinct);
  return CodedLabels::from_codes(std::move(codes), Labels(std::move(distinct)));
}

// The positions of the dictionary's values in ascending order; ValueError for a repeat.
template <class T>
std::vector<std::int32_t> ascending_order(const std::vector<T>& values) {
  std::vector<std::int32_t> order(values.size());
  // Starts from the identity, which is already the answer when the values are sorted. For
  // ["b","a","c"] the sort gives order [1,0,2].
  std::iota(order.begin(), order.end(), 0);
  if (!std::is_sorted(values.begin(), values.end()))
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
      return values[static_cast<std::size_t>(a)] < values[static_cast<std::size_t>(b)];
    });
  // Once sorted, equal values are neighbours, so one pass over adjacent pairs finds any repeat.
  for (std::size_t r = 1; r < order.size(); ++r)
    if (values[static_cast<std::size_t>(order[r - 1])] == values[static_cast<std::size_t>(order[r])])
      throw ValueError("a label dictionary lists a value twice");
  return order;
}

template <class T>
Labels reordered(const std::vector<T>& values, const std::vector<std::int32_t>& order,
                 const std::vector<std::int64_t>& counts) {
  // Walks the ascending order and keeps only values used at least once, which matches the ranks
  // handed out in from_codes.
  std::vector<T> out;
  out.reserve(order.size());
  for (const std::int32_t o : order)
    if (counts[static_cast<std::size_t>(o)] > 0) out.push_back(values[static_cast<std::size_t>(o)]);
  return Labels(std::move(out));
}

}  // namespace

// Texts and integers go to their own coder; either way the result has already passed through
// from_codes.
CodedLabels::CodedLabels(const Labels& values)
    : CodedLabels(values.is_int() ? code_ints(values.ints()) : code_texts(values.texts())) {}

CodedLabels CodedLabels::from_codes(std::vector<std::int32_t> codes, Labels dictionary) {
  const std::size_t k = dictionary.size();
  // Counts uses per dictionary entry. The range check above each increment also guarantees that
  // the rank lookups below stay in bounds.
  std::vector<std::int64_t> used(k, 0);
  for (const std::int32_t c : codes) {
    if (c < 0 || static_cast<std::size_t>(c) >= k)
      throw ValueError(fmt::format("label code {} is outside a dictionary of {} values", c, k));
    ++used[static_cast<std::size_t>(c)];
  }
  const std::vector<std::int32_t> order =
      dictionary.is_int() ? ascending_order(dictionary.ints()) : ascending_order(dictionary.texts());
  // New code of every old one: its rank among the used values.
  std::vector<std::int32_t> rank(k, -1);
  std::vector<std::int64_t> counts;
  // identity stays true only when every value is used and each old code already equals its rank,
  // so codes and dictionary can be kept as they are. Example: dictionary [30,10,20] with codes
  // [0,2] gives order [1,2,0]. 10 is unused, rank[2]=0 and rank[0]=1, so codes become [1,0], the
  // dictionary becomes [20,30] and counts become [1,1].
  bool identity = true;
  for (std::size_t r = 0; r < k; ++r) {
    const auto o = static_cast<std::size_t>(order[r]);
    if (used[o] == 0) {
      identity = false;
      continue;
    }
    rank[o] = static_cast<std::int32_t>(counts.size());
    identity = identity && rank[o] == static_cast<std::int32_t>(o);
    counts.push_back(used[o]);
  }
  CodedLabels out;
  if (!identity)
    for (std::int32_t& c : codes) c = rank[static_cast<std::size_t>(c)];
  out.codes = std::move(codes);
  // Only one branch of the conditional is evaluated, so the dictionary is moved only when it is
  // kept unchanged.
  out.dictionary = identity              ? std::move(dictionary)
                   : dictionary.is_int() ? reordered(dictionary.ints(), order, used)
                                         : reordered(dictionary.texts(), order, used);
  out.counts = std::move(counts);
  return out;
}

Label CodedLabels::at(std::size_t i) const {
  // Any index that passes this check reads a code that from_codes proved to be inside the
  // dictionary.
  if (i >= codes.size()) throw IndexError(fmt::format("index {} is out of bounds for size {}", i, codes.size()));
  return dictionary.at(static_cast<std::size_t>(codes[i]));
}

Labels CodedLabels::decoded() const {
  // The generic lambda takes the dictionary's vector type, so one body expands either kind; codes
  // index the dictionary unchecked, relying on from_codes.
  const auto expand = [&](const auto& values) {
    std::decay_t<decltype(values)> out;
    out.reserve(codes.size());
    for (const std::int32_t c : codes) out.push_back(values[static_cast<std::size_t>(c)]);
    return Labels(std::move(out));
  };
  return dictionary.is_int() ? expand(dictionary.ints()) : expand(dictionary.texts());
}

// counts are left out because from_codes derives them from the codes.
bool operator==(const CodedLabels& a, const CodedLabels& b) {
  // Both codings are canonical: equal entries give equal codes and dictionaries.
  return a.codes == b.codes && a.dictionary == b.dictionary;
}

}  // namespace kalvorcore::data
