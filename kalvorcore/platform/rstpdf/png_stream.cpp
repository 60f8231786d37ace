// qpdf 11 without its old smart pointer type: std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4

#include "kalvorcore/platform/rstpdf/png_stream.hpp"

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::rstpdf::detail {
namespace {

constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

struct Chunk {
  std::string_view type, data;
};

// The chunks of a PNG file in order, each checked against its CRC; empty when the file is
// not a whole PNG up to its IEND chunk.
std::vector<Chunk> chunks_of(std::string_view bytes) {
  std::vector<Chunk> chunks;
  if (bytes.substr(0, 8) != png_signature) return {};
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = be32(bytes, at);
    if (length > bytes.size() - at - 12) return {};
    const std::string_view typed = bytes.substr(at + 4, 4 + std::size_t(length));
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    if (crc != be32(bytes, at + 8 + length)) return {};
    chunks.push_back({typed.substr(0, 4), typed.substr(4)});
    at += 12 + std::size_t(length);
    if (chunks.back().type == "IEND") return chunks;
  }
  return {};
}

// Chunks that say nothing about how the pixels look.
bool harmless(std::string_view type) {
  for (std::string_view t : {"IDAT", "IEND", "pHYs", "tEXt", "zTXt", "iTXt", "tIME", "bKGD"}) {
    if (type == t) return true;
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in) throw RuntimeError(fmt::format("cannot write the PDF: cannot read '{}'", path.string()));
  return bytes;
}

// The PNG's pixel stream, read when the writer needs it (and again if it asks again), so
// that only one image's pixels are in memory at a time.
class PixelStream final : public QPDFObjectHandle::StreamDataProvider {
 public:
  explicit PixelStream(const PngImage& image) : image_(image) {}
  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override;

 private:
  const PngImage& image_;
  std::size_t length_ = 0;
};

// The reason the PNG data is not taken over, for whoever wonders why a report took longer.
void log_fallback(const std::string& reason) {
  log::info("Generate PDF file: the PNG data cannot be taken over as it is: " + reason);
}

}  // namespace

std::optional<PngLayout> passthrough_layout(std::string_view bytes) {
  const std::vector<Chunk> chunks = chunks_of(bytes);
  if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() != 13) return std::nullopt;
  const std::string_view ihdr = chunks.front().data;
  const std::uint32_t w = be32(ihdr, 0), h = be32(ihdr, 4);
  const int depth = std::uint8_t(ihdr[8]), colour = std::uint8_t(ihdr[9]);
  const int compression = std::uint8_t(ihdr[10]), filter = std::uint8_t(ihdr[11]), interlace = std::uint8_t(ihdr[12]);
  if (w == 0 || h == 0 || w > 1u << 20 || h > 1u << 20) return std::nullopt;
  if (depth != 8 || (colour != 0 && colour != 2) || compression != 0 || filter != 0 || interlace != 0)
    return std::nullopt;
  bool pixels = false;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (!harmless(chunks[i].type)) return std::nullopt;
    if (chunks[i].type == "IDAT") {
      // The pixel data must be one run of IDAT chunks, as the format requires.
      if (pixels && chunks[i - 1].type != "IDAT") return std::nullopt;
      pixels = true;
    }
  }
  if (!pixels) return std::nullopt;
  return PngLayout{static_cast<int>(w), static_cast<int>(h), colour == 0 ? 1 : 3};
}

std::string png_pixel_stream(std::string_view bytes) {
  std::string stream;
  for (const Chunk& c : chunks_of(bytes)) {
    if (c.type == "IDAT") stream.append(c.data);
  }
  return stream;
}

std::string stand_in_jpeg(const std::string& token, const PngLayout& layout) {
  std::string j("\xff\xd8", 2);  // start of image
  const std::size_t comment = token.size() + 2;
  j += "\xff\xfe";
  j += static_cast<char>(comment >> 8);
  j += static_cast<char>(comment & 0xff);
  j += token;
  // Start of frame: precision 8, height, width, components (id, sampling, table each).
  // cairo reads the size from here for the image's dictionary, which the PNG's own size
  // replaces; a side beyond 16 bits is written as the largest that fits.
  const int n = layout.colors;
  const int height = std::min(layout.height, 0xffff), width = std::min(layout.width, 0xffff);
  j += "\xff\xc0";
  j += static_cast<char>(0);
  j += static_cast<char>(8 + 3 * n);
  j += static_cast<char>(8);
  j += static_cast<char>(height >> 8);
  j += static_cast<char>(height & 0xff);
  j += static_cast<char>(width >> 8);
  j += static_cast<char>(width & 0xff);
  j += static_cast<char>(n);
  for (int c = 1; c <= n; ++c) {
    j += static_cast<char>(c);
    j += static_cast<char>(0x11);
    j += static_cast<char>(0);
  }
  j += "\xff\xd9";  // end of image
  return j;
}

