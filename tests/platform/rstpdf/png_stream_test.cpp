// PNG images reach the PDF with their pixels unchanged, whether their compressed data is
// taken over as it is (8-bit grey or RGB, whatever row filters the writer chose, whatever
// the layout of the file cairo writes) or the image is decoded and compressed again (with
// transparency, or where the file cannot take the data), and an image is embedded once.

#include "kalvorcore/platform/rstpdf/png_stream.hpp"

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "kalvorcore/platform/plot/Figure.hpp"
#include "render_fixture.hpp"
#include "tests/support/log_capture.hpp"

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
  EXPECT_TRUE(detail::write_with_png_streams(pdf, {}, out));
  EXPECT_TRUE(out.str() == pdf);
}

// The pixels of the images in `pdf`, in page order, as pdfimages decodes them.
std::vector<Pixels> shown_pixels(const RenderDir& d, const std::string& name) {
  const fs::path extracted = d.dir() / name;
  fs::create_directories(extracted);
  run("pdfimages -png " + quote(d.pdf()) + " " + quote(extracted / "img"));
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(extracted)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  std::vector<Pixels> shown;
  for (const fs::path& f : files) shown.push_back(read_pixels(f));
  return shown;
}

// Sets the filter that changes cairo's PDF for the life of the object.
class CairoOutput {
 public:
  explicit CairoOutput(detail::CairoOutputFilter filter) { detail::set_cairo_output_filter(filter); }
  ~CairoOutput() { detail::set_cairo_output_filter(nullptr); }
};

// Cairo from 1.17.6 on writes object streams and a cross-reference stream; qpdf lays the
// PDF that cairo 1.16 wrote out the same way.
void to_object_streams(std::string& pdf) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "rstpdf_tests" / "object_streams_layout";
  fs::create_directories(dir);
  write_text(dir / "in.pdf", pdf);
  ASSERT_EQ(
      std::system(("qpdf --object-streams=generate " + quote(dir / "in.pdf") + " " + quote(dir / "out.pdf")).c_str()),
      0);
  pdf = read_text(dir / "out.pdf");
  ASSERT_NE(pdf.find("/ObjStm"), std::string::npos);
  ASSERT_NE(pdf.find("/XRef"), std::string::npos);
  ASSERT_EQ(pdf.find("\nxref\n"), std::string::npos);
}

// A file that no reader takes: its end, with the offset of its cross-reference table, is cut off.
void damaged(std::string& pdf) { pdf.resize(pdf.rfind("xref")); }

