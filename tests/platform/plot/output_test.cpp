/*
 * Renders figures to PNG, SVG and PDF and checks the output with outside readers: Cairo decodes
 * the PNG size, GLib's markup parser checks that the SVG is well formed, and pdfinfo and pdftotext
 * read the PDF. sample_figure builds a small chart with bars, bar labels, a dashed line, a legend
 * and a title containing '&' and '<', used by most tests. temp_dir gives a folder per process,
 * which each file test removes at its end. The last test checks the raster memory reused from
 * render to render.
 */
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/plot/render.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/write_targets.hpp"

namespace plt = kalvorcore::plot;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<plt::Figure> sample_figure() {
  // 3 × 2 inches at 50 dpi gives the 150 × 100 pixel PNG checked below.
  auto fig = plt::figure({.figsize = std::make_pair(3.0, 2.0), .dpi = 50, .layout = "constrained"});
  auto ax = fig->add_subplot();
  auto bars = ax->bar({0, 1, 2}, {1, 3, 2}, {.label = "counts"});
  ax->bar_label(*bars, {.fmt = "%g"});
  ax->plot({0, 2}, {0.5, 2.5}, {.linestyle = "--", .label = "trend"});
  // The '&' and '<' must come out escaped in SVG and as plain text in the PDF.
  ax->set_title("Título & <data>");
  ax->set_xlabel("category");
  ax->legend();
  return fig;
}

