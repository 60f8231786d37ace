#pragma once

// hash_element (hash.hpp) of whole runs of values, for callers that hash in blocks without
// an array of hashes as long as the input. Each writes the hash of values[i] to out[i].

#include <cstdint>
#include <span>

#include "kalvorcore/export.hpp"

namespace kalvorcore {

KALVOR_API void hash_elements(std::span<const std::int64_t> values, std::uint64_t* out) noexcept;
KALVOR_API void hash_elements(std::span<const double> values, std::uint64_t* out) noexcept;
// Each byte is a flag (0 false, anything else true).
KALVOR_API void hash_elements(std::span<const std::uint8_t> flags, std::uint64_t* out) noexcept;

}  // namespace kalvorcore
