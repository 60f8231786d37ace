/*
 * Tests how a score is placed in a GOOD, MEDIUM or BAD band from the "rating" bounds in parsed
 * settings, and how the members of the rating enumerations report their enumeration and name and
 * compare. It also checks that a result tree holding such members is written to JSON the same way
 * by the hook band_as_text as by first converting a copy with bands_as_text.
 */
#include "kalvorcore/evaluation/rating_band.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kalvorcore/evaluation/data_evaluation/rating_enum.hpp"
#include "kalvorcore/evaluation/fairness/rating_enum.hpp"
#include "kalvorcore/evaluation/uncertainty/rating_enum.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace {

namespace ev = kalvorcore::evaluation;
using kalvorcore::parse_json;
using kalvorcore::Value;

// Each band is (lower, upper]. With usual, 7.5 fails good's lower bound but meets medium's upper
// one, so it is MEDIUM, while 5.0 sits on medium's excluded lower bound, so it is BAD. NaN fails
// every comparison and is BAD. With overlap, 7.0 lies in both bands and GOOD wins because it is
// tested first.
TEST(RatingBand, LowerBoundsExclusiveUpperInclusiveGoodFirst) {
  struct Case {
    const char* settings;
    double score;
    ev::RatingBand band;
  };
  const char* usual = R"({"rating": {"good": [7.5, 10], "medium": [5, 7.5]}})";
  const char* overlap = R"({"rating": {"good": [6, 10], "medium": [4, 8]}})";
  const char* gap = R"({"rating": {"good": [8, 10], "medium": [4, 6]}})";
  const Case cases[] = {
      {usual, 7.5, ev::RatingBand::MEDIUM},
      {usual, 7.51, ev::RatingBand::GOOD},
      {usual, 10.0, ev::RatingBand::GOOD},
      {usual, 10.01, ev::RatingBand::BAD},
      {usual, 5.0, ev::RatingBand::BAD},
      {usual, 0.0, ev::RatingBand::BAD},
      {usual, std::numeric_limits<double>::quiet_NaN(), ev::RatingBand::BAD},
      {overlap, 7.0, ev::RatingBand::GOOD},
      {gap, 7.0, ev::RatingBand::BAD},
      {gap, 5.0, ev::RatingBand::MEDIUM},
  };
  // The streamed settings and score name the failing row, since one assertion covers the whole
  // table.
  for (const auto& c : cases) {
    EXPECT_EQ(ev::rating_band(Value(c.score), parse_json(c.settings)), c.band) << c.settings << " " << c.score;
  }
}

// Only bounds that are actually read can fail: a missing "rating" key, or a missing medium band
// for a score that misses good, raises KeyError. A one-element good band raises IndexError when
// its upper bound is read, and a null score raises TypeError.
TEST(RatingBand, MalformedBandsFailAtTheirFirstUse) {
  EXPECT_THROW(ev::rating_band(Value(5.0), parse_json(R"({})")), kalvorcore::KeyError);
  EXPECT_THROW(ev::rating_band(Value(5.0), parse_json(R"({"rating": {"good": [7, 10]}})")), kalvorcore::KeyError);
  // A GOOD score never reads the medium band; a bound it does read must exist.
  EXPECT_EQ(ev::rating_band(Value(8.0), parse_json(R"({"rating": {"good": [7, 10]}})")), ev::RatingBand::GOOD);
  EXPECT_THROW(ev::rating_band(Value(8.0), parse_json(R"({"rating": {"good": [7], "medium": [4, 7]}})")),
               kalvorcore::IndexError);
  EXPECT_THROW(ev::rating_band(Value(), parse_json(R"({"rating": {"good": [7, 10], "medium": [4, 7]}})")),
               kalvorcore::TypeError);
}

