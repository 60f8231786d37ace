#include "kalvorcore/data/fingerprint.hpp"

#include <gtest/gtest.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

// Expected digests were computed outside this code base from the element-hash formula of
// platform/table/hash.hpp and the layouts described in fingerprint.hpp.

TEST(Fingerprint, ArrayFingerprints) {
  EXPECT_EQ(fingerprint(std::vector<std::int64_t>{1, 2, 3}), "6a297dafb414db244a20e5ae0dbcefef");
  EXPECT_EQ(fingerprint(std::vector<double>{0.5, -0.0}), "087335e58480f0a8ce89c2064fb75bd9");
  EXPECT_EQ(fingerprint(Labels(std::vector<std::string>{"a", "b"})), "8f5b7ffe9747640633c04289a02b4269");
  // A list mixing integers and texts becomes a text array.
  EXPECT_EQ(fingerprint(std::vector<Label>{std::int64_t{1}, std::string("x")}), "fbc8187c298e0936ee465cfc3634fa28");
  EXPECT_EQ(fingerprint(Labels()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fingerprint(std::vector<std::string>{}), "d41d8cd98f00b204e9800998ecf8427e");
}

// Arrays longer than one block of hashes fed to MD5 (5001 and exactly 4096 elements).
TEST(Fingerprint, LongArraysSpanSeveralBlocks) {
  std::vector<std::int64_t> ints;
  for (std::int64_t v = -2500; v <= 2500; ++v) ints.push_back(v);
  EXPECT_EQ(fingerprint(ints), "d3db5cc4724b61a0f593e93050945cf9");
  std::vector<double> eighths;
  for (int v = 0; v < 4096; ++v) eighths.push_back(v / 8.0);
  EXPECT_EQ(fingerprint(eighths), "96e2559004c9eed381906cbe7e6f9322");
}

TEST(Fingerprint, ItemArrayLayout) {
  const std::vector<FingerprintItem> items = {std::string("0123456789abcdef0123456789abcdef"), std::uint64_t{7}};
  const std::string bytes = item_array_bytes(items);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("0\0\0\0"
                                            "1\0\0\0",
                                            8));
  // The count 7: the code unit 0x37, then 31 zero code units.
  EXPECT_EQ(bytes.substr(128), std::string("7", 1) + std::string(127, '\0'));
  EXPECT_EQ(raw_combination(items), "d276a0cfc25fe46217130302114e7cb5");
  EXPECT_EQ(hashed_combination(items), "11525f9be83b5f764da83eb7d1e6e062");
  EXPECT_EQ(raw_combination({}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THROW(item_array_bytes(std::vector<FingerprintItem>{std::string(33, 'a')}), ValueError);
}

}  // namespace
}  // namespace kalvorcore::data
