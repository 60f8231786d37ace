#include "kalvorcore/platform/rstpdf/png_stream.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "kalvorcore/errors/exceptions.hpp"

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

[[noreturn]] void unexpected(const std::string& what) {
  throw RuntimeError("cannot write the PDF: " + what + " is not laid out as expected");
}

std::size_t find_or_fail(std::string_view pdf, std::string_view what, std::size_t from, const char* name) {
  const std::size_t at = pdf.find(what, from);
  if (at == std::string_view::npos) unexpected(name);
  return at;
}

std::size_t digits_at(std::string_view s, std::size_t at) {
  std::size_t end = at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return end - at;
}

struct Edit {
  std::size_t at, length;  // the bytes of the PDF replaced
  std::string bytes;       // by these, unless `image`
  const PngImage* image = nullptr;
  std::size_t image_length = 0;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in) throw RuntimeError(fmt::format("cannot write the PDF: cannot read '{}'", path.string()));
  return bytes;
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
  const int n = layout.colors;
  j += "\xff\xc0";
  j += static_cast<char>(0);
  j += static_cast<char>(8 + 3 * n);
  j += static_cast<char>(8);
  j += static_cast<char>(layout.height >> 8);
  j += static_cast<char>(layout.height & 0xff);
  j += static_cast<char>(layout.width >> 8);
  j += static_cast<char>(layout.width & 0xff);
  j += static_cast<char>(n);
  for (int c = 1; c <= n; ++c) {
    j += static_cast<char>(c);
    j += static_cast<char>(0x11);
    j += static_cast<char>(0);
  }
  j += "\xff\xd9";  // end of image
  return j;
}

