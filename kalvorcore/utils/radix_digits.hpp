#pragma once

// The counting half of a least-significant-digit radix sort of 64-bit keys, shared by the
// sorts that order a sample's doubles: one pass counts every 11-bit digit of every key, the
// counts become each bucket's first position, and the digits every key shares are dropped
// (they leave the order as it is).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kalvorcore::utils {

struct RadixDigits {
  static constexpr int bits = 11;
  static constexpr int passes = (64 + bits - 1) / bits;
  static constexpr std::size_t buckets = std::size_t{1} << bits;

  // passes x buckets: the next position of each bucket of each digit.
  std::vector<std::size_t> next;
  // The digits that order anything, lowest first; empty when every key is the same.
  std::vector<int> digits;

  std::size_t* next_of(int digit) { return next.data() + static_cast<std::size_t>(digit) * buckets; }
  static std::size_t bucket(std::uint64_t key, int digit) { return (key >> (digit * bits)) & (buckets - 1); }
};

// `key_at(i)` is the key of item i of n.
template <class KeyAt>
RadixDigits radix_digits(std::size_t n, KeyAt key_at) {
  RadixDigits r;
  r.next.assign(RadixDigits::passes * RadixDigits::buckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = key_at(i);
    for (int p = 0; p < RadixDigits::passes; ++p) ++r.next[p * RadixDigits::buckets + RadixDigits::bucket(key, p)];
  }
  for (int p = 0; p < RadixDigits::passes; ++p) {
    std::size_t* count = r.next_of(p);
    if (std::any_of(count, count + RadixDigits::buckets, [&](std::size_t c) { return c == n; })) continue;
    std::size_t start = 0;
    for (std::size_t b = 0; b < RadixDigits::buckets; ++b) start += std::exchange(count[b], start);
    r.digits.push_back(p);
  }
  return r;
}

}  // namespace kalvorcore::utils
