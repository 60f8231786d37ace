#pragma once

// The one drawing routine behind PNG, SVG and PDF output (internal).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "kalvorcore/platform/plot/Figure.hpp"

namespace kalvorcore::plot::detail {

// Memory for one chart raster, kept from one chart to the next by a caller that saves
// many: pages that the process already holds are much cheaper to draw into than fresh ones.
// A large raster (from 4 MB) is a mapping of its own, never the allocator's: freed, it goes
// back to the system whole instead of staying in the arena of the thread that drew it.
class RasterMemory {
 public:
  RasterMemory() = default;
  RasterMemory(const RasterMemory&) = delete;
  RasterMemory& operator=(const RasterMemory&) = delete;
  ~RasterMemory() { release(); }

  // At least `bytes` bytes; all zero (transparent black, as a new cairo surface) when
  // `clear`, else holding whatever the last chart left. Throws std::bad_alloc when the
  // memory cannot be had.
  unsigned char* get(std::size_t bytes, bool clear);
  std::size_t capacity() const { return capacity_; }
  void release();

 private:
  unsigned char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// The figure encoded as "png" (at `dpi`), "svg" or "pdf"; a PNG is drawn into `memory`
// when given, else into a surface of its own.
std::string render(const Figure& fig, const std::string& format, double dpi);
std::string render(const Figure& fig, const std::string& format, double dpi, RasterMemory* memory);

// Writes a saved figure's bytes to `path`, with the errors of Figure::savefig.
void write_figure_file(const std::filesystem::path& path, const std::string& bytes);

// Bytes of the raster of `fig` as PNG at `dpi`.
std::size_t png_raster_bytes(const Figure& fig, double dpi);

// Sets up the text stack of the charts (fontconfig, pango, a "sans-serif" face) once per
// process; throws ImportError when no such face can be loaded. Cheap after the first
// successful call, and retried after a failed one.
void load_fonts();

}  // namespace kalvorcore::plot::detail
