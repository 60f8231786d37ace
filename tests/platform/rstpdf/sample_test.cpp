// Renders a document in the shape of the evaluation report into the build tree
// (build/rstpdf_tests/sample/out.pdf) for a person to look at, and checks its outline.

#include <gtest/gtest.h>

#include <cmath>

#include "render_fixture.hpp"

namespace kalvorcore::rstpdf {
namespace {

using namespace testing;

// Paints the banner for a 2155x562 image: a horizontal gradient band from y 60 to 502, which
// leaves a 60-pixel strip above and below that this function does not paint, then white shapes on
// top of the band.
void paint_banner(cairo_t* cr) {
  // The gradient runs along x only, from 0 to the full 2155 width, so the colour changes left to
  // right and is constant down each column.
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 2155, 0);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0.08, 0.23, 0.40);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0.16, 0.50, 0.62);
  cairo_set_source(cr, gradient);
  cairo_rectangle(cr, 0, 60, 2155, 442);
  cairo_fill(cr);
  // cairo_set_source keeps its own reference to the pattern, so this releases only the reference
  // taken at creation.
  cairo_pattern_destroy(gradient);
  // Pictures only: the toy text API would reach for the system's fonts.
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Each cairo_fill consumes the path, so the six discs are filled one by one; centres step 190
  // apart (230 to 1180) and radii grow from 40 to 110, so the last disc ends at x 1290, left of
  // the bar that starts at 1400.
  for (int i = 0; i < 6; ++i) {
    cairo_arc(cr, 230 + i * 190, 281, 40 + 14 * i, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_rectangle(cr, 1400, 250, 650, 62);
  cairo_fill(cr);
}

// Draws on a 2400x1576 canvas; the disc centred at (788, 788) with radius 700 spans y 88 to 1488,
// so it fits inside the height.
void paint_logo(cairo_t* cr) {
  cairo_set_source_rgba(cr, 0.25, 0.25, 0.25, 1);
  cairo_arc(cr, 788, 788, 700, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, 150);
  cairo_move_to(cr, 480, 450);
  cairo_line_to(cr, 788, 1150);
  cairo_line_to(cr, 1096, 450);
  cairo_stroke(cr);
  // The source must be reset to grey here, otherwise the rectangle would be filled with the white
  // left from the stroke.
  cairo_set_source_rgba(cr, 0.25, 0.25, 0.25, 1);
  cairo_rectangle(cr, 1600, 700, 700, 180);
  cairo_fill(cr);
}

// Draws a red-to-green scale bar from x 100 to 1900 with a marker at score on a 0 to 10 scale,
// plus 11 ticks under it.
void paint_rating(cairo_t* cr, double score) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  // cairo_paint covers the whole surface, giving a white background before the bar is drawn.
  cairo_paint(cr);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(100, 0, 1900, 0);
  cairo_pattern_add_color_stop_rgb(gradient, 0.0, 0.80, 0.15, 0.15);
  cairo_pattern_add_color_stop_rgb(gradient, 0.5, 0.95, 0.80, 0.20);
  cairo_pattern_add_color_stop_rgb(gradient, 1.0, 0.20, 0.65, 0.30);
  cairo_set_source(cr, gradient);
  cairo_rectangle(cr, 100, 80, 1800, 120);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
  // Maps the score linearly onto the bar: 7.5 gives 100 + 1800 * 0.75 = 1450, and 10.0 gives 1900,
  // the bar's right end.
  const double x = 100 + 1800 * score / 10;
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_line_width(cr, 12);
  // The marker runs from y 50 to 230, so it sticks out above and below the bar, which spans y 80
  // to 200.
  cairo_move_to(cr, x, 50);
  cairo_line_to(cr, x, 230);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 4);
  // All tick segments go into one path that is stroked once after the loop; ticks 0, 5 and 10
  // reach y 270 and the others stop at 240.
  for (int tick = 0; tick <= 10; ++tick) {
    cairo_move_to(cr, 100 + 180 * tick, 200);
    cairo_line_to(cr, 100 + 180 * tick, tick % 5 == 0 ? 270 : 240);
  }
  cairo_stroke(cr);
}

