/*
 * Tests the point-biserial correlation functions and the chart built on them. pointbiserialr
 * correlates a 0/1 indicator with scores and returns a coefficient and a p-value; it is NaN for
 * both when undefined. pointbiserial_per_group gives each integer-coded group, for one or more
 * score series, the result of that group's own indicator. The tests hold it to pointbiserialr: bit
 * for bit on every vector instruction set available, and to rounding when there are many groups.
 * biserial_correlation sorts the groups, masks those whose p-value reaches the level, and draws
 * the masked bars grey and hatched.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kalvorcore/platform/stats/vector_dispatch.hpp"
#include "kalvorcore/utils/biserial_correlation.hpp"
#include "kalvorcore/utils/style.hpp"
#include "support.hpp"

namespace kalvorcore::utils {
namespace {

using testing::ChartTest;
using ::testing::ElementsAre;
using testing::expect_error;
using testing::hex;
using testing::rgba_value;

// The bits of a double, so that NaNs compare too.
std::string hex_bits(double v) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)); }

// Reference values: scipy.stats.pointbiserialr (scipy 1.10) on the same data.
TEST(PointBiserial, MatchesTheReference) {
  // Each group is checked through its own 0/1 indicator against the same scores.
  const std::vector<double> groups = {3, 1, 3, 2, 1, 2, 3, 1, 2, 3};
  const std::vector<double> scores = {0.5, 1.2, 0.7, 2.5, 1.1, 2.9, 0.4, 1.5, 2.2, 0.9};
  struct Case {
    double group, r, p;
  };
  const Case cases[] = {{1, -0.09799167299422949, 0.7876897162416154},
                        {2, 0.9084092928924521, 0.0002753171593971429},
                        {3, -0.7580762684659852, 0.011058982728569427}};
  for (const auto& c : cases) {
    std::vector<double> indicator;
    for (double g : groups) indicator.push_back(g == c.group ? 1.0 : 0.0);
    auto [r, p] = pointbiserialr(indicator, scores);
    EXPECT_NEAR(r, c.r, 1e-12);
    EXPECT_NEAR(p, c.p, 1e-10);
  }
  // A constant indicator has no spread, so both results are NaN rather than an error.
  auto [r, p] = pointbiserialr({1, 1, 1}, {1, 2, 3});
  EXPECT_TRUE(std::isnan(r) && std::isnan(p));
  expect_error<ValueError>([] { pointbiserialr({1, 0}, {1}); }, "x and y must have the same length.");
}

// Builds chart arguments from groups, scores and a significance level; the texts are the ones the
// legend and axis checks look for.
BiserialArgs args(List groups, std::vector<double> scores, double pvalue) {
  return {.feature_name = "age",
          .sensitive_feature = std::move(groups),
          .scores = std::move(scores),
          .pvalue = pvalue,
          .title = "Correlation",
          .xlabel = "group",
          .ylabel = "r",
          .legend_label_valid = "significant",
          .legend_label_invalid = "not significant"};
}

// Scores near the largest double overflow plain sums (inf − inf is NaN); the coefficient does
// not depend on the scores' scale. Reference: scipy.stats.pointbiserialr on the scores divided
// by 1e308. Undefined coefficients are NaN with a NaN p-value.
TEST(PointBiserial, ScoresNearTheLargestDouble) {
  const double big = 1e308, nan = std::nan("");
  const std::vector<double> x = {1, 1, 0, 0, 0, 0, 1, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<double> indicator, scores;
    double r, p;
  };
  // All scores equal, one group only, or an infinite score each leave the coefficient undefined,
  // so r and p are both NaN.
  const std::vector<Case> cases{
      {"two scores of 1e308",
       x,
       {big, big, 0.7, 2.5, 1.1, 2.9, 0.4, 1.5, 2.2, 0.9},
       0.6123724356957945,
       0.059837875519286196},
      {"scores of +-1e308",
       x,
       {big, -big, big, -big, big, -big, big, 0, -big, big},
       0.34619385792633234,
       0.3271228789635673},
      {"all scores 1e308", x, std::vector<double>(10, big), nan, nan},
      {"one group", std::vector<double>(10, 1.0), {big, big, 0.7, 2.5, 1.1, 2.9, 0.4, 1.5, 2.2, 0.9}, nan, nan},
      {"an infinite score", x, {INFINITY, 1, 2, 3, 4, 5, 6, 7, 8, 9}, nan, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [r, p] = pointbiserialr(c.indicator, c.scores);
    if (std::isnan(c.r)) {
      EXPECT_TRUE(std::isnan(r) && std::isnan(p)) << r << " " << p;
    } else {
      EXPECT_NEAR(r, c.r, 1e-14);
      EXPECT_NEAR(p, c.p, 1e-12);
    }
  }
}

// Coded groups, 1 to 10 of them (up to four, up to eight and more take different sums),
// one score series or two sharing the passes, plain or read as absolute values, on each
// vector width: each group's coefficient and p-value are those of its 0/1 indicator, to the
// bit. A code outside the groups belongs to none.
TEST_F(ChartTest, CodedGroupsGiveTheCoefficientsOfTheirIndicators) {
  namespace vmath = stats::vmath;
  // IsaOverride forces each available vector width for as long as `use` lives, so every code path
  // faces the same reference.
  for (const vmath::Isa isa : vmath::available_isas()) {
    const vmath::IsaOverride use(isa);
    // With one group every code is 0 except codes[5], so group 0's indicator is not constant.
    for (std::int32_t groups = 1; groups <= 10; ++groups) {
      std::vector<std::int32_t> codes;
      std::vector<double> first, second;
      for (int i = 0; i < 301; ++i) {
        // Scores shift with the code (0.3 or −0.7 times it), so the group means differ and the
        // coefficients vary.
        codes.push_back(static_cast<std::int32_t>((i * 7 + i / 11) % groups));
        first.push_back(((i * 37) % 101) / 10.0 + 0.3 * codes.back());
        second.push_back(((i * 53) % 97) / 7.0 - 6.0 - 0.7 * codes.back());
      }
      // Sample 5 then counts in no group's indicator, yet its score still counts in every group's
      // correlation.
      codes[5] = groups;  // no group's
      // The absolute-valued series is checked against scores made absolute beforehand.
      const std::vector<double> magnitude = [&] {
        std::vector<double> m;
        for (const double v : second) m.push_back(std::fabs(v));
        return m;
      }();
      struct Case {
        const char* what;
        std::vector<ScoreSeries> series;
        std::vector<const std::vector<double>*> reference;
      };
      // Several series in one call share the passes over the codes. Each result must still equal
      // its own series' result, in the given order.
      const Case cases[] = {
          {"one series", {{.values = first}}, {&first}},
          {"absolute values", {{.values = second, .absolute = true}}, {&magnitude}},
          {"two series", {{.values = first}, {.values = second, .absolute = true}}, {&first, &magnitude}},
          {"three series",
           {{.values = second}, {.values = first}, {.values = second, .absolute = true}},
           {&second, &first, &magnitude}},
      };
      for (const Case& c : cases) {
        const auto got = pointbiserial_per_group(codes, static_cast<std::size_t>(groups), c.series);
        ASSERT_EQ(got.size(), c.series.size());
        for (std::size_t s = 0; s < c.series.size(); ++s) {
          ASSERT_EQ(got[s].size(), static_cast<std::size_t>(groups));
          for (std::int32_t g = 0; g < groups; ++g) {
            std::vector<double> indicator;
            for (const std::int32_t code : codes) indicator.push_back(code == g ? 1.0 : 0.0);
            const auto want = pointbiserialr(indicator, *c.reference[s]);
            const auto [r, p] = got[s][static_cast<std::size_t>(g)];
            // Compared as bits, so equal NaNs pass and any difference in the last bit fails.
            EXPECT_EQ(hex_bits(r), hex_bits(want.first))
                << c.what << ", series " << s << ", " << groups << " groups, group " << g << ", isa " << int(isa);
            EXPECT_EQ(hex_bits(p), hex_bits(want.second)) << c.what << ", series " << s << ", group " << g;
          }
        }
      }
    }
  }
  // The chart of coded groups reads its scores as one series.
  std::vector<std::int32_t> codes{0, 1, 0, 1, 1, 0, 1};
  const std::vector<double> scores{2., 1., 2.5, 1.5, 0.5, 1.0, 3.0};
  BiserialArgs a;
  a.scores = scores;
  // The coded overload takes the group values and the codes separately; its entry 1 is exactly
  // code 1's indicator result.
  const auto r = biserial_correlation(a, List{Value(std::int64_t{0}), Value(std::int64_t{1})}, codes);
  EXPECT_EQ(r.correlation.data[1], pointbiserialr({0, 1, 0, 1, 1, 0, 1}, scores).first);
  const std::vector<double> short_scores{1.0, 2.0};
  const ScoreSeries mismatched[] = {{.values = short_scores}};
  // Scores shorter than the codes get pointbiserialr's own message.
  expect_error<ValueError>([&] { pointbiserial_per_group(codes, 2, mismatched); },
                           "x and y must have the same length.");
}

// Scores at the ends of the doubles' range, where the coded sums cannot simply scale their
// unscaled totals: still the bits of each group's 0/1 indicator, on every width.
TEST(PointBiserial, CodedGroupsAtTheEndsOfTheRange) {
  // ldexp(0.6, −874) is 0.6·2^−874; paired with ±2^200 below, it puts vastly different magnitudes
  // in one series.
  const double largest = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  const double fraction = std::ldexp(0.6, -874);
  struct Case {
    const char* what;
    std::vector<double> scores;
  };
  const std::vector<Case> cases = {
      {"sums that overflow unscaled", {largest, largest, -largest, 1.0, 2.0, -largest, 0.5, largest, 3.0, 4.0}},
      {"terms that round when scaled",
       {std::ldexp(1.0, 200), -std::ldexp(1.0, 200), fraction, fraction, 0.0, fraction, -fraction, 1e10, 0.0, 2.0}},
      {"subnormals", {tiny, 3 * tiny, 0.0, 2 * tiny, tiny, 5 * tiny, 0.0, tiny, 4 * tiny, 2 * tiny}},
      {"an infinite score", {1.0, 2.0, std::numeric_limits<double>::infinity(), 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0}},
  };
  // Three groups, of four, three and three samples.
  const std::vector<std::int32_t> codes = {0, 1, 2, 0, 1, 2, 0, 0, 1, 2};
  for (const stats::vmath::Isa isa : stats::vmath::available_isas()) {
    const stats::vmath::IsaOverride use(isa);
    for (const Case& c : cases) {
      for (const bool absolute : {false, true}) {
        std::vector<double> reference;
        for (const double v : c.scores) reference.push_back(absolute ? std::fabs(v) : v);
        // The same scores go in twice: once with absolute set, once made absolute beforehand. Both
        // must give the reference's bits, so taking absolute values inside the call changes no
        // bit.
        const ScoreSeries series[] = {{.values = c.scores, .absolute = absolute}, {.values = reference}};
        const auto got = pointbiserial_per_group(codes, 3, series);
        for (std::int32_t g = 0; g < 3; ++g) {
          std::vector<double> indicator;
          for (const std::int32_t code : codes) indicator.push_back(code == g ? 1.0 : 0.0);
          const auto want = pointbiserialr(indicator, reference);
          SCOPED_TRACE(::testing::Message() << c.what << (absolute ? ", absolute" : "") << ", group " << g << ", isa "
                                            << static_cast<int>(isa));
          for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(hex_bits(got[s][static_cast<std::size_t>(g)].first), hex_bits(want.first)) << "series " << s;
            EXPECT_EQ(hex_bits(got[s][static_cast<std::size_t>(g)].second), hex_bits(want.second)) << "series " << s;
          }
        }
      }
    }
  }
}

// Many groups (one per sample, an identifier taken for an attribute, or a hundred of a few
// samples each) take one pass for all groups: each coefficient and p-value is still that
// of the group's 0/1 indicator, to rounding; a code outside the groups belongs to none.
TEST_F(ChartTest, ManyCodedGroupsGiveTheCoefficientsOfTheirIndicators) {
  struct Case {
    std::size_t n, groups;
  };
  for (const Case c : {Case{301, 301}, Case{3000, 100}, Case{500, 65}}) {
    std::vector<std::int32_t> codes;
    std::vector<double> scores;
    for (std::size_t i = 0; i < c.n; ++i) {
      // 7919 shares no factor with 301, 100 or 65, so consecutive samples cycle through all
      // groups. That gives 301 groups of one, 100 groups of thirty, and 65 groups of seven or
      // eight.
      codes.push_back(static_cast<std::int32_t>((i * 7919) % c.groups));
      scores.push_back(static_cast<double>((i * 37) % 101) / 10.0 - 4.0 + 0.01 * codes.back());
    }
    // With one sample per group, this empties sample 5's group: its indicator is all zeros and the
    // reference is NaN.
    codes[5] = static_cast<std::int32_t>(c.groups);  // no group's
    for (const bool absolute : {false, true}) {
      const ScoreSeries series[] = {{.values = scores, .absolute = absolute}};
      std::vector<double> reference;
      for (const double v : scores) reference.push_back(absolute ? std::fabs(v) : v);
      const auto got = pointbiserial_per_group(codes, c.groups, series);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size(), c.groups);
      for (std::size_t g = 0; g < c.groups; ++g) {
        std::vector<double> indicator;
        for (const std::int32_t code : codes) indicator.push_back(code == static_cast<std::int32_t>(g) ? 1.0 : 0.0);
        const auto want = pointbiserialr(indicator, reference);
        SCOPED_TRACE(::testing::Message() << c.n << " samples, " << c.groups << " groups, group " << g);
        // An undefined reference requires NaN for both results, because NaN never passes a
        // tolerance check.
        if (std::isnan(want.first)) {
          EXPECT_TRUE(std::isnan(got[0][g].first));
          EXPECT_TRUE(std::isnan(got[0][g].second));
          continue;
        }
        EXPECT_NEAR(got[0][g].first, want.first, 1e-13);
        // The p-value tolerance scales with the reference's size, with a 1e-15 floor for tiny
        // differences.
        EXPECT_NEAR(got[0][g].second, want.second, 1e-12 * std::max(1e-300, want.second) + 1e-15);
      }
    }
  }
}

// Groups 3, 1, 3, 2, … come out sorted as 1, 2, 3. At level 0.05 only group 1 (p ≈ 0.788) is
// masked; groups 2 and 3 (p ≈ 0.0003 and 0.011) are not.
TEST_F(ChartTest, GroupsInSortedOrderWithMaskedBarsGreyAndHatched) {
  auto r = biserial_correlation(
      args({3, 1, 3, 2, 1, 2, 3, 1, 2, 3}, {0.5, 1.2, 0.7, 2.5, 1.1, 2.9, 0.4, 1.5, 2.2, 0.9}, 0.05));
  ASSERT_EQ(r.correlation.data.size(), 3u);
  EXPECT_NEAR(r.correlation.data[0], -0.09799167299422949, 1e-12);  // group 1 comes first
  EXPECT_THAT(r.correlation.mask, ElementsAre(true, false, false));
  EXPECT_NEAR(r.correlation.max_abs(), 0.9084092928924521, 1e-12);
  const Value& d = r.chart_data;
  // Masked bars are grey (0x7B838C) and the rest 0x0A2A46, in sorted group order.
  EXPECT_EQ(d["rgba"], Value::list({rgba_value(hex(0x7B838C)), rgba_value(hex(0x0A2A46)), rgba_value(hex(0x0A2A46))}));
  EXPECT_NEAR(d["height"].at(0).as_float(), -0.09799167299422949, 1e-12);  // a masked bar keeps its value
  EXPECT_EQ(d["xlabel"], Value("group"));
  auto ax = r.figure->axes()[0];
  EXPECT_EQ(ax->patches()[0]->get_hatch(), "///");
  EXPECT_EQ(ax->patches()[1]->get_hatch(), "");
  // The y limits are fixed at ±1.05, the coefficient's range of −1..1 with a margin.
  EXPECT_EQ(ax->get_ylim(), std::make_pair(-1.05, 1.05));
  EXPECT_EQ(ax->texts()[0]->get_text(), "-0.1");
  auto lg = ax->get_legend();
  ASSERT_TRUE(lg);
  EXPECT_THAT(lg->get_texts(), ElementsAre("significant", "not significant"));
  // The second legend entry stands for the masked groups, as a grey hatched rectangle like their
  // bars.
  auto handle = std::static_pointer_cast<plot::Rectangle>(lg->entries()[1].handle);
  EXPECT_EQ(handle->get_facecolor(), hex(0x7B838C));
  EXPECT_EQ(handle->get_hatch(), "///");
  EXPECT_EQ(lg->loc(), "best");
  EXPECT_FALSE(plot::rc().get_bool("axes.grid"));
}

// With two groups each indicator is the other's complement, so the coefficients are opposite and
// share one p-value; at 0.05 both groups are masked.
TEST_F(ChartTest, TwoGroupsShareOneTestAndUndefinedCorrelationsAreMasked) {
  auto two = biserial_correlation(args({"b", "a", "b", "a", "a", "b", "a"}, {2., 1., 2.5, 1.5, 0.5, 1.0, 3.0}, 0.05));
  EXPECT_NEAR(two.correlation.data[0], -0.19802950859533483, 1e-12);  // "a"
  EXPECT_NEAR(two.correlation.data[1], 0.19802950859533483, 1e-12);
  EXPECT_THAT(two.correlation.mask, ElementsAre(true, true));
  // A p-value equal to the level masks its group.
  auto [r, p] = pointbiserialr({0, 1, 0, 1, 1, 0, 1}, {2., 1., 2.5, 1.5, 0.5, 1.0, 3.0});
  (void)r;
  // The pair's exact p-value, used as the level, shows that masking happens at equality too, not
  // only above it.
  auto at_level = biserial_correlation(args({"b", "a", "b", "a", "a", "b", "a"}, {2., 1., 2.5, 1.5, 0.5, 1.0, 3.0}, p));
  EXPECT_THAT(at_level.correlation.mask, ElementsAre(true, true));
  // One group, or constant scores: NaN coefficients, masked, drawn as missing values.
  auto one = biserial_correlation(args({7, 7, 7}, {1, 2, 3}, 0.05));
  // A single group has a constant indicator. Its coefficient is NaN and masked, max_abs is NaN,
  // and the bar has height 0 with the label "-".
  ASSERT_EQ(one.correlation.data.size(), 1u);
  EXPECT_TRUE(std::isnan(one.correlation.data[0]));
  EXPECT_THAT(one.correlation.mask, ElementsAre(true));
  EXPECT_TRUE(std::isnan(one.correlation.max_abs()));
  EXPECT_EQ(one.chart_data["height"], Value::list({0.0}));
  EXPECT_EQ(one.figure->axes()[0]->texts()[0]->get_text(), "-");
  // Constant scores give NaN for both groups, and both are masked; the legend still has both
  // entries.
  auto flat = biserial_correlation(args({1, 2, 1, 2}, {5, 5, 5, 5}, 0.05));
  EXPECT_THAT(flat.correlation.mask, ElementsAre(true, true));
  EXPECT_EQ(flat.figure->axes()[0]->get_legend()->entries().size(), 2u);
  // A mix of integer and text group values is refused.
  expect_error<TypeError>(
      [] {
        biserial_correlation(args({1, "a"}, {1, 2}, 0.05));
      },
      "Group values must be all integers or all texts.");
}

}  // namespace
}  // namespace kalvorcore::utils
