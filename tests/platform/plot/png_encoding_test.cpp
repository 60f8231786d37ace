// The charts' PNG files, written by our own encoder, read back as the pixels drawn.

#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/platform/plot/raster.hpp"

namespace plt = kalvorcore::plot;

namespace {

// What cairo's own PNG writer gives for a raster painted `face` all over.
std::string cairo_png(int width, int height, const plt::Rgba& face) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, face.r, face.g, face.b, face.a);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

// Opaque rows are laid out in the raster's own memory: a one-pixel-wide one is exactly as
// long as its stride, odd widths leave the rows unaligned. Translucent rasters keep alpha.
TEST(PlotPng, EverySizeAndAlphaReadsBackThePixelsDrawn) {
  struct Face {
    plt::Rgba rgba;
    char colour_type;  // 2 RGB, 6 RGBA
  };
  const Face faces[] = {
      {{0.2, 0.4, 0.6, 1.0}, 2},
      {{1.0, 1.0, 1.0, 1.0}, 2},
      {{0.2, 0.4, 0.6, 0.5}, 6},
      {{0.0, 0.0, 0.0, 0.0}, 6},
  };
  for (const Face& face : faces) {
    for (const int width : {1, 2, 3, 7, 640}) {
      for (const int height : {1, 3, 480}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " alpha " << face.rgba.a);
        auto fig = plt::figure(
            {.figsize = std::make_pair(width / 10.0, height / 10.0), .dpi = 10, .facecolor = plt::Color(face.rgba)});
        const std::string png = fig->to_png(10);
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[25], face.colour_type);
        const kalvorcore::testing::Raster ours = kalvorcore::testing::decode_png(png);
        const kalvorcore::testing::Raster theirs = kalvorcore::testing::decode_png(cairo_png(width, height, face.rgba));
        ASSERT_EQ(ours.width, width);
        ASSERT_EQ(ours.height, height);
        EXPECT_EQ(ours.argb, theirs.argb);
      }
    }
  }
}

}  // namespace
