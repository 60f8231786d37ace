/*
 * Builds the recommendation text of a rated aspect. Each score picks a language snippet, either by
 * its band or, for NaN, a NAN_ snippet whose "{name}" placeholders fill_fields replaces from that
 * item's fields. The snippets are joined with blank lines.
 */
#include "kalvorcore/utils/rating_recommendations.hpp"

#include <cmath>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/evaluation/rating_band.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::utils {

// Copies text up to each '{', looks up the name ending at the next '}', and appends its value. The
// text after the last placeholder is copied once find returns npos. Values are not rescanned, so a
// value holding "{y}" stays literal, and a lone '}' is copied as is. For example "a {x} b" with x
// = "1" gives "a 1 b".
std::string fill_fields(std::string_view snippet, const SnippetFields& fields) {
  std::string out;
  out.reserve(snippet.size());
  std::size_t i = 0;
  while (i < snippet.size()) {
    const std::size_t open = snippet.find('{', i);
    out.append(snippet.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    const std::size_t close = snippet.find('}', open);
    if (close == std::string_view::npos) {
      throw RuntimeError("Malformed snippet (an unclosed '{'): '" + std::string(snippet) + "'");
    }
    // The name is exactly what lies between the braces: "{ x}" looks up " x", and "{}" looks up an
    // empty name.
    const std::string_view name = snippet.substr(open + 1, close - open - 1);
    const auto it = fields.find(name);
    if (it == fields.end()) {
      throw RuntimeError("Snippet field '" + std::string(name) + "' is not given: '" + std::string(snippet) + "'");
    }
    out += it->second;
    i = close + 1;
  }
  return out;
}

std::string get_rating_recommendations(const Value& config, std::string_view task, const Value& task_settings,
                                       const Value& rating_scores, const Value& rating_aspects,
                                       const std::vector<SnippetFields>& nan_fields) {
  return _basic_exception_wrapper([&] {
    // The kinds are checked before the lengths, so a non-list argument reports the first message
    // even when the lengths also differ.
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
      const double score = scores[i].as_float();
      // Read inside the loop, so two empty lists return "" without touching config["language"].
      const auto& language = *config["language"].as<language::Language>();
      if (std::isnan(score)) {
        // A measure that could not be formed says so, rather than borrowing a band's verdict.
        static const SnippetFields none;
        text += fill_fields(language.get(std::string(task), "recommendations", "NAN_" + str(aspects[i])),
                            i < nan_fields.size() ? nan_fields[i] : none);
      } else {
        // Banded at the stored precision of a rating, so that an item and the aspect's band
        // never disagree on the same number.
        const Value rounded = std::isfinite(score) ? Value(py_round(score, 2)) : Value(score);
        const auto band = evaluation::rating_band(rounded, task_settings);
        text += language.get(std::string(task), "recommendations",
                             std::string(evaluation::band_name(band)) + "_" + str(aspects[i]));
      }
      // The separator goes only between items, so one item gives its snippet alone.
      if (i + 1 < scores.size()) text += "\n\n";
    }
    return text;
  });
}

}  // namespace kalvorcore::utils
