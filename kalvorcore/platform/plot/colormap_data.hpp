#pragma once

#include <array>
#include <cstdint>

namespace kalvorcore::plot::detail {

// 0xRRGGBB entries of the published 256-entry "viridis" table.
extern const std::array<std::uint32_t, 256> kViridis;

}  // namespace kalvorcore::plot::detail