TEST(PngStreams, AnyLayoutOfCairosFileGivesTheImagesWithTheirPixels) {
  RenderDir d("png_streams_layouts");
  write_png(d.img("cairo.png"), 300, 120, gradient);
  write_grey_png(d.img("grey.png"));
  const std::string rst = ".. image:: " + d.img("cairo.png").string() +
                          "\n   :width: 4cm\n\n.. image:: " + d.img("grey.png").string() +
                          "\n   :width: 4cm\n\nText after.\n";
  const std::vector<Pixels> source{read_pixels(d.img("cairo.png")), read_pixels(d.img("grey.png"))};
  struct Case {
    const char* name;
    detail::CairoOutputFilter filter;
    bool decoded;  // the images drawn the other way, with a line in the log
  };
  for (const Case& c : {Case{"classic table", nullptr, false}, Case{"object streams", to_object_streams, false},
                        Case{"damaged", damaged, true}}) {
    SCOPED_TRACE(c.name);
    kalvorcore::testing::LogCapture log;
    {
      const CairoOutput filter(c.filter);
      d.render(rst);
    }
    const auto infos = log.messages(LogLevel::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Generate PDF file: the PDF's layout does not take the PNG data as it is; images are decoded "
                         "instead"),
              c.decoded ? 1 : 0);
    // The reason is the reader's own: here, that the file's end names no cross-reference table.
    const std::string reason = "Generate PDF file: the PNG data cannot be taken over as it is: ";
    const auto with_reason = std::find_if(infos.begin(), infos.end(), [&](const std::string& line) {
      return line.rfind(reason, 0) == 0 && line.size() > reason.size();
    });
    EXPECT_EQ(with_reason != infos.end(), c.decoded);
    if (c.decoded && with_reason != infos.end()) {
      EXPECT_THAT(*with_reason, ::testing::HasSubstr("xref")) << *with_reason;
    }
    EXPECT_EQ(run("qpdf --check " + quote(d.pdf()) + " >/dev/null && echo ok"), "ok\n");
    const std::string pdf = read_text(d.pdf());
    // Taken over, the PNG's own data sits in the file; decoded, cairo's.
    EXPECT_EQ(pdf.find("/Predictor 15") != std::string::npos, !c.decoded);
    EXPECT_EQ(pdf.find("/DCTDecode"), std::string::npos);
    const std::vector<Pixels> shown = shown_pixels(d, std::string("extracted_") + c.name);
    ASSERT_EQ(shown.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(shown[i].width, source[i].width);
      EXPECT_EQ(shown[i].height, source[i].height);
      EXPECT_TRUE(shown[i].rgb == source[i].rgb) << i;
    }
  }
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::string& png, const std::string& type, const std::string& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  png += typed;
  put_be32(png, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// An 8-bit RGB PNG of `rgb` (rows of 3 * width bytes), every row unfiltered.
std::string rgb_png(std::uint32_t width, std::uint32_t height, const std::string& rgb) {
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr, raw;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", ihdr);
  for (std::uint32_t y = 0; y < height; ++y)
    raw += '\0' + rgb.substr(std::size_t{3} * width * y, std::size_t{3} * width);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string idat(size, '\0');
  compress(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  idat.resize(size);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

// The stand-in's header holds 16 bits a side: 70,000 pixels came out as 4,464.
TEST(PngStreams, AnImageWiderThanSixteenBitsKeepsItsSizeAndPixels) {
  RenderDir d("png_streams_wide");
  constexpr std::uint32_t width = 70000, height = 2;
  std::string rgb;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      rgb += static_cast<char>(x % 251);
      rgb += static_cast<char>((x / 251 + 7 * y) % 256);
      rgb += static_cast<char>((x * 13 + y) % 256);
    }
  }
  write_text(d.img("wide.png"), rgb_png(width, height, rgb));
  d.render(".. image:: " + d.img("wide.png").string() + "\n   :width: 16cm\n");
  EXPECT_THAT(d.images(), ContainsRegex("image +70000 +2 +rgb +3 +8"));
  EXPECT_EQ(run("qpdf --check " + quote(d.pdf()) + " >/dev/null && echo ok"), "ok\n");
  // Without -png, pdfimages writes the decoded samples as they are (PPM).
  run("pdfimages " + quote(d.pdf()) + " " + quote(d.dir() / "wide"));
  const std::string ppm = read_text(d.dir() / "wide-000.ppm");
  const std::string header = "P6\n70000 2\n255\n";
  ASSERT_EQ(ppm.substr(0, header.size()), header);
  EXPECT_TRUE(ppm.substr(header.size()) == rgb);
}

// Images were shared by path only: the same chart under two names was embedded twice.
TEST(PngStreams, AnImageWithTheBytesOfOneAlreadyPlacedIsEmbeddedOnce) {
  RenderDir d("png_streams_same_bytes");
  write_png(d.img("a.png"), 300, 120, gradient);
  fs::copy_file(d.img("a.png"), d.img("copy_of_a.png"));
  write_grey_png(d.img("grey.png"));
  write_png(d.img("alpha.png"), 60, 30, [](cairo_t* cr) {
    cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.5);
    cairo_paint(cr);
  });
  fs::copy_file(d.img("alpha.png"), d.img("copy_of_alpha.png"));
  std::string rst;
  for (const char* name : {"a.png", "copy_of_a.png", "grey.png", "a.png", "alpha.png", "copy_of_alpha.png"})
    rst += ".. image:: " + d.img(name).string() + "\n   :width: 3cm\n\n";
  d.render(rst);
  // One row per placement; an image embedded once is one object however often it is placed.
  const std::string listed = d.images();
  std::istringstream rows(listed);
  std::set<std::string> images, masks;
  int placed = 0;
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, generation;
    fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> generation;
    if (type == "image") images.insert(object + " " + generation);
    if (type == "smask") masks.insert(object + " " + generation);
    placed += type == "image";
  }
  EXPECT_EQ(placed, 6) << listed;
  EXPECT_EQ(images.size(), 3u) << listed;
  EXPECT_EQ(masks.size(), 1u) << listed;
}

}  // namespace
}  // namespace kalvorcore::rstpdf
