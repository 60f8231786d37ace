/*
 * Renders reStructuredText through parse and render_pdf into fresh scratch directories and checks
 * the PDFs with poppler's command-line tools. pdfinfo gives page count, page size and metadata;
 * pdffonts gives the embedded fonts; pdftotext gives text and word boxes; pdfimages gives the
 * placed images. Layout tests derive their expected positions from A4 and the 2 cm margins of the
 * fixture style sheets, so these constants and the sheets must change together. Many tests push
 * the page end to a chosen point by stacking empty line-block lines before a table, figure,
 * heading or paragraph. The error tests expect exact messages for broken sheets, bad fonts and
 * images, impossible layouts and a failed output stream.
 */
#include "kalvorcore/platform/rstpdf/render_pdf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "kalvorcore/errors/exceptions.hpp"
#include "render_fixture.hpp"

namespace kalvorcore::rstpdf {
namespace {

using namespace testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// All values are in points. The printable frame is 595.276 - 2 * 56.693 = 481.9 pt wide (17 cm)
// and 841.89 - 2 * 56.693 = 728.5 pt tall (25.7 cm). cell_pad is the inner space at a table cell's
// right edge; the A4 tall-row check subtracts it.
constexpr double a4_width = 595.276, a4_height = 841.89, margin = 56.693, cell_pad = 4.0;

// Each break ends with a blank line, so breaks can be chained and the next block starts on its
// own.
std::string page_break(const std::string& name) { return ".. raw:: pdf\n\n   PageBreak " + name + "\n\n"; }

// y is measured from the foot of the printable area. bottom covers its lowest fifth and tiny a 2
// cm strip at the foot. columns splits the area into two 48% frames with a 4% gap. Only columns
// and tiny keep the header and footer flags at their defaults.
const char* const templates_top_bottom_columns = R"({"pageTemplates": {
  "top": {"frames": [["0cm", "0cm", "100%", "100%"]], "showHeader": false, "showFooter": false},
  "bottom": {"frames": [["0cm", "0cm", "100%", "20%"]], "showHeader": false, "showFooter": false},
  "columns": {"frames": [["0%", "0%", "48%", "100%"], ["52%", "0%", "48%", "100%"]]},
  "tiny": {"frames": [[0, 0, "100%", "2cm"]]}
}})";