// Draws axes and eight bars whose heights come from a sine of seed and index, so each seed (1 to 4
// in the test) gives a different chart.
void paint_chart(cairo_t* cr, int seed) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(cr, 4);
  cairo_move_to(cr, 150, 80);
  cairo_line_to(cr, 150, 900);
  cairo_line_to(cr, 1950, 900);
  cairo_stroke(cr);
  for (int i = 0; i < 8; ++i) {
    // The sine term is scaled to 0..1, so h lies between 150 and 750; for seed 1 and i 0, sin(1.7)
    // is about 0.992, giving h of about 747.
    const double h = 150 + 600 * (0.5 + 0.5 * std::sin(seed * 1.7 + i * 0.9));
    cairo_set_source_rgb(cr, 0.20, 0.45 + 0.05 * (i % 3), 0.70);
    // Bars are 150 wide and 215 apart, so the last one spans x 1725 to 1875, inside the x axis
    // that ends at 1950; the top edge at 900 - h puts each bar's base on the axis.
    cairo_rectangle(cr, 220 + i * 215, 900 - h, 150, h);
    cairo_fill(cr);
  }
}

// Builds section 1 as reStructuredText: a cover-page break, three substituted images on one line
// joined by escaped spaces so no whitespace separates them, then the title and a two-column table.
// The blank 1x1 image, stretched to 8.3cm, only spaces the banner and the logo apart. Image paths
// point into the RenderDir's img folder, under the names the test writes.
std::string cover(const RenderDir& d) {
  const std::string img = (d.dir() / "img").string();
  return ".. raw:: pdf\n\n   PageBreak coverPage\n\n"
         "|kalvorbanner|\\ |blank|\\ |veskologo|\n\n"
         ".. |kalvorbanner| image:: " +
         img +
         "/kalvorbanner.png\n   :width: 6cm\n   :align: middle\n   :alt: kalvor-banner\n\n"
         ".. |blank| image:: " +
         img +
         "/blank.png\n   :width: 8.3cm\n   :alt: blank\n\n"
         ".. |veskologo| image:: " +
         img +
         "/logo.png\n   :width: 2.3cm\n   :align: middle\n   :alt: vesko-logo\n\n"
         "|\n|\n\n"
         "=======================\nModel evaluation report\n=======================\n\n"
         "1. Issued model\n===============\n\n"
         ".. list-table::\n   :widths: 25 50\n   :header-rows: 0\n\n"
         "   * - Date\n     - 2026-12-15 03:34:31\n"
         "   * - Model\n     - pedestrian-detector\n"
         "   * - Model revision\n     - 2.4.1\n"
         "   * - Model hash\n     - 9e107d9d372bb6826bd81d3542a419d6\n"
         "   * - Data set name\n     - Straßenszenen Köln\n"
         "   * - Data set revision\n     - 2026-11\n"
         "   * - Data set hash\n     - e4d909c290d0fb1ca068ffaddf22cbd0\n"
         "   * - Task\n     - detection\n\n";
}

// Builds sections 2 to 4, one per aspect, numbered from i + 2 because the cover holds section 1.
std::string overview(const RenderDir& d) {
  const std::string img = (d.dir() / "img").string();
  std::string out = ".. raw:: pdf\n\n   PageBreak oneColumn\n\n";
  const char* names[] = {"Data set", "Fairness", "Uncertainty"};
  const char* keys[] = {"data_evaluation", "fairness", "uncertainty"};
  const char* scores[] = {"7.50", "10.00", ""};
  const char* bands[] = {"MEDIUM", "GOOD", ""};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 2);
    const std::string heading = n + ". " + names[i];
    // reStructuredText needs the underline to be at least as long as the title; size() counts
    // bytes, which equals characters for these ASCII headings.
    out += heading + "\n" + std::string(heading.size(), '=') + "\n\n";
    // An empty score marks an aspect with no results; it gets one sentence and no image, which is
    // why the test writes no rating image for Uncertainty.
    if (scores[i][0] == '\0') {
      out += "This aspect was not examined.\n\n";
      continue;
    }
    const std::string rating = n + ".1 Rating";
    out += rating + "\n" + std::string(rating.size(), '-') + "\n\n";
    out += ".. image:: " + img + "/rating_" + keys[i] + ".png\n   :width: 75%\n   :align: center\n   :alt: rating-" +
           keys[i] + "\n\n";
    out += std::string(names[i]) + " is rated with **" + scores[i] + "**\n\n";
    out += std::string(names[i]) + " assessment is **" + bands[i] + "**\n\n";
    const std::string recs = n + ".2 Recommendations";
    out += recs + "\n" + std::string(recs.size(), '-') + "\n\n";
    out +=
        "The share of the smallest class is below one tenth of the largest class. Collect further samples of the "
        "rare classes or weight them during training, so that the metrics of the rare classes become reliable.\n\n"
        "Die Verteilung der Größen der Objekte ist unausgewogen: sehr kleine Fußgänger überwiegen. Prüfen Sie, ob "
        "die Auflösung der Bilder für die Einsatzumgebung genügt.\n\n";
  }
  return out;
}

