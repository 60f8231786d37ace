/*
 * Builds the compact text that describe promises: one line per block, each naming the block kind
 * and then its inline spans, image spec or table layout. Helpers in the unnamed namespace print
 * lengths, image specs and span lists, and the public describe visits each block variant and joins
 * their output. Quotes inside text are not escaped.
 */
#include "kalvorcore/platform/rstpdf/Document.hpp"

#include <cstdio>
#include <type_traits>

namespace kalvorcore::rstpdf {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// %g writes six significant digits in the shorter of fixed and exponent form, so 50.0 prints as 50
// and 0.125 as 0.125.
std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

std::string describe(const Length& length) {
  // Indexed by the Unit enumerator's value, so this order must follow the declaration of Unit,
  // with percent written as %.
  static const char* const units[] = {"cm", "mm", "in", "pt", "pc", "px", "%"};
  return number(length.value) + units[static_cast<int>(length.unit)];
}

std::string describe(const ImageSpec& image) {
  // Index 0 stands for ImageAlign::none, which is never printed; the rest follow the enum order.
  static const char* const aligns[] = {"", "left", "center", "right", "top", "middle", "bottom"};
  std::string out = quoted(image.path);
  if (image.width) out += " width=" + describe(*image.width);
  if (image.align != ImageAlign::none) out += std::string(" align=") + aligns[static_cast<int>(image.align)];
  if (!image.alt.empty()) out += " alt=" + quoted(image.alt);
  return out;
}

// Spans are separated by one space. Text spans are only quoted, other text kinds get their kind
// name in front of the quotes, and images show their spec in parentheses, e.g. "plain "
// strong"bold".
std::string describe(const Inline& spans) {
  std::string out;
  for (const auto& span : spans) {
    if (!out.empty()) out += ' ';
    switch (span.kind) {
      case SpanKind::text:
        out += quoted(span.text);
        break;
      case SpanKind::strong:
        out += "strong" + quoted(span.text);
        break;
      case SpanKind::emphasis:
        out += "emphasis" + quoted(span.text);
        break;
      case SpanKind::literal:
        out += "literal" + quoted(span.text);
        break;
      case SpanKind::image:
        out += "image(" + describe(span.image) + ")";
        break;
    }
  }
  return out;
}

}  // namespace

std::string describe(const Document& document) {
  std::string out;
  for (const auto& block : document.blocks) {
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          // Each branch compiles only for its own alternative; an alternative with no branch would
          // add nothing but the line break.
          if constexpr (std::is_same_v<T, Heading>) {
            out += "heading " + std::to_string(b.level) + ": " + describe(b.title);
          } else if constexpr (std::is_same_v<T, Paragraph>) {
            out += "paragraph: " + describe(b.content);
          } else if constexpr (std::is_same_v<T, LineBlock>) {
            out += "line block:";
            for (const auto& line : b.lines) out += " [" + describe(line) + "]";
          } else if constexpr (std::is_same_v<T, Image>) {
            out += "image: " + describe(b.image);
          } else if constexpr (std::is_same_v<T, Table>) {
            out += "table widths=";
            for (std::size_t i = 0; i < b.widths.size(); ++i) {
              if (i > 0) out += ',';
              out += std::to_string(b.widths[i]);
            }
            out += " header-rows=" + std::to_string(b.header_rows);
            for (const auto& row : b.rows) {
              out += " row(";
              for (std::size_t c = 0; c < row.size(); ++c) {
                // Cells are separated by " | " and the paragraphs of one cell by " / ", so a row
                // with cells {a} and {b, c} reads row("a" | "b" / "c").
                out += c ? " | " : "";
                for (std::size_t p = 0; p < row[c].paragraphs.size(); ++p) {
                  if (p > 0) out += " / ";
                  out += describe(row[c].paragraphs[p]);
                }
              }
              out += ")";
            }
          } else if constexpr (std::is_same_v<T, PageBreak>) {
            out += "page break: " + quoted(b.template_name);
          }
        },
        block);
    // Every block ends its line, the last included, so any non-empty document gives text ending in
    // a newline.
    out += '\n';
  }
  return out;
}

}  // namespace kalvorcore::rstpdf
