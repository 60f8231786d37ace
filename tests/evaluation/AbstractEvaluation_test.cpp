/*
 * Tests how aspects decode stored settings and rate a score. _decode_settings takes Base64 text of
 * an AES-128 EAX ciphertext, like the blobs blob_of builds, and returns a new JSON document on
 * each call, raising ValueError on bad Base64 or bad JSON. The assessment compares rating_score
 * with the bands under 'rating', stores the enum member as rating_enum and then needs the aspect's
 * short_title. run_rated_task gives the task function its own settings copy, so the stored bands
 * rate the result. The base class's task methods throw NotImplementedError, and each aspect
 * reports fixed titles and metric and figure names.
 */
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kalvorcore/data/types.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/resources/embedded.hpp"
#include "kalvorcore/resources/keys.hpp"

namespace {

namespace ev = kalvorcore::evaluation;
namespace kc = kalvorcore::crypto;
using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::parse_json;
using kalvorcore::Value;

// Prefix the error guard puts before the message of an unexpected error; the failure messages
// below carry it.
const std::string prefix = "Dear Lord, please fix the following error: ";

// Reads the JSON source of a settings document and strips '_comment' keys from every dict reached
// through dicts, so it can be compared with a decoded blob. Dicts inside lists are not visited.
Value source_settings(const std::string& name) {
  std::ifstream in(std::string(KALVOR_SOURCE_DIR) + "/resources/rating_settings/" + name + ".json");
  Value v = parse_json(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  std::function<void(Value&)> strip = [&](Value& node) {
    if (!node.is_dict()) return;
    node.as_dict().erase("_comment");
    for (auto& [key, child] : node.as_dict()) strip(child);
  };
  strip(v);
  return v;
}

// Encrypts plaintext with the embedded settings key and nonce and Base64-encodes the result, so
// tests can build a blob from any text.
std::string blob_of(const std::string& plaintext) {
  namespace keys = kalvorcore::resources::keys;
  return kc::base64_encode(kc::aes128_eax_encrypt(kc::base64_decode(keys::settings_key_encoded),
                                                  kc::base64_decode(keys::settings_nonce_encoded), plaintext));
}

// An aspect of the data set kind whose task function the test supplies.
class TestAspect : public ev::AbstractEvaluation {
 public:
  const ev::AspectAttributes& attributes() const override {
    return ev::data_evaluation::DataEvaluation::class_attributes();
  }
  Dict rate(std::string_view blob, const TaskFunction& task) const {
    return run_rated_task(blob, Value(Dict{}), task, ev::enum_class<ev::data_evaluation::DataEnum>());
  }
};

TEST(DecodeSettings, EachStoredBlobDecodesToItsDocument) {
  const ev::AbstractEvaluation base;
  const std::vector<std::string> names = {
      "data_evaluation_classification", "data_evaluation_regression", "data_evaluation_detection",
      "performance_classification_detection", "performance_regression", "fairness_classification",
      "fairness_regression", "fairness_detection", "uncertainty_classification", "uncertainty_regression",
      "uncertainty_detection"};
  for (const auto& name : names) {
    // Decoding by name must give a dict equal to the stripped source file. The class accessors
    // below must give blobs for the same documents.
    const Value decoded = base._decode_settings(ev::settings_blob(name));
    EXPECT_TRUE(decoded.is_dict()) << name;
    EXPECT_EQ(decoded, source_settings(name)) << name;
  }
  EXPECT_EQ(base._decode_settings(ev::data_evaluation::DataEvaluation::settings_regression()),
            source_settings("data_evaluation_regression"));
  EXPECT_EQ(base._decode_settings(ev::fairness::FairnessEvaluation::settings_detection()),
            source_settings("fairness_detection"));
  EXPECT_EQ(base._decode_settings(ev::uncertainty::UncertaintyEvaluation::settings_classification()),
            source_settings("uncertainty_classification"));
  // Classification and detection of the performance aspect have one blob between them.
  EXPECT_THROW(ev::settings_blob("performance_classification"), kalvorcore::KeyError);
  EXPECT_THROW(ev::settings_blob("performance_detection"), kalvorcore::KeyError);
}

TEST(DecodeSettings, EveryCallGivesANewMapping) {
  const ev::AbstractEvaluation base;
  Value a = base._decode_settings(ev::settings_blob("fairness_classification"));
  const Value b = base._decode_settings(ev::settings_blob("fairness_classification"));
  EXPECT_EQ(a, b);
  // Changing one decoded document leaves the other and a later decode as they were, so no decoded
  // document is shared between calls.
  a["rating"]["good"] = Value::list({0, 1});
  EXPECT_NE(a, b);
  EXPECT_EQ(b, base._decode_settings(ev::settings_blob("fairness_classification")));
}

TEST(DecodeSettings, PlainBlobsAndFailures) {
  const ev::AbstractEvaluation base;
  EXPECT_EQ(base._decode_settings(blob_of("{}")), Value(Dict{}));
  // Characters outside the Base64 alphabet are skipped.
  std::string spaced = blob_of(R"({"rating": {"good": [7, 10]}})");
  // Offset 4 puts the newline and space after the first four-character Base64 group.
  spaced.insert(4, "\n ");
  EXPECT_EQ(base._decode_settings(spaced), parse_json(R"({"rating": {"good": [7, 10]}})"));
  try {
    // The blob decrypts but is not JSON, so the JSON parser's error comes through as a ValueError
    // with the prefix.
    base._decode_settings(blob_of("not json"));
    FAIL() << "no error";
  } catch (const kalvorcore::ValueError& e) {
    EXPECT_THAT(e.message(), ::testing::StartsWith(prefix + "Expecting value"));
  }
  try {
    // Five characters cannot form whole Base64 groups, so decoding fails with a ValueError.
    base._decode_settings("abcde");
    FAIL() << "no error";
  } catch (const kalvorcore::ValueError& e) {
    EXPECT_THAT(e.message(), ::testing::StartsWith(prefix + "Invalid base64-encoded string"));
  }
}

TEST(RatingAssessment, AppendsBandThenFigureKey) {
  const TestAspect aspect;
  const Value settings = parse_json(R"({"rating": {"good": [7.5, 10], "medium": [5, 7.5]}})");
  Dict result;
  result.set("metric", Value(1));
  // 7.5 sits on the edge shared by both bands: it rates MEDIUM, while 7.51 rates GOOD.
  result.set("rating_score", Value(7.5));
  // The existing keys keep their order at the front, and rating_enum is added after them.
  aspect._assign_rating_assessment(result, settings, ev::enum_class<ev::data_evaluation::DataEnum>());
  EXPECT_EQ(result.keys().at(0), "metric");
  EXPECT_EQ(result.keys().at(1), "rating_score");
  EXPECT_EQ(result.at("rating_enum"), ev::enum_class<ev::data_evaluation::DataEnum>().member("MEDIUM"));
  // The enum class is a parameter: the same bands rate through FairnessEnum here.
  EXPECT_EQ(aspect._get_rating_enum(Value(7.51), settings, ev::enum_class<ev::fairness::FairnessEnum>()),
            ev::enum_class<ev::fairness::FairnessEnum>().member("GOOD"));
}

TEST(RatingAssessment, Failures) {
  const Value settings = parse_json(R"({"rating": {"good": [7, 10], "medium": [4, 7]}})");
  const auto& data_enum = ev::enum_class<ev::data_evaluation::DataEnum>();
  Dict no_score;
  try {
    TestAspect()._assign_rating_assessment(no_score, settings, data_enum);
    FAIL() << "no error";
  } catch (const kalvorcore::KeyError& e) {
    EXPECT_EQ(e.message(), prefix + "'rating_score'");
  }
  // The base has no short_title: the band is stored, then the figure key fails.
  Dict result;
  result.set("rating_score", Value(8.0));
  try {
    ev::AbstractEvaluation()._assign_rating_assessment(result, settings, data_enum);
    FAIL() << "no error";
  } catch (const kalvorcore::AttributeError& e) {
    EXPECT_EQ(e.message(), prefix + "'_AbstractEvaluation' object has no attribute 'short_title'");
  }
  // The failed call leaves its partial result: rating_enum was stored before short_title was
  // looked up.
  EXPECT_EQ(result.keys(), (std::vector<std::string>{"rating_score", "rating_enum"}));
}

TEST(RatedTask, AssessmentReadsAFreshCopyOfTheSettings) {
  const TestAspect aspect;
  int calls = 0;
  const Dict result = aspect.rate(ev::settings_blob("data_evaluation_classification"),
                                  [&](const Value&, Value& task_settings) {
                                    ++calls;
                                    // A task function may change its own copy; the bands of
                                    // the assessment stay those stored.
                                    task_settings["rating"]["good"] = Value::list({0.0, 1.0});
                                    task_settings["rating"]["medium"] = Value::list({0.0, 10.0});
                                    Dict r;
                                    r.set("rating_score", Value(8.0));
                                    return r;
                                  });
  // The task function runs exactly once per rated task.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.at("rating_enum"), ev::enum_class<ev::data_evaluation::DataEnum>().member("GOOD"));
}

TEST(RatedTask, WeightOfTheFairnessNodeMovesToTheMainNode) {
  // The data set aspect with its shipped classification settings and the fairness aspect
  // not examined: the class balance alone, carrying both weights (0.6 + 0.4). Labels a, a,
  // a, b have the balance -ln(0.75)/ln(2); the curve passes (0.3, 0.3) and (0.6, 0.7), so
  // the score is 10 * (0.3 + (balance - 0.3) * 0.4 / 0.3) = 4.5338. Without the move the
  // weights would not sum to 1 and the rating would fail. A second call rates the same:
  // the move happens in the call's own decoded settings only.
  const double balance = 0.4150374992788438;
  const double partial = 10.0 * (0.3 + (balance - 0.3) * 0.4 / 0.3);
  const kalvorcore::data::Labels classes(std::vector<std::string>{"a", "b"});
  const kalvorcore::data::Labels target(std::vector<std::string>{"a", "a", "a", "b"});
  // Four samples of classes a and b, labels equal to target, every confidence 0.5 and no sensitive
  // features.
  const kalvorcore::data::ClassificationData data{
      .distinct_classes = classes,
      .target = target,
      .labels = target,
      .confidence = kalvorcore::NdArray<double>(kalvorcore::Shape{4, 2}, 0.5),
      .n_groundtruth = 4,
      .n_predictions = 4,
      .sensitive_features = {},
      .sensitive_features_to_labels_mapping = {}};
  // English language object for the texts. fairness.examine false is what moves the fairness
  // weight onto the main node.
  const Value config = Value::dict({{"language", Value(std::make_shared<kalvorcore::language::Language>(Value("en")))},
                                    {"fairness", Value::dict({{"examine", false}})}});
  ev::data_evaluation::DataEvaluation aspect;
  // Two calls on one aspect: a weight moved in the first call's settings must not carry into the
  // second.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    const Dict r = aspect.calculate_rating_classification(config, data);
    // The score is rounded to two decimals: round(453.38) / 100 = 4.53.
    EXPECT_EQ(r.at("rating_score"), Value(std::round(partial * 100.0) / 100.0));
    EXPECT_EQ(r.at("rating_enum"), ev::enum_class<ev::data_evaluation::DataEnum>().member("MEDIUM"));
  }
}

TEST(AbstractEvaluation, TaskMethodsOfTheBaseAreAbstract) {
  // The base never touches the record; storage stands in for one until a test needs a real one.
  alignas(64) static unsigned char storage[4096];
  ev::AbstractEvaluation base;
  // Returns the NotImplementedError's message, or 'no error', so a call that returns normally
  // shows up as a mismatch.
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const kalvorcore::NotImplementedError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  // Each message names the method called and carries the prefix of an unexpected error.
  EXPECT_EQ(message([&] {
              base.calculate_rating_classification(
                  Value(Dict{}), reinterpret_cast<const kalvorcore::data::ClassificationData&>(storage));
            }),
            prefix + "Method 'calculate_rating_classification()' is an abstract base method and must be implemented "
                     "by a child class.");
  EXPECT_EQ(message([&] {
              base.calculate_rating_regression(Value(Dict{}),
                                               reinterpret_cast<const kalvorcore::data::RegressionData&>(storage));
            }),
            prefix + "Method 'calculate_rating_regression()' is an abstract base method and must be implemented by a "
                     "child class.");
  EXPECT_EQ(message([&] {
              base.calculate_rating_detection(Value(Dict{}),
                                              reinterpret_cast<const kalvorcore::data::DetectionData&>(storage));
            }),
            prefix + "Method 'calculate_rating_detection()' is an abstract base method and must be implemented by a "
                     "child class.");
}

TEST(AspectClasses, TitlesAndAttributes) {
  const ev::data_evaluation::DataEvaluation data;
  const ev::fairness::FairnessEvaluation fairness;
  const ev::uncertainty::UncertaintyEvaluation uncertainty;
  const ev::AbstractEvaluation* aspects[] = {&data, &fairness, &uncertainty};
  // Each row holds an aspect's full title, then its short title, in the order of aspects.
  const char* titles[][2] = {{"Data Set Evaluation", "data_evaluation"},
                             {"Fairness Evaluation", "fairness"},
                             {"Uncertainty Quality", "uncertainty"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(aspects[i]->attributes().full_title, titles[i][0]);
    EXPECT_EQ(aspects[i]->attributes().short_title, titles[i][1]);
    // None of the three aspects lists regression metrics or figures.
    EXPECT_TRUE(aspects[i]->attributes().metrics_regression.empty());
    EXPECT_TRUE(aspects[i]->attributes().figures_regression.empty());
  }
  // Names are templates with placeholders; under .4f an IoU threshold of 0.5 reads 0.5000, as in
  // the matching flag names.
  EXPECT_THAT(fairness.attributes().figures_detection,
              ::testing::ElementsAre("selection_rate_diagram_{feature_name}_iou_{iou_thr:.4f}_fig"));
  EXPECT_THAT(uncertainty.attributes().metrics_detection,
              ::testing::ElementsAre("ece", "mce", "nll", "brier", "dece_xy", "dece_wh"));
  EXPECT_THAT(data.attributes().figures_classification,
              ::testing::ElementsAre("cls_ratio_dataset_fig", "feature_{feature_name}_ratio_dataset_fig"));
}

}  // namespace
