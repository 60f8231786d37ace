// PNG images reach the PDF with their pixels unchanged, whether their compressed data is
// taken over as it is (8-bit grey or RGB, whatever row filters the writer chose) or the
// image is decoded and compressed again (with transparency).

#include "kalvorcore/platform/rstpdf/png_stream.hpp"

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "render_fixture.hpp"

namespace kalvorcore::rstpdf {
namespace {

using namespace testing;
using ::testing::ContainsRegex;

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB per pixel
};

Pixels read_pixels(const fs::path& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  Pixels p;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < p.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < p.width; ++x) p.rgb.push_back(row[x] & 0xffffffu);
    }
  }
  cairo_surface_destroy(s);
  return p;
}

void gradient(cairo_t* cr) {
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 300, 120);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.1, 0.2);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.3, 0.8);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgb(cr, 1, 1, 0);
  cairo_arc(cr, 150, 60, 40, 0, 6.283);
  cairo_fill(cr);
}

// A grey PNG: cairo writes its one-channel format as 8-bit grey.
void write_grey_png(const fs::path& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 90, 40);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_rectangle(cr, 10, 5, 30, 20);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

TEST(PngStreams, ImagesReachThePdfWithTheirPixelsUnchanged) {
  RenderDir d("png_streams");
  {
    auto fig = plot::figure({.figsize = std::pair{2.0, 1.0}});
    fig->add_subplot(1, 1, 1)->plot({0.0, 1.0, 2.0}, {1.0, 3.0, 2.0});
    fig->suptitle("Chart");
    write_text(d.img("chart.png"), fig->to_png(150));
  }
  write_png(d.img("cairo.png"), 300, 120, gradient);
  write_grey_png(d.img("grey.png"));
  write_png(d.img("alpha.png"), 60, 30, [](cairo_t* cr) {
    cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.5);
    cairo_paint(cr);
  });
  struct Row {
    const char* file;
    bool taken_over;  // compressed data used as it is
    const char* colour;
  };
  const std::vector<Row> rows{
      {"chart.png", true, "rgb"}, {"cairo.png", true, "rgb"}, {"grey.png", true, "gray"}, {"alpha.png", false, "rgb"}};
  std::string rst;
  for (const Row& row : rows) {
    EXPECT_EQ(detail::passthrough_layout(read_text(d.img(row.file))).has_value(), row.taken_over) << row.file;
    rst += ".. image:: " + d.img(row.file).string() + "\n   :width: 4cm\n\n";
  }
  d.render(rst);

  // One row per image (the transparent one has its soft mask after it), in page order.
  const std::string listed = d.images();
  EXPECT_THAT(listed, ContainsRegex("image +300 +120 +rgb +3 +8"));
  EXPECT_THAT(listed, ContainsRegex("image +90 +40 +gray +1 +8"));
  EXPECT_THAT(listed, ContainsRegex("smask +60 +30 "));
  const fs::path extracted = d.dir() / "extracted";
  fs::create_directories(extracted);
  run("pdfimages -png " + quote(d.pdf()) + " " + quote(extracted / "img"));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].file);
    const Pixels source = read_pixels(d.img(rows[i].file));
    const Pixels shown = read_pixels(extracted / ("img-00" + std::to_string(i) + ".png"));
    ASSERT_GT(source.width, 0);
    EXPECT_EQ(shown.width, source.width);
    EXPECT_EQ(shown.height, source.height);
    EXPECT_TRUE(shown.rgb == source.rgb);
  }
}

// Without stand-ins the PDF passes through byte for byte, its cross-reference table included.
TEST(PngStreams, APdfWithoutStandInsIsWrittenUnchanged) {
  RenderDir d("png_streams_none");
  d.render("Some text.\n\nAnd more.\n");
  const std::string pdf = read_text(d.pdf());
  std::ostringstream out;
  detail::write_with_png_streams(pdf, "no-such-marker-", {}, out);
  EXPECT_TRUE(out.str() == pdf);
}

}  // namespace
}  // namespace kalvorcore::rstpdf
