// The report's embedded files: the seven templates, the three style sheets field by field,
// four complete TrueType faces and three PNG pictures of the sizes the front page assumes.

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/reporting/encoded_font.hpp"
#include "kalvorcore/reporting/encoded_img.hpp"
#include "kalvorcore/reporting/encoded_stylesheets.hpp"
#include "kalvorcore/reporting/encoded_templates.hpp"

namespace kalvorcore::reporting {
namespace {

using json = nlohmann::ordered_json;

// Collects the entry names in the order the container yields them, so the tests below also check
// the order, not just which names are present.
std::vector<std::string> names(const EncodedFiles& files) {
  std::vector<std::string> out;
  for (const auto& [name, data] : files) out.push_back(name);
  return out;
}

// Looks up a name with a linear scan and base64-decodes the first match. A missing name records a
// non-fatal failure and returns an empty string, so the test goes on and its later expectations
// also fail.
std::string decoded(const EncodedFiles& files, const std::string& name) {
  for (const auto& [n, data] : files) {
    if (n == name) return crypto::base64_decode(data);
  }
  ADD_FAILURE() << "no file " << name;
  return {};
}

// Reads four bytes at `at` as a big-endian unsigned number, for example bytes 00 01 00 00 give
// 0x00010000. Each char goes through uint8_t first so that a byte such as 0x89 is not
// sign-extended before the shift.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

TEST(ReportResources, TheSevenTemplatesDecodedAfreshOnEveryCall) {
  auto first = _get_templates();
  std::vector<std::string> keys;
  for (const auto& [name, text] : first) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"annex_dataset.rst.jinja2", "annex_fairness.rst.jinja2",
                                            "annex_performance.rst.jinja2", "annex_uncertainty.rst.jinja2",
                                            "frontpage.rst.jinja2", "overview.rst.jinja2", "template.rst.jinja2"}));
  EXPECT_THAT(first.at("template.rst.jinja2"), ::testing::HasSubstr("{% include \"frontpage.rst.jinja2\""));
  // Changing the map returned by the first call must not reach the second call, which must again
  // hold all seven templates with the original text.
  first.erase("overview.rst.jinja2");
  first.at("template.rst.jinja2") = "changed";
  const auto second = _get_templates();
  EXPECT_EQ(second.size(), 7u);
  EXPECT_NE(second.at("template.rst.jinja2"), "changed");
}

TEST(ReportResources, StyleSheetsHoldExactlyThePageFontAndTemplateSettings) {
  const EncodedFiles sheets = _get_stylesheet_files();
  EXPECT_EQ(names(sheets), (std::vector<std::string>{"font.json", "page.json", "pageTemplate.json"}));
  EXPECT_EQ(json::parse(decoded(sheets, "page.json")), json::parse(R"({"pageSetup": {
      "size": "A4", "width": null, "height": null, "margin-top": "2cm", "margin-bottom": "2cm",
      "margin-left": "2cm", "margin-right": "2cm", "spacing-header": "5mm", "spacing-footer": "5mm",
      "margin-gutter": "0cm"}})"));
  // Both page templates share the same full-page frame with no header or footer.
  const json frame = json::parse(R"({"frames": [["0cm", "0cm", "100%", "100%"]], "showHeader": false,
                                     "showFooter": false})");
  EXPECT_EQ(json::parse(decoded(sheets, "pageTemplate.json")),
            (json{{"pageTemplates", {{"coverPage", frame}, {"oneColumn", frame}}}}));
  EXPECT_EQ(json::parse(decoded(sheets, "font.json")), json::parse(R"({
      "embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"]],
      "fontsAlias": {"stdFont": "Roboto-Regular", "stdBold": "Roboto-Bold", "stdItalic": "Roboto-Italic",
                     "stdBoldItalic": "Roboto-BoldItalic"}})"));
}

TEST(ReportResources, FourTrueTypeFacesOfRoboto) {
  const EncodedFiles fonts = _get_font_files();
  EXPECT_EQ(names(fonts), (std::vector<std::string>{"Roboto-Bold.ttf", "Roboto-BoldItalic.ttf", "Roboto-Italic.ttf",
                                                    "Roboto-Regular.ttf"}));
  for (const auto& name : names(fonts)) {
    const std::string ttf = decoded(fonts, name);
    // The TrueType outline version 1.0 and a table directory with the PostScript name.
    ASSERT_GT(ttf.size(), 100000u) << name;
    EXPECT_EQ(be32(ttf, 0), 0x00010000u) << name;
    // Drops the four characters of ".ttf", so "Roboto-Bold.ttf" gives "Roboto-Bold".
    const std::string postscript = name.substr(0, name.size() - 4);
    std::u16string wide(postscript.begin(), postscript.end());
    std::string utf16be;
    // Each ASCII character becomes a zero byte followed by the character, which is its UTF-16BE
    // encoding. For example "R" gives "\0R".
    for (char16_t c : wide) utf16be += std::string{'\0', static_cast<char>(c)};
    EXPECT_NE(ttf.find(utf16be), std::string::npos) << name << " names itself " << postscript;
  }
}

TEST(ReportResources, FrontPagePicturesOfTheExpectedSizeAndColourType) {
  const EncodedFiles img = _get_img_files();
  EXPECT_EQ(names(img), (std::vector<std::string>{"blank.png", "kalvorbanner.png", "logo.png"}));
  const struct {
    std::string name;
    std::uint32_t width, height;
    int colour_type;
  } cases[] = {{"kalvorbanner.png", 2155, 562, 6}, {"blank.png", 1, 1, 6}, {"logo.png", 2400, 1576, 4}};
  for (const auto& c : cases) {
    const std::string png = decoded(img, c.name);
    // 33 bytes covers the 8-byte signature and the complete IHDR chunk: a 4-byte length, a 4-byte
    // type, 13 data bytes and a 4-byte CRC.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.name;
    // IHDR is at offset 12 because the 4-byte chunk length comes after the signature. Width and
    // height follow at 16 and 20, then bit depth at 24 and colour type at 25. Colour type 6 is
    // RGBA and 4 is grey with alpha.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), c.width) << c.name;
    EXPECT_EQ(be32(png, 20), c.height) << c.name;
    EXPECT_EQ(static_cast<int>(png[24]), 8) << c.name;  // bits per channel
    EXPECT_EQ(static_cast<int>(png[25]), c.colour_type) << c.name;
  }
}

TEST(ReportResources, TheSpacerIsOneFullyTransparentPixel) {
  const std::string png = decoded(_get_img_files(), "blank.png");
  // Holds a reference to the decoded bytes and the read position that the callback moves forward.
  struct Reader {
    const std::string& data;
    std::size_t at = 0;
  } reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // A read past the end reports an error, and cairo then returns a surface whose status is
        // not success.
        if (r->at + length > r->data.size()) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->data.data() + r->at, length, out);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface);
  // The image is 1×1, so the first 32-bit word is the only pixel. Zero means alpha 0, and with
  // premultiplied colour it also means zero colour channels.
  EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface)), 0u);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace kalvorcore::reporting
