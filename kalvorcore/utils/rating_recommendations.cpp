#include "kalvorcore/utils/rating_recommendations.hpp"

#include <cmath>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::utils {

std::string get_rating_recommendations(const Value& config, std::string_view task, const Value& task_settings,
                                       const Value& rating_scores, const Value& rating_aspects) {
  return _basic_exception_wrapper([&] {
    if (!rating_aspects.is_list() || !rating_scores.is_list()) {
      throw RuntimeError("Internal error: param 'rating_scores' or 'rating_aspects' must be list.");
    }
    const List& scores = rating_scores.as_list();
    const List& aspects = rating_aspects.as_list();
    if (scores.size() != aspects.size()) {
      throw RuntimeError("Internal error: param 'rating_scores' or 'rating_aspects' must be lists of same length.");
    }
    std::string text;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // Banded at the stored precision of a rating, so that an item and the aspect's band
      // never disagree on the same number.
      const double score = scores[i].as_float();
      const Value rounded = std::isfinite(score) ? Value(py_round(score, 2)) : Value(score);
      const auto band = evaluation::rating_band(rounded, task_settings);
      const auto& language = *config["language"].as<language::Language>();
      text += language.get(std::string(task), "recommendations",
                           std::string(evaluation::band_name(band)) + "_" + str(aspects[i]));
      if (i + 1 < scores.size()) text += "\n\n";
    }
    return text;
  });
}

}  // namespace kalvorcore::utils
