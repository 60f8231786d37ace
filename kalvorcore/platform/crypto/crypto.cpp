/*
 * Implements the byte helpers declared alongside it: the AES-128-EAX keystream through one
 * template shared by both directions, Base64 encoding over Nettle with a hand-written lenient
 * decoder, Base32 both ways by hand, and MD5 over Nettle. The free functions keep no state. Md5
 * holds Nettle's context inside its own opaque buffer, and hexdigest finalises only a copy of it.
 */
#include "kalvorcore/platform/crypto/crypto.hpp"

#include <nettle/aes.h>
#include <nettle/base64.h>
#include <nettle/eax.h>
#include <nettle/md5.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::crypto {
namespace {

// Views the chars as the unsigned bytes Nettle's parameters take, without copying.
const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::uint8_t* bytes_of(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// Key and nonce are checked before any Nettle call. The key is set before the nonce because EAX
// derives its starting counter from the nonce under the key.
template <bool Encrypt>
std::string eax_ctr(std::string_view key, std::string_view nonce, std::string_view input) {
  if (key.size() != AES128_KEY_SIZE) {
    throw ValueError("AES-128 needs a key of 16 bytes, got " + std::to_string(key.size()));
  }
  if (nonce.empty()) throw ValueError("EAX needs a non-empty nonce");
  eax_aes128_ctx ctx;
  eax_aes128_set_key(&ctx, bytes_of(key));
  eax_aes128_set_nonce(&ctx, nonce.size(), bytes_of(nonce));
  // The output has the input's length, so an empty input gives an empty string.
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
  // Four characters per started group of three bytes, fill included: 4 bytes give 8 characters
  // ending in "==".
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
  // quad_pos counts the data characters of the current quartet, pads the run of "=" since the last
  // one, and left holds the bits not yet written out.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  std::size_t data_chars = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Fill counts only from the third character of a quartet on. For "QQ==", the second Q writes
      // 'A' and quad_pos is 2, the first "=" makes 3, the second makes 4 and returns "A".
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    // A data character breaks the fill run, so "=" on both sides of it does not add up.
    pads = 0;
    ++data_chars;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // The 6 bits held plus the top 2 bits of v make one byte, and v's low 4 bits are carried.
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
  // One leftover character holds only 6 bits, too few for a byte.
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                     ") cannot be 1 more than a multiple of 4");
  }
  // Two or three leftover characters without enough fill end up here.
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
      // Packs the group big-endian into 40 bits, with missing bytes as zero.
      block = (block << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    }
    // 8 bits per byte, 5 bits per digit: n bytes fill ceil(8n / 5) digits.
    const std::size_t digits = (8 * n + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      // Digit k takes bits 39-5k down to 35-5k. One byte gives (8+4)/5 = 2 digits and six "=".
      out.push_back(k < digits ? base32_alphabet[(block >> (35 - 5 * k)) & 0x1f] : '=');
    }
  }
  return out;
}

std::string base32_decode(std::string_view text) {
  // A length that is not a multiple of 8 is refused before any group is read.
  if (text.size() % 8 != 0) throw ValueError("Incorrect padding");
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (std::size_t i = 0; i < text.size(); i += 8) {
    std::string_view group = text.substr(i, 8);
    // Counts the digits before the first "=".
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
      // The counts 1, 3 and 6 match no byte count the encoder writes, so they are refused.
      default:
        throw ValueError("Incorrect padding");
    }
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      std::uint64_t v = 0;
      if (k < digits) {
        // The search is case-sensitive, so lower-case digits are refused.
        const auto pos = base32_alphabet.find(group[k]);
        if (pos == std::string_view::npos) throw ValueError("Non-base32 digit found");
        v = pos;
      }
      block = (block << 5) | v;
    }
    // Bytes are taken from the top of the 40-bit block, and the bits past n bytes are dropped.
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<char>((block >> (32 - 8 * k)) & 0xff));
  }
  return out;
}

// The build fails unless Md5's 128-byte, 8-aligned buffer can hold md5_ctx.
static_assert(sizeof(md5_ctx) <= 128 && alignof(md5_ctx) <= 8);

Md5::Md5() { md5_init(reinterpret_cast<md5_ctx*>(state_)); }

Md5& Md5::update(std::string_view bytes) {
  md5_update(reinterpret_cast<md5_ctx*>(state_), bytes.size(), bytes_of(bytes));
  return *this;
}

std::string Md5::hexdigest() const {
  // md5_digest finalises and resets the context it is given, so it works on a copy and state_
  // keeps accepting updates.
  md5_ctx copy;
  std::memcpy(&copy, state_, sizeof copy);
  std::array<std::uint8_t, MD5_DIGEST_SIZE> digest{};
  md5_digest(&copy, digest.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  // High nibble first: 16 bytes give 32 characters.
  for (std::uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

std::string md5_hexdigest(std::string_view bytes) { return Md5().update(bytes).hexdigest(); }

}  // namespace kalvorcore::crypto
