#pragma once

// The texts of one column interned while a table is read: each row gets a code into the
// distinct texts seen so far, found through a hash table of views of the texts (no string is
// made per row). A column whose texts mostly differ (file names, identifiers) gains nothing
// from codes: once it has more than one distinct text in eight rows past the first few
// thousand, or more than 2^16 of them, the reader goes on with plain texts instead.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/table/Column.hpp"
#include "kalvorcore/platform/table/packed_text.hpp"
#include "kalvorcore/platform/table/reserve_rows.hpp"

namespace kalvorcore {

class TextInterner {
 public:
  // Shorter columns are read plainly: a dictionary saves little on them and costs a table.
  static constexpr std::size_t min_rows = 64;
  // From this many rows on the share of distinct texts decides.
  static constexpr std::size_t judged_from = 4096;
  static constexpr std::size_t max_entries = std::size_t{1} << 16;

  explicit TextInterner(std::size_t expected_rows) {
    reserve_rows(codes_, expected_rows);
    slots_.assign(64, 0);
  }

  // One row's text; its bytes must stay in place until plain() or finish(). False once the
  // column is better held plainly: the caller then takes plain() (this row included).
  bool add(std::string_view text) {
    const Word word = Word::of(text);
    const bool short_text = word.whole;
    const std::uint64_t h = short_text ? mix(word) : hash(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = h & mask;
    std::uint32_t code = 0;
    while (true) {
      const std::uint32_t slot = slots_[s];
      if (slot == 0) {
        code = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(text);
        hashes_.push_back(h);
        words_.push_back(word);
        slots_[s] = code + 1;
        if (2 * entries_.size() > slots_.size()) grow();
        break;
      }
      const std::uint32_t e = slot - 1;
      if (hashes_[e] == h && words_[e] == word && (short_text || entries_[e] == text)) {
        code = e;
        break;
      }
      s = (s + 1) & mask;
    }
    codes_.push_back(code);
    const std::size_t rows = codes_.size();
    return entries_.size() <= max_entries && (rows < judged_from || 8 * entries_.size() <= rows);
  }

  std::size_t size() const noexcept { return codes_.size(); }

  // The texts of the rows read so far, in a vector with room for `rows`.
  std::vector<std::string> plain(std::size_t rows) const {
    std::vector<std::string> out;
    reserve_rows(out, std::max(rows, codes_.size()));
    for (const std::uint32_t c : codes_) out.emplace_back(entries_[c]);
    return out;
  }

  // The coded column; `valid` as for Column::text_from_codes.
  Column finish(std::vector<std::uint8_t> valid) {
    std::vector<std::string> dictionary(entries_.begin(), entries_.end());
    return Column::text_from_codes(std::move(codes_), std::move(dictionary), std::move(valid));
  }

 private:
  using Word = PackedText;

  static std::uint64_t mix(const Word& w) noexcept {
    std::uint64_t h = (w.head ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
    h ^= (w.tail + w.size) * 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 29;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 32);
  }

  static std::uint64_t hash(std::string_view text) noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
    }
    h ^= h >> 29;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 32);
  }

  void grow() {
    std::vector<std::uint32_t> slots(2 * slots_.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t s = hashes_[e] & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = static_cast<std::uint32_t>(e + 1);
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> codes_;
  std::vector<std::string_view> entries_;
  std::vector<std::uint64_t> hashes_;
  std::vector<Word> words_;           // whole for short texts, only the length for the others
  std::vector<std::uint32_t> slots_;  // an entry's position plus one; 0 is free
};

}  // namespace kalvorcore
