/*
 * Checks the crypto module against published vectors: AES-128 EAX ciphertext in both directions,
 * RFC 4648 base64 and base32 (including how decoding treats stray characters and padding), and MD5
 * digests both in one call and fed in parts. The hex helpers turn the vectors' text into bytes and
 * back. value_error_message turns a thrown ValueError into its text, so each error is compared by
 * its exact wording.
 */
#include "kalvorcore/platform/crypto/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"

namespace kc = kalvorcore::crypto;

namespace {

// Takes two hex digits per byte, so "F7FB" gives 0xF7, 0xFB; the i + 1 < size bound drops an odd
// trailing digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Upper-case digits, high nibble first, so byte 0x1A gives "1A" and the result compares directly
// with the vectors' spelling.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Gives the message of a ValueError thrown by f, or the marker when f returns; any other exception
// leaves the helper and fails the test.
template <class F>
std::string value_error_message(F&& f) {
  try {
    f();
  } catch (const kalvorcore::ValueError& e) {
    return e.message();
  }
  return "<no ValueError>";
}

// AES-128 test vectors of the EAX paper (Bellare, Rogaway, Wagner), ciphertext part only:
// the counter-mode output depends on key and nonce, not on the header or the tag.
struct EaxVector {
  const char* msg;
  const char* key;
  const char* nonce;
  const char* cipher;
};
// Message lengths 0, 2, 5, 5, 6, 12 and 17 bytes cover an empty text, partial blocks and a second
// block.
const EaxVector eax_vectors[] = {
    {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3", ""},
    {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD", "19DD"},
    {"1A47CB4933", "01F74AD64077F2E704C0F60ADA3DD523", "70C3DB4F0D26368400A10ED05D2BFF5E", "D851D5BAE0"},
    {"481C9E39B1", "D07CF6CBB7F313BDDE66B727AFD3C5E8", "8408DFFF3C1A2B1292DC199E46B7D617", "632A9D131A"},
    {"40D0C07DA5E4", "35B6D0580005BBC12B0587124557D2C2", "FDB6B06676EEDC5C61D74276E1F8E816", "071DFE16C675"},
    {"4DE3B35C3FC039245BD1FB7D", "BD8E6E11475E60B268784C38C62FEB22", "6EAC5C93072D8E8513F750935E46DA1B",
     "835BB4F15D743E350E728414"},
    // 17 bytes: crosses into the second counter block.
    {"8B0A79306C9CE7ED99DAE4F87F8DD61636", "7C77D6E813BED5AC98BAA417477A2E7D", "1A8C98DCD73D38393B2BF1569DEEFC19",
     "02083E3979DA014812F59F11D52630DA30"},
};

TEST(EaxAes128, MatchesPublishedVectorsBothWays) {
  for (const auto& v : eax_vectors) {
    SCOPED_TRACE(v.msg);
    const std::string key = unhex(v.key), nonce = unhex(v.nonce);
    // Each vector is run both ways: the same key and nonce must turn the published ciphertext back
    // into the message.
    EXPECT_EQ(hex(kc::aes128_eax_encrypt(key, nonce, unhex(v.msg))), v.cipher);
    EXPECT_EQ(hex(kc::aes128_eax_decrypt(key, nonce, unhex(v.cipher))), v.msg);
  }
}

TEST(EaxAes128, LongTextRoundTripsAndEveryCallStartsAfresh) {
  const std::string key = unhex(eax_vectors[6].key), nonce = unhex(eax_vectors[6].nonce);
  std::string text;
  // The bytes i * 7 wrap modulo 256, so the 1000 bytes go through many byte values and span 63
  // counter blocks.
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 7));
  const std::string c = kc::aes128_eax_encrypt(key, nonce, text);
  // Equal sizes show that encryption appends no tag.
  ASSERT_EQ(c.size(), text.size());
  // 33 bytes end one byte into the third counter block, so the prefix check reaches past two whole
  // blocks.
  EXPECT_EQ(kc::aes128_eax_decrypt(key, nonce, c), text);
  // The keystream restarts with every call: a prefix enciphers to the ciphertext's prefix.
  EXPECT_EQ(kc::aes128_eax_encrypt(key, nonce, text.substr(0, 33)), c.substr(0, 33));
}

TEST(EaxAes128, RejectsWrongKeyLengthAndEmptyNonce) {
  // A 15-byte key is refused before the nonce or text is looked at; the second call then keeps a
  // valid key so only the empty nonce can be at fault.
  EXPECT_EQ(value_error_message([] { kc::aes128_eax_decrypt(std::string(15, 'k'), "n", "x"); }),
            "AES-128 needs a key of 16 bytes, got 15");
  EXPECT_EQ(value_error_message([] { kc::aes128_eax_decrypt(std::string(16, 'k'), "", "x"); }),
            "EAX needs a non-empty nonce");
}

// RFC 4648, section 10.
struct Rfc4648 {
  const char* plain;
  const char* base64;
  const char* base32;
};
// Plain lengths 0 to 6 reach every amount of padding in both alphabets.
const Rfc4648 rfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(Base64AndBase32, Rfc4648Vectors) {
  for (const auto& v : rfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(kc::base64_encode(v.plain), v.base64);
    EXPECT_EQ(kc::base64_decode(v.base64), v.plain);
    EXPECT_EQ(kc::base32_encode(v.plain), v.base32);
    EXPECT_EQ(kc::base32_decode(v.base32), v.plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(kc::base64_decode(kc::base64_encode(bytes)), bytes);
  EXPECT_EQ(kc::base32_decode(kc::base32_encode(bytes)), bytes);
}

TEST(Base64, DecodingSkipsForeignCharactersAndStopsAtCompleteFill) {
  struct Case {
    const char* text;
    const char* plain;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"}, {" Z m 9 v ! Y g = = ", "foob"}, {"Zg==Zm9v", "f"},  // the fill closes the input
      {"Zm9v=Zm9v", "foofoo"},  // a fill after a whole quartet is skipped
      {"Zm=9v", "foo"},         // a fill that does not complete the quartet is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kc::base64_decode(c.text), c.plain);
  }
}

TEST(Base64, DecodingErrors) {
  // Five data characters leave one character after a whole quartet; alone it carries 6 bits, too
  // few for a byte, and this gets its own message rather than "Incorrect padding".
  EXPECT_EQ(value_error_message([] { kc::base64_decode("Zm9vY"); }),
            "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
  // "Zm9vYg" needs "==" to fill its quartet, "Zm8" needs one "=" and "Zg=" is one "=" short.
  EXPECT_EQ(value_error_message([] { kc::base64_decode("Zm9vYg"); }), "Incorrect padding");
  EXPECT_EQ(value_error_message([] { kc::base64_decode("Zm8"); }), "Incorrect padding");
  EXPECT_EQ(value_error_message([] { kc::base64_decode("Zg="); }), "Incorrect padding");
}

TEST(Base32, DecodingErrors) {
  // Seven characters do not fill an 8-character group, and "MZXW6Y==" has six data characters, a
  // count no base32 group ends on.
  EXPECT_EQ(value_error_message([] { kc::base32_decode("MZXW6YQ"); }), "Incorrect padding");
  EXPECT_EQ(value_error_message([] { kc::base32_decode("MZXW6Y=="); }), "Incorrect padding");
  // Unlike base64, a fill inside the text is not an end of input; the character after it is
  // refused as a non-digit.
  EXPECT_EQ(value_error_message([] { kc::base32_decode("MY==MY=="); }), "Non-base32 digit found");
  // Lower case is refused, as is '1', which lies outside A–Z and 2–7.
  EXPECT_EQ(value_error_message([] { kc::base32_decode("mzxw6ytb"); }), "Non-base32 digit found");
  EXPECT_EQ(value_error_message([] { kc::base32_decode("MZXW6YT1"); }), "Non-base32 digit found");
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 80-character text runs past one 64-byte block, so the block carry and final padding are
  // both exercised.
  for (const auto& c : cases) EXPECT_EQ(kc::md5_hexdigest(c.text), c.digest) << c.text;
}

TEST(Md5, IncrementalEqualsOneShotAndDigestDoesNotEndIt) {
  kc::Md5 md5;
  md5.update("message ");
  // hexdigest is taken midway and the updates go on afterwards, so the digest must not close or
  // change the running state.
  const std::string partial = md5.hexdigest();
  md5.update("digest");
  EXPECT_EQ(partial, kc::md5_hexdigest("message "));
  EXPECT_EQ(md5.hexdigest(), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
