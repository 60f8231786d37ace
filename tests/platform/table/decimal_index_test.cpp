// Text row labels that spell non-negative decimals are held as numbers; every answer must
// be the one the texts themselves give.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/Index.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "tests/support/expectations.hpp"

namespace kalvorcore {
namespace {

using Texts = std::vector<std::string>;

using testing::message_of;

// What plain texts give, worked out on the texts.
std::vector<std::size_t> text_sort_order(const Texts& texts) {
  // Builds the identity permutation 0..n-1 and stable-sorts it by byte-wise string comparison, so
  // equal texts keep their first-seen order; for {"10", "9", "1"} it gives {2, 0, 1}, since "1" <
  // "10" < "9" as texts.
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  return order;
}

// Reads the labels one at a time through label(i); std::get throws, failing the test, if any label
// comes back as something other than a std::string.
Texts labels_of(const Index& index) {
  Texts out;
  for (std::size_t i = 0; i < index.size(); ++i) out.push_back(std::get<std::string>(index.label(i)));
  return out;
}

// The name feeds SCOPED_TRACE, so a failure reports which case it came from.
struct Case {
  const char* name;
  Texts labels;
};

TEST(DecimalIndex, BehavesAsItsTexts) {
  // The cases set text answers against numeric ones: "9" against "10", repeats, values at and past
  // the unsigned 64-bit limit, and spellings such as "00", "007", "+1" and "-1" that must stay
  // distinct from "0", "7" and "1".
  const Case cases[] = {
      {"default row labels", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {"shuffled decimals", {"10", "9", "100", "1", "0", "99", "101", "19", "2"}},
      {"digit counts across a power of ten", {"1000", "999", "10", "1", "100", "9", "99", "1001"}},
      {"repeated decimals", {"3", "10", "3", "1", "10"}},
      {"widest held as numbers", {"9999999999999999999", "1", "999999999999999999", "10000000000000000000"}},
      {"not canonical: leading zero and sign", {"0", "00", "-1", "10", "1", "007", "+1"}},
      {"texts beside decimals", {"b", "10", "a", "2"}},
      {"largest unsigned 64-bit and beyond", {"18446744073709551615", "18446744073709551616", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Index index(c.labels);
    // Even when every label spells a decimal, the index must still report text labels.
    ASSERT_TRUE(index.is_text());
    ASSERT_EQ(index.size(), c.labels.size());
    // Both the bulk read and the per-label read must return the exact spellings in the given
    // order.
    EXPECT_EQ(index.text_labels(), c.labels);
    EXPECT_EQ(labels_of(index), c.labels);

    // The sort order must be text order, not numeric: in "shuffled decimals" "10" comes before
    // "9", and in "repeated decimals" the two "3" rows keep positions 0 then 2.
    const std::vector<std::size_t> order = index.sort_order();
    EXPECT_EQ(order, text_sort_order(c.labels));
    const Index sorted = index.take(order);
    Texts sorted_texts = c.labels;
    std::stable_sort(sorted_texts.begin(), sorted_texts.end());
    EXPECT_EQ(sorted.text_labels(), sorted_texts);
    EXPECT_EQ(labels_of(sorted), sorted_texts);

    const auto repeat = std::adjacent_find(sorted_texts.begin(), sorted_texts.end());
    // The expected value is one past the start of the first equal pair, or the size when there is
    // none: "repeated decimals" sorts to {"1", "10", "10", "3", "3"}, whose first pair starts at
    // 1, so 2 is expected.
    EXPECT_EQ(sorted.adjacent_repeat(), repeat == sorted_texts.end()
                                            ? sorted_texts.size()
                                            : static_cast<std::size_t>(repeat - sorted_texts.begin()) + 1);
    // Given the sort order, the unsorted index must find the same repeat as its sorted copy.
    EXPECT_EQ(index.adjacent_repeat(order), sorted.adjacent_repeat());
    EXPECT_EQ(index.has_duplicates(), repeat != sorted_texts.end());

    // A unique label resolves to its position; a repeated one throws ValueError naming the label
    // and its count, such as '3' with 2 rows in "repeated decimals".
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      const auto count = std::count(c.labels.begin(), c.labels.end(), c.labels[i]);
      if (count == 1) {
        EXPECT_EQ(index.position(c.labels[i]), i);
      } else {
        EXPECT_EQ(message_of<ValueError>([&] { index.position(c.labels[i]); }),
                  "row label '" + c.labels[i] + "' is not unique (" + std::to_string(count) + " rows)");
      }
    }
    // "05" must not match "5" by numeric value; a probe the case itself holds, such as "5" in
    // "default row labels", is skipped.
    for (const std::string absent : {"5", "05", "", "x"}) {
      if (std::find(c.labels.begin(), c.labels.end(), absent) != c.labels.end()) continue;
      EXPECT_EQ(message_of<KeyError>([&] { index.position(absent); }), "'" + absent + "'");
    }
    // An integer never matches a text.
    EXPECT_EQ(message_of<KeyError>([&] { index.position(std::int64_t{1}); }), "1");

    // A fresh index from the same texts, and the taken copy against one built from the sorted
    // texts, must compare equal.
    EXPECT_TRUE(index == Index(c.labels));
    EXPECT_TRUE(sorted == Index(sorted_texts));
    EXPECT_EQ(message_of<TypeError>([&] { index.int_labels(); }), "the index holds text labels");
  }
}

// text_range(n) must behave exactly like an index built from the spellings "0" to n-1, for sizes
// that cross each new digit count, zero included.
TEST(DecimalIndex, FactoriesMatchTheSpelledTexts) {
  for (std::size_t n : {0, 1, 9, 10, 11, 101, 1234}) {
    SCOPED_TRACE(n);
    Texts texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back(std::to_string(i));
    const Index range = Index::text_range(n);
    EXPECT_TRUE(range.is_text());
    EXPECT_TRUE(range == Index(texts));
    EXPECT_EQ(range.text_labels(), texts);
    // This is text order too: for n = 11 that is 0, 1, 10, 2, ..., 9.
    EXPECT_EQ(range.sort_order(), text_sort_order(texts));
    EXPECT_FALSE(range.has_duplicates());
    // Only ranges longer than five hold "5"; n itself is always one past the last label, so
    // looking it up is a KeyError.
    if (n > 5) {
      EXPECT_EQ(range.position(std::string("5")), 5u);
    }
    EXPECT_EQ(message_of<KeyError>([&] { range.position(std::to_string(n)); }), "'" + std::to_string(n) + "'");
  }
  // Repeats are kept; the sort order {1, 3, 0, 2} follows "10" < "18446744073709551615" < "7",
  // with the two "7" rows in their original order.
  const Index numbers = Index::decimal_texts({7, 10, 7, 18446744073709551615u});
  EXPECT_EQ(numbers.text_labels(), (Texts{"7", "10", "7", "18446744073709551615"}));
  EXPECT_TRUE(numbers == Index(Texts{"7", "10", "7", "18446744073709551615"}));
  EXPECT_EQ(numbers.sort_order(), (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(DecimalIndex, EqualityAcrossForms) {
  // Integer and text ranges over the same numbers differ, but empty ones of either kind are equal.
  const struct {
    const char* name;
    Index a, b;
    bool equal;
  } cases[] = {
      {"range and spelled", Index::text_range(3), Index(Texts{"0", "1", "2"}), true},
      {"range and numbers", Index::text_range(3), Index::decimal_texts({0, 1, 2}), true},
      {"range and the same labels taken from a longer one", Index::text_range(3),
       Index::text_range(5).take(std::vector<std::size_t>{0, 1, 2}), true},
      {"range and other labels taken", Index::text_range(3),
       Index::text_range(5).take(std::vector<std::size_t>{0, 2, 1}), false},
      {"other order", Index::text_range(3), Index(Texts{"0", "2", "1"}), false},
      {"other length", Index::text_range(3), Index::text_range(4), false},
      {"integers of the same numbers", Index::text_range(3), Index::range(3), false},
      {"not canonical", Index(Texts{"0", "01"}), Index::decimal_texts({0, 1}), false},
      {"empty of either kind", Index::text_range(0), Index::range(0), true},
  };
  // Checking both ways makes the answer independent of which form stands on the left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(DecimalIndex, StackedTablesKeepEveryLabel) {
  const Table ranged = Table::from_columns({{"x", std::vector<std::int64_t>{1, 2, 3}}}, Index::text_range(3));
  const Table named = Table::from_columns({{"x", std::vector<std::int64_t>{4, 5}}}, Index(Texts{"a", "10"}));
  const Table numbered = Table::from_columns({{"x", std::vector<std::int64_t>{6}}}, Index::range(1));

  const Table both[] = {ranged, named};
  const Table mixed = Table::concat(both);
  EXPECT_EQ(mixed.index().text_labels(), (Texts{"0", "1", "2", "a", "10"}));
  // Sorting by index sorts as text, so "10" lands before "2", and "a" comes last.
  EXPECT_EQ(mixed.sort_by_index().index().text_labels(), (Texts{"0", "1", "10", "2", "a"}));

  const Table twice[] = {ranged, ranged};
  const Table repeated = Table::concat(twice);
  EXPECT_EQ(repeated.index().text_labels(), (Texts{"0", "1", "2", "0", "1", "2"}));
  EXPECT_TRUE(repeated.index().has_duplicates());
  EXPECT_EQ(message_of<ValueError>([&] { repeated.at(std::string("1"), "x"); }),
            "row label '1' is not unique (2 rows)");
  // The sorted labels are {"0", "0", "1", ...}; the first equal pair starts at 0, so
  // adjacent_repeat gives 1.
  EXPECT_EQ(repeated.sort_by_index().index().adjacent_repeat(), 1u);

  const Table kinds[] = {ranged, numbered};
  // Stacking integer labels onto text labels is refused; passing true as the second argument
  // instead yields an integer range over all four rows.
  EXPECT_EQ(message_of<ValueError>([&] { Table::concat(kinds); }),
            "cannot stack tables whose row labels are integers in one and texts in another");
  EXPECT_EQ(Table::concat(kinds, true).index(), Index::range(4));
}

}  // namespace
}  // namespace kalvorcore