// Decodes through Cairo's stream reader and returns (−1, −1) when decoding fails, so a broken PNG
// fails the comparison instead of stopping the test.
std::pair<int, int> png_size(const std::string& png) {
  struct Reader {
    const std::string* data;
    std::size_t pos = 0;
  } reader{&png};
  auto read = [](void* closure, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    // A short read reports an error instead of reading past the end of the string.
    if (r->pos + n > r->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->data->data() + r->pos, n, out);
    r->pos += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
  std::pair<int, int> size{-1, -1};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
    size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  // Destroyed on every path, including when the surface is in an error state.
  cairo_surface_destroy(s);
  return size;
}

fs::path temp_dir() {
  // The process id keeps parallel test runs from sharing a folder.
  fs::path d = fs::temp_directory_path() / ("kalvor_plot_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

TEST(PlotOutput, PngHasTheSizeThatInchesTimesDpiGive) {
  auto fig = sample_figure();
  EXPECT_EQ(png_size(fig->to_png()), std::make_pair(150, 100));
  // An explicit dpi overrides the figure's: 3 × 600 by 2 × 600.
  EXPECT_EQ(png_size(fig->to_png(600)), std::make_pair(1800, 1200));
  fig->set_size_inches(6.7, 4.02);
  // After resizing, 6.7 and 4.02 inches at 100 dpi give 670 × 402.
  EXPECT_EQ(png_size(fig->to_png(100)), std::make_pair(670, 402));
}

TEST(PlotOutput, NonFiniteDataIsSkippedNotFatal) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto fig = plt::figure({.figsize = std::make_pair(3.0, 2.0), .dpi = 40});
  auto ax = fig->add_subplot(2, 2, 1);
  // NaN and infinity in positions and colour values; such points must be skipped, not stop the
  // render.
  ax->scatter({0, nan, 2}, {1, 2, inf}, {.c = {1, nan, 3}});
  ax->plot({0, 1, 2}, {nan, inf, 1}, {.marker = "o"});
  // A NaN bar height, with a one-value error list for two bars.
  ax->bar({0, 1}, {nan, 2}, {.yerr = {nan}});
  ax->text(nan, 1, "lost");
  auto empty = fig->add_subplot(2, 2, 2);
  // An image with no finite value, and so no usable colour range, then given a colorbar.
  auto im = empty->imshow({{nan, nan}});
  fig->colorbar(*im);
  // A legend with labels but nothing to bind them to.
  fig->add_subplot(2, 2, 3)->legend({.labels = {"no handles"}});
  // The size still comes from 3 × 2 inches at 40 dpi.
  EXPECT_EQ(png_size(fig->to_png()), std::make_pair(120, 80));
  EXPECT_FALSE(fig->to_svg().empty());
  EXPECT_FALSE(fig->to_pdf().empty());
}

TEST(PlotOutput, SvgIsWellFormedXmlAndHoldsTheTexts) {
  std::string svg = sample_figure()->to_svg();
  GMarkupParser parser{};
  // An all-null parser has no callbacks, so the parse checks only that the document is well
  // formed.
  GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, nullptr, nullptr);
  GError* error = nullptr;
  // end_parse also catches a document cut off before its closing tags.
  bool ok = g_markup_parse_context_parse(ctx, svg.data(), static_cast<gssize>(svg.size()), &error) &&
            g_markup_parse_context_end_parse(ctx, &error);
  std::string why = error ? error->message : "";
  if (error) g_error_free(error);
  g_markup_parse_context_free(ctx);
  EXPECT_TRUE(ok) << why;
  EXPECT_NE(svg.find(">Título &amp; &lt;data&gt;</tspan>"), std::string::npos);
  EXPECT_NE(svg.find(">category</tspan>"), std::string::npos);
  EXPECT_NE(svg.find(">trend</tspan>"), std::string::npos);
  // "%g" prints the value 3 as "3".
  EXPECT_NE(svg.find(">3</tspan>"), std::string::npos);  // a bar label
}

TEST(PlotOutput, PdfPassesPdfinfoAndCarriesItsText) {
  fs::path dir = temp_dir();
  fs::path pdf = dir / "figure.pdf";
  sample_figure()->savefig(pdf);
  std::string info = kalvorcore::testing::command_output("pdfinfo '" + pdf.string() + "' 2>&1");
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  // 3 × 2 inches at 72 points per inch gives 216 × 144.
  EXPECT_NE(info.find("Page size:       216 x 144 pts\n"), std::string::npos) << info;
  std::string text = kalvorcore::testing::command_output("pdftotext '" + pdf.string() + "' - 2>&1");
  EXPECT_NE(text.find("Título & <data>"), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(PlotOutput, SaveChoosesTheFormatAndReportsFailures) {
  fs::path dir = temp_dir();
  auto fig = sample_figure();
  // The extension is matched without regard to case.
  fig->savefig(dir / "a.PNG");
  // An explicit format overrides the file's extension.
  fig->savefig(dir / "b.out", {.format = "svg"});
  std::ifstream png(dir / "a.PNG", std::ios::binary), svg(dir / "b.out");
  std::string head(8, '\0');
  png.read(head.data(), 8);
  // The eight-byte PNG signature.
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::stringstream s;
  s << svg.rdbuf();
  // rfind from position 0 succeeds only if the text starts with "<?xml".
  EXPECT_EQ(s.str().rfind("<?xml", 0), 0u);
  try {
    fig->savefig(dir / "c.jpg");
    ADD_FAILURE();
  } catch (const kalvorcore::ValueError& e) {
    EXPECT_EQ(e.message(), "Format 'jpg' is not supported (supported formats: pdf, png, svg)");
  }
  fs::path missing = dir / "no" / "d.png";
  try {
    fig->savefig(missing);
    ADD_FAILURE();
  } catch (const kalvorcore::FileNotFoundError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  fs::remove_all(dir);
}

// A figure saved under a name the caller gives goes through that path as the result file
// does: links followed, a FIFO and /dev/null written into, a mode kept, a folder refused.
TEST(PlotOutput, SaveWritesThroughEveryKindOfTarget) {
  const fs::path dir = temp_dir();
  // A whole SVG document (its element ids differ from one drawing to the next).
  const auto whole_svg = [](const std::string& bytes) {
    // end + 6 skips past "</svg>", after which only newlines may follow.
    const std::size_t end = bytes.rfind("</svg>");
    return bytes.rfind("<?xml", 0) == 0 && end != std::string::npos &&
           bytes.find_first_not_of("\n", end + 6) == std::string::npos &&
           bytes.find("Título &amp; &lt;data&gt;") != std::string::npos;
  };
  const auto fig = sample_figure();
  kalvorcore::testing::check_write_targets(
      dir, {.name = "chart.svg",
            .write = [&](const fs::path& folder) { fig->savefig(folder / "chart.svg"); },
            .is_content = whole_svg});
  // A disk that fills up while the chart is written leaves the chart that was there.
  std::ofstream(dir / "old.png") << "old chart";
  {
    // For this scope, writes beyond 1024 bytes fail; a 300 dpi PNG is larger, so saving throws
    // OSError, and the check below needs the old file left as it was.
    const kalvorcore::testing::FileSizeLimit full(1024);
    EXPECT_THROW(fig->savefig(dir / "old.png", {.dpi = 300}), kalvorcore::OSError);
  }
  std::ifstream old(dir / "old.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old chart");
  fs::remove_all(dir);
}

}  // namespace

// A raster memory kept from chart to chart: cleared when asked, else left as the last chart
// left it, and grown when a larger chart comes; the same below 4 MB (malloc's) and above
// (a mapping of its own).
TEST(PlotOutput, RasterMemoryClearsWhenAskedAndKeepsOtherwise) {
  // 64 KiB and 6 MiB, one on each side of the 4 MB boundary named above.
  for (const std::size_t bytes : {std::size_t{64} << 10, std::size_t{6} << 20}) {
    kalvorcore::plot::detail::RasterMemory memory;
    // true asks for zeroed memory; capacity then equals the request exactly.
    unsigned char* p = memory.get(bytes, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memory.capacity(), bytes);
    EXPECT_EQ(std::count(p, p + bytes, 0), static_cast<std::ptrdiff_t>(bytes)) << bytes;
    std::fill_n(p, bytes, static_cast<unsigned char>(0xab));
    // false with a smaller request returns the kept buffer uncleared, still filled with 0xab.
    unsigned char* kept = memory.get(bytes / 2, false);
    EXPECT_EQ(std::count(kept, kept + bytes / 2, 0xab), static_cast<std::ptrdiff_t>(bytes / 2)) << bytes;
    unsigned char* cleared = memory.get(bytes, true);
    EXPECT_EQ(std::count(cleared, cleared + bytes, 0), static_cast<std::ptrdiff_t>(bytes)) << bytes;
    std::fill_n(cleared, bytes, static_cast<unsigned char>(0xab));
    // Doubling the request grows the capacity, and the zeroing covers the whole new size.
    unsigned char* grown = memory.get(2 * bytes, true);
    EXPECT_EQ(memory.capacity(), 2 * bytes);
    EXPECT_EQ(std::count(grown, grown + 2 * bytes, 0), static_cast<std::ptrdiff_t>(2 * bytes)) << bytes;
    // release returns the memory and brings the capacity back to zero.
    memory.release();
    EXPECT_EQ(memory.capacity(), 0u);
  }
}
