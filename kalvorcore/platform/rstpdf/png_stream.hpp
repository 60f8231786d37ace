#pragma once

// PNG files whose compressed pixels go into the PDF as they are (internal to the renderer).
//
// A PDF image may use the zlib stream of a PNG file's IDAT chunks unchanged, with the PNG
// row filters declared as its predictor, when the PNG has 8-bit grey or RGB samples, no
// interlacing and nothing that changes how its colours read. cairo cannot be handed such
// a stream; it embeds JPEG data verbatim, though. So the renderer paints an untouched
// placeholder surface that carries a stand-in JPEG (a header, a unique comment, no
// pixels), and the PDF that cairo writes is read back (with qpdf, whatever its layout:
// a classic cross-reference table, or object and cross-reference streams) and written
// again with each stand-in's stream replaced by the PNG's pixel stream and its image
// dictionary given the PNG's size and colours.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorcore::rstpdf::detail {

struct PngLayout {
  int width = 0, height = 0;
  int colors = 0;  // 1 grey, 3 RGB
};

// The size and colours of the PNG file `bytes` when its pixel stream can stand in a PDF
// unchanged; nullopt for any other PNG (or a damaged one), which is decoded instead.
std::optional<PngLayout> passthrough_layout(std::string_view bytes);

// The zlib stream of the IDAT chunks of `bytes`, one after the other.
std::string png_pixel_stream(std::string_view bytes);

// A JPEG header of `layout`'s size and colours, holding `token` as a comment.
std::string stand_in_jpeg(const std::string& token, const PngLayout& layout);

struct PngImage {
  std::string stand_in;        // as stand_in_jpeg made it
  std::filesystem::path path;  // the PNG file
  PngLayout layout;
};

// Writes `pdf` into `out` with each stand-in's image stream replaced by its PNG's pixel
// stream; the stand-ins of `images` are unique to the document (a random part). Without
// images, `pdf` is written as it is. Returns false, having written nothing, when the PDF
// cannot be read, a stand-in is not found as an image stream of its own, or a PNG file no
// longer holds the pixel stream it held, having logged why at info level ("Generate PDF
// file: the PNG data cannot be taken over as it is: <qpdf's or our message>"); the caller
// then draws the images the other way. std::bad_alloc propagates, and so, in builds with
// assertions, does a std::logic_error (a call qpdf does not allow: a fault of ours, not a
// layout to fall back from).
bool write_with_png_streams(std::string_view pdf, const std::vector<PngImage>& images, std::ostream& out);

// For tests: a change made to the PDF that cairo wrote before its stand-ins are replaced
// (null, the default: none), so that a test can give the rewriter another layout.
using CairoOutputFilter = void (*)(std::string& pdf);
void set_cairo_output_filter(CairoOutputFilter filter);
CairoOutputFilter cairo_output_filter();

}  // namespace kalvorcore::rstpdf::detail
