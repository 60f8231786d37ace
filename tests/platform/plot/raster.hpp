#pragma once

// Reading rendered pictures back in the chart tests: a PNG decoded into pixels, and the
// images a written SVG embeds.

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvorcore::testing {

struct Raster {
  int width = -1, height = -1;
  std::vector<std::uint32_t> argb;  // premultiplied, row by row
  std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
  int red(int x, int y) const { return (at(x, y) >> 16) & 0xff; }
  int green(int x, int y) const { return (at(x, y) >> 8) & 0xff; }
  int blue(int x, int y) const { return at(x, y) & 0xff; }
  // Mean of red, green and blue: 255 white, 0 black.
  double grey(int x, int y) const { return (red(x, y) + green(x, y) + blue(x, y)) / 3.0; }
};

// The pixels of a PNG held in `png`; width -1 when it does not decode.
inline Raster decode_png(const std::string& png) {
  struct Reader {
    const std::string* data;
    std::size_t pos = 0;
  } reader{&png};
  auto read = [](void* closure, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    if (r->pos + n > r->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->data->data() + r->pos, n, out);
    r->pos += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
  Raster r;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                                       cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(argb);
    r.width = cairo_image_surface_get_width(argb);
    r.height = cairo_image_surface_get_height(argb);
    const int stride = cairo_image_surface_get_stride(argb);
    const unsigned char* data = cairo_image_surface_get_data(argb);
    for (int y = 0; y < r.height; ++y) {
      const auto* line = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      r.argb.insert(r.argb.end(), line, line + r.width);
    }
    cairo_surface_destroy(argb);
  }
  cairo_surface_destroy(s);
  return r;
}

// Every PNG image embedded in an SVG document as a data URI, decoded.
inline std::vector<Raster> svg_images(const std::string& svg) {
  std::vector<Raster> out;
  const std::string mark = "data:image/png;base64,";
  for (std::size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
    const std::size_t start = at + mark.size(), end = svg.find('"', start);
    const std::string b64 = svg.substr(start, end - start);
    gsize n = 0;
    guchar* bytes = g_base64_decode(b64.c_str(), &n);
    out.push_back(decode_png(std::string(reinterpret_cast<const char*>(bytes), n)));
    g_free(bytes);
  }
  return out;
}

}  // namespace kalvorcore::testing
