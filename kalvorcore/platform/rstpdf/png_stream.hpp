#pragma once

// PNG files whose compressed pixels go into the PDF as they are (internal to the renderer).
//
// A PDF image may use the zlib stream of a PNG file's IDAT chunks unchanged, with the PNG
// row filters declared as its predictor, when the PNG has 8-bit grey or RGB samples, no
// interlacing and nothing that changes how its colours read. cairo cannot be handed such
// a stream; it embeds JPEG data verbatim, though. So the renderer paints an untouched
// placeholder surface that carries a stand-in JPEG (a header with the image's size and a
// unique comment, no pixels), and the PDF that cairo writes gets each stand-in's stream
// replaced by the PNG's pixel stream afterwards, with the lengths and the cross-reference
// table moved to match.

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
// stream. The token of `images[i]` is `marker` followed by the decimal `i`, and `marker`
// is unique to the document (a random part). Throws RuntimeError when the PDF is not laid
// out as cairo writes it.
void write_with_png_streams(std::string_view pdf, std::string_view marker, const std::vector<PngImage>& images,
                            std::ostream& out);

}  // namespace kalvorcore::rstpdf::detail