// The break to oneColumn puts Beta on a second page, and the options' title and creation date must
// reach the document information.
TEST(RenderPdf, WritesPagesOfTheSetUpSizeWithMetadata) {
  RenderDir d("pages");
  RenderOptions options = d.options();
  options.metadata.title = "Prüfbericht";
  options.metadata.creation_date = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02 03:04:05 UTC
  d.render("Alpha\n\n" + page_break("oneColumn") + "Beta\n", options);
  // -isodates makes pdfinfo print the creation date in ISO 8601 form in UTC, so it compares
  // against a fixed string.
  const std::string info = run("pdfinfo -isodates " + quote(d.pdf()));
  EXPECT_EQ(info_field(info, "Pages"), "2");
  EXPECT_EQ(info_field(info, "Page size"), "595.276 x 841.89 pts (A4)");
  EXPECT_EQ(info_field(info, "Title"), "Prüfbericht");
  EXPECT_EQ(info_field(info, "CreationDate"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(info_field(info, "PDF version"), "1.5");
}

// What the document information holds when the caller leaves fields empty: the title of
// the document (its first heading, markup dropped) and the creator as the author.
TEST(RenderPdf, MetadataFallsBackToTheDocumentTitleAndTheCreator) {
  // title, author, subject and creator are what pdfinfo must show afterwards.
  struct Case {
    const char* name;
    Metadata given;
    const char *title, *author, *subject, *creator;
  };
  // "all given" fills Metadata in aggregate order, so its first four fields must stay title,
  // author, subject and creator. "creator only" shows the creator standing in for an empty author
  // while subject stays empty.
  const Case cases[] = {
      {"empty", {}, "Model evaluation report", "", "", ""},
      {"creator only",
       {.creator = "kalvorcore 0.2.1"},
       "Model evaluation report",
       "kalvorcore 0.2.1",
       "",
       "kalvorcore 0.2.1"},
      {"all given",
       {"Prüfbericht", "QA team", "detector 2.4.1", "kalvorcore 0.2.1"},
       "Prüfbericht",
       "QA team",
       "detector 2.4.1",
       "kalvorcore 0.2.1"},
  };
  // For every case, the title comes from the first heading with its ** markup dropped, never from
  // the intro paragraph before it.
  for (const Case& c : cases) {
    // Every case reuses one directory name. RenderDir removes it first, so a PDF left by one case
    // never feeds the next.
    RenderDir d("metadata");
    RenderOptions options = d.options();
    options.metadata = c.given;
    d.render(
        "Intro text.\n\n===========================\nModel **evaluation** report\n===========================\n\n"
        "1. Issued model\n===============\n\nBody.\n",
        options);
    const std::string info = d.info();
    EXPECT_EQ(info_field(info, "Title"), c.title) << c.name;
    EXPECT_EQ(info_field(info, "Author"), c.author) << c.name;
    EXPECT_EQ(info_field(info, "Subject"), c.subject) << c.name;
    EXPECT_EQ(info_field(info, "Creator"), c.creator) << c.name;
  }
}

// Size names match regardless of case (Letter, a5). Margins do not change the page size. With size
// null, width and height give 10 cm = 283.465 pt and 5 in = 360 pt. A bare number such as 300 is
// taken as points and overrides the named size's width.
TEST(RenderPdf, PageSizesFromTheSetUp) {
  const struct {
    const char* setup;
    const char* size;
  } cases[] = {
      {R"({"size": "Letter"})", "612 x 792 pts (letter)"},
      {R"({"size": "a5", "margin-left": "1cm", "margin-right": "1cm"})", "419.528 x 595.276 pts"},
      {R"({"size": null, "width": "10cm", "height": "5in"})", "283.465 x 360 pts"},
      {R"({"size": "A4", "width": 300})", "300 x 841.89 pts"},
  };
  for (const auto& c : cases) {
    RenderDir d("page_sizes");
    // The fixture's page.json is replaced entirely, so only the given pageSetup applies.
    write_text(d.style() / "page.json", std::string(R"({"pageSetup": )") + c.setup + "}");
    d.render("text\n");
    EXPECT_EQ(info_field(d.info(), "Page size"), c.size) << c.setup;
  }
}

// A 2 cm gutter (56.693 pt) widens the left margin of odd page 1 to about 113.4 pt, while page 2's
// text starts at the plain margin.
TEST(RenderPdf, GutterWidensTheInnerMargin) {
  RenderDir d("gutter");
  write_text(d.style() / "page.json", R"({"pageSetup": {"size": "A4", "margin-gutter": "2cm"}})");
  d.render("Odd\n\n" + page_break("oneColumn") + "Even\n");
  const double gutter = 2 * 72 / 2.54;
  EXPECT_NEAR(d.word_box("Odd", 1).x_min, margin + gutter, 1.0);
  EXPECT_NEAR(d.word_box("Even", 2).x_min, margin, 1.0);
}

TEST(RenderPdf, TextsInReadingOrderWithUmlauts) {
  RenderDir d("reading_order");
  d.render(
      "Übersicht der Größen\n====================\n\n"
      "Erster Absatz mit **fetten** und *kursiven* Wörtern: äöü ÄÖÜ ß.\n\n"
      ".. list-table::\n   :widths: 1 1\n   :header-rows: 1\n\n"
      "   * - Kennzahl\n     - Wert\n   * - Genauigkeit\n     - 0.9500\n\n"
      "| Zeile eins\n| Zeile zwei\n\nSchluss.\n");
  const std::string text = d.text();
  // Each search starts one character past the previous find. This checks order as well as
  // presence, and the bold and italic words must come out without their markup.
  std::size_t at = 0;
  for (const char* piece : {"Übersicht der Größen", "Erster Absatz mit fetten und kursiven Wörtern: äöü ÄÖÜ ß.",
                            "Kennzahl", "Wert", "Genauigkeit", "0.9500", "Zeile eins", "Zeile zwei", "Schluss."}) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing after offset " << at << " in\n" << text;
    at = found + 1;
  }
}

// pdffonts prefixes every subset with six capital letters and a plus sign. In its columns emb, sub
// and uni, the regex's "yes yes" are the first two.
TEST(RenderPdf, EmbedsTheStyleSheetFontsAndTheFallbackFacesAsSubsets) {
  RenderDir d("fonts");
  // 漢字 and ✓ have no glyph in Roboto: they come from the fallback faces, the rest from Roboto.
  d.render("Heading with *emphasis*\n=======================\n\nplain **bold** *italic* 漢字 ✓\n");
  const std::string fonts = d.fonts();
  for (const char* name :
       {"Roboto-Regular", "Roboto-Bold", "Roboto-Italic", "Roboto-BoldItalic", "WenQuanYiMicroHei", "DejaVuSans"}) {
    EXPECT_THAT(fonts, ContainsRegex(std::string("[A-Z]{6}\\+") + name + " [^\n]* yes yes ")) << fonts;
  }
  std::istringstream lines(fonts);
  std::string line;
  // Skips pdffonts' two header lines. After them, every listed font must be one of the expected
  // faces.
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    EXPECT_THAT(line, ContainsRegex("^[A-Z]{6}\\+(Roboto-|WenQuanYiMicroHei |DejaVuSans )")) << line;
    EXPECT_THAT(line, ContainsRegex(" yes yes yes ")) << line;  // embedded, subset, with its characters
  }
  EXPECT_THAT(d.text(), HasSubstr("plain bold italic 漢字 ✓"));
}

// With no fontsAlias, the first family serves both plain and bold text. A font path relative to
// the working directory is searched like an absolute one.
TEST(RenderPdf, WithoutAliasesTheFirstFamilyServesFromARelativeFontPath) {
  RenderDir d("fonts_no_alias");
  write_text(d.style() / "font.json", R"({"embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf",
      "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"]]})");
  RenderOptions options = d.options();
  options.font_path = {fs::relative(roboto_dir)};
  d.render("plain **bold**\n", options);
  const std::string fonts = d.fonts();
  EXPECT_THAT(fonts, HasSubstr("+Roboto-Regular "));
  EXPECT_THAT(fonts, HasSubstr("+Roboto-Bold "));
}

TEST(RenderPdf, AWordTooLongForItsLineBreaksWithoutAHyphen) {
  RenderDir d("long_word");
  std::string hash;  // longer than a line: it must wrap, keeping every character
  // The 32-character string repeated 8 times makes one 256-character word without a blank.
  for (int i = 0; i < 8; ++i) hash += "9e107d9d372bb6826bd81d3542a419d6";
  d.render(hash + "\n");
  std::string text = d.text();
  EXPECT_EQ(text.find('-'), std::string::npos) << text;
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 4) << text;  // 256 characters over four lines
  // After the line ends are removed, the word must come back whole, so the breaks neither dropped
  // nor added a character.
  std::erase(text, '\n');
  EXPECT_THAT(text, HasSubstr(hash));
}

