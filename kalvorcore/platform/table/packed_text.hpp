#pragma once

// A short text, as group and class names mostly are, held whole in two words with its
// length: equal packs mean equal texts, without a comparison of bytes.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kalvorcore {

struct PackedText {
  std::uint64_t head = 0, tail = 0, size = 0;
  // Whether the words hold the whole text (up to 16 bytes); a longer text's pack equals no
  // short one's, but equal packs of long texts still need their bytes compared.
  bool whole = false;

  static PackedText of(std::string_view text) noexcept {
    PackedText w;
    const char* p = text.data();
    const std::size_t n = text.size();
    w.size = n;
    if (n > 16) return w;
    w.whole = true;
    if (n >= 8) {
      // Two overlapping loads cover every byte; with the length they fix the text.
      std::memcpy(&w.head, p, 8);
      std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a = 0, b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w.head = (std::uint64_t{b} << 32) | a;
    } else if (n > 0) {
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      w.head = b[0] | (std::uint64_t{b[n / 2]} << 8) | (std::uint64_t{b[n - 1]} << 16);
    }
    return w;
  }

  friend bool operator==(const PackedText& a, const PackedText& b) noexcept {
    return a.head == b.head && a.tail == b.tail && a.size == b.size;
  }
};

}  // namespace kalvorcore
