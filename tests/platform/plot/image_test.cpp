// How images are drawn: crisp cells for nearest interpolation in every format, and a
// Gaussian-smoothed picture for "gaussian".

#include <gtest/gtest.h>

#include <cmath>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "tests/platform/plot/raster.hpp"

namespace plt = kalvorcore::plot;
using kalvorcore::testing::decode_png;
using kalvorcore::testing::Raster;
using kalvorcore::testing::svg_images;

namespace {

std::shared_ptr<plt::Figure> image_figure(const std::vector<std::vector<double>>& data, const std::string& interp,
                                          const std::string& aspect = "equal") {
  auto fig = plt::figure({.figsize = std::make_pair(3.0, 3.0), .layout = "none"});
  auto ax = fig->add_axes({0.0, 0.0, 1.0, 1.0});
  ax->axis("off");
  // A grey ramp, so a pixel's grey level reads back the value it shows.
  ax->imshow(data, {.colormap = plt::Colormap::from_list("ramp", std::vector<plt::Color>{"black", "white"}, 256),
                    .interpolation = interp,
                    .aspect = aspect});
  return fig;
}

// A 3 × 3 image (a confusion matrix) drawn over 216 pt: the SVG embeds it with every cell
// a uniform block of at least its drawn size, so no viewer can blur it into a gradient.
TEST(PlotImage, NearestImageInSvgKeepsHardCellEdges) {
  const std::string svg = image_figure({{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, "nearest")->to_svg();
  const auto images = svg_images(svg);
  ASSERT_EQ(images.size(), 1u);
  const Raster& im = images[0];
  ASSERT_GT(im.width, 0);
  EXPECT_EQ(im.width % 3, 0);
  EXPECT_EQ(im.height % 3, 0);
  EXPECT_GE(im.width, 216);
  EXPECT_GE(im.height, 216);
  const int cw = im.width / 3, ch = im.height / 3;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t first = im.at(c * cw, r * ch);
      int differing = 0;
      for (int y = r * ch; y < (r + 1) * ch; ++y)
        for (int x = c * cw; x < (c + 1) * cw; ++x) differing += im.at(x, y) != first;
      EXPECT_EQ(differing, 0) << "cell " << r << "," << c;
      if (c > 0) {
        EXPECT_NE(first, im.at((c - 1) * cw, r * ch));
      }
    }
}

}  // namespace

// One bright cell in a 5 × 5 black image over 300 × 300 pixels (60 per cell). Reference:
// the grey levels the common charting library draws for the same figure, measured once
// along the bright cell's middle row. Bilinear would give 250, 123 and 0 there.
TEST(PlotImage, GaussianInterpolationSmoothsWithAGaussianKernel) {
  std::vector<std::vector<double>> data(5, std::vector<double>(5, 0.0));
  data[2][2] = 1.0;
  const Raster png = decode_png(image_figure(data, "gaussian")->to_png(100));
  ASSERT_EQ(png.width, 300);
  struct Probe {
    int x, y, grey;
  };
  for (const Probe& p : {Probe{150, 150, 158},
                         {165, 150, 140},
                         {180, 150, 96},
                         {195, 150, 50},
                         {210, 150, 20},
                         {240, 150, 1},
                         {150, 180, 96},
                         {150, 210, 20}})
    EXPECT_NEAR(png.red(p.x, p.y), p.grey, 4) << p.x << "," << p.y;
  // The profile never rises away from the centre: no ringing, no seam at the cell edge.
  for (int x = 151; x < 300; ++x) EXPECT_LE(png.red(x, 150), png.red(x - 1, 150)) << x;
}

// A tall image (4,096 rows of a ramp along x) stretched over the axes is resampled a few
// output columns at a time; every column must still be its own value: the same down each
// column, rising across.
TEST(PlotImage, GaussianInterpolationOfATallImageIsEvenAcrossItsWidth) {
  std::vector<std::vector<double>> data(4096, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
  const Raster png = decode_png(image_figure(data, "gaussian", "auto")->to_png(100));
  ASSERT_EQ(png.width, 300);
  ASSERT_EQ(png.height, 300);
  for (int x = 0; x < png.width; ++x) {
    for (int y = 1; y < png.height; ++y) {
      ASSERT_EQ(png.at(x, y), png.at(x, 0)) << x << "," << y;
    }
    if (x > 0) {
      EXPECT_GE(png.red(x, 0), png.red(x - 1, 0)) << x;
    }
  }
  EXPECT_LT(png.red(0, 0), 20);
  EXPECT_GT(png.red(299, 0), 235);
}
