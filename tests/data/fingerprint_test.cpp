#include "kalvorcore/data/fingerprint.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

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

// Arrays digested side by side give each array's own fingerprint: groups of one length
// larger than the lanes, lengths met once, empty arrays, the fixed digests above, and
// arrays that differ only late in a long block run.
TEST(Fingerprint, SideBySideEqualsOneAtATime) {
  std::vector<double> eighths;
  for (int v = 0; v < 4096; ++v) eighths.push_back(v / 8.0);
  std::vector<std::vector<double>> arrays = {eighths, {0.5, -0.0}, eighths, {}, eighths};
  for (int a = 0; a < 11; ++a) {
    std::vector<double> xs(5001);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>((i * (a + 3)) % 17) / 4.0;
    arrays.push_back(xs);
  }
  // Two arrays that differ only in their last element.
  arrays[14].back() = 1.0;
  arrays[15] = arrays[14];
  arrays[15].back() = 2.0;
  arrays.push_back({});
  arrays.push_back(std::vector<double>(7, 1.0));
  const std::vector<std::span<const double>> spans(arrays.begin(), arrays.end());
  const std::vector<std::string> side_by_side = fingerprints(spans);
  ASSERT_EQ(side_by_side.size(), arrays.size());
  for (std::size_t a = 0; a < arrays.size(); ++a)
    EXPECT_EQ(side_by_side[a], fingerprint(std::span<const double>(arrays[a]))) << a;
  for (const std::size_t a : {0u, 2u, 4u}) EXPECT_EQ(side_by_side[a], "96e2559004c9eed381906cbe7e6f9322") << a;
  EXPECT_EQ(side_by_side[1], "087335e58480f0a8ce89c2064fb75bd9");
  EXPECT_EQ(side_by_side[3], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_NE(side_by_side[14], side_by_side[15]);
  EXPECT_TRUE(fingerprints(std::span<const std::span<const double>>()).empty());
}

// Columns of every kind digested side by side give each one's own fingerprint: doubles,
// plain and coded labels of texts and of integers, in groups of one length (one longer
// than the lanes) and alone, with the columns crossing the blocks they are digested in.
TEST(Fingerprint, ColumnsOfEveryKindSideBySideEqualOneAtATime) {
  const std::size_t n = 4500;
  std::vector<double> xs(n);
  std::vector<std::string> texts(n);
  std::vector<std::int64_t> ints(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = static_cast<double>(i % 13) / 4.0;
    texts[i] = std::string(1 + i % 3, static_cast<char>('a' + i % 5));
    ints[i] = static_cast<std::int64_t>((i * 7) % 23) - 11;
  }
  const Labels text_labels(texts), int_labels(ints);
  const CodedLabels coded_texts(text_labels), coded_ints(int_labels);
  std::vector<double> other = xs;
  other.back() = -1.0;
  const std::vector<double> short_xs(xs.begin(), xs.begin() + 100);
  const std::vector<HashedColumn> columns = {
      hashed_column(std::span<const double>(xs)),       hashed_column(coded_texts), hashed_column(text_labels),
      hashed_column(std::span<const double>(short_xs)), hashed_column(coded_ints),  hashed_column(int_labels),
      hashed_column(std::span<const double>(other)),    hashed_column(coded_texts), hashed_column(coded_ints),
      hashed_column(std::span<const double>(xs))};
  const std::vector<std::string> expected = {
      fingerprint(std::span<const double>(xs)),       fingerprint(text_labels), fingerprint(text_labels),
      fingerprint(std::span<const double>(short_xs)), fingerprint(int_labels),  fingerprint(int_labels),
      fingerprint(std::span<const double>(other)),    fingerprint(text_labels), fingerprint(int_labels),
      fingerprint(std::span<const double>(xs))};
  EXPECT_EQ(fingerprints(columns), expected);
  EXPECT_EQ(fingerprint(coded_texts), fingerprint(text_labels));
  EXPECT_NE(expected[0], expected[6]);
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
