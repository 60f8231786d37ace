/*
 * Checks get_rating_recommendations, which turns parallel lists of rating scores and item names
 * into one text. Each score is rounded to two decimals and banded by the settings' "good" and
 * "medium" bounds, and the band plus item name selects a recommendation snippet from the config's
 * language. Snippets of several items are joined by a blank line, in item order. A NaN score
 * selects a NAN_ snippet whose placeholders are filled from per-item fields. The expected texts
 * come from the same language lookup, so the tests follow the stored wording instead of fixing it.
 */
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

// Every RuntimeError message checked below begins with this text.
const std::string prefix = "Dear Lord, please fix the following error: ";

// Builds the minimal config the function reads: a dict whose "language" entry holds a Language
// object for the given code.
Value config_in(const char* lang) {
  Dict config;
  config.set("language", Value(std::make_shared<Language>(Value(lang))));
  return Value(config);
}

// Bands used throughout: a rounded score above 7 up to 10 is GOOD, above 4 up to 7 is MEDIUM,
// anything else BAD, as the bound cases below confirm.
const Value settings = parse_json(R"({"rating": {"good": [7.0, 10.0], "medium": [4.0, 7.0]}})");

// Reads the snippet under (task, "recommendations", key), the same selector the function builds,
// so the expectations hold in either language.
std::string snippet(const Value& config, const char* task, const std::string& key) {
  return config["language"].as<Language>()->get(task, "recommendations", key);
}

TEST(RatingRecommendations, OneTextPerItemByItsOwnBand) {
  const Value en = config_in("en");
  // 7.0 is not above 7, so it is MEDIUM; 4.0 is not above 4, so it falls to BAD.
  EXPECT_EQ(get_rating_recommendations(en, "fairness", settings, Value::list({7.0, 4.0}),
                                       Value::list({"SELECTION", "ESTIMATION"})),
            snippet(en, "fairness", "MEDIUM_SELECTION") + "\n\n" + snippet(en, "fairness", "BAD_ESTIMATION"));
  EXPECT_EQ(get_rating_recommendations(en, "uncertainty", settings, Value::list({10.0}), Value::list({"METRICS"})),
            snippet(en, "uncertainty", "GOOD_METRICS"));
  // Empty lists give an empty text, not an error.
  EXPECT_EQ(get_rating_recommendations(en, "data_evaluation", settings, Value::list({}), Value::list({})), "");
  const Value de = config_in("de");
  // Integer scores are banded like doubles: 8 is good, 5 medium, 1 bad.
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
  // Lower bounds are exclusive and upper ones inclusive; scores above 10, negative or infinite
  // fall to BAD. 7.006 rounds to 7.01 and clears the bound, while 7.004 rounds to 7.00 and does
  // not.
  const Case cases[] = {
      {7.0, "MEDIUM"},     {7.01, "GOOD"},  {10.0, "GOOD"},  {10.5, "BAD"},  {4.0, "BAD"},   {4.01, "MEDIUM"},
      {0.0, "BAD"},        {-1.0, "BAD"},   {-std::numeric_limits<double>::infinity(), "BAD"},
      // Banded as the aspect's rating is: rounded to 2 decimals first.
      {7.004, "MEDIUM"},   {7.006, "GOOD"}, {4.004, "BAD"},  {10.004, "GOOD"},
  };
  for (const auto& c : cases) {
    // Streaming the score names the failing case.
    EXPECT_EQ(get_rating_recommendations(en, "fairness", settings, Value::list({c.score}), Value::list({"SELECTION"})),
              snippet(en, "fairness", std::string(c.band) + "_SELECTION"))
        << c.score;
  }
}

