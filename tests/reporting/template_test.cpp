// The report text before layout: every case of cases/ against its golden text, which
// Debian's python3-jinja2 rendered from the same templates (render_goldens.py) and which
// was read against the report's description before it was committed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/reporting/rst_escape.hpp"
#include "report_fixture.hpp"

namespace kalvorcore::reporting {
namespace {

using namespace testing;

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, RenderedTextEqualsTheGolden) {
  const std::string name = GetParam();
  const std::string got = fill(load_case(name));
  const std::string want = read_text(golden_dir / (name + ".rst"));
  if (got != want) write_text(fs::path(KALVOR_BINARY_DIR) / ("report_golden_" + name + ".rst"), got);
  EXPECT_EQ(got, want) << "the rendered text is in build/report_golden_" << name << ".rst";
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden,
                         ::testing::Values("no_aspect", "classification_performance", "classification_all",
                                           "classification_data_fairness", "regression_all", "detection_all",
                                           "german_classification", "injection", "long_attribute"),
                         [](const auto& info) { return std::string(info.param); });

// Every number of `node` (at any depth of its mappings) set to NaN.
void all_nan(Dict& node) {
  for (auto& [key, value] : node) {
    if (value.is_dict()) {
      all_nan(value.as_dict());
    } else if (value.is_number()) {
      value = Value(std::numeric_limits<double>::quiet_NaN());
    }
  }
}

// Whether `text` holds "nan" as a word of its own, in any letter case.
bool holds_nan_token(const std::string& text) {
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const bool nan = std::tolower(static_cast<unsigned char>(text[i])) == 'n' &&
                     std::tolower(static_cast<unsigned char>(text[i + 1])) == 'a' &&
                     std::tolower(static_cast<unsigned char>(text[i + 2])) == 'n';
    if (nan && (i == 0 || !word_char(text[i - 1])) && (i + 3 == text.size() || !word_char(text[i + 3]))) return true;
  }
  return false;
}

