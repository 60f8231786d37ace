// Draws the three front-page pictures of the PDF report into a folder:
//
//   kalvor_report_images OUTPUT_DIR FONT.ttf
//
//   kalvorbanner.png  2155 x 562, RGBA: the mark and the product's name
//   logo.png          2400 x 1576, grey with alpha: the mark alone
//   blank.png         1 x 1, RGBA, fully transparent (a spacer)
//
// The pictures are committed; run this (target `kalvor_report_images`) only to change them.
// FONT.ttf is the bold face that sets the name (Roboto-Bold.ttf of fonts-roboto-unhinted).

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

enum class PngKind { rgba, grey_alpha };

// Writes the ARGB32 surface as an 8-bit PNG of the given colour type. Cairo stores
// premultiplied alpha, PNG straight alpha; grey is the luminance of the colour.
void write_png(cairo_surface_t* surface, const std::string& path, PngKind kind) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);

  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("libpng failed on " + path);
  }
  png_init_io(png, file);
  const int channels = kind == PngKind::rgba ? 4 : 2;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               kind == PngKind::rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * channels);
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = px[x];
      const unsigned a = p >> 24;
      auto straight = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      const unsigned r = straight((p >> 16) & 0xff), g = straight((p >> 8) & 0xff), b = straight(p & 0xff);
      unsigned char* out = row.data() + static_cast<std::ptrdiff_t>(x) * channels;
      if (kind == PngKind::rgba) {
        out[0] = static_cast<unsigned char>(r);
        out[1] = static_cast<unsigned char>(g);
        out[2] = static_cast<unsigned char>(b);
        out[3] = static_cast<unsigned char>(a);
      } else {
        out[0] = static_cast<unsigned char>(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
        out[1] = static_cast<unsigned char>(a);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

// The mark: a rounded square holding three rising bars and a check stroke over them, the
// report's subject (measured, rated) in one sign. `size` is its edge in pixels.
void draw_mark(cairo_t* cr, double x, double y, double size, bool colour) {
  const double r = size * 0.18;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + size - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + size - r, y + size - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  if (colour) {
    cairo_pattern_t* fill = cairo_pattern_create_linear(x, y + size, x + size, y);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.05, 0.27, 0.42);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.09, 0.52, 0.58);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
  } else {
    cairo_set_source_rgb(cr, 0.22, 0.22, 0.22);
    cairo_fill(cr);
  }
  // Bars.
  const double base = y + size * 0.80, bar = size * 0.13, gap = size * 0.07;
  const double heights[] = {0.22, 0.36, 0.50};
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  for (int i = 0; i < 3; ++i) {
    const double bx = x + size * 0.20 + i * (bar + gap);
    cairo_rectangle(cr, bx, base - size * heights[i], bar, size * heights[i]);
    cairo_fill(cr);
  }
  // Check stroke.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, size * 0.085);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, x + size * 0.22, y + size * 0.40);
  cairo_line_to(cr, x + size * 0.42, y + size * 0.58);
  cairo_line_to(cr, x + size * 0.80, y + size * 0.20);
  cairo_stroke(cr);
}

void banner(const std::string& path, cairo_font_face_t* face) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2155, 562);
  cairo_t* cr = cairo_create(s);
  draw_mark(cr, 20, 31, 500, true);
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, 330);
  cairo_set_source_rgb(cr, 0.07, 0.20, 0.32);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "kalvorcore", &ext);
  // Shrink the name to the room right of the mark.
  const double room = 2155 - 600 - 20;
  if (ext.x_advance > room) cairo_set_font_size(cr, 330 * room / ext.x_advance);
  cairo_text_extents(cr, "kalvorcore", &ext);
  cairo_move_to(cr, 600 - ext.x_bearing, 281 - ext.y_bearing - ext.height / 2);
  cairo_show_text(cr, "kalvorcore");
  cairo_destroy(cr);
  write_png(s, path, PngKind::rgba);
  cairo_surface_destroy(s);
}

void logo(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2400, 1576);
  cairo_t* cr = cairo_create(s);
  draw_mark(cr, (2400 - 1400) / 2.0, 88, 1400, false);
  cairo_destroy(cr);
  write_png(s, path, PngKind::grey_alpha);
  cairo_surface_destroy(s);
}

void blank(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);  // cleared to 0
  write_png(s, path, PngKind::rgba);
  cairo_surface_destroy(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kalvor_report_images OUTPUT_DIR FONT.ttf\n");
    return 2;
  }
  try {
    const std::string dir = argv[1];
    FT_Library ft = nullptr;
    FT_Face ft_face = nullptr;
    if (FT_Init_FreeType(&ft) != 0 || FT_New_Face(ft, argv[2], 0, &ft_face) != 0) {
      throw std::runtime_error(std::string("cannot load the font ") + argv[2]);
    }
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(ft_face, 0);
    banner(dir + "/kalvorbanner.png", face);
    logo(dir + "/logo.png");
    blank(dir + "/blank.png");
    cairo_font_face_destroy(face);
    FT_Done_Face(ft_face);
    FT_Done_FreeType(ft);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kalvor_report_images: %s\n", e.what());
    return 1;
  }
  return 0;
}