TEST(RenderPdf, PageBreaksSwitchTemplates) {
  RenderDir d("templates");
  write_text(d.style() / "pageTemplate.json", templates_top_bottom_columns);
  d.render("Alpha\n\n" + page_break("bottom") + "Beta\n\n" + page_break("top") + "Gamma\n\n" + page_break("bottom"));
  EXPECT_EQ(info_field(d.info(), "Pages"), "3");  // the break at the end opens no page
  // On the top template, Alpha and Gamma start at the top margin. Beta, on bottom, starts 841.89 -
  // 56.693 - 0.2 * 728.5 ≈ 639.5 pt from the page top.
  EXPECT_NEAR(d.word_box("Alpha", 1).y_min, margin, 3.0);
  // The bottom template's frame is the lowest fifth of the printable area.
  EXPECT_NEAR(d.word_box("Beta", 2).y_min, a4_height - margin - 0.2 * (a4_height - 2 * margin), 3.0);
  EXPECT_NEAR(d.word_box("Gamma", 3).y_min, margin, 3.0);
}

// The two breaks come before any content, so they change page 1's template without adding pages.
// Alpha then lands in the bottom frame, below half the page height.
TEST(RenderPdf, BreakOnAnEmptyPageOnlySwitchesTheTemplate) {
  RenderDir d("empty_page_break");
  write_text(d.style() / "pageTemplate.json", templates_top_bottom_columns);
  d.render(page_break("bottom") + page_break("bottom") + "Alpha\n");
  EXPECT_EQ(info_field(d.info(), "Pages"), "1");
  EXPECT_GT(d.word_box("Alpha", 1).y_min, a4_height / 2);
}

TEST(RenderPdf, TextFlowsFromFrameToFrame) {
  RenderDir d("columns");
  write_text(d.style() / "pageTemplate.json", templates_top_bottom_columns);
  std::string rst = page_break("columns");
  // 70 one-word paragraphs are too many for one column, so Line69 has to flow into the right-hand
  // frame on the same page.
  for (int i = 0; i < 70; ++i) rst += "Line" + std::to_string(i) + "\n\n";
  d.render(rst);
  EXPECT_EQ(info_field(d.info(), "Pages"), "1");
  EXPECT_LT(d.word_box("Line0", 1).x_min, a4_width / 2);
  EXPECT_GT(d.word_box("Line69", 1).x_min, a4_width / 2);
}

// 40 rows of two paragraphs fill more than a page. The header appears only on page 1, and no row's
// name and value are split between pages.
TEST(RenderPdf, TableContinuesOnTheNextPageWithoutRepeatingTheHeader) {
  RenderDir d("long_table");
  std::string rst = ".. list-table::\n   :widths: 80 20\n   :header-rows: 1\n\n   * - Metric\n     - Value\n";
  for (int i = 1; i <= 40; ++i) {
    rst += "   * - row" + std::to_string(i) + "\n\n       second paragraph\n     - value" + std::to_string(i) + "\n";
  }
  d.render(rst);
  EXPECT_EQ(info_field(d.info(), "Pages"), "2");
  EXPECT_THAT(d.text(1), HasSubstr("Metric"));
  EXPECT_THAT(d.text(2), Not(HasSubstr("Metric")));
  EXPECT_THAT(d.text(2), HasSubstr("value40"));
  for (int i = 1; i <= 40; ++i) {
    const std::string n = std::to_string(i);
    // word_box returns y_min -1 for a word that is absent, so a row not found on page 1 is looked
    // up on page 2.
    const int page = d.word_box("row" + n, 1).y_min >= 0 ? 1 : 2;
    EXPECT_GE(d.word_box("value" + n, page).y_min, 0) << "row " << n << " split across pages";
  }
}

// n empty line-block lines of 12 pt each. The trailing blank line ends the block so that the next
// construct starts fresh.
std::string empty_lines(int n) {
  std::string rst;
  for (int i = 0; i < n; ++i) rst += "|\n";
  return rst + "\n";
}

// A caption paragraph, then a two-column table with one header row and `rows` body rows named rowN
// and valueN.
std::string metric_table(int rows) {
  std::string rst =
      "**Table 1**: Caption of the table.\n\n.. list-table::\n   :widths: 80 20\n   :header-rows: 1\n\n"
      "   * - Metric\n     - Value\n";
  for (int i = 1; i <= rows; ++i) rst += "   * - row" + std::to_string(i) + "\n     - value" + std::to_string(i) + "\n";
  return rst;
}

// Empty lines are 12 pt; the caption line is 12 pt, 8 pt apart from the table, whose rows
// are 18 pt each. The frame is 728.5 pt tall.
TEST(RenderPdf, TableStartNearThePageFootMovesWithItsCaption) {
  const struct {
    int lines;
    const char* left;  // what would stay on page 1 if the table's start were split
  } cases[] = {
      {57, "caption and header"},           // 44.5 pt left: caption and header fit, no body row
      {56, "caption, header and one row"},  // 56.5 pt left: one body row fits, not two
  };
  for (const auto& c : cases) {
    RenderDir d("table_near_foot");
    // In both cases the first body row moves to page 2 along with the caption and header, even
    // where one body row would have fitted. Nothing of the group stays at page 1's foot.
    d.render(empty_lines(c.lines) + metric_table(5));
    const std::string first = d.text(1), second = d.text(2);
    EXPECT_THAT(first, Not(HasSubstr("Caption"))) << c.left;
    EXPECT_THAT(first, Not(HasSubstr("Metric"))) << c.left;
    EXPECT_THAT(first, Not(HasSubstr("row1"))) << c.left;
    for (const char* word : {"Table 1: Caption of the table.", "Metric", "row1", "row2", "row5"}) {
      EXPECT_THAT(second, HasSubstr(word)) << c.left;
    }
  }
}