// A number the data do not determine (NaN) reads as words, in running text and tables alike,
// in both languages; a rating says where its reason stands. The correlations keep "none".
TEST(Template, NumbersThatAreNaNReadAsWordsInBothLanguages) {
  const auto uncertainty_undetermined = [](Dict& r) {
    Dict& u = r.at("uncertainty").as_dict();
    for (const char* key : {"rating_score", "ece", "mce", "rating_homogeneity", "rating_outliers"})
      u[key] = Value(std::numeric_limits<double>::quiet_NaN());
  };
  const auto everything = [](Dict& r) { all_nan(r); };
  const struct {
    const char* what;
    const char* case_name;
    std::function<void(Dict&)> set_nan;
    const char* language;
    std::vector<std::string> shown;  // each a line (or lines) of the text
    int words;                       // how often the words for "not determined" stand in the text
  } cases[] = {
      {"uncertainty without calibration bins", "classification_all", uncertainty_undetermined, "en",
       {"Uncertainty Quality has no rating score (scale 0 to 10): the score is not determinable from these data. "
        "Section\u00a04.2 gives the reason.\n",
        "   * - Expected calibration error, ECE (%)\n     - not determinable\n",
        "   * - Maximum calibration error, MCE (%)\n     - not determinable\n",
        "   * - Brier score\n     - 0.1111\n",
        "\nRating of the homogeneity of the calibration: not determinable (section\u00a04.2 gives the reason)\n",
        "\nRating of the calibration outliers: not determinable (section\u00a04.2 gives the reason)\n",
        "Data Set Evaluation achieves a rating score (scale 0 to 10) of **7.50**\n"},
       5},
      {"uncertainty without calibration bins", "classification_all", uncertainty_undetermined, "de",
       {"Qualität der Unsicherheitsschätzung erhält keine Bewertung (Skala 0 bis 10): Die Bewertung ist für diese "
        "Daten nicht bestimmbar. Den Grund nennt Abschnitt\u00a04.2.\n",
        "   * - Erwarteter Kalibrierungsfehler, ECE (%)\n     - nicht bestimmbar\n",
        "\nBewertung der Homogenität der Kalibrierung: nicht bestimmbar (den Grund nennt Abschnitt\u00a04.2)\n",
        "Datensatzbewertung erreicht eine Bewertung (Skala 0 bis 10) von **7.50**\n"},
       5},
      {"every number of classification", "classification_all", everything, "en",
       {"Data Set Evaluation has no rating score (scale 0 to 10): the score is not determinable from these data. "
        "Section\u00a02.2 gives the reason.\n",
        "Fairness Evaluation has no rating score (scale 0 to 10): the score is not determinable from these data. "
        "Section\u00a03.2 gives the reason.\n",
        "   * - Balanced accuracy\n     - not determinable\n",
        "   * - Equalized odds difference\n     - not determinable\n"},
       3 + 5 + 4 + 2 + 2},
      {"every number of classification", "classification_all", everything, "de",
       {"Fairnessbewertung erhält keine Bewertung (Skala 0 bis 10): Die Bewertung ist für diese Daten nicht "
        "bestimmbar. Den Grund nennt Abschnitt\u00a03.2.\n",
        "   * - Balancierte Genauigkeit\n     - nicht bestimmbar\n"},
       3 + 5 + 4 + 2 + 2},
      // Statistics and errors in "%g"; a NaN correlation means no significant one.
      {"every number of regression", "regression_all", everything, "en",
       {"   * - Skewness\n     - not determinable\n", "   * - Coefficient of determination (R²)\n     - not determinable\n",
        "   * - Pinball loss\n     - not determinable\n", "   * - Largest MAE difference between groups\n     - not determinable\n",
        "   * - Largest significant correlation of the target value with 'sex'\n     - none\n",
        "   * - Attrib. 'sex': largest significant correlation with the prediction\n     - none\n",
        "   * - Attrib. 'sex': independence (normalised mutual information)\n     - not determinable\n"},
       -1},
      {"every number of regression", "regression_all", everything, "de",
       {"   * - Schiefe\n     - nicht bestimmbar\n", "\n     - keine\n"}, -1},
      // Per threshold; the thresholds come from the configuration and stay numbers.
      {"every number of detection", "detection_all", everything, "en",
       {"   * - Average precision (AP) @ IoU 0.5000\n     - not determinable\n",
        "   * - Detection expected calibration error (D-ECE) @ IoU 0.7500 (width, height)\n     - not determinable\n",
        "   * - Demographic parity difference @ IoU 0.7500\n     - not determinable\n"},
       -1},
      {"every number of detection", "detection_all", everything, "de",
       {"   * - Precision @ IoU 0.7500\n     - nicht bestimmbar\n"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.language + ")");
    Case k = load_case(c.case_name);
    k.config["language"] = Value(std::make_shared<language::Language>(Value(c.language)));
    c.set_nan(k.result);
    const std::string text = fill(k);
    EXPECT_FALSE(holds_nan_token(text)) << text;
    for (const std::string& line : c.shown) EXPECT_THAT(text, ::testing::HasSubstr(line));
    const std::string words = std::string(c.language) == "de" ? "nicht bestimmbar" : "not determinable";
    std::size_t count = 0;
    for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
    if (c.words >= 0) {
      EXPECT_EQ(count, static_cast<std::size_t>(c.words));
    }
  }
}

// A key that the result lacks is an error naming it, not an empty section.
TEST(Template, AMissingEntryIsAnErrorNamingIt) {
  const struct {
    const char* what;
    std::function<void(Dict&)> remove;
    const char* named;
  } cases[] = {
      {"recommendations", [](Dict& r) { r.at("fairness").as_dict().erase("rating_reasons"); }, "rating_reasons"},
      {"score", [](Dict& r) { r.at("data_evaluation").as_dict().erase("rating_score"); }, "rating_score"},
      {"metric", [](Dict& r) { r.at("performance").as_dict().erase("f1"); }, "f1"},
      {"attribute list", [](Dict& r) { r.at("fairness").as_dict().erase("examined_sensitive_features"); },
       "examined_sensitive_features"},
  };
  for (const auto& c : cases) {
    Case k = load_case("classification_all");
    c.remove(k.result);
    try {
      fill(k);
      ADD_FAILURE() << "no error without the " << c.what;
    } catch (const jinja::UndefinedError& e) {
      EXPECT_THAT(e.message(), ::testing::HasSubstr(c.named)) << c.what;
    }
  }
}

TEST(Template, AMissingSnippetFailsOnceWithTheLanguageObjectsMessage) {
  Case k = load_case("no_aspect");
  k.result.at("fairness")["short_title"] = Value("fairnes");
  try {
    _generate_report(k.config, k.metadata, k.result, scratch("missing_snippet"), {.chart_dpi = 30.0});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(),
              "Dear Lord, please fix the following error: Invalid selector for accessing language snippets: "
              "'('main_headings', 'fairnes')' (template \"overview.rst.jinja2\", line 3)");
  }
}

TEST(RstEscape, MarkupLineBreaksAndLeadingMarkersBecomeLiteral) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"example-model 1.0", "example-model 1.0"},
      {"Straßenszenen Köln", "Straßenszenen Köln"},
      {"**bold** *em*", "\\*\\*bold\\*\\* \\*em\\*"},
      {"|blank| `code` name_", "\\|blank\\| \\`code\\` name\\_"},
      {"back\\slash", "back\\\\slash"},
      {"a\nb\r\nc\u2028d", "a b  c d"},
      {".. raw:: pdf", "\\.. raw:: pdf"},
      {"- item", "\\- item"},
      {"  + item", "  \\+ item"},
      {"#. item", "\\#. item"},
      {"1. first", "\\1. first"},
      {"(2) second", "\\(2) second"},
      {"3)", "\\3)"},
      {"1.0", "1.0"},
      {"2.4.1", "2.4.1"},
      {"=====", "\\====="},
      {": field", "\\: field"},
  };
  for (const auto& c : cases) EXPECT_EQ(rst_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kalvorcore::reporting
