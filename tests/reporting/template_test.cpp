// The report text before layout: every case of cases/ against its golden text, which
// Debian's python3-jinja2 rendered from the same templates (render_goldens.py) and which
// was read against the report's description before it was committed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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
