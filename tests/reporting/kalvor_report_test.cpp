// The report of real evaluations: the three example data sets evaluated with the aspects
// switched on, the PDF inspected with poppler's tools; and `kalvor` writing the report
// itself when given an output directory.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/data/get_input.hpp"
#include "kalvorcore/io/pandas_json_read.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/service.hpp"
#include "report_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::reporting {
namespace {

using namespace testing;
using kalvorcore::testing::LogCapture;
using ::testing::HasSubstr;

const fs::path examples = fs::path(KALVOR_SOURCE_DIR) / "examples" / "data";

data::TableInput read_tables(const std::string& task, const std::string& file) {
  const Dict members = read_json_with_pandas((examples / task / (file + ".json")).string());
  if (task == "detection") {
    data::ImageTables tables;
    for (const auto& [key, value] : members) tables.emplace(key, as_table(value));
    return tables;
  }
  return as_table(members.begin()->second);
}

// The example's configuration with the named aspects switched on.
Value example_config(const std::string& task, const std::vector<std::string>& aspects) {
  Value config = data::get_config((examples / task / "config.yaml").string());
  for (const char* key : {"data_evaluation", "fairness", "performance", "uncertainty"}) {
    config[key]["examine"] = Value(std::find(aspects.begin(), aspects.end(), key) != aspects.end());
  }
  return config;
}

int figures_in(const Dict& mapping) {
  int n = 0;
  for (const auto& [key, value] : mapping) {
    if (value.is_dict()) n += figures_in(value.as_dict());
    n += utils::is_figure(value) ? 1 : 0;
  }
  return n;
}

struct Example {
  std::string task;
  std::vector<std::string> aspects;
};
void PrintTo(const Example& c, std::ostream* os) { *os << c.task; }

class ExampleReport : public ::testing::TestWithParam<Example> {};

// The evaluation through `kalvor`, the report from its result at a low chart resolution
// (the report's own 600 dpi make the charts dominate a sanitizer build).
TEST_P(ExampleReport, ShowsEveryExaminedAspectWithItsChartsNumbersAndFonts) {
  const Example& e = GetParam();
  const Value mapping = example_config(e.task, e.aspects);
  const auto predictions = read_tables(e.task, "predictions");
  const auto annotations = read_tables(e.task, "annotations");
  const EvaluationResult result =
      kalvor({.config = mapping, .predictions = predictions, .annotations = annotations, .return_svg = true});

  // What `kalvor` hands the generator: its own configuration copy with the language object
  // and the intake's threshold list, and the metadata with the record's fingerprints.
  Value config = data::get_config(mapping);
  config["language"] = Value(std::make_shared<language::Language>(config["language"]));
  Dict metadata = config["meta"].as_dict();
  std::visit(
      [&](const auto& record) {
        metadata.set("hash_annotations", record.hash_annotations());
        metadata.set("hash_predictions", record.hash_predictions());
      },
      data::get_input(config, annotations, predictions));

  const fs::path out = scratch("example_" + e.task);
  _generate_report(config, metadata, result, out, {.chart_dpi = 40.0});
  const fs::path pdf = out / "report.pdf";

  const std::string info = pdf_info(pdf);
  EXPECT_EQ(info_field(info, "Title"), "Model Evaluation Report");
  EXPECT_EQ(info_field(info, "Subject"), "example-model 1.0");
  EXPECT_EQ(info_field(info, "Page size"), "595.276 x 841.89 pts (A4)");
  // Front page, overview, one page at least per annex chapter.
  EXPECT_GE(std::stoi(info_field(info, "Pages")), 2 + static_cast<int>(e.aspects.size()));
  const std::string fonts = pdf_fonts(pdf);
  for (const char* face : {"Roboto-Regular", "Roboto-Bold"}) {
    EXPECT_THAT(fonts, ::testing::ContainsRegex(std::string(face) + " +TrueType.*yes +yes"));
  }
  // Banner and logo, and every chart of the result: rating bars and annex charts.
  EXPECT_EQ(pdf_image_count(pdf), 2 + figures_in(result));

  const std::string text = pdf_flat_text(pdf);
  std::vector<std::string> expected{"1. Evaluated Model and Data Set", metadata.at("hash_predictions").as_str(),
                                    metadata.at("hash_annotations").as_str(), e.task, "Annex A: Detailed Results"};
  int chapter = 1;
  const auto heading = [&](const std::string& title) { expected.push_back(fmt::format("A.{} {}", chapter++, title)); };
  const Dict& data = result.at("data_evaluation").as_dict();
  if (data.at("active").truthy()) {
    heading("Data Set Evaluation");
    expected.push_back(fmt::format("of {:.2f}", data.at("rating_score").as_float()));
  }
  const Dict& fairness_entry = result.at("fairness").as_dict();
  const bool fairness = fairness_entry.at("active").truthy();
  if (fairness) expected.push_back(fmt::format("3. Fairness Evaluation 3.1 Rating"));
  const Dict& performance = result.at("performance").as_dict();
  if (performance.at("active").truthy()) {
    heading("AI Performance");
    if (e.task == "classification") {
      expected.push_back(fmt::format("Accuracy {:.4f}", performance.at("accuracy").as_float()));
    } else if (e.task == "regression") {
      char mse[32];
      std::snprintf(mse, sizeof mse, "%g", performance.at("mse").as_float());
      expected.push_back(std::string("Mean squared error (MSE) ") + mse);
    } else {
      for (const char* t : {"0.2500", "0.7500", "0.5000"}) {
        expected.push_back(
            fmt::format("F1 score @ IoU {} {:.4f}", t, performance.at(std::string("iou_") + t)["f1"].as_float()));
      }
    }
  }
  if (fairness) {
    heading("Fairness Evaluation");
    const Value& features = fairness_entry.at("examined_sensitive_features");
    ASSERT_FALSE(features.as_list().empty());
    expected.push_back("sensitive attribute '" + features[0].as_str() + "'");
  }
  for (const auto& s : expected) EXPECT_THAT(text, HasSubstr(s));
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleReport,
                         ::testing::Values(Example{"classification", {"data_evaluation", "fairness", "performance"}},
                                           Example{"regression", {"data_evaluation", "fairness", "performance"}},
                                           Example{"detection", {"data_evaluation", "fairness", "performance"}}),
                         [](const auto& info) { return info.param.task; });

// `kalvor` itself, at the report's own chart resolution: the report is written before the
// charts are stripped from the result, and its log lines come before the last one.
TEST(KalvorReport, WritesTheReportBeforeStrippingTheCharts) {
  const fs::path out = scratch("kalvor") / "new";
  LogCapture log(LogLevel::info);
  const EvaluationResult result = kalvor({.config = example_config("classification", {"performance"}),
                                          .predictions = read_tables("classification", "predictions"),
                                          .annotations = read_tables("classification", "annotations"),
                                          .output_dir = out});
  EXPECT_EQ(figures_in(result), 0);
  const auto lines = log.messages();
  const std::vector<std::string> report{"Generate PDF file: render images", "Generate PDF file: charts rendered 1 of 1",
                                        "Generate PDF file: filling template", "Generate PDF file: write PDF file",
                                        "Finished Kalvor successfully"};
  ASSERT_GE(lines.size(), report.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(report.size()), lines.end()), report);
  const fs::path pdf = out / "report.pdf";
  EXPECT_EQ(pdf_image_count(pdf), 2 + 1);
  // The confusion matrix at 600 dpi: 6.7 x 4.02 inches as the house style sizes it.
  EXPECT_THAT(run("pdfimages -list " + quoted(pdf)), ::testing::ContainsRegex("image +[0-9]{4} +[0-9]{4} +rgb"));
  EXPECT_THAT(pdf_flat_text(pdf), HasSubstr("A.1 AI Performance"));
}

