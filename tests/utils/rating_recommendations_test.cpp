#include "kalvorcore/utils/rating_recommendations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/json.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::parse_json;
using kalvorcore::Value;
using kalvorcore::language::Language;
using kalvorcore::utils::get_rating_recommendations;

const std::string prefix = "Dear Lord, please fix the following error: ";

Value config_in(const char* lang) {
  Dict config;
  config.set("language", Value(std::make_shared<Language>(Value(lang))));
  return Value(config);
}

const Value settings = parse_json(R"({"rating": {"good": [7.0, 10.0], "medium": [4.0, 7.0]}})");

std::string snippet(const Value& config, const char* task, const std::string& key) {
  return config["language"].as<Language>()->get(task, "recommendations", key);
}

TEST(RatingRecommendations, OneTextPerItemByItsOwnBand) {
  const Value en = config_in("en");
  EXPECT_EQ(get_rating_recommendations(en, "fairness", settings, Value::list({7.0, 4.0}),
                                       Value::list({"SELECTION", "ESTIMATION"})),
            snippet(en, "fairness", "MEDIUM_SELECTION") + "\n\n" + snippet(en, "fairness", "BAD_ESTIMATION"));
  EXPECT_EQ(get_rating_recommendations(en, "uncertainty", settings, Value::list({10.0}), Value::list({"METRICS"})),
            snippet(en, "uncertainty", "GOOD_METRICS"));
  EXPECT_EQ(get_rating_recommendations(en, "data_evaluation", settings, Value::list({}), Value::list({})), "");
  const Value de = config_in("de");
  EXPECT_EQ(get_rating_recommendations(de, "data_evaluation", settings, Value::list({8, 5, 1}),
                                       Value::list({"BALANCE", "FAIRNESS_BALANCE", "FAIRNESS_CORRELATION_TARGET"})),
            snippet(de, "data_evaluation", "GOOD_BALANCE") + "\n\n" +
                snippet(de, "data_evaluation", "MEDIUM_FAIRNESS_BALANCE") + "\n\n" +
                snippet(de, "data_evaluation", "BAD_FAIRNESS_CORRELATION_TARGET"));
}

TEST(RatingRecommendations, BandBoundsAndTheStoredPrecision) {
  const Value en = config_in("en");
  struct Case {
    double score;
    const char* band;
  };
  const Case cases[] = {
      {7.0, "MEDIUM"},     {7.01, "GOOD"},  {10.0, "GOOD"},  {10.5, "BAD"},  {4.0, "BAD"},   {4.01, "MEDIUM"},
      {0.0, "BAD"},        {-1.0, "BAD"},   {std::numeric_limits<double>::quiet_NaN(), "BAD"},
      // Banded as the aspect's rating is: rounded to 2 decimals first.
      {7.004, "MEDIUM"},   {7.006, "GOOD"}, {4.004, "BAD"},  {10.004, "GOOD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_rating_recommendations(en, "fairness", settings, Value::list({c.score}), Value::list({"SELECTION"})),
              snippet(en, "fairness", std::string(c.band) + "_SELECTION"))
        << c.score;
  }
}

TEST(RatingRecommendations, Failures) {
  const Value en = config_in("en");
  struct Case {
    Value scores, aspects;
    std::string message;
  };
  const std::string not_list = prefix + "Internal error: param 'rating_scores' or 'rating_aspects' must be list.";
  const std::string lengths =
      prefix + "Internal error: param 'rating_scores' or 'rating_aspects' must be lists of same length.";
  const Case cases[] = {
      {Value("7.0"), Value::list({"SELECTION"}), not_list},
      {Value::list({7.0}), Value("SELECTION"), not_list},
      {Value::dict({{"a", 1}}), Value::list({}), not_list},
      {Value::list({1.0, 2.0}), Value::list({"SELECTION", "ESTIMATION", "MAE_PARITY"}), lengths},
      {Value::list({1.0}), Value::list({"NO_SUCH_ITEM"}),
       prefix + "Invalid selector for accessing language snippets: '('fairness', 'recommendations', 'BAD_NO_SUCH_ITEM')'"},
  };
  for (const auto& c : cases) {
    try {
      get_rating_recommendations(en, "fairness", settings, c.scores, c.aspects);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const kalvorcore::RuntimeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_THROW(get_rating_recommendations(en, "fairness", parse_json(R"({"rating": {"good": [7, 10]}})"),
                                          Value::list({5.0}), Value::list({"SELECTION"})),
               kalvorcore::KeyError);
  EXPECT_THROW(get_rating_recommendations(en, "fairness", parse_json(R"({"rating": {"good": [7], "medium": [4, 7]}})"),
                                          Value::list({8.0}), Value::list({"SELECTION"})),
               kalvorcore::IndexError);
}

}  // namespace