// Members are equal only when enumeration and name both match, so GOOD of DataEnum differs from
// GOOD of UncertaintyEnum. An unknown name raises AttributeError.
TEST(RatingEnum, MembersKnowTheirEnumerationAndName) {
  const auto& data = ev::enum_class<ev::data_evaluation::DataEnum>();
  const auto& unc = ev::enum_class<ev::uncertainty::TaskEnum>();
  EXPECT_EQ(data.name(), "DataEnum");
  EXPECT_EQ(ev::enum_class<ev::fairness::FairnessEnum>().name(), "FairnessEnum");
  EXPECT_EQ(unc.name(), "UncertaintyEnum");

  const Value good = data.member("GOOD");
  EXPECT_EQ(good.as<ev::RatingEnumMemberOf<ev::data_evaluation::DataEnum>>()->member(),
            ev::data_evaluation::DataEnum::GOOD);
  EXPECT_EQ(good.as<ev::RatingEnumMember>()->value(), "GOOD");
  EXPECT_EQ(kalvorcore::repr(good), "<DataEnum.GOOD: 'GOOD'>");
  EXPECT_EQ(kalvorcore::str(unc.member(ev::RatingBand::MEDIUM)), "UncertaintyEnum.MEDIUM");
  EXPECT_EQ(good.type_name(), "DataEnum");

  EXPECT_EQ(good, data.member("GOOD"));
  EXPECT_FALSE(good == data.member("BAD"));
  EXPECT_FALSE(good == unc.member("GOOD"));
  EXPECT_EQ(good.deep_copy(), good);
  EXPECT_THROW(data.member("UGLY"), kalvorcore::AttributeError);
}

// A result is written straight from its tree with band_as_text standing in for the band
// members: the same bytes as through a copy of the tree with bands_as_text.
TEST(RatingEnum, BandAsTextWritesWhatBandsAsTextGives) {
  const auto& data = ev::enum_class<ev::data_evaluation::DataEnum>();
  const auto& fair = ev::enum_class<ev::fairness::FairnessEnum>();
  const Value result =
      Value::dict({{"data_evaluation", Value::dict({{"rating_score", 7.5}, {"rating_enum", data.member("GOOD")}})},
                   {"fairness", Value::dict({{"iou_0.5000", Value::dict({{"rating_enum", fair.member("BAD")}})},
                                             {"bands", Value::list({fair.member("MEDIUM"), Value(), "GOOD"})},
                                             {"curve", Value::packed({0.5, -0.0})}})}});
  // -1 gives the compact form and 2 an indented one. The bands list mixes a member with a null and
  // a plain string.
  for (const int indent : {-1, 2}) {
    EXPECT_EQ(kalvorcore::dump_json(result, {.indent = indent, .default_object = ev::band_as_text}),
              kalvorcore::dump_json(ev::bands_as_text(result), {.indent = indent}));
  }
  // A packed curve holds no band: it is copied as it is, not boxed element by element.
  EXPECT_TRUE(ev::bands_as_text(result)["fairness"]["curve"].is_packed());

  // An object that is no band member: both routes must reject it with the same TypeError message.
  class Figure : public kalvorcore::Object {
    kalvorcore::ObjectPtr clone() const override { return std::make_shared<Figure>(); }
    std::string type_name() const override { return "Figure"; }
    std::string repr() const override { return "<Figure>"; }
  };
  const Value with_figure = Value::dict({{"rating_enum", data.member("GOOD")}, {"fig", std::make_shared<Figure>()}});
  // The entries start empty, so a route that throws nothing fails the comparisons below.
  std::string messages[2];
  try {
    kalvorcore::dump_json(with_figure, {.default_object = ev::band_as_text});
  } catch (const kalvorcore::TypeError& e) {
    messages[0] = e.message();
  }
  try {
    kalvorcore::dump_json(ev::bands_as_text(with_figure));
  } catch (const kalvorcore::TypeError& e) {
    messages[1] = e.message();
  }
  EXPECT_EQ(messages[0], "Object of type Figure is not JSON serializable");
  EXPECT_EQ(messages[1], messages[0]);
}

}  // namespace
