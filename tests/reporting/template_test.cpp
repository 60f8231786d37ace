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
                                           "german_classification", "injection", "long_attribute", "few_samples",
                                           "few_samples_de", "constant_target", "constant_target_de"),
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

// Every number of a report that is NaN prints "nan": each value cell of the annex tables,
// each rating score and the two ratings after the uncertainty table, in both languages.
// The thresholds in the detection labels come from the configuration and stay numbers.
TEST(Template, NumbersThatAreNaNPrintNanInBothLanguages) {
  const struct {
    const char* case_name;
    const char* language;
    const char* shown;  // a line of the text
  } cases[] = {
      {"classification_all", "en", "Uncertainty Quality achieves a rating score (scale 0 to 10) of **nan**\n"},
      {"classification_all", "de", "Fairnessbewertung erreicht eine Bewertung (Skala 0 bis 10) von **nan**\n"},
      {"regression_all", "en", "   * - Attrib. 'sex': largest significant correlation with the prediction\n     - nan\n"},
      {"regression_all", "de", "\nBewertung der Kalibrierungsausreißer: nan\n"},
      {"detection_all", "en", "   * - Demographic parity difference @ IoU 0.7500\n     - nan\n"},
      {"detection_all", "de", "\nBewertung der Homogenität der Kalibrierung: nan\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.case_name) + " (" + c.language + ")");
    Case k = load_case(c.case_name);
    k.config["language"] = Value(std::make_shared<language::Language>(Value(c.language)));
    all_nan(k.result);
    const std::string text = fill(k);
    EXPECT_THAT(text, ::testing::HasSubstr(c.shown));
    const language::Language snippets{Value(c.language)};
    const std::string header = snippets.get("value");
    // After the front page (whose table holds the metadata), every second cell is a number.
    std::size_t cells = 0, scores = 0, at = text.find("PageBreak oneColumn");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t next; (next = text.find("\n     - ", at)) != std::string::npos; at = next + 1) {
      const std::size_t from = next + 8, to = text.find('\n', from);
      const std::string cell = text.substr(from, to - from);
      if (cell == header) continue;
      EXPECT_EQ(cell, "nan");
      ++cells;
    }
    EXPECT_GE(cells, 4u);
    for (at = text.find("**nan**"); at != std::string::npos; at = text.find("**nan**", at + 1)) ++scores;
    EXPECT_EQ(scores, 3u) << "the three rated aspects";
    for (const char* rating : {"rating_homogeneity", "rating_outlier"}) {
      const std::string line =
          "\n" + snippets.get("uncertainty", rating) + " nan\n";
      EXPECT_THAT(text, ::testing::HasSubstr(line));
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