void PixelStream::provideStreamData(QPDFObjGen const&, Pipeline* pipeline) {
  const std::string pixels = png_pixel_stream(read_file(image_.path));
  if (pixels.empty() || (length_ != 0 && pixels.size() != length_))
    throw RuntimeError(fmt::format("cannot write the PDF: the PNG file '{}' changed", image_.path.string()));
  length_ = pixels.size();
  pipeline->write(reinterpret_cast<const unsigned char*>(pixels.data()), pixels.size());
  pipeline->finish();
}

bool write_with_png_streams(std::string_view pdf, const std::vector<PngImage>& images, std::ostream& out) {
  if (images.empty()) {
    out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    return true;
  }
  std::string rewritten;
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // A damaged file is not guessed at: the caller draws the images the other way.
    document.setAttemptRecovery(false);
    document.processMemoryFile("the PDF that cairo wrote", pdf.data(), pdf.size());

    std::unordered_map<std::string_view, std::size_t> by_stand_in;
    for (std::size_t i = 0; i < images.size(); ++i) by_stand_in.emplace(images[i].stand_in, i);
    std::vector<bool> placed(images.size(), false);
    for (QPDFObjectHandle object : document.getAllObjects()) {
      if (!object.isStream()) continue;
      QPDFObjectHandle dict = object.getDict();
      if (!dict.getKey("/Subtype").isNameAndEquals("/Image") || !dict.getKey("/Filter").isNameAndEquals("/DCTDecode"))
        continue;
      const std::shared_ptr<Buffer> raw = object.getRawStreamData();
      const auto found =
          by_stand_in.find(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
      if (found == by_stand_in.end()) continue;
      const PngImage& image = images[found->second];
      placed[found->second] = true;
      // The size comes from the PNG, not from the stand-in (whose header holds 16 bits a side).
      dict.replaceKey("/Width", QPDFObjectHandle::newInteger(image.layout.width));
      dict.replaceKey("/Height", QPDFObjectHandle::newInteger(image.layout.height));
      dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      dict.replaceKey("/ColorSpace",
                      QPDFObjectHandle::newName(image.layout.colors == 1 ? "/DeviceGray" : "/DeviceRGB"));
      dict.removeKey("/Decode");
      object.replaceStreamData(
          std::make_shared<PixelStream>(image), QPDFObjectHandle::newName("/FlateDecode"),
          QPDFObjectHandle::parse(fmt::format("<< /Predictor 15 /Colors {} /BitsPerComponent 8 /Columns {} >>",
                                              image.layout.colors, image.layout.width)));
    }
    if (const auto missing = std::find(placed.begin(), placed.end(), false); missing != placed.end()) {
      log_fallback("the stand-in of '" + images[static_cast<std::size_t>(missing - placed.begin())].path.string() +
                   "' is not an image stream of its own");
      return false;
    }

    Pl_String sink("rewritten PDF", nullptr, rewritten);
    QPDFWriter writer(document);
    writer.setOutputPipeline(&sink);
    // Every other stream, and the file's layout (object streams or none), as cairo wrote them.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.setObjectStreamMode(qpdf_o_preserve);
    // The same document gives the same bytes.
    writer.setDeterministicID(true);
    writer.write();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::logic_error& e) {
    // qpdf's word for a call it does not allow, or a fault of ours: a bug to see, not a
    // layout to work around, wherever the fallback would hide it.
#ifndef NDEBUG
    throw;
#endif
    log_fallback(e.what());
    return false;
  } catch (const std::exception& e) {
    // Whatever the reader cannot take: a layout it does not know, a PNG file that changed.
    log_fallback(e.what());
    return false;
  }
  out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  return true;
}

namespace {
std::atomic<CairoOutputFilter> output_filter{nullptr};
}  // namespace

void set_cairo_output_filter(CairoOutputFilter filter) { output_filter = filter; }
CairoOutputFilter cairo_output_filter() { return output_filter; }

}  // namespace kalvorcore::rstpdf::detail
