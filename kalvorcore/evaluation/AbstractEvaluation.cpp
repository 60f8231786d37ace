/*
 * Holds the machinery that every evaluation aspect shares. It turns an embedded settings blob into
 * a value by Base64 decoding, AES-128-EAX decryption and JSON parsing, maps a rating score to its
 * band member, and draws the score's colour bar. run_rated_task ties these together: it decodes
 * the blob, hands that copy to the aspect's task function, decodes a fresh copy and writes the
 * band and the colour bar into the result. Every step runs under _basic_exception_wrapper, so
 * errors leave in its rewritten form. The three task methods of the base only raise.
 */
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"

#include "kalvorcore/errors/KalvorInternalError.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/resources/embedded.hpp"
#include "kalvorcore/resources/keys.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "kalvorcore/utils/style.hpp"

namespace kalvorcore::evaluation {
namespace {

// Base64 texts of the 16-byte AES key and EAX nonce of every settings blob (build settings).
constexpr std::string_view key_encoded_ = resources::keys::settings_key_encoded;
constexpr std::string_view nonce_encoded_ = resources::keys::settings_nonce_encoded;

// House colours and text width of the report (inches); the colour bar is sized from it.
constexpr const char* veskored = "#E63241";
constexpr const char* veskogreen = "#09A603";
constexpr const char* obsidian = "#121212";
constexpr double textwidth = 6.7;

// Raises NotImplementedError through the wrapper so that its message takes the wrapper's form; the
// final throw only keeps control from reaching the end of a [[noreturn]] function.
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
  // The base has no attributes to give, so it always throws; any caller that reaches it, such as
  // _assign_rating_assessment building its figure key, fails here.
  throw AttributeError("'_AbstractEvaluation' object has no attribute 'short_title'");
}

Value AbstractEvaluation::_decode_settings(std::string_view encoded_task_settings) const {
  return _basic_exception_wrapper([&] {
    // All three Base64 texts are decoded before decryption, so a malformed blob fails before any
    // decryption is tried.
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

std::shared_ptr<plot::Figure> AbstractEvaluation::_get_colorbar_figure(const Value& rating_score,
                                                                       const Value& task_settings) const {
  return _basic_exception_wrapper([&] {
    namespace style = utils::style;
    // The style context lives until the lambda returns, so the whole figure is drawn in the house
    // style.
    const style::mplcontext context(style::defaultplotenv());
    // The bar spans 0..1, so the score and the medium bounds, given on the 0..10 scale, are
    // divided by 10. With a score of 6.5 and medium [4, 7], the line sits at 0.65 and the colour
    // nodes at 0, 0.4, 0.55, 0.7 and 1.
    const double s = rating_score.as_float() / 10.0;
    const Value& medium = task_settings["rating"]["medium"];
    const double medium_low = medium[0].as_float() / 10.0;
    const double medium_high = medium[1].as_float() / 10.0;
    const double medium_median = (medium_high + medium_low) / 2.0;
    // from_list rejects nodes outside 0..1 or out of order: a malformed band fails clearly.
    const plot::Colormap cmap = plot::Colormap::from_list(
        "ryg",
        {{0.0, plot::Color(std::string(style::veskored))},
         {medium_low, "orange"},
         {medium_median, "yellow"},
         {medium_high, "yellowgreen"},
         {1.0, plot::Color(std::string(style::veskogreen))}},
        256);

    auto fig = plot::figure({.figsize = std::pair{style::textwidth * 0.75, style::textwidth * 0.15}});
    // The hidden image only carries the colour map and the value range 0..1 to the bar.
    const auto source = fig->add_subplot(1, 1, 1);
    const auto image = source->imshow({{0.0, 1.0}}, {.colormap = cmap});
    source->set_visible(false);
    // The bar axes cover the middle of the figure, from 10% to 90% across and from 20% to 80% up.
    const auto cax = fig->add_axes({0.1, 0.2, 0.8, 0.6});
    // The score line is drawn into the bar's own axes before the colour bar fills them, and it
    // runs the full 0..1 height.
    cax->plot({s, s}, {0.0, 1.0}, {.color = plot::Color("black"), .linestyle = "-", .linewidth = 4.0});
    const auto bar = fig->colorbar(*image, {.cax = cax, .orientation = "horizontal"});
    // The ticks sit on the bar's 0..1 scale but are labelled with the 0..10 score they stand for.
    bar->set_ticks({0.0, 0.2, 0.4, 0.6, 0.8, 1.0}, {"0", "2", "4", "6", "8", "10"});
    return fig;
  });
}

void AbstractEvaluation::_assign_rating_assessment(Dict& result, const Value& task_settings,
                                                   const RatingEnumClass& enum_cls) const {
  _basic_exception_wrapper([&] {
    result.set("rating_enum", _get_rating_enum(result.at("rating_score"), task_settings, enum_cls));
    // For short_title "data_evaluation" the key is "rating_data_evaluation_fig".
    const std::string key = "rating_" + attributes().short_title + "_fig";
    result.set(key, utils::figure_value(_get_colorbar_figure(result.at("rating_score"), task_settings)));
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
    // Kept mutable because the task function may change it, for instance by moving weights.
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
