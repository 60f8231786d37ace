#include "kalvorcore/platform/crypto/md5_lanes.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

namespace kc = kalvorcore::crypto;
namespace vmath = kalvorcore::stats::vmath;

namespace {

constexpr std::size_t lanes = kc::Md5Lanes::lanes;

// The instruction sets this CPU runs: each variant of the steps must give Nettle's digests.
std::span<const vmath::Isa> variants() { return vmath::available_isas(); }

// Lane k's message of `length` bytes: every lane and length different, every byte value.
std::string message(std::size_t k, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 7 + k * 31 + i / 5 + length) & 0xff);
  return out;
}

// The digests of the first `used` messages in as many lanes, given in updates of `piece`
// bytes (the whole message at once when 0); the lanes not in use get null pointers.
std::vector<std::string> lane_digests(const std::vector<std::string>& messages, std::size_t used, std::size_t piece) {
  kc::Md5Lanes md5(used);
  const std::size_t length = messages[0].size();
  const unsigned char* data[lanes];
  std::size_t at = 0;
  const auto feed = [&](std::size_t bytes) {
    for (std::size_t k = 0; k < lanes; ++k)
      data[k] = k < used ? reinterpret_cast<const unsigned char*>(messages[k].data()) + at : nullptr;
    md5.update(data, bytes);
    at += bytes;
  };
  while (piece > 0 && length - at > piece) feed(piece);
  feed(length - at);
  return md5.hexdigests(used);
}

// Every lane digests its own message as Nettle does, on every variant, for every length up
// to a few blocks (each place of the padding and of the bit length), with any number of
// lanes in use (in integer registers or in vector words), fed whole or in whole blocks.
TEST(Md5Lanes, EqualNettleForEveryLengthLaneCountAndVariant) {
  for (const vmath::Isa isa : variants()) {
    const vmath::IsaOverride use(isa);
    for (std::size_t length = 0; length <= 300; ++length) {
      std::vector<std::string> messages;
      std::vector<std::string> expected;
      for (std::size_t k = 0; k < lanes; ++k) {
        messages.push_back(message(k, length));
        expected.push_back(kc::md5_hexdigest(messages.back()));
      }
      for (std::size_t used = 1; used <= lanes; ++used)
        for (const std::size_t piece : {std::size_t{0}, std::size_t{64}, std::size_t{128}}) {
          const std::vector<std::string> digests = lane_digests(messages, used, piece);
          ASSERT_EQ(digests.size(), used);
          for (std::size_t k = 0; k < used; ++k)
            ASSERT_EQ(digests[k], expected[k]) << "variant " << static_cast<int>(isa) << ", " << length
                                               << " bytes, lane " << k << " of " << used << ", pieces of " << piece;
        }
    }
  }
}

// A long message: many blocks with the state carried from one update to the next.
TEST(Md5Lanes, EqualNettleForALongMessage) {
  const std::size_t length = 3 * 1024 * 1024 + 37;
  std::vector<std::string> messages;
  for (std::size_t k = 0; k < lanes; ++k) messages.push_back(message(k, length));
  for (const vmath::Isa isa : variants()) {
    const vmath::IsaOverride use(isa);
    for (const std::size_t used : {std::size_t{3}, lanes})
      for (const std::size_t piece : {std::size_t{0}, std::size_t{64 * 2048}}) {
        const std::vector<std::string> digests = lane_digests(messages, used, piece);
        for (std::size_t k = 0; k < used; ++k)
          EXPECT_EQ(digests[k], kc::md5_hexdigest(messages[k]))
              << "variant " << static_cast<int>(isa) << ", lane " << k << " of " << used << ", pieces of " << piece;
      }
  }
}

TEST(Md5Lanes, OnlyTheLastUpdateMayAddAPartialBlockAndOneToEightLanesAreUsed) {
  const std::string bytes(100, 'x');
  const unsigned char* data[lanes];
  for (auto& p : data) p = reinterpret_cast<const unsigned char*>(bytes.data());
  kc::Md5Lanes md5;
  md5.update(data, 64);
  md5.update(data, 30);
  EXPECT_THROW(md5.update(data, 64), kalvorcore::ValueError);
  EXPECT_THROW(kc::Md5Lanes(0), kalvorcore::ValueError);
  EXPECT_THROW(kc::Md5Lanes(lanes + 1), kalvorcore::ValueError);
}

}  // namespace