void write_with_png_streams(std::string_view pdf, std::string_view marker, const std::vector<PngImage>& images,
                            std::ostream& out) {
  // The cross-reference table that cairo writes: one section from object 0.
  const std::size_t startxref = pdf.rfind("\nstartxref\n");
  if (startxref == std::string_view::npos) unexpected("the PDF's end");
  const std::size_t xref_at_pos = startxref + 11;
  const std::size_t xref_at_len = digits_at(pdf, xref_at_pos);
  if (xref_at_len == 0) unexpected("the PDF's end");
  const std::size_t xref = std::stoul(std::string(pdf.substr(xref_at_pos, xref_at_len)));
  if (pdf.substr(xref, 7) != "xref\n0 ") unexpected("the cross-reference table");
  const std::size_t count_len = digits_at(pdf, xref + 7);
  const std::size_t count = std::stoul(std::string(pdf.substr(xref + 7, count_len)));
  const std::size_t entries = xref + 7 + count_len + 1;
  if (count_len == 0 || pdf[entries - 1] != '\n' || entries + 20 * count > startxref)
    unexpected("the cross-reference table");
  std::vector<std::size_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view entry = pdf.substr(entries + 20 * i, 20);
    if (digits_at(entry, 0) != 10) unexpected("the cross-reference table");
    offsets[i] = std::stoul(std::string(entry.substr(0, 10)));
  }

  std::vector<Edit> edits;
  // Every stand-in: its comment starts with `marker` and ends with the image's index.
  constexpr std::size_t comment_at = 6;  // start of image, comment marker, comment length
  for (std::size_t hit = pdf.find(marker); hit != std::string_view::npos; hit = pdf.find(marker, hit + 1)) {
    const std::size_t index_len = digits_at(pdf, hit + marker.size());
    if (hit < comment_at || index_len == 0) continue;
    const std::size_t index = std::stoul(std::string(pdf.substr(hit + marker.size(), index_len)));
    if (index >= images.size()) continue;
    const PngImage& image = images[index];
    const std::size_t found = hit - comment_at;
    if (pdf.substr(found, image.stand_in.size()) != image.stand_in) continue;
    {
      // "N 0 obj\n<< ... >>\nstream\n" right before the data.
      if (found < 10 || pdf.substr(found - 10, 10) != ">>\nstream\n") unexpected("an image stream");
      const std::size_t dict_end = found - 10;
      const std::size_t object = pdf.rfind(" 0 obj\n", dict_end);
      if (object == std::string_view::npos) unexpected("an image object");
      const std::size_t dict = find_or_fail(pdf, "<<", object, "an image object");
      const std::string_view head = pdf.substr(dict, dict_end - dict);
      const std::size_t filter = head.find("/Filter /DCTDecode");
      const std::size_t length_key = head.find("/Length ");
      if (filter == std::string_view::npos || length_key == std::string_view::npos) unexpected("an image object");
      const std::size_t length_id_len = digits_at(head, length_key + 8);
      if (length_id_len == 0 || head.substr(length_key + 8 + length_id_len, 5) != " 0 R\n")
        unexpected("an image object");
      const std::size_t length_id = std::stoul(std::string(head.substr(length_key + 8, length_id_len)));
      if (length_id >= count) unexpected("an image object");

      const std::string pixels = png_pixel_stream(read_file(image.path));
      if (pixels.empty()) unexpected("the PNG file '" + image.path.string() + "'");
      edits.push_back({dict + filter, 18,
                       fmt::format("/Filter /FlateDecode\n   /DecodeParms << /Predictor 15 /Colors {} "
                                   "/BitsPerComponent 8 /Columns {} >>",
                                   image.layout.colors, image.layout.width)});
      edits.push_back({found, image.stand_in.size(), {}, &image, pixels.size()});
      // The stream's length object: "L 0 obj\n   <length>\nendobj".
      const std::size_t length_object = offsets[length_id];
      const std::string prefix = fmt::format("{} 0 obj\n", length_id);
      if (pdf.substr(length_object, prefix.size()) != prefix) unexpected("a stream length");
      std::size_t number = length_object + prefix.size();
      while (number < pdf.size() && pdf[number] == ' ') ++number;
      const std::size_t number_len = digits_at(pdf, number);
      if (number_len == 0 || std::stoul(std::string(pdf.substr(number, number_len))) != image.stand_in.size())
        unexpected("a stream length");
      edits.push_back({number, number_len, std::to_string(pixels.size())});
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].at < edits[i - 1].at + edits[i - 1].length) unexpected("the image objects");
  }
  if (!edits.empty() && edits.back().at + edits.back().length > xref) unexpected("the image objects");

  // Where a byte of the old PDF lands in the new one.
  auto moved = [&](std::size_t at) {
    long long shift = 0;
    for (const Edit& e : edits) {
      if (e.at >= at) break;
      const std::size_t size = e.image != nullptr ? e.image_length : e.bytes.size();
      shift += static_cast<long long>(size) - static_cast<long long>(e.length);
    }
    return static_cast<std::size_t>(static_cast<long long>(at) + shift);
  };

  std::size_t done = 0;
  auto copy_to = [&](std::size_t until) {
    out.write(pdf.data() + done, static_cast<std::streamsize>(until - done));
    done = until;
  };
  for (const Edit& e : edits) {
    copy_to(e.at);
    if (e.image != nullptr) {
      // Read again rather than held: only one image's pixels are in memory at a time.
      const std::string pixels = png_pixel_stream(read_file(e.image->path));
      if (pixels.size() != e.image_length) unexpected("the PNG file '" + e.image->path.string() + "'");
      out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    } else {
      out.write(e.bytes.data(), static_cast<std::streamsize>(e.bytes.size()));
    }
    done += e.length;
  }
  copy_to(entries);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view entry = pdf.substr(entries + 20 * i, 20);
    if (entry[17] == 'n') {
      out << fmt::format("{:010d}", moved(offsets[i]));
      out.write(entry.data() + 10, 10);
    } else {
      out.write(entry.data(), 20);
    }
  }
  done = entries + 20 * count;
  copy_to(xref_at_pos);
  out << moved(xref);
  done = xref_at_pos + xref_at_len;
  copy_to(pdf.size());
}

}  // namespace kalvorcore::rstpdf::detail
