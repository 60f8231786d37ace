/*
 * Computes MD5 hex fingerprints by hashing each element to 64 bits and digesting those hashes as 8
 * little-endian bytes each, in blocks of 2048, so no byte copy of a whole column is made. A
 * HashedColumn pairs a length with a callback that writes the hashes of a range. md5_of_hashes
 * digests one column, while fingerprints digests up to Md5Lanes::lanes equal-length columns side
 * by side. Item combinations are checked against a 32-code-point limit, then digested either as
 * fixed-width records or through per-item hashes.
 */
#include "kalvorcore/data/fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/crypto/md5_lanes.hpp"
#include "kalvorcore/platform/table/hash.hpp"
#include "kalvorcore/platform/table/hash_elements.hpp"

namespace kalvorcore::data {
namespace {

std::string item_text(const FingerprintItem& item) {
  // Counts are written in decimal, so the count 5 and the text "5" give the same item text.
  if (const auto* count = std::get_if<std::uint64_t>(&item)) return std::to_string(*count);
  return std::get<std::string>(item);
}

// Code points of UTF-8 text that we produced ourselves (fingerprints and digits are ASCII;
// other texts are decoded leniently).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The UTF-8 lead byte sets the number of continuation bytes and the payload mask. If the text
    // ends in the middle of a sequence, the bits read so far are kept.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    ++i;
    for (; extra > 0 && i < text.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return crypto::md5_hexdigest(bytes); }

// Feeds the hashes of n elements to MD5 as 8 little-endian bytes each, a block at a time,
// so no array of hashes or bytes as long as the input is ever built. `fill(start, count,
// out)` writes the hashes of elements start .. start+count-1.
template <class Fill>
std::string md5_of_hashes(std::size_t n, Fill&& fill) {
  constexpr std::size_t block_items = 2048;
  // Holds one block of 2048 hashes (16 KiB) and is reused for every block.
  std::uint64_t hashes[block_items];
  crypto::Md5 md5;
  for (std::size_t start = 0; start < n; start += block_items) {
    const std::size_t count = std::min(block_items, n - start);
    fill(start, count, hashes);
    if constexpr (std::endian::native == std::endian::little) {
      // The hashes in memory are the bytes to digest.
      md5.update(std::string_view(reinterpret_cast<const char*>(hashes), 8 * count));
    } else {
      char block[8 * block_items];
      for (std::size_t i = 0; i < count; ++i)
        for (int k = 0; k < 8; ++k) block[8 * i + k] = static_cast<char>((hashes[i] >> (8 * k)) & 0xFF);
      md5.update(std::string_view(block, 8 * count));
    }
  }
  return md5.hexdigest();
}

// The same for arrays of a kind hash_elements hashes in bulk.
template <class T>
std::string md5_of_elements(std::span<const T> values) {
  return md5_of_hashes(values.size(), [&](std::size_t start, std::size_t count, std::uint64_t* out) {
    hash_elements(values.subspan(start, count), out);
  });
}

std::string fingerprint_of_hashes(std::span<const std::uint64_t> hashes) {
  return md5_of_hashes(hashes.size(), [&](std::size_t start, std::size_t count, std::uint64_t* out) {
    // Copies count hashes of 8 bytes each straight from the caller's array.
    std::memcpy(out, hashes.data() + start, 8 * count);
  });
}

std::string fingerprint(std::span<const double> values) { return md5_of_elements(values); }

HashedColumn hashed_column(std::span<const double> values) {
  // The callback captures the span, so it reads the caller's doubles; they must stay alive while
  // the column is hashed.
  return {values.size(), [values](std::size_t start, std::size_t count, std::uint64_t* out) {
            hash_elements(values.subspan(start, count), out);
          }};
}

HashedColumn hashed_column(const Labels& labels) {
  if (labels.is_text()) {
    // The callback keeps a reference into the labels' storage, so the labels must outlive the
    // returned column.
    return {labels.size(), [&texts = labels.texts()](std::size_t start, std::size_t count, std::uint64_t* out) {
              for (std::size_t i = 0; i < count; ++i) out[i] = hash_element(std::string_view(texts[start + i]));
            }};
  }
  return {labels.size(), [&ints = labels.ints()](std::size_t start, std::size_t count, std::uint64_t* out) {
            hash_elements(std::span<const std::int64_t>(ints).subspan(start, count), out);
          }};
}

HashedColumn hashed_column(const CodedLabels& labels) {
  const Labels& dictionary = labels.dictionary;
  // Hashes each distinct value once. Codes [1,0,1] with dictionary ["a","b"] hash "a" and "b" once
  // each, then write the hashes of b, a and b.
  std::vector<std::uint64_t> value_hashes(dictionary.size());
  if (dictionary.is_text()) {
    for (std::size_t v = 0; v < value_hashes.size(); ++v)
      value_hashes[v] = hash_element(std::string_view(dictionary.texts()[v]));
  } else {
    hash_elements(std::span<const std::int64_t>(dictionary.ints()), value_hashes.data());
  }
  // The value hashes move into the callback, while the codes are referenced, so the labels must
  // outlive the column.
  return {labels.size(), [&codes = labels.codes, value_hashes = std::move(value_hashes)](
                             std::size_t start, std::size_t count, std::uint64_t* out) {
            for (std::size_t i = 0; i < count; ++i) out[i] = value_hashes[static_cast<std::size_t>(codes[start + i])];
          }};
}

std::vector<std::string> fingerprints(std::span<const HashedColumn> columns) {
  constexpr std::size_t lanes = crypto::Md5Lanes::lanes;
  // 8 lanes × 16 KiB of hashes: digested while they are still in the cache.
  constexpr std::size_t block_items = 2048;
  std::vector<std::string> out(columns.size());
  // done marks columns already assigned to a group; each group is gathered by scanning forward
  // from the first pending column.
  std::vector<bool> done(columns.size(), false);
  std::vector<std::uint64_t> hashes(lanes * block_items);
  for (std::size_t first = 0; first < columns.size(); ++first) {
    if (done[first]) continue;
    // The columns of this one's length not digested yet, up to a lane each.
    std::vector<std::size_t> group;
    // With 8 lanes and sizes [10,5,10], the first group is columns {0,2} and the next is {1}
    // alone.
    for (std::size_t a = first; a < columns.size() && group.size() < lanes; ++a)
      if (!done[a] && columns[a].size == columns[first].size) group.push_back(a);
    for (const std::size_t a : group) done[a] = true;
    const std::size_t n = columns[first].size;
    // A lone column takes the one-lane path, giving the same digest as fingerprint on that column.
    if (group.size() == 1) {
      out[first] = md5_of_hashes(n, columns[first].hashes);
      continue;
    }
    crypto::Md5Lanes md5(group.size());
    // data[k] points at lane k's region of the shared buffer, which is refilled for every block.
    const unsigned char* data[lanes] = {};
    for (std::size_t start = 0; start < n; start += block_items) {
      const std::size_t count = std::min(block_items, n - start);
      for (std::size_t k = 0; k < group.size(); ++k) {
        std::uint64_t* lane = hashes.data() + k * block_items;
        columns[group[k]].hashes(start, count, lane);
        if constexpr (std::endian::native != std::endian::little)
          for (std::size_t i = 0; i < count; ++i) lane[i] = __builtin_bswap64(lane[i]);
        data[k] = reinterpret_cast<const unsigned char*>(lane);
      }
      // Every lane is fed the same byte count, because all columns in a group share the length n.
      md5.update(data, 8 * count);
    }
    const std::vector<std::string> digests = md5.hexdigests(group.size());
    // Digests come back in lane order, which is the order of the group's column indexes.
    for (std::size_t k = 0; k < group.size(); ++k) out[group[k]] = digests[k];
  }
  return out;
}

std::vector<std::string> fingerprints(std::span<const std::span<const double>> arrays) {
  std::vector<HashedColumn> columns;
  columns.reserve(arrays.size());
  for (const std::span<const double> a : arrays) columns.push_back(hashed_column(a));
  return fingerprints(columns);
}

std::string fingerprint(std::span<const std::int64_t> values) { return md5_of_elements(values); }
std::string fingerprint(std::span<const std::uint8_t> flags) { return md5_of_elements(flags); }
std::string fingerprint(std::span<const std::string> texts) {
  return md5_of_hashes(texts.size(), [&](std::size_t start, std::size_t count, std::uint64_t* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = hash_element(std::string_view(texts[start + i]));
  });
}

std::string fingerprint(const Labels& labels) {
  return labels.is_text() ? fingerprint(std::span<const std::string>(labels.texts()))
                          : fingerprint(std::span<const std::int64_t>(labels.ints()));
}

std::string fingerprint(const CodedLabels& labels) {
  const HashedColumn column = hashed_column(labels);
  return md5_of_hashes(column.size, column.hashes);
}

// A mixed list is fingerprinted as texts: [1,"a"] is hashed as ["1","a"].
std::string fingerprint(const std::vector<Label>& labels) { return fingerprint(Labels::from_list(labels)); }

std::string item_array_bytes(std::span<const FingerprintItem> items) {
  std::string bytes;
  // Each item takes 128 bytes: 32 slots of 4 bytes.
  bytes.reserve(128 * items.size());
  for (const FingerprintItem& item : items) {
    const std::vector<char32_t> units = code_points(item_text(item));
    // Items longer than 32 code points are rejected; shorter ones are padded with zero slots.
    if (units.size() > 32) {
      throw ValueError(fmt::format("fingerprint item '{}' is longer than 32 characters", item_text(item)));
    }
    for (std::size_t k = 0; k < 32; ++k) {
      const char32_t u = k < units.size() ? units[k] : 0;
      // Each code point is written as 4 bytes, lowest first.
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
  }
  return bytes;
}

std::string hashed_combination(std::span<const FingerprintItem> items) {
  // The bytes are discarded; the call is made only for its ValueError on an overlong item.
  item_array_bytes(items);  // the same length check as the raw form
  std::vector<std::uint64_t> hashes;
  hashes.reserve(items.size());
  // Each item is hashed as its text, with counts in decimal digits.
  for (const FingerprintItem& item : items) hashes.push_back(hash_element(std::string_view(item_text(item))));
  return fingerprint_of_hashes(hashes);
}

// MD5 of the fixed-width layout itself rather than of per-item hashes.
std::string raw_combination(std::span<const FingerprintItem> items) { return md5_hex(item_array_bytes(items)); }

}  // namespace kalvorcore::data
