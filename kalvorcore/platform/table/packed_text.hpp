#pragma once

// A short text, as group and class names mostly are, held whole in two words with its
// length: equal packs mean equal texts, without a comparison of bytes.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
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

namespace detail {
// Bytes kept of each word of a ShortText of n bytes, and the word holding n in its last byte,
// in the machine's byte order.
struct ShortTextMasks {
  static constexpr std::size_t longest = 15;
  std::array<std::uint64_t, longest + 1> lo{}, hi{}, size{};
};
constexpr ShortTextMasks short_text_masks() noexcept {
  ShortTextMasks m;
  for (std::size_t n = 0; n <= ShortTextMasks::longest; ++n) {
    std::array<unsigned char, 8> lo{}, hi{}, size{};
    for (std::size_t b = 0; b < 8; ++b) {
      lo[b] = b < n ? 0xFF : 0;
      hi[b] = b + 8 < n ? 0xFF : 0;
    }
    size[7] = static_cast<unsigned char>(n);
    m.lo[n] = std::bit_cast<std::uint64_t>(lo);
    m.hi[n] = std::bit_cast<std::uint64_t>(hi);
    m.size[n] = std::bit_cast<std::uint64_t>(size);
  }
  return m;
}
inline constexpr ShortTextMasks short_text_mask = short_text_masks();
}  // namespace detail

// A text of at most 15 bytes in two words: its bytes, zeros past its end, and its length in
// the last byte, so that equal keys mean equal texts. A text kept inside its string object
// (the small-string buffer) is packed by two plain loads and masks, without a branch on its
// length. The default key is no text's.
struct ShortText {
  static constexpr std::size_t longest = detail::ShortTextMasks::longest;
  std::uint64_t lo = 0, hi = ~std::uint64_t{0};

  // Of a text of at most `longest` bytes.
  static ShortText of(std::string_view text) noexcept {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, text.data(), text.size());
    return masked(bytes, text.size());
  }

  // The key of `text` when it has at most `longest` bytes and its 16 bytes from the first lie
  // inside the string object; false (and `key` untouched) otherwise, always so where a string
  // object is smaller than 16 bytes (a pointer to shared bytes, as in libstdc++'s old ABI).
  // The bytes past the text's end are read there but masked away.
  static bool in_place(const std::string& text, ShortText& key) noexcept {
    if constexpr (sizeof(std::string) < 16) {
      return false;
    } else {
      constexpr std::size_t last_offset = sizeof(std::string) - 16;
      const char* p = text.data();
      const std::size_t n = text.size();
      // Unsigned: bytes before the object give an offset past last_offset too.
      const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(&text);
      if ((offset > last_offset) | (n > longest)) return false;
      key = masked(p, n);
      return true;
    }
  }

  friend bool operator==(const ShortText& a, const ShortText& b) noexcept { return a.lo == b.lo && a.hi == b.hi; }

 private:
  static ShortText masked(const void* sixteen, std::size_t n) noexcept {
    ShortText k;
    std::memcpy(&k.lo, sixteen, 8);
    std::memcpy(&k.hi, static_cast<const unsigned char*>(sixteen) + 8, 8);
    const detail::ShortTextMasks& mask = detail::short_text_mask;
    k.lo &= mask.lo[n];
    k.hi = (k.hi & mask.hi[n]) | mask.size[n];
    return k;
  }
};

}  // namespace kalvorcore
