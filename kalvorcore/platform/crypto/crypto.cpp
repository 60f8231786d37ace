#include "kalvorcore/platform/crypto/crypto.hpp"

#include <nettle/aes.h>
#include <nettle/base64.h>
#include <nettle/eax.h>
#include <nettle/md5.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::crypto {
namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::uint8_t* bytes_of(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

template <bool Encrypt>
std::string eax_ctr(std::string_view key, std::string_view nonce, std::string_view input) {
  if (key.size() != AES128_KEY_SIZE) {
    throw ValueError("AES-128 needs a key of 16 bytes, got " + std::to_string(key.size()));
  }
  if (nonce.empty()) throw ValueError("EAX needs a non-empty nonce");
  eax_aes128_ctx ctx;
  eax_aes128_set_key(&ctx, bytes_of(key));
  eax_aes128_set_nonce(&ctx, nonce.size(), bytes_of(nonce));
  std::string output(input.size(), '\0');
  // Both directions run the same counter-mode keystream; they differ only in which side
  // feeds the (here unused) OMAC of the ciphertext.
  if constexpr (Encrypt) {
    eax_aes128_encrypt(&ctx, input.size(), bytes_of(output), bytes_of(input));
  } else {
    eax_aes128_decrypt(&ctx, input.size(), bytes_of(output), bytes_of(input));
  }
  return output;
}

// Value of a Base64 alphabet character, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string aes128_eax_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  return eax_ctr<true>(key, nonce, plaintext);
}

std::string aes128_eax_decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext) {
  return eax_ctr<false>(key, nonce, ciphertext);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), bytes_of(bytes));
  return out;
}

// A non-validating decoder in the manner of the common lenient ones: a quartet of data
// characters gives three bytes, a partial quartet of two or three characters is closed by
// enough "=" fill, and a fill that completes the quartet ends the input.
std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  std::size_t data_chars = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    pads = 0;
    ++data_chars;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      block = (block << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    }
    // 8 bits per byte, 5 bits per digit: n bytes fill ceil(8n / 5) digits.
    const std::size_t digits = (8 * n + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      out.push_back(k < digits ? base32_alphabet[(block >> (35 - 5 * k)) & 0x1f] : '=');
    }
  }
  return out;
}

std::string base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) throw ValueError("Incorrect padding");
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (std::size_t i = 0; i < text.size(); i += 8) {
    std::string_view group = text.substr(i, 8);
    std::size_t digits = group.find('=');
    if (digits == std::string_view::npos) digits = 8;
    const bool last = i + 8 == text.size();
    // Fill belongs at the very end only; elsewhere "=" is just a foreign character.
    if (digits < 8 && (!last || group.find_first_not_of('=', digits) != std::string_view::npos)) {
      throw ValueError("Non-base32 digit found");
    }
    // Digit counts an encoder produces for 1..5 bytes.
    std::size_t n = 0;
    switch (digits) {
      case 2:
        n = 1;
        break;
      case 4:
        n = 2;
        break;
      case 5:
        n = 3;
        break;
      case 7:
        n = 4;
        break;
      case 8:
        n = 5;
        break;
      default:
        throw ValueError("Incorrect padding");
    }
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      std::uint64_t v = 0;
      if (k < digits) {
        const auto pos = base32_alphabet.find(group[k]);
        if (pos == std::string_view::npos) throw ValueError("Non-base32 digit found");
        v = pos;
      }
      block = (block << 5) | v;
    }
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<char>((block >> (32 - 8 * k)) & 0xff));
  }
  return out;
}

static_assert(sizeof(md5_ctx) <= 128 && alignof(md5_ctx) <= 8);

Md5::Md5() { md5_init(reinterpret_cast<md5_ctx*>(state_)); }

Md5& Md5::update(std::string_view bytes) {
  md5_update(reinterpret_cast<md5_ctx*>(state_), bytes.size(), bytes_of(bytes));
  return *this;
}

