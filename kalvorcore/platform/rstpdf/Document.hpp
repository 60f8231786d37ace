#pragma once

// The document tree of the reStructuredText subset that the PDF renderer understands.
//
// A `Document` is a flat list of blocks: headings, paragraphs, line blocks, images,
// list-tables and page breaks. Inline content is a list of spans: plain text, strong,
// emphasis, inline literals (``code``) and inline images (resolved substitution references). Substitutions are
// resolved by the parser, so the tree holds no references.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kalvorcore::rstpdf {

enum class Unit { cm, mm, in, pt, pc, px, percent };

// A length as written: a value and its unit. Pixels are converted with a dots-per-inch
// setting, percentages refer to the width of the frame an image is placed in.
struct Length {
  double value = 0.0;
  Unit unit = Unit::pt;
  bool operator==(const Length&) const = default;
};

enum class ImageAlign { none, left, center, right, top, middle, bottom };

struct ImageSpec {
  std::string path;  // verbatim from the text
  std::optional<Length> width;
  ImageAlign align = ImageAlign::none;
  std::string alt;
  bool operator==(const ImageSpec&) const = default;
};

enum class SpanKind { text, strong, emphasis, image, literal };

struct Span {
  SpanKind kind = SpanKind::text;
  std::string text;  // UTF-8; for an image the substitution name
  ImageSpec image;   // only for SpanKind::image
  bool operator==(const Span&) const = default;
};

using Inline = std::vector<Span>;

struct Heading {
  int level = 1;  // 1 for the first adornment style met, 2 for the second, ...
  Inline title;
  bool operator==(const Heading&) const = default;
};

struct Paragraph {
  Inline content;
  bool operator==(const Paragraph&) const = default;
};

// One entry per line; an empty entry is one empty line of vertical space.
struct LineBlock {
  std::vector<Inline> lines;
  bool operator==(const LineBlock&) const = default;
};

struct Image {
  ImageSpec image;
  bool operator==(const Image&) const = default;
};

struct TableCell {
  std::vector<Inline> paragraphs;
  bool operator==(const TableCell&) const = default;
};

struct Table {
  std::vector<int> widths;  // relative column widths, one per column
  int header_rows = 0;
  std::vector<std::vector<TableCell>> rows;  // every row has widths.size() cells
  bool operator==(const Table&) const = default;
};

// Ends the current page; the next page uses the named template (empty: keep the current one).
struct PageBreak {
  std::string template_name;
  bool operator==(const PageBreak&) const = default;
};

using Block = std::variant<Heading, Paragraph, LineBlock, Image, Table, PageBreak>;

struct Document {
  std::vector<Block> blocks;
  bool operator==(const Document&) const = default;
};

// A compact one-line-per-block description of the tree, for diagnostics and tests:
//   heading 1: "Title"
//   paragraph: "plain " strong"bold" "."
//   image: "/p/a.png" width=50% align=center alt="x"
std::string describe(const Document& document);

}  // namespace kalvorcore::rstpdf
