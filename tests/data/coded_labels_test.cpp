/*
 * Tests how CodedLabels normalises codes and dictionaries, which inputs it refuses, and that its
 * fingerprint equals that of the plain labels it encodes. The table-driven test checks the codes,
 * dictionary and counts produced by from_codes. It also checks that re-coding the decoded labels
 * gives an equal object.
 */
#include <gtest/gtest.h>

#include "kalvorcore/data/CodedLabels.hpp"
#include "kalvorcore/data/fingerprint.hpp"
#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::data {
namespace {

using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Codes = std::vector<std::int32_t>;

TEST(CodedLabels, CodesAreAscendingPositionsWhateverTheDictionaryOrder) {
  struct Case {
    const char* name;
    Codes codes;
    Labels dictionary;
    Codes expected_codes;
    Labels expected_dictionary;
    // Entries per dictionary value, in the order of the expected dictionary.
    std::vector<std::int64_t> counts;
  };
  // The first dictionary sorts to d, f, m, so m's code 0 becomes 2 and d's code 2 becomes 0, and
  // the counts read 1 d, 1 f, 2 m. In the second case 5 is never used and is dropped, leaving 1
  // and 7. The texts "10", "9", "Z" already ascend by code point, since '1' < '9' < 'Z'.
  const std::vector<Case> cases = {
      {"first occurrence renumbered",
       Codes{0, 1, 0, 2},
       Labels(Texts{"m", "f", "d"}),
       Codes{2, 1, 2, 0},
       Labels(Texts{"d", "f", "m"}),
       {1, 1, 2}},
      {"unused values dropped", Codes{2, 0, 2}, Labels(Ints{7, 5, 1}), Codes{0, 1, 0}, Labels(Ints{1, 7}), {2, 1}},
      {"already ascending kept", Codes{1, 0}, Labels(Ints{-3, 4}), Codes{1, 0}, Labels(Ints{-3, 4}), {1, 1}},
      {"texts by code point, not as numbers",
       Codes{0, 1, 2},
       Labels(Texts{"10", "9", "Z"}),
       Codes{0, 1, 2},
       Labels(Texts{"10", "9", "Z"}),
       {1, 1, 1}},
      {"no entries", Codes{}, Labels(Texts{"a"}), Codes{}, Labels(Texts{}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CodedLabels coded = CodedLabels::from_codes(c.codes, c.dictionary);
    EXPECT_EQ(coded.codes, c.expected_codes);
    EXPECT_EQ(coded.dictionary, c.expected_dictionary);
    EXPECT_EQ(coded.counts, c.counts);
    // The same entries coded from plain labels give the same coding.
    EXPECT_EQ(CodedLabels(coded.decoded()), coded);
  }
}

TEST(CodedLabels, RefusesCodesOutsideAndRepeatsInTheDictionary) {
  // Code 2 is past a two-entry dictionary, -1 is negative, and "a" appears twice; each is refused.
  // at(1) on a single entry is out of range.
  EXPECT_THROW(CodedLabels::from_codes(Codes{0, 2}, Labels(Ints{1, 2})), ValueError);
  EXPECT_THROW(CodedLabels::from_codes(Codes{-1}, Labels(Ints{1})), ValueError);
  EXPECT_THROW(CodedLabels::from_codes(Codes{0, 1}, Labels(Texts{"a", "a"})), ValueError);
  EXPECT_THROW(CodedLabels(Labels(Ints{1})).at(1), IndexError);
}

TEST(CodedLabels, FingerprintIsThatOfThePlainLabels) {
  // INT64_MIN and empty arrays of both kinds are included as edge values.
  const std::vector<Labels> cases = {Labels(Texts{"m", "f", "m", "d"}), Labels(Ints{10, 5, 10, INT64_MIN}),
                                     Labels(Texts{}), Labels(Ints{})};
  for (const Labels& plain : cases) {
    SCOPED_TRACE(::testing::PrintToString(plain.to_list()));
    EXPECT_EQ(fingerprint(CodedLabels(plain)), fingerprint(plain));
  }
  // Many entries: the hashes are fed in blocks.
  Ints many(5000);
  // Only seven distinct values, so the dictionary stays small while the entries span several
  // blocks.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i % 7) * 1000003;
  EXPECT_EQ(fingerprint(CodedLabels(Labels(many))), fingerprint(Labels(many)));
}

}  // namespace
}  // namespace kalvorcore::data