std::string Md5::hexdigest() const {
  md5_ctx copy;
  std::memcpy(&copy, state_, sizeof copy);
  std::array<std::uint8_t, MD5_DIGEST_SIZE> digest{};
  md5_digest(&copy, digest.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

std::string md5_hexdigest(std::string_view bytes) { return Md5().update(bytes).hexdigest(); }

namespace {

// One 32-bit word of every lane; the compiler spreads the lanes over its vector registers.
typedef std::uint32_t Words __attribute__((vector_size(4 * Md5Lanes::lanes)));

constexpr std::uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int md5_shift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                               14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                               4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

}  // namespace

Md5Lanes::Md5Lanes() {
  constexpr std::uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (int w = 0; w < 4; ++w)
    for (std::size_t k = 0; k < lanes; ++k) state_[w][k] = initial[w];
}

void Md5Lanes::compress(const unsigned char* const* blocks) {
  Words m[16];
  for (std::size_t k = 0; k < lanes; ++k) {
    std::uint32_t words[16];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(words, blocks[k], sizeof words);
    } else {
      for (int w = 0; w < 16; ++w) {
        const unsigned char* b = blocks[k] + 4 * w;
        words[w] =
            std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
      }
    }
    for (int w = 0; w < 16; ++w) m[w][k] = words[w];
  }
  Words a, b, c, d;
  std::memcpy(&a, state_[0], sizeof a);
  std::memcpy(&b, state_[1], sizeof b);
  std::memcpy(&c, state_[2], sizeof c);
  std::memcpy(&d, state_[3], sizeof d);
  const Words a0 = a, b0 = b, c0 = c, d0 = d;
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    Words f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const Words sum = a + f + md5_k[i] + m[g];
    const Words rotated = (sum << md5_shift[i]) | (sum >> (32 - md5_shift[i]));
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  a += a0;
  b += b0;
  c += c0;
  d += d0;
  std::memcpy(state_[0], &a, sizeof a);
  std::memcpy(state_[1], &b, sizeof b);
  std::memcpy(state_[2], &c, sizeof c);
  std::memcpy(state_[3], &d, sizeof d);
}

Md5Lanes& Md5Lanes::update(const unsigned char* const* data, std::size_t bytes) {
  if (!open_) throw ValueError("Md5Lanes: only the last update may add a partial block");
  const std::size_t whole = bytes / 64 * 64;
  const unsigned char* blocks[lanes];
  for (std::size_t at = 0; at < whole; at += 64) {
    for (std::size_t k = 0; k < lanes; ++k) blocks[k] = data[k] + at;
    compress(blocks);
  }
  length_ += bytes;
  const std::size_t rest = bytes - whole;
  if (rest > 0) {
    open_ = false;
    tail_.assign(lanes * rest, 0);
    for (std::size_t k = 0; k < lanes; ++k) std::memcpy(tail_.data() + k * rest, data[k] + whole, rest);
  }
  return *this;
}

std::vector<std::string> Md5Lanes::hexdigests(std::size_t count) {
  // The padding: 0x80, zeros, the bit length; one or two blocks after the partial one.
  const std::size_t rest = length_ % 64;
  const std::size_t padded = rest + 1 + 8 <= 64 ? 64 : 128;
  std::vector<unsigned char> last(lanes * padded, 0);
  const std::uint64_t bits = length_ * 8;
  const unsigned char* blocks[lanes];
  for (std::size_t k = 0; k < lanes; ++k) {
    unsigned char* block = last.data() + k * padded;
    if (rest > 0) std::memcpy(block, tail_.data() + k * rest, rest);
    block[rest] = 0x80;
    for (int i = 0; i < 8; ++i)
      block[padded - 8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (std::size_t at = 0; at < padded; at += 64) {
    for (std::size_t k = 0; k < lanes; ++k) blocks[k] = last.data() + k * padded + at;
    compress(blocks);
  }
  open_ = false;
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count && k < lanes; ++k) {
    std::string digest;
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(state_[w][k] >> (8 * i));
        digest.push_back(hex[byte >> 4]);
        digest.push_back(hex[byte & 0x0f]);
      }
    out.push_back(std::move(digest));
  }
  return out;
}

}  // namespace kalvorcore::crypto
