#pragma once

// A stable element-wise 64-bit hash: one value per element, depending only on the element
// and its element type, the same in every run and process (no seed).
//
//   fmix(z)   = the 64-bit finaliser of SplitMix64:
//               z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27; z *= 0x94d049bb133111eb; z ^= z >> 31
//   int64 v   : fmix(u64(v) ^ 0x9e3779b97f4a7c15)                 (u64: two's complement bits)
//   float64 v : fmix(bits(v') ^ 0xc2b2ae3d27d4eb4f), v' = v with -0.0 made +0.0 and every
//               NaN made the quiet NaN 0x7ff8000000000000
//   bool b    : fmix((b ? 1 : 0) ^ 0x165667b19e3779f9)
//   text s    : fmix(fnv1a64(UTF-8 bytes of s) ^ 0x27d4eb2f165667c5), fnv1a64 with offset
//               0xcbf29ce484222325 and prime 0x100000001b3
//   missing   : fmix(0x4f1bbcdcbfa53e0b) in every kind except float64, where a missing cell
//               hashes as NaN
// A mixed column hashes each cell by that cell's own kind.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Column.hpp"

namespace kalvorcore {

KALVOR_API std::uint64_t hash_element(std::int64_t value) noexcept;
KALVOR_API std::uint64_t hash_element(double value) noexcept;
KALVOR_API std::uint64_t hash_element(bool value) noexcept;
KALVOR_API std::uint64_t hash_element(std::string_view text) noexcept;
KALVOR_API std::uint64_t hash_missing_element() noexcept;

KALVOR_API std::vector<std::uint64_t> hash_array(std::span<const std::int64_t> values);
KALVOR_API std::vector<std::uint64_t> hash_array(std::span<const double> values);
// Each byte is a flag (0 false, anything else true).
KALVOR_API std::vector<std::uint64_t> hash_array(std::span<const std::uint8_t> flags);
KALVOR_API std::vector<std::uint64_t> hash_array(std::span<const std::string> texts);
KALVOR_API std::vector<std::uint64_t> hash_array(const Column& column);

}  // namespace kalvorcore
