#pragma once

// Byte-level helpers: the counter-mode step of AES-128-EAX, Base64 and MD5 over Nettle, and
// Base32 (RFC 4648) of our own. Byte strings are held in std::string (any byte value). MD5 of
// several messages side by side: md5_lanes.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvorcore::crypto {

// The counter-mode step of EAX over AES-128 (Bellare, Rogaway, Wagner), with no associated
// data and no tag: AES-128 in counter mode whose 128-bit counter block starts at OMAC^0_K(N)
// and is incremented as one big-endian integer. Encryption and decryption are the same
// keystream XOR; the output has the input's length. `key` and `nonce` hold 16 bytes each
// (EAX takes nonces of any length; this library always uses 16).
// Raises ValueError when `key` is not 16 bytes long or `nonce` is empty.
std::string aes128_eax_encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext);
std::string aes128_eax_decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext);

// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" fill) of `bytes`.
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 without validating: characters outside the alphabet and "=" are
// skipped, decoding ends at the first complete "=" fill and what follows it is ignored.
// Raises ValueError "Incorrect padding" when the data characters do not end on a whole group
// and no sufficient fill closes them, and ValueError "Invalid base64-encoded string: number
// of data characters (N) cannot be 1 more than a multiple of 4" for a lone trailing character.
std::string base64_decode(std::string_view text);

// RFC 4648 Base32 (alphabet A-Z 2-7, "=" fill to a multiple of 8 characters) of `bytes`.
std::string base32_encode(std::string_view bytes);
// Decodes RFC 4648 Base32: upper-case alphabet, length a multiple of 8, fill only at the end
// in one of the lengths the encoder produces. Raises ValueError "Incorrect padding" or
// "Non-base32 digit found" otherwise.
std::string base32_decode(std::string_view text);

// Incremental MD5 (RFC 1321).
class Md5 {
 public:
  Md5();
  Md5& update(std::string_view bytes);
  // The 32 lower-case hexadecimal digits of the digest of everything given so far; the object
  // may be updated further afterwards (the digest is taken of a copy of the state).
  std::string hexdigest() const;

 private:
  // Nettle's md5_ctx, kept opaque so that Nettle's macros stay out of this header.
  alignas(8) unsigned char state_[128];
};

// Lower-case hexadecimal MD5 digest of `bytes`.
std::string md5_hexdigest(std::string_view bytes);

}  // namespace kalvorcore::crypto
