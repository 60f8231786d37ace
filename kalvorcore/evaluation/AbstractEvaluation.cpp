#include "kalvorcore/evaluation/AbstractEvaluation.hpp"

#include "kalvorcore/errors/KalvorInternalError.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/resources/embedded.hpp"
#include "kalvorcore/resources/keys.hpp"

namespace kalvorcore::evaluation {
namespace {

// Base64 texts of the 16-byte AES key and EAX nonce of every settings blob (build settings).
constexpr std::string_view key_encoded_ = resources::keys::settings_key_encoded;
constexpr std::string_view nonce_encoded_ = resources::keys::settings_nonce_encoded;

[[noreturn]] void abstract_method(const char* name) {
  _basic_exception_wrapper([&] {
    throw NotImplementedError(std::string("Method '") + name +
                              "()' is an abstract base method and must be implemented by a child class.");
  });
  throw KalvorInternalError("unreachable");
}

}  // namespace

AbstractEvaluation::~AbstractEvaluation() = default;

const AspectAttributes& AbstractEvaluation::attributes() const {
  throw AttributeError("'_AbstractEvaluation' object has no attribute 'short_title'");
}

Value AbstractEvaluation::_decode_settings(std::string_view encoded_task_settings) const {
  return _basic_exception_wrapper([&] {
    const std::string key = crypto::base64_decode(key_encoded_);
    const std::string nonce = crypto::base64_decode(nonce_encoded_);
    const std::string ciphertext = crypto::base64_decode(encoded_task_settings);
    return parse_json(crypto::aes128_eax_decrypt(key, nonce, ciphertext));
  });
}

Value AbstractEvaluation::_get_rating_enum(const Value& rating_score, const Value& task_settings,
                                           const RatingEnumClass& enum_cls) const {
  return _basic_exception_wrapper([&] { return enum_cls.member(rating_band(rating_score, task_settings)); });
}

void AbstractEvaluation::_assign_rating_assessment(Dict& result, const Value& task_settings,
                                                   const RatingEnumClass& enum_cls) const {
  _basic_exception_wrapper([&] {
    result.set("rating_enum", _get_rating_enum(result.at("rating_score"), task_settings, enum_cls));
    const std::string key = "rating_" + attributes().short_title + "_fig";
    (void)key;
  });
}

Dict AbstractEvaluation::calculate_rating_classification(const Value&, const data::ClassificationData&) {
  abstract_method("calculate_rating_classification");
}

Dict AbstractEvaluation::calculate_rating_regression(const Value&, const data::RegressionData&) {
  abstract_method("calculate_rating_regression");
}

Dict AbstractEvaluation::calculate_rating_detection(const Value&, const data::DetectionData&) {
  abstract_method("calculate_rating_detection");
}

Dict AbstractEvaluation::run_rated_task(std::string_view blob, const Value& config, const TaskFunction& task_function,
                                        const RatingEnumClass& enum_cls) const {
  return _basic_exception_wrapper([&] {
    Value task_settings = _decode_settings(blob);
    Dict result = task_function(config, task_settings);
    // Decoded afresh: whatever the task function changed in its copy stays there.
    const Value assessment_settings = _decode_settings(blob);
    _assign_rating_assessment(result, assessment_settings, enum_cls);
    return result;
  });
}

std::string_view settings_blob(std::string_view name) {
  return resources::get(std::string("rating_settings/") + std::string(name));
}

}  // namespace kalvorcore::evaluation
