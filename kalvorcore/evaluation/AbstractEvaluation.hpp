#pragma once

// The base of the four evaluation aspects: the face they show to the entry (three task
// methods), the decoding of their built-in rating settings and the rating assessment of
// a rated aspect (band and colour bar).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::plot {
class Figure;
}  // namespace kalvorcore::plot

namespace kalvorcore::data {
struct ClassificationData;
struct RegressionData;
struct DetectionData;
}  // namespace kalvorcore::data

namespace kalvorcore::evaluation {

// The descriptive class attributes of an aspect class.
struct AspectAttributes {
  std::string full_title;   // display title
  std::string short_title;  // aspect key: result entry, configuration section, snippet node
  // Metric keys and chart-key templates ("{feature_name}", "{iou_thr:.4f}") that the
  // experiment-tracking entry logs.
  std::vector<std::string> metrics_classification, metrics_regression, metrics_detection;
  std::vector<std::string> figures_classification, figures_regression, figures_detection;
};

class AbstractEvaluation {
 public:
  AbstractEvaluation() = default;
  virtual ~AbstractEvaluation();

  // The aspect class's attributes. The base declares none: AttributeError
  // "'_AbstractEvaluation' object has no attribute 'short_title'".
  virtual const AspectAttributes& attributes() const;

  // The rating settings stored in `encoded_task_settings` (Base64 of the AES-128-EAX
  // ciphertext of UTF-8 JSON, no tag; non-alphabet characters skipped), decoded with the
  // settings key and nonce: a new value on every call, owned by the caller. Runs under the
  // error wrapper; a blob with wrong padding or whose plaintext is no JSON raises ValueError
  // (prefixed by the wrapper).
  Value _decode_settings(std::string_view encoded_task_settings) const;

  // The member of `enum_cls` for the band of `rating_score` under task_settings.rating
  // (rating_band). Under the error wrapper.
  Value _get_rating_enum(const Value& rating_score, const Value& task_settings, const RatingEnumClass& enum_cls) const;

  // A new stand-alone figure (owned by the caller) of 0.75 x 0.15 text widths (5.025 x 1.005
  // inches): a horizontal colour bar from 0 to 10 whose colours run red - orange - yellow -
  // yellow-green - green with the nodes at 0, medium[0]/10, the middle of the medium band,
  // medium[1]/10 and 1 (the map "ryg", 256 entries), and a black line of width 4 at
  // rating_score/10 across the bar. Ticks 0, 0.2, ..., 1 read 0, 2, ..., 10. Drawn in the
  // house default style environment; the settings before are restored afterwards. Under the error wrapper; raises
  // KeyError/IndexError for a missing medium band, TypeError for a score that is no number,
  // ValueError for medium bounds outside 0..10 or in the wrong order.
  std::shared_ptr<plot::Figure> _get_colorbar_figure(const Value& rating_score, const Value& task_settings) const;

  // Appends to `result`, in this order, "rating_enum" (the band member of
  // result["rating_score"]) and "rating_" + short_title + "_fig" (the colour bar of that
  // score). Under the error wrapper; KeyError without "rating_score", AttributeError for an
  // aspect without short_title (after rating_enum is stored).
  void _assign_rating_assessment(Dict& result, const Value& task_settings, const RatingEnumClass& enum_cls) const;

  // The task methods every aspect overrides. The base raises NotImplementedError
  // "Method 'calculate_rating_<task>()' is an abstract base method and must be implemented
  // by a child class." under the error wrapper (so prefixed).
  virtual Dict calculate_rating_classification(const Value& config, const data::ClassificationData& application_input);
  virtual Dict calculate_rating_regression(const Value& config, const data::RegressionData& application_input);
  virtual Dict calculate_rating_detection(const Value& config, const data::DetectionData& application_input);

 protected:
  // A task function: (config, task_settings) -> result mapping; the input record is bound
  // by the caller. It may change its task_settings.
  using TaskFunction = std::function<Dict(const Value& config, Value& task_settings)>;

  // The rated aspect's task method under the error wrapper: decodes `blob`, runs
  // `task_function` on that mapping, decodes `blob` afresh and makes the rating assessment
  // with `enum_cls` on the result, which it returns.
  Dict run_rated_task(std::string_view blob, const Value& config, const TaskFunction& task_function,
                      const RatingEnumClass& enum_cls) const;
};

// The stored settings blob of `name` ("data_evaluation_classification", ...).
std::string_view settings_blob(std::string_view name);

}  // namespace kalvorcore::evaluation