// The caption with its space (20 pt), the header and 39 rows are 740 pt: all but the last
// row would fit on page 1.
TEST(RenderPdf, LastTableRowDoesNotStandAloneAndTheHeaderRepeatsOnlyOnRequest) {
  // In both modes the break comes before row38, so row39 has a companion on page 2. Only with
  // repeat_table_rows does Metric reappear above row38.
  for (const bool repeat : {false, true}) {
    RenderDir d("table_last_row");
    RenderOptions options = d.options();
    options.repeat_table_rows = repeat;
    d.render(metric_table(39), options);
    EXPECT_EQ(info_field(d.info(), "Pages"), "2");
    const std::string first = d.text(1), second = d.text(2);
    EXPECT_THAT(first, HasSubstr("row37\n"));
    EXPECT_THAT(first, Not(HasSubstr("row38\n")));
    EXPECT_THAT(second, HasSubstr("row38\n"));
    EXPECT_THAT(second, HasSubstr("row39\n"));
    if (repeat) {
      EXPECT_LT(d.word_box("Metric", 2).y_min, d.word_box("row38", 2).y_min);
    } else {
      EXPECT_THAT(second, Not(HasSubstr("Metric")));
    }
  }
}

// The lines of a paragraph of words "w1 w2 ..." on each page: the distinct tops of its
// words, counted by page.
std::vector<int> paragraph_lines_per_page(const RenderDir& d, int pages) {
  std::vector<int> counts;
  for (int page = 1; page <= pages; ++page) {
    const std::string html =
        run("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quote(d.pdf()) + " -");
    std::set<long> tops;
    for (std::size_t at = html.find(">w"); at != std::string::npos; at = html.find(">w", at + 1)) {
      const std::size_t tag = html.rfind("<word", at);
      const std::size_t y = html.find("yMin=\"", tag) + 6;
      tops.insert(std::lround(std::stod(html.substr(y))));
    }
    counts.push_back(static_cast<int>(tops.size()));
  }
  return counts;
}

// Empty lines of 12 pt fill the 728.5 pt frame down to the room for 0 to 6 lines of the
// paragraph that follows. A paragraph of four or more lines leaves at least two at the
// foot and takes at least two to the next page; one of two or three lines stays whole.
TEST(RenderPdf, NoParagraphLineAloneAtAFrameFootOrHead) {
  // The 60 - room filler lines leave 728.5 - (60 - room) * 12 pt. For example, room 0 leaves 8.5
  // pt and room 2 leaves 32.5 pt.
  for (const int words : {25, 40, 60, 100}) {  // about 2, 3, 5 and 8 lines
    std::string paragraph;
    // The alpha added after every third word lengthens the lines but starts with a, so
    // paragraph_lines_per_page does not count it.
    for (int w = 1; w <= words; ++w) paragraph += "w" + std::to_string(w) + (w % 3 == 0 ? " alpha " : " ");
    for (int room = 0; room <= 6; ++room) {
      RenderDir d("widows");
      d.render(empty_lines(60 - room) + paragraph + "\n");
      const int pages = std::stoi(info_field(d.info(), "Pages"));
      const std::vector<int> lines = paragraph_lines_per_page(d, pages);
      int total = 0;
      for (int n : lines) total += n;
      for (int page = 0; page < pages; ++page) {
        // total is the paragraph's line count over all pages. With four or more, no page may hold
        // exactly one line; with fewer, one page holds all of them.
        if (total >= 4) {
          EXPECT_NE(lines[static_cast<std::size_t>(page)], 1)
              << words << " words, room " << room << ", page " << page + 1;
        } else {
          EXPECT_TRUE(lines[static_cast<std::size_t>(page)] == 0 || lines[static_cast<std::size_t>(page)] == total)
              << words << " words, room " << room << ", page " << page + 1;
        }
      }
      // Where two lines fit, the paragraph starts on page 1.
      if (room >= 2 && total >= 4) {
        EXPECT_GE(lines[0], 2) << words << " words, room " << room;
      }
    }
  }
}

// A row taller than a frame, of six paragraphs in a 2 cm frame and of a revision of 4,000
// characters without a blank on A4, is split across frames: every line prints, in order
// and inside its frame and column.
TEST(RenderPdf, TableRowTallerThanAFrameContinuesOverFrames) {
  RenderDir d("tall_row");
  write_text(d.style() / "pageTemplate.json", templates_top_bottom_columns);
  // tiny's 2 cm frame cannot hold six paragraphs, so the second row has to continue across at
  // least three pages.
  d.render(page_break("tiny") +
           ".. list-table::\n   :header-rows: 1\n\n   * - Head\n   * - p1\n\n       p2\n\n       p3\n\n       p4\n\n"
           "       p5\n\n       p6\n   * - after\n");
  const int pages = std::stoi(info_field(d.info(), "Pages"));
  EXPECT_GE(pages, 3);
  std::string all;
  for (int page = 1; page <= pages; ++page) all += d.text(page);
  // \s+ allows any line and page breaks between the pieces while still requiring their order.
  EXPECT_THAT(all, ContainsRegex("Head\\s+p1\\s+p2\\s+p3\\s+p4\\s+p5\\s+p6\\s+after"));
  const double tiny_bottom = a4_height - margin, tiny_top = tiny_bottom - 2 * 72 / 2.54;  // at the page foot
  for (int page = 1; page <= pages; ++page) {
    const std::string html =
        run("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quote(d.pdf()) + " -");
    for (std::size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
      // Every word on every page must lie inside tiny's strip, to within half a point, so no
      // continued part spills over its frame.
      EXPECT_GE(std::stod(html.substr(html.find("yMin=\"", at) + 6)), tiny_top - 0.5) << "page " << page;
      EXPECT_LE(std::stod(html.substr(html.find("yMax=\"", at) + 6)), tiny_bottom + 0.5) << "page " << page;
    }
  }

  std::string revision;
  // Repeats the string's characters one at a time up to exactly 4,000 characters, one word with no
  // blank in it.
  for (int i = 0; revision.size() < 4000; ++i) revision += "9e107d9d372bb6826bd81d3542a419d6"[i % 32];
  RenderDir a4("tall_row_a4");
  a4.render(
      ".. list-table::\n   :widths: 30 70\n   :header-rows: 1\n\n   * - Field\n     - Value\n"
      "   * - Model revision\n     - " +
      revision + "\n   * - Data set\n     - ACME\n");
  const int a4_pages = std::stoi(info_field(a4.info(), "Pages"));
  EXPECT_GE(a4_pages, 2);
  std::string text;
  for (int page = 1; page <= a4_pages; ++page) text += a4.text(page);
  // Line ends and form feeds are removed, so the revision's pieces from every page join back into
  // one string.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\f'; });
  EXPECT_THAT(text, HasSubstr(revision));
  // The next row's cells must follow the revision directly, so nothing was lost where the row
  // continued.
  EXPECT_THAT(text, HasSubstr(revision + "Data setACME"));
  // No word may reach past the value column's inner right edge, which is the right margin less the
  // cell padding, or below the bottom margin.
  const double value_right = a4_width - margin - cell_pad + 0.5;
  for (int page = 1; page <= a4_pages; ++page) {
    const std::string html = run("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                 quote(a4.pdf()) + " -");
    for (std::size_t at = html.find("xMax=\""); at != std::string::npos; at = html.find("xMax=\"", at + 1)) {
      EXPECT_LE(std::stod(html.substr(at + 6)), value_right) << "page " << page;
      EXPECT_LE(std::stod(html.substr(html.find("yMax=\"", at) + 6)), a4_height - margin + 0.5) << "page " << page;
    }
  }
}

// An image of 8 cm x 4 cm (113.4 pt) fits below 50 empty lines (128.5 pt left), its caption
// of two lines does not.
TEST(RenderPdf, FigureStaysWithItsCaption) {
  RenderDir d("figure_caption");
  // 800 x 400 pixels at 8 cm wide is 4 cm tall. 50 filler lines leave 728.5 - 600 = 128.5 pt.
  write_png(d.img("chart.png"), 800, 400);
  std::string caption = "**Figure 1**: Caption";
  for (int i = 0; i < 20; ++i) caption += " with words";
  d.render(empty_lines(50) + ".. image:: " + d.img("chart.png").string() + "\n   :width: 8cm\n\n" + caption +
           " end.\n");
  EXPECT_EQ(info_field(d.info(), "Pages"), "2");
  // pdfimages -list rows start with page and image number, so "2 0" means the first image on page
  // 2: the figure moved with its caption.
  EXPECT_THAT(d.images(), ContainsRegex("\n +2 +0 image +800 +400 "));
  EXPECT_THAT(d.text(2), HasSubstr("Figure 1: Caption"));
}

TEST(RenderPdf, ImagesAreShrunkToTheFrameAndMovedWhenTheyDoNotFit) {
  RenderDir d("images");
  // Against the 17 cm x 25.7 cm frame, wide is 40 cm wide and tall 40 cm tall, so both must
  // shrink. Each 20 cm square shrinks to 17 cm.
  write_png(d.img("wide.png"), 2000, 1000);
  write_png(d.img("tall.png"), 1000, 4000);
  write_png(d.img("block.png"), 600, 600);
  const std::string img = (d.dir() / "img").string();
  d.render(".. image:: " + img + "/wide.png\n   :width: 40cm\n\nAfterWide\n\n" +  //
           ".. image:: " + img + "/tall.png\n   :width: 10cm\n\nAfterTall\n\n" +  //
           ".. image:: " + img + "/block.png\n   :width: 20cm\n\n" +              //
           ".. image:: " + img + "/block.png\n   :width: 20cm\n");
  // 40 cm shrinks to the 17 cm frame, so the image is 8.5 cm tall; the paragraph follows
  // after 6 pt of space.
  const double image_height = 8.5 * 72 / 2.54;
  EXPECT_NEAR(d.word_box("AfterWide", 1).y_min, margin + image_height + 6, 2.0);
  // 40 cm of height shrinks to the frame's 25.7 cm and needs a page of its own; of the
  // two squares (17 cm after shrinking) the second does not fit below the first.
  EXPECT_NEAR(d.word_box("AfterTall", 3).y_min, margin, 3.0);
  const std::string images = d.images();
  // Image placement by page: wide on page 1, tall alone on page 2, one square on page 3 under
  // AfterTall, the other on page 4.
  EXPECT_THAT(images, ContainsRegex("\n +1 +0 image +2000 +1000 "));
  EXPECT_THAT(images, ContainsRegex("\n +2 +[0-9]+ image +1000 +4000 "));
  EXPECT_THAT(images, ContainsRegex("\n +3 +[0-9]+ image +600 +600 "));
  EXPECT_THAT(images, ContainsRegex("\n +4 +[0-9]+ image +600 +600 "));
  EXPECT_EQ(info_field(d.info(), "Pages"), "4");
}

TEST(RenderPdf, InlineImagesShareALineAndATransparentSpacerDrawsNothing) {
  RenderDir d("inline_images");
  write_png(d.img("banner.png"), 2155, 562);
  // Nothing is painted, so the 1x1 pixel stays fully transparent. The image list shows it is never
  // embedded, yet it still takes its width on the line.
  write_png(d.img("blank.png"), 1, 1, [](cairo_t*) {});
  write_png(d.img("logo.png"), 2400, 1576);
  const std::string img = (d.dir() / "img").string();
  d.render("|a|\\ |b|\\ |c|\n\n.. |a| image:: " + img + "/banner.png\n   :width: 6cm\n   :align: middle\n\n" +
           ".. |b| image:: " + img + "/blank.png\n   :width: 8.3cm\n\n" + ".. |c| image:: " + img +
           "/logo.png\n   :width: 2.3cm\n   :align: middle\n\nBelow\n");
  EXPECT_EQ(info_field(d.info(), "Pages"), "1");
  const std::string images = d.images();
  EXPECT_THAT(images, ContainsRegex("\n +1 +0 image +2155 +562 "));
  EXPECT_THAT(images, ContainsRegex("\n +1 +[0-9]+ image +2400 +1576 "));
  EXPECT_THAT(images, Not(ContainsRegex("image +1 +1 ")));
  // The line is as tall as the banner (6 cm x 562/2155), not as the spacer's 8.3 cm.
  const double line = 6 * 72 / 2.54 * 562 / 2155;
  const double below = d.word_box("Below", 1).y_min;
  EXPECT_GT(below, margin + line);
  EXPECT_LT(below, margin + line + 24);
}

TEST(RenderPdf, InlineImagesAlignWithinTheirLine) {
  // A 2 cm square beside a word: the word's top tells where the line put the baseline.
  const double h = 2 * 72 / 2.54;
  const struct {
    const char* align;
    double word_top;  // approximately: top of the line + offset of the baseline - the font's ascent
  } cases[] = {
      {"bottom", margin + h - 9.3},            // image bottom on the baseline
      {"middle", margin + 2.5 + h / 2 - 9.3},  // image centre half an x-height above the baseline
      {"top", margin},                         // image top at the top of the text
  };
  for (const auto& c : cases) {
    RenderDir d("inline_align");
    write_png(d.img("square.png"), 100, 100);
    d.render("|sq| Word\n\n.. |sq| image:: " + d.img("square.png").string() +
             "\n   :width: 2cm\n   :align: " + c.align + "\n");
    // Two points of tolerance absorb rounding in pdftotext's boxes and in the approximate ascent.
    EXPECT_NEAR(d.word_box("Word", 1).y_min, c.word_top, 2.0) << c.align;
  }
}

TEST(RenderPdf, HeadingIsKeptWithTheNextBlock) {
  // 57 empty lines leave 44.5 pt: room for the heading (18 pt before, 21 pt line) but not
  // for the 10 pt after it and the paragraph's first line.
  RenderDir d("keep_with_next");
  std::string rst;
  // Each | line is one empty 12 pt line, the same filler that empty_lines builds.
  for (int i = 0; i < 57; ++i) rst += "|\n";
  d.render(rst + "\nHeading\n=======\n\nFollowing text.\n");
  EXPECT_EQ(info_field(d.info(), "Pages"), "2");
  // The heading moves to the top of page 2 with the paragraph instead of standing alone at page
  // 1's foot.
  EXPECT_NEAR(d.word_box("Heading", 2).y_min, margin, 3.0);
  EXPECT_GT(d.word_box("Following", 2).y_min, 0);
}

// A heading, a bar and the two sentences after it (an aspect's rating) stand on one page
// wherever the page ends around them; a section longer than a third of the page flows on.
TEST(RenderPdf, AShortSectionIsNeverSplitOverTwoPages) {
  RenderDir d("short_section");
  write_png(d.img("bar.png"), 1200, 200);
  const std::string section = "Rating\n------\n\n.. image:: " + d.img("bar.png").string() +
                              "\n   :width: 75%\n\nScoreline of the aspect.\n\nBandline of the aspect.\n\n"
                              "Findings\n--------\n\nFindingsline of the aspect.\n";
  // word_box gives -1 for a word missing from page 1, so any such word is taken to be on page 2.
  const auto page_of = [&](const std::string& word) { return d.word_box(word, 1).y_min >= 0 ? 1 : 2; };
  std::set<int> first_pages;  // of the heading, over the filler heights
  // Fillers from 30 to 60 lines in steps of 2 move the page end through the section. first_pages
  // must end up holding both pages, proving the loop actually crossed the page boundary.
  for (int lines = 30; lines <= 60; lines += 2) {
    SCOPED_TRACE(lines);
    d.render(empty_lines(lines) + section);
    first_pages.insert(page_of("Rating"));
    EXPECT_EQ(page_of("Scoreline"), page_of("Rating"));
    EXPECT_EQ(page_of("Bandline"), page_of("Rating"));
  }
  EXPECT_EQ(first_pages, (std::set<int>{1, 2})) << "the fillers put the page end around the section";

  std::string long_section = "Long\n----\n\n";
  for (int i = 0; i < 30; ++i) long_section += "Paragraph" + std::to_string(i) + " of a long section.\n\n";
  // 30 paragraphs are more than a third of a page. The heading stays on page 1 and the section
  // flows onto page 2.
  d.render(empty_lines(40) + long_section);
  EXPECT_EQ(page_of("Long"), 1);
  EXPECT_EQ(info_field(d.info(), "Pages"), "2");
}

TEST(RenderPdf, BodyTextIsJustifiedUnlessTheStyleSaysLeft) {
  const std::string paragraph =
      "This paragraph is long enough to need several lines of the frame, so that the first of its lines is set "
      "over the full width when the text is justified and ends short of the margin otherwise. Ending";
  for (const bool justified : {true, false}) {
    RenderDir d("alignment");
    if (!justified) {
      // Only the bodytext style's alignment changes. The page setup is repeated because the whole
      // file is replaced.
      write_text(d.style() / "page.json",
                 R"({"pageSetup": {"size": "A4"}, "styles": {"bodytext": {"alignment": "left"}}})");
    }
    d.render(paragraph + "\n");
    // -bbox-layout groups words into lines. Only a justified first line reaches the right margin;
    // left-aligned text ends more than 3 pt short of it.
    const std::string layout = run("pdftotext -bbox-layout " + quote(d.pdf()) + " -");
    const std::size_t line = layout.find("<line ");
    ASSERT_NE(line, std::string::npos);
    const double right = std::stod(layout.substr(layout.find("xMax=\"", line) + 6));
    if (justified)
      EXPECT_NEAR(right, a4_width - margin, 0.5);
    else
      EXPECT_LT(right, a4_width - margin - 3);
  }
}

// ---------------------------------------------------------------- errors

struct SheetCase {
  const char* name;
  const char* file;
  const char* content;
  const char* message;  // "{dir}" stands for the test's directory
};
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

class StyleSheetError : public ::testing::TestWithParam<SheetCase> {};

// Replaces only the first {dir}. Every message holds at most one, and no sheet content holds any.
std::string replace_dir(std::string text, const fs::path& dir) {
  const std::size_t at = text.find("{dir}");
  if (at != std::string::npos) text.replace(at, 5, dir.string());
  return text;
}

TEST_P(StyleSheetError, IsRejectedWithItsMessage) {
  RenderDir d(std::string("sheet_") + GetParam().name);
  // Only the named sheet is overwritten; the other two fixture sheets stay as copied.
  write_text(d.style() / GetParam().file, replace_dir(GetParam().content, d.dir()));
  try {
    d.render("text\n");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), replace_dir(GetParam().message, d.dir()));
    EXPECT_TRUE(error.expected());
  }
}

// Field errors name a dotted location such as pageSetup.margin-top. Errors about a whole sheet
// quote its full path, which is why those messages carry {dir}.
const SheetCase sheet_cases[] = {
    {"size", "page.json", R"({"pageSetup": {"size": "A7"}})", "unknown page size \"A7\" at pageSetup.size"},
    {"unit", "page.json", R"({"pageSetup": {"margin-top": "2 furlongs"}})",
     "invalid length \"2 furlongs\" at pageSetup.margin-top"},
    {"no_size", "page.json", R"({"pageSetup": {"size": null, "width": "10cm"}})", "the page set-up gives no page size"},
    {"field", "page.json", R"({"pageSetup": {"margin-tpo": "2cm"}})", "unknown field \"margin-tpo\" in \"pageSetup\""},
    {"no_area", "page.json", R"({"pageSetup": {"margin-left": "10cm", "margin-right": "12cm"}})",
     "the margins of the page set-up leave no printable area"},
    {"entry", "page.json", R"({"pageSetup": {}, "header": "x"})",
     "unknown entry \"header\" in the style sheet \"{dir}/style/page.json\""},
    {"not_object", "page.json", R"([1, 2])", "the style sheet \"{dir}/style/page.json\" must hold a JSON object"},
    {"no_frames", "pageTemplate.json", R"({"pageTemplates": {"x": {"showHeader": false}}})",
     "pageTemplates.x has no \"frames\""},
    {"short_frame", "pageTemplate.json", R"({"pageTemplates": {"x": {"frames": [["0cm", "0cm", "100%"]]}}})",
     "pageTemplates.x.frames[0] must be a list [x, y, width, height]"},
    {"flag", "pageTemplate.json", R"({"pageTemplates": {"x": {"frames": [[0, 0, "1cm", "1cm"]], "showFooter": 0}}})",
     "expected true or false at pageTemplates.x.showFooter, got 0"},
    {"no_templates", "pageTemplate.json", R"({"pageTemplates": {}})",
     "\"pageTemplates\" must be an object holding at least one template"},
    {"alias", "font.json",
     R"({"embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"]],
         "fontsAlias": {"stdFont": "Arial"}})",
     "the font alias \"stdFont\" names \"Arial\", which none of the embedded fonts provides"},
    {"alias_name", "font.json",
     R"({"embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"]],
         "fontsAlias": {"stdMono": "Roboto-Regular"}})",
     "unknown font alias \"stdMono\" in \"fontsAlias\""},
    {"family", "font.json", R"({"embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf"]]})",
     "embeddedFonts[0] must list four font files (regular, bold, italic, bold italic)"},
    {"font_dir", "font.json",
     R"({"embeddedFonts": [["../Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"]]})",
     "the font file name \"../Roboto-Regular.ttf\" at embeddedFonts[0] must be a plain file name"},
    {"no_fonts", "font.json", R"({})", "the style sheets define no \"embeddedFonts\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, StyleSheetError, ::testing::ValuesIn(sheet_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderPdfErrors, MissingFilesAndBrokenSheets) {
  RenderDir d("missing_files");
  RenderOptions options = d.options();
  // The directories are searched in order. The error lists every one of them, joined by ", ".
  options.style_path = {d.dir() / "nowhere", d.style()};
  // font.json is found in the second directory; absent.json is found in none.
  options.stylesheets = {"font.json", "absent.json"};
  try {
    d.render("text\n", options);
    FAIL() << "no error";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.message(), "style sheet \"absent.json\" not found in the style path " +
                                   (d.dir() / "nowhere").string() + ", " + d.style().string());
  }
  options = d.options();
  // The style directory holds no fonts, and the message reports Roboto-Regular.ttf as the file not
  // found.
  options.font_path = {d.style()};
  try {
    d.render("text\n", options);
    FAIL() << "no error";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.message(), "font file \"Roboto-Regular.ttf\" not found in the font path " + d.style().string());
  }
  // A file of the right name that is no font.
  fs::create_directories(d.dir() / "fonts");
  for (const char* face : {"Roboto-Bold.ttf", "Roboto-Italic.ttf", "Roboto-BoldItalic.ttf"}) {
    fs::copy_file(roboto_dir / face, d.dir() / "fonts" / face);
  }
  write_text(d.dir() / "fonts" / "Roboto-Regular.ttf", "not a font");
  options.font_path = {d.dir() / "fonts"};
  try {
    d.render("text\n", options);
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(),
              "cannot load the font file \"" + (d.dir() / "fonts" / "Roboto-Regular.ttf").string() + "\"");
  }
  // A cut-off JSON document. The message starts with the sheet's path and continues with the
  // parser's own text, so only its start is compared.
  write_text(d.style() / "page.json", "{\"pageSetup\": ");
  try {
    d.render("text\n");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_THAT(error.message(),
                StartsWith("the style sheet \"" + (d.style() / "page.json").string() + "\" is not valid JSON: "));
  }
}

