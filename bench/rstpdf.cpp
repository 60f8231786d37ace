// Parsing and laying out report-shaped reStructuredText documents of growing size.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kalvorcore/platform/rstpdf/parse.hpp"
#include "kalvorcore/platform/rstpdf/render_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvorcore::rstpdf;

// Every benchmark reads and writes here: the style sheets, the fonts list and figure.png live in
// this one directory, which both parsing and rendering get as their search path.
const fs::path work = fs::temp_directory_path() / "kalvor_bench_rstpdf";

// Opens a temporary stream that truncates any existing file, so each call rewrites the file whole.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Each benchmark calls this before building its document, so the files exist whichever benchmark a
// filter runs first; repeated calls just rewrite the same content.
void set_up() {
  fs::create_directories(work);
  write(work / "page.json", R"({"pageSetup": {"size": "A4", "margin-top": "2cm", "margin-bottom": "2cm",
    "margin-left": "2cm", "margin-right": "2cm"}})");
  write(work / "pageTemplate.json", R"({"pageTemplates": {"oneColumn": {"frames": [["0cm", "0cm", "100%", "100%"]],
    "showHeader": false, "showFooter": false}}})");
  write(work / "font.json", R"({"embeddedFonts": [["Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Italic.ttf",
    "Roboto-BoldItalic.ttf"]]})");
  // A 1200 by 600 single-colour image, a 2:1 aspect ratio that the 100% width scales to the frame
  // width.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1200, 600);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.3, 0.5, 0.7);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, (work / "figure.png").c_str());
  cairo_surface_destroy(surface);
}

// `chapters` annex chapters, each with two figures, captions and a metric table.
std::string document(int chapters) {
  std::string rst;
  for (int c = 1; c <= chapters; ++c) {
    const std::string heading = "A." + std::to_string(c) + " Chapter";
    // The underline is as long as the title: "A.1 Chapter" has 11 characters, so 11 dashes. The
    // raw PageBreak starts each chapter on a new page with the oneColumn template.
    rst += ".. raw:: pdf\n\n   PageBreak oneColumn\n\n" + heading + "\n" + std::string(heading.size(), '-') + "\n\n";
    for (int f = 1; f <= 2; ++f) {
      rst += ".. image:: " + (work / "figure.png").string() + "\n   :width: 100%\n   :align: left\n\n";
      // The caption is long enough to wrap, and the line block "|" after it adds an empty line.
      rst += "**Figure A." + std::to_string(c) + "." + std::to_string(f) +
             "**: A caption that is long enough to wrap onto a second line of the frame, as the captions of the "
             "report often do **IoU: 0.5000**.\n\n|\n\n";
    }
    // One header row plus 12 metric rows, so each chapter's table has 13 rows.
    rst += ".. list-table::\n   :widths: 80 20\n   :header-rows: 1\n\n   * - Metric\n     - Value\n";
    for (int r = 0; r < 12; ++r) rst += "   * - Metric " + std::to_string(r) + " @ IoU 0.5000\n     - 0.1234\n";
    rst += "\n";
  }
  return rst;
}

void BM_Parse(benchmark::State& state) {
  set_up();
  const std::string rst = document(static_cast<int>(state.range(0)));
  const ParseOptions options{{work}};
  for (auto _ : state) benchmark::DoNotOptimize(parse(rst, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rst.size()));
}
// With multiplier 4 this runs 1, 4, 16 and 64 chapters.
BENCHMARK(BM_Parse)->RangeMultiplier(4)->Range(1, 64);

// Lays `doc` out once per iteration with the benchmark's style sheets and Roboto.
void render_repeatedly(benchmark::State& state, const Document& doc) {
  RenderOptions options;
  options.style_path = {work};
  options.font_path = {"/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF"};
  options.allowed_image_dirs = {work};
  for (auto _ : state) {
    // A fresh stream each iteration, so every render starts from an empty output; taking its size
    // keeps the result from being discarded.
    std::ostringstream out;
    render_pdf(doc, options, out);
    benchmark::DoNotOptimize(out.str().size());
  }
}

void BM_RenderPdf(benchmark::State& state) {
  set_up();
  const Document doc = parse(document(static_cast<int>(state.range(0))), ParseOptions{{work}});
  render_repeatedly(state, doc);
}
// Layout is costlier than parsing, so this stops at 16 chapters (1, 4, 16).
BENCHMARK(BM_RenderPdf)->RangeMultiplier(4)->Range(1, 16)->Unit(benchmark::kMillisecond);

// A front-page table whose value cell holds `n` characters: a revision without a blank
// (hexadecimal digits), a name of n/6 words, or an identifier of n/12 parts
// ("ckpt_0.9412_…"): the cell runs over several pages. The cost should grow linearly with n.
enum class CellText { token, words, identifier };

// For n = 10000, token appends one digit per loop, 10000 characters. Words adds a blank when
// (state >> 8) % 6 is 0, so about one character in six is a blank. Identifier appends 12-character
// chunks: 834 of them, 10008 characters.
std::string long_cell(std::int64_t n, CellText kind) {
  std::string value;
  const std::string digits = "0123456789abcdef";
  // A fixed seed gives the same cell text on every run.
  std::uint32_t state = 12345;
  while (value.size() < static_cast<std::size_t>(n)) {
    if (kind == CellText::identifier) {
      value += "ckpt_0.9412_";
      continue;
    }
    // A linear congruential step; the digit comes from bit 16 upward, avoiding the short-period
    // low bits.
    state = state * 1103515245u + 12345u;
    value += digits[(state >> 16) % 16];
    if (kind == CellText::words && (state >> 8) % 6 == 0) value += ' ';
  }
  // Only the revision cell is long; the short data set row follows it, so the table continues
  // after the long cell.
  return ".. list-table::\n   :widths: 30 70\n   :header-rows: 1\n\n   * - Field\n     - Value\n"
         "   * - Model revision\n     - " +
         value + "\n   * - Data set\n     - ACME\n";
}

void render_long_cell(benchmark::State& state, CellText kind) {
  set_up();
  const Document doc = parse(long_cell(state.range(0), kind), ParseOptions{{work}});
  render_repeatedly(state, doc);
  // Together with Complexity() this fits the time against n over the two sizes, 10000 and 100000.
  state.SetComplexityN(state.range(0));
}
void BM_RenderLongToken(benchmark::State& state) { render_long_cell(state, CellText::token); }
void BM_RenderLongWords(benchmark::State& state) { render_long_cell(state, CellText::words); }
void BM_RenderLongIdentifier(benchmark::State& state) { render_long_cell(state, CellText::identifier); }
BENCHMARK(BM_RenderLongToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RenderLongWords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RenderLongIdentifier)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