// The PDF's flat text with the hyphenation of line ends undone: pdftotext gives a soft
// hyphen (U+00AD) and the line break ("Sec\u00ad tion").
std::string unhyphenated(std::string flat) {
  const std::string soft_break = "\u00ad ";
  for (std::size_t at = flat.find(soft_break); at != std::string::npos; at = flat.find(soft_break, at))
    flat.erase(at, soft_break.size());
  return flat;
}

// Calibration bins of too few samples leave the uncertainty measures and their rating NaN;
// the pages print them "nan", in both languages.
TEST(KalvorReport, CalibrationMeasuresThatAreNaNPrintNan) {
  const struct {
    const char* language;
    std::vector<std::string> shown;
  } cases[] = {
      {"en",
       {"Uncertainty Quality achieves a rating score (scale 0 to 10) of nan", "Uncertainty Quality is rated BAD",
        "Expected calibration error, ECE (%) nan", "Rating of the homogeneity of the calibration: nan",
        "Rating of the calibration outliers: nan"}},
      {"de",
       {"Qualität der Unsicherheitsschätzung erreicht eine Bewertung (Skala 0 bis 10) von nan",
        "Erwarteter Kalibrierungsfehler, ECE (%) nan", "Bewertung der Homogenität der Kalibrierung: nan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const fs::path out = scratch(std::string("kalvor_nan_") + c.language);
    Value config = example_config("classification", {"uncertainty"});
    config["language"] = Value(c.language);
    config["uncertainty"]["ece_sample_threshold"] = Value(std::int64_t{1000});
    const EvaluationResult result = kalvor({.config = config,
                                            .predictions = read_tables("classification", "predictions"),
                                            .annotations = read_tables("classification", "annotations"),
                                            .output_dir = out});
    EXPECT_TRUE(std::isnan(result.at("uncertainty")["ece"].as_float()));
    EXPECT_TRUE(std::isnan(result.at("uncertainty")["rating_score"].as_float()));
    const std::string text = unhyphenated(pdf_flat_text(out / "report.pdf"));
    for (const std::string& s : c.shown) EXPECT_THAT(text, HasSubstr(s));
  }
}

// Characters that Roboto lacks reach the text layer as themselves, set in the embedded
// subsets of the fallback faces.
TEST(KalvorReport, ChineseAndSymbolsInTheDataSetNameComeFromTheFallbackFaces) {
  const fs::path out = scratch("kalvor_fallback");
  Value config = example_config("classification", {"performance"});
  config["meta"]["dataset"]["name"] = Value("Datensätze – 测试 ✓");
  LogCapture log(LogLevel::warning);
  kalvor({.config = config,
          .predictions = read_tables("classification", "predictions"),
          .annotations = read_tables("classification", "annotations"),
          .output_dir = out});
  const fs::path pdf = out / "report.pdf";
  EXPECT_THAT(pdf_flat_text(pdf), HasSubstr("Datensätze – 测试 ✓"));
  const std::string fonts = pdf_fonts(pdf);
  EXPECT_THAT(fonts, ::testing::ContainsRegex("[A-Z]{6}\\+WenQuanYiMicroHei +CID TrueType.*yes +yes +yes")) << fonts;
  EXPECT_THAT(fonts, ::testing::ContainsRegex("[A-Z]{6}\\+DejaVuSans +.*yes +yes +yes")) << fonts;
  for (const std::string& m : log.messages(LogLevel::warning)) EXPECT_THAT(m, Not(HasSubstr("glyph")));
}

// Group names with emoji and a check mark print as themselves in the charts, and so does a
// data set name in the text: the symbol face stands in for what Roboto, DejaVu Sans and
// WenQuanYi lack, the colour emoji face for emoji newer than the symbol face (🥰, Unicode 11).
TEST(KalvorReport, GroupNamesAndADataSetNameWithEmojiAndSymbolsPrintInChartsAndText) {
  const fs::path out = scratch("kalvor_emoji_groups");
  // The example's groups "a" and "b" renamed; no other value of the file is a quoted letter.
  std::string annotations = read_text(examples / "classification" / "annotations.json");
  for (const auto& [from, to] : {std::pair{"\\\"a\\\"", "\\\"深圳 🚀 🥰\\\""}, std::pair{"\\\"b\\\"", "\\\"ok ✓\\\""}}) {
    for (std::size_t at = annotations.find(from); at != std::string::npos; at = annotations.find(from, at)) {
      annotations.replace(at, std::string(from).size(), to);
    }
  }
  const fs::path renamed = out / "annotations.json";
  write_text(renamed, annotations);
  Value config = example_config("classification", {"data_evaluation", "fairness"});
  config["fairness"]["sensitive_attributes"] = parse_json(R"({"group": "all"})");
  // The group names reach the charts; the data set's name, with the same characters, the text.
  config["meta"]["dataset"]["name"] = Value("Standorte 深圳 🚀 🥰 ok ✓");
  LogCapture log(LogLevel::warning);
  kalvor({.config = config,
          .predictions = read_tables("classification", "predictions"),
          .annotations = as_table(read_json_with_pandas(renamed.string()).begin()->second),
          .output_dir = out});
  const fs::path pdf = out / "report.pdf";
  const std::string text = pdf_flat_text(pdf);
  // The colour emoji print as images, which carry no text.
  EXPECT_THAT(text, HasSubstr("深圳 🚀"));
  EXPECT_THAT(text, HasSubstr("ok ✓"));
  const std::string fonts = pdf_fonts(pdf);
  EXPECT_THAT(fonts, ::testing::ContainsRegex("[A-Z]{6}\\+Symbola +.*yes +yes +yes")) << fonts;
  // On the first page, beside the logos, the emoji of the data set's name: an image of about
  // the text's size in points (pixels at 72 ppi), not of its bitmap's 136 pixels.
  const std::string images = run("pdfimages -list -f 1 -l 1 " + quoted(pdf));
  EXPECT_THAT(images, ::testing::ContainsRegex("\n +1 +[0-9]+ image +[0-9]{2} +[0-9]{2} +rgb .* 72 +72 ")) << images;
  // The charts (rasters in the PDF) lay their text out with the same faces: a character
  // none of them holds would be named in a warning.
  for (const std::string& m : log.messages(LogLevel::warning)) EXPECT_THAT(m, Not(HasSubstr("glyph")));
}

}  // namespace
}  // namespace kalvorcore::reporting
