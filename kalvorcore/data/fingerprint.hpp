#pragma once

// The building blocks of the records' fingerprints.
//
// Array fingerprint: the element hash of every element (platform/table/hash.hpp), each
// value fed to MD5 as 8 little-endian bytes in row-major element order; the digest as 32
// lower-case hexadecimal digits. An empty array gives the MD5 of zero bytes.
//
// Item array of a recipe: each item (a fingerprint, or a count written in decimal digits)
// as 32 UTF-32 little-endian code units, zero-filled: 128 bytes per item, in item order.
//   hashed combination: the array fingerprint of the item array, each element seen as its
//                       text (without the zero fill)
//   raw combination:    the MD5 of the item array's bytes, zero fill included

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvorcore/data/CodedLabels.hpp"
#include "kalvorcore/data/Labels.hpp"

namespace kalvorcore::data {

// A fingerprint text or a non-negative count (0 also stands for an absent part).
using FingerprintItem = std::variant<std::string, std::uint64_t>;

std::string md5_hex(std::string_view bytes);

// The array fingerprint of elements already hashed.
std::string fingerprint_of_hashes(std::span<const std::uint64_t> hashes);

std::string fingerprint(std::span<const double> values);

// An array to fingerprint beside others: its length and its element hashes, written on
// demand for any run of its elements. It refers to the array it was made from, which must
// outlive it.
struct HashedColumn {
  std::size_t size = 0;
  // Writes the element hashes of elements start .. start+count-1 to out[0 .. count-1].
  std::function<void(std::size_t start, std::size_t count, std::uint64_t* out)> hashes;
};
HashedColumn hashed_column(std::span<const double> values);
HashedColumn hashed_column(const Labels& labels);
// The decoded labels' element hashes, each distinct value hashed once (when made).
HashedColumn hashed_column(const CodedLabels& labels);

// The fingerprint of each column, in order, the same as the array's own fingerprint:
// columns of one length are digested side by side (crypto::Md5Lanes), several in about the
// time of one.
std::vector<std::string> fingerprints(std::span<const HashedColumn> columns);
std::vector<std::string> fingerprints(std::span<const std::span<const double>> arrays);
std::string fingerprint(std::span<const std::int64_t> values);
std::string fingerprint(std::span<const std::uint8_t> flags);
std::string fingerprint(std::span<const std::string> texts);
std::string fingerprint(const Labels& labels);
// The fingerprint of the decoded labels, each distinct value hashed once.
std::string fingerprint(const CodedLabels& labels);
// The array made from a list of labels: integers, or texts as soon as one is a text.
std::string fingerprint(const std::vector<Label>& labels);

// 128 bytes per item. Raises ValueError for an item text longer than 32 code points.
std::string item_array_bytes(std::span<const FingerprintItem> items);
std::string hashed_combination(std::span<const FingerprintItem> items);
std::string raw_combination(std::span<const FingerprintItem> items);

}  // namespace kalvorcore::data