// Builds the annex: two figures on one page, then a page break, two more figures and a metrics
// table.
std::string annex(const RenderDir& d) {
  const std::string img = (d.dir() / "img").string();
  std::string out = ".. raw:: pdf\n\n   PageBreak oneColumn\n\n";
  out += "Annex A: Figures and tables\n===========================\n\n";
  out += "A.1 Data set\n------------\n\n";
  // The lambda appends to out by reference; the trailing "|" line block adds an empty line of
  // space after each caption.
  auto figure = [&](const std::string& file, const std::string& label, const std::string& caption) {
    out += ".. image:: " + img + "/" + file + "\n   :width: 100%\n   :align: left\n   :alt: " + file + "\n\n";
    out += "**" + label + "**: " + caption + "\n\n|\n\n";
  };
  figure("fig1.png", "Figure A.1.1",
         "Positions of the centres of the annotated boxes in the image, as a\n"
         "two-dimensional histogram over the image width and height.");
  figure("fig2.png", "Figure A.1.2", "Positions of the centres of the predicted boxes.");
  out += ".. raw:: pdf\n\n   PageBreak oneColumn\n\n";
  out += "A.2 Performance\n---------------\n\n";
  figure("fig3.png", "Figure A.2.1", "Precision over recall for the class pedestrian **IoU: 0.5000**.");
  figure("fig4.png", "Figure A.2.2", "Precision, recall and F1 score per class **IoU: 0.5000**.");
  out += "**Table A.2.1**: Metrics of the detection performance\n\n";
  out += ".. list-table::\n   :widths: 80 20\n   :header-rows: 1\n\n   * - Metric\n     - Value\n";
  const char* metrics[] = {"Average precision", "Precision", "Recall", "F1 score"};
  const char* values[] = {"0.8123", "0.9012", "0.7655", "0.8278"};
  // Two IoU thresholds times four metrics give eight rows under the header, and both thresholds
  // reuse the same values.
  for (const char* iou : {"0.5000", "0.7500"}) {
    for (int i = 0; i < 4; ++i) {
      out += std::string("   * - ") + metrics[i] + " @ IoU " + iou + "\n     - " + values[i] + "\n";
    }
  }
  // The final newline ends the list-table block.
  return out + "\n";
}

// The images are written before rendering because the markup refers to them only by file path.
TEST(SampleReport, RendersForAPersonToLookAt) {
  RenderDir d("sample");
  write_png(d.img("kalvorbanner.png"), 2155, 562, paint_banner);
  write_png(d.img("blank.png"), 1, 1, [](cairo_t*) {});
  write_png(d.img("logo.png"), 2400, 1576, paint_logo);
  write_png(d.img("rating_data_evaluation.png"), 2000, 320, [](cairo_t* cr) { paint_rating(cr, 7.5); });
  write_png(d.img("rating_fairness.png"), 2000, 320, [](cairo_t* cr) { paint_rating(cr, 10.0); });
  for (int i = 1; i <= 4; ++i) {
    write_png(d.img("fig" + std::to_string(i) + ".png"), 2000, 1000, [i](cairo_t* cr) { paint_chart(cr, i); });
  }
  RenderOptions options = d.options();
  options.metadata.title = "Model evaluation report";
  d.render(cover(d) + overview(d) + annex(d), options);

  // Pins the page count at 5, and page 5 must contain the table's last row, so a layout change
  // that moves content across pages fails here.
  EXPECT_EQ(info_field(d.info(), "Pages"), "5");
  const std::string page1 = d.text(1);
  EXPECT_NE(page1.find("Model evaluation report"), std::string::npos);
  EXPECT_NE(page1.find("Straßenszenen Köln"), std::string::npos);
  EXPECT_NE(d.text(5).find("F1 score @ IoU 0.7500"), std::string::npos);
}

}  // namespace
}  // namespace kalvorcore::rstpdf