// Builds the Document by hand with one block image that has no width, alignment or alt text. This
// way render_pdf's own path and file checks are reached without parse's check running first.
Document image_document(const std::string& path) {
  Document document;
  document.blocks.push_back(Image{ImageSpec{path, std::nullopt, ImageAlign::none, ""}});
  return document;
}

TEST(RenderPdfErrors, ImagesAreLoadedOnlyFromAllowedDirectoriesAndOnlyAsPng) {
  RenderDir d("image_errors");
  // fake.png holds no PNG signature. cut.png holds the 8-byte signature followed by bytes that are
  // not a PNG.
  write_text(d.img("fake.png"), "GIF89a not a png");
  write_text(d.img("cut.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "truncated");
  write_png(d.dir() / "outside.png", 4, 4);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {(d.dir() / "outside.png").string(),
       "image path \"" + (d.dir() / "outside.png").string() + "\" is outside the allowed image directories"},
      {d.img("../outside.png").string(),
       "image path \"" + d.img("../outside.png").string() + "\" is outside the allowed image directories"},
      {d.img("fake.png").string(), "image file \"" + d.img("fake.png").string() + "\" is not a PNG file"},
      {d.img("cut.png").string(),
       "cannot read the image file \"" + d.img("cut.png").string() + "\": error while reading from input stream"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    try {
      render_pdf(image_document(c.path), d.options(), out);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // A missing file raises FileNotFoundError, not ValueError, so it is checked apart from the
  // table.
  std::ostringstream out;
  try {
    render_pdf(image_document(d.img("absent.png").string()), d.options(), out);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.message(), "image file \"" + d.img("absent.png").string() + "\" does not exist");
  }
}

TEST(RenderPdfErrors, LayoutAndOutputFailures) {
  RenderDir d("layout_errors");
  write_text(d.style() / "pageTemplate.json", templates_top_bottom_columns);
  // Prefixing the message with the error's kind makes each expectation check the error class as
  // well.
  auto message_of = [&](const std::string& rst, std::ostream& out) -> std::string {
    try {
      render_pdf(parse(rst, ParseOptions{{d.dir() / "img"}}), d.options(), out);
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.message();
    }
    return "no error";
  };
  std::ostringstream out;
  // A break to a template that the sheets do not define fails when the document is rendered.
  EXPECT_EQ(message_of("text\n\n" + page_break("threeColumns"), out),
            "ValueError: unknown page template \"threeColumns\"");
  // A line is as tall as its inline image, 1 cm wide and 10 cm tall: 283.5 pt in a 2 cm frame.
  write_png(d.img("tall.png"), 100, 1000);
  // 100 x 1000 pixels at 1 cm wide is 10 cm = 283.5 pt tall, against tiny's 2 cm = 56.7 pt frame.
  EXPECT_EQ(message_of(
                page_break("tiny") + "|t|\n\n.. |t| image:: " + d.img("tall.png").string() + "\n   :width: 1cm\n", out),
            "ValueError: a text line is taller than its frame (283.5 pt > 56.7 pt)");
  std::ostringstream failed;
  // With badbit set, every write to the stream fails. render_pdf must report this as OSError
  // rather than return quietly.
  failed.setstate(std::ios::badbit);
  EXPECT_EQ(message_of("text\n", failed), "OSError: cannot write the PDF: the output stream failed");
  RenderOptions options = d.options();
  // A dpi of 0 is rejected even for a document with no blocks.
  options.dpi = 0;
  EXPECT_THROW(render_pdf(Document{}, options, out), ValueError);
}

TEST(RenderPdf, EmptyDocumentIsOneBlankPage) {
  // An empty source still yields one page, and no error.
  RenderDir d("empty");
  d.render("");
  EXPECT_EQ(info_field(d.info(), "Pages"), "1");
}

}  // namespace
}  // namespace kalvorcore::rstpdf
