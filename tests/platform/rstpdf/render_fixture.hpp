#pragma once

// A scratch directory with the report's style sheets, the Roboto fonts and PNG images,
// and helpers that inspect a written PDF with poppler's command-line tools.

#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kalvorcore/platform/rstpdf/parse.hpp"
#include "kalvorcore/platform/rstpdf/render_pdf.hpp"
#include "tests/support/command_output.hpp"

namespace kalvorcore::rstpdf::testing {

namespace fs = std::filesystem;

inline const fs::path roboto_dir = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Standard output of a shell command (stderr dropped).
inline std::string run(const std::string& command) {
  return kalvorcore::testing::command_output(command + " 2>/dev/null");
}

inline std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A PNG of `w` x `h` pixels painted by `paint` (default: opaque mid grey).
inline void write_png(const fs::path& path, int w, int h, const std::function<void(cairo_t*)>& paint = {}) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  if (paint) {
    paint(cr);
  } else {
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

class RenderDir {
 public:
  explicit RenderDir(const std::string& name) : dir_(fs::path(KALVOR_BINARY_DIR) / "rstpdf_tests" / name) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "style");
    fs::create_directories(dir_ / "img");
    for (const char* sheet : {"font.json", "page.json", "pageTemplate.json"}) {
      fs::copy_file(fs::path(KALVOR_FIXTURES_DIR) / "rstpdf" / sheet, dir_ / "style" / sheet);
    }
  }

  const fs::path& dir() const { return dir_; }
  fs::path style() const { return dir_ / "style"; }
  fs::path img(const std::string& name) const { return dir_ / "img" / name; }
  fs::path pdf() const { return dir_ / "out.pdf"; }

  RenderOptions options() const {
    RenderOptions o;
    o.style_path = {style()};
    o.font_path = {roboto_dir};
    o.allowed_image_dirs = {dir_ / "img"};
    return o;
  }

  // Parses `rst` with the image directory allowed and writes the PDF to pdf().
  void render(const std::string& rst) const { render(rst, options()); }
  void render(const std::string& rst, const RenderOptions& o) const {
    const Document document = parse(rst, ParseOptions{{dir_ / "img"}});
    std::ofstream out(pdf(), std::ios::binary);
    render_pdf(document, o, out);
  }

  std::string info() const { return run("pdfinfo " + quote(pdf())); }
  std::string fonts() const { return run("pdffonts " + quote(pdf())); }
  std::string text(int page = 0) const {
    const std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return run("pdftotext" + range + " " + quote(pdf()) + " -");
  }
  std::string images() const { return run("pdfimages -list " + quote(pdf())); }
  struct Box {
    double x_min = -1, y_min = -1, x_max = -1, y_max = -1;  // points from the page's top left
  };
  // The box of the first word equal to `word` on `page`; all -1 when absent.
  Box word_box(const std::string& word, int page) const {
    const std::string html =
        run("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quote(pdf()) + " -");
    const std::size_t at = html.find(">" + word + "</word>");
    if (at == std::string::npos) return {};
    const std::size_t tag = html.rfind("<word", at);
    auto field = [&](const char* name) {
      const std::size_t f = html.find(std::string(name) + "=\"", tag);
      return std::stod(html.substr(f + std::string(name).size() + 2));
    };
    return {field("xMin"), field("yMin"), field("xMax"), field("yMax")};
  }

 private:
  fs::path dir_;
};

// The value of a "Key:   value" line of pdfinfo.
inline std::string info_field(const std::string& info, const std::string& key) {
  std::istringstream lines(info);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::size_t v = key.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
  }
  return {};
}

}  // namespace kalvorcore::rstpdf::testing