TEST(RatingRecommendations, AScoreThatIsNotANumberSaysWhyInsteadOfABand) {
  // A NaN partial score was never formed: it selects the NAN_ text of its item (with its
  // fields filled) in either language, whatever the bands say, beside the banded items.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Field values are texts; both NaN items get these counts, the banded item gets an empty set.
  const kalvorcore::utils::SnippetFields counts = {
      {"bins", "20"}, {"threshold", "10"}, {"samples", "44"}, {"largest", "7"}};
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const Value config = config_in(lang);
    const std::string text =
        get_rating_recommendations(config, "uncertainty", settings, Value::list({nan, 8.0, nan}),
                                   Value::list({"METRICS", "HOMOGENEITY", "OUTLIERS"}), {counts, {}, counts});
    // fill_fields replaces each {name} placeholder with its field text, so the expected text is
    // built the way the function builds it.
    const std::string metrics = kalvorcore::utils::fill_fields(snippet(config, "uncertainty", "NAN_METRICS"), counts);
    EXPECT_EQ(text, metrics + "\n\n" + snippet(config, "uncertainty", "GOOD_HOMOGENEITY") + "\n\n" +
                        kalvorcore::utils::fill_fields(snippet(config, "uncertainty", "NAN_OUTLIERS"), counts));
    // The metrics text must show every given count and name the two settings behind them, in both
    // languages.
    for (const char* shown : {"20", "10", "44", "7", "uncertainty.ece_bins", "uncertainty.ece_sample_threshold"}) {
      EXPECT_NE(metrics.find(shown), std::string::npos) << shown;
    }
    // No placeholder may be left unfilled.
    EXPECT_EQ(metrics.find('{'), std::string::npos);
    // A NaN item whose snippet has no placeholders needs no fields, so the fields argument can be
    // left out.
    EXPECT_EQ(get_rating_recommendations(config, "fairness", settings, Value::list({nan}),
                                         Value::list({"CORRELATION_ERROR"})),
              snippet(config, "fairness", "NAN_CORRELATION_ERROR"));
  }
  // Every occurrence of a name is replaced, and a field text that itself looks like a placeholder
  // is put in as is, not filled again.
  EXPECT_EQ(kalvorcore::utils::fill_fields("{a} of {b}, {a}", {{"a", "3"}, {"b", "{b}"}}), "3 of {b}, 3");
  try {
    // Leaving out the fields for a NaN item whose snippet has placeholders raises a RuntimeError
    // naming the field, here 'bins'.
    get_rating_recommendations(config_in("en"), "uncertainty", settings, Value::list({nan}), Value::list({"METRICS"}));
    FAIL() << "no error";
  } catch (const kalvorcore::RuntimeError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(prefix + "Snippet field 'bins' is not given: "));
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
  // A scalar or a dict in either argument counts as not a list; 2 scores for 3 items get the
  // length message; an item with no snippet fails at the lookup, whose selector shows the band the
  // score picked, BAD for 1.0.
  const Case cases[] = {
      {Value("7.0"), Value::list({"SELECTION"}), not_list},
      {Value::list({7.0}), Value("SELECTION"), not_list},
      {Value::dict({{"a", 1}}), Value::list({}), not_list},
      {Value::list({1.0, 2.0}), Value::list({"SELECTION", "ESTIMATION", "MAE_PARITY"}), lengths},
      {Value::list({1.0}), Value::list({"NO_SUCH_ITEM"}),
       prefix +
           "Invalid selector for accessing language snippets: '('fairness', 'recommendations', 'BAD_NO_SUCH_ITEM')'"},
  };
  for (const auto& c : cases) {
    try {
      get_rating_recommendations(en, "fairness", settings, c.scores, c.aspects);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const kalvorcore::RuntimeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A score of 5.0 misses the good band and then reads the absent "medium" key, which raises a
  // KeyError.
  EXPECT_THROW(get_rating_recommendations(en, "fairness", parse_json(R"({"rating": {"good": [7, 10]}})"),
                                          Value::list({5.0}), Value::list({"SELECTION"})),
               kalvorcore::KeyError);
  // A good band with a single bound fails when its second bound is read, with an IndexError.
  EXPECT_THROW(get_rating_recommendations(en, "fairness", parse_json(R"({"rating": {"good": [7], "medium": [4, 7]}})"),
                                          Value::list({8.0}), Value::list({"SELECTION"})),
               kalvorcore::IndexError);
}

}  // namespace
