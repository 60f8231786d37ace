// Characters the chart face lacks come from the fallback faces; one without any glyph is
// named in one warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/log_capture.hpp"

namespace plt = kalvorcore::plot;
namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

fs::path chart_pdf(const std::string& title, const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kalvor_plot_fallback_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto fig = plt::figure({.figsize = std::make_pair(4.0, 2.0), .dpi = 50});
  auto ax = fig->add_subplot();
  ax->bar({0, 1}, {1, 2});
  ax->set_title(title);
  const fs::path pdf = dir / name;
  fig->savefig(pdf);
  return pdf;
}

TEST(PlotFallbackFonts, ChineseSymbolsAndEmojiInATitleAreRealCharactersInEmbeddedSubsets) {
  kalvorcore::testing::LogCapture log(kalvorcore::LogLevel::warning);
  // A rocket and a pictograph (emoji), a chess king and a black star (symbol blocks), and
  // two emoji newer than the symbol face (Unicode 11 and 14) that the colour emoji face holds.
  const std::string outlined = "Datensätze – 测试 ✓ 深圳 🚀 🌍 ♔ ★";
  const fs::path pdf = chart_pdf(outlined + " 🥰 🫠", "title.pdf");
  const std::string text = kalvorcore::testing::command_output("pdftotext '" + pdf.string() + "' - 2>&1");
  EXPECT_THAT(text, HasSubstr(outlined));
  const std::string fonts = kalvorcore::testing::command_output("pdffonts '" + pdf.string() + "' 2>&1");
  EXPECT_THAT(fonts, ContainsRegex("[A-Z]{6}\\+WenQuanYiMicroHei [^\n]* yes yes yes ")) << fonts;
  EXPECT_THAT(fonts, ContainsRegex("[A-Z]{6}\\+DejaVuSans[^\n]* yes yes yes ")) << fonts;
  EXPECT_THAT(fonts, ContainsRegex("[A-Z]{6}\\+Symbola[^\n]* yes yes yes ")) << fonts;
  for (const std::string& m : log.messages(kalvorcore::LogLevel::warning)) EXPECT_THAT(m, Not(HasSubstr("glyph")));
  // The colour emoji are images of about the title's size in points, not of their bitmaps'
  // 136 pixels.
  const std::string images = kalvorcore::testing::command_output("pdfimages -list '" + pdf.string() + "' 2>&1");
  EXPECT_THAT(images, ContainsRegex("\n +1 +0 image +1[0-9] +1[0-9] +rgb"));
  EXPECT_THAT(images, ContainsRegex("\n +1 +2 image +1[0-9] +1[0-9] +rgb"));
  EXPECT_THAT(images, Not(ContainsRegex("\n +1 +4 image"))) << images;
  fs::remove_all(pdf.parent_path());
}

TEST(PlotFallbackFonts, ACharacterWithoutAnyGlyphIsNamedOnce) {
  kalvorcore::testing::LogCapture log(kalvorcore::LogLevel::warning);
  // U+12001, a cuneiform sign no installed face has; drawn twice, laid out more often.
  const fs::path pdf = chart_pdf("Sign \xF0\x92\x80\x81 and \xF0\x92\x80\x81 again", "missing.pdf");
  std::vector<std::string> warnings;
  for (const std::string& m : log.messages(kalvorcore::LogLevel::warning)) {
    if (m.find("glyph") != std::string::npos) warnings.push_back(m);
  }
  EXPECT_THAT(warnings, ElementsAre("No embedded font has a glyph for the character U+12001 '\xF0\x92\x80\x81'; it "
                                    "prints as a box showing its code."));
  fs::remove_all(pdf.parent_path());
}

}  // namespace
