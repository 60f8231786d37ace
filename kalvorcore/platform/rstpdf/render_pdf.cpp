#include "kalvorcore/platform/rstpdf/render_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"
#include "kalvorcore/platform/rstpdf/FontSet.hpp"
#include "kalvorcore/platform/rstpdf/Length.hpp"
#include "kalvorcore/platform/rstpdf/StyleSheet.hpp"
#include "kalvorcore/platform/rstpdf/hyphenate.hpp"
#include "kalvorcore/platform/rstpdf/image_path.hpp"
#include "kalvorcore/platform/rstpdf/png_stream.hpp"

namespace kalvorcore::rstpdf {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw _expected_error(ValueError(message)); }

// ---------------------------------------------------------------- look

constexpr double body_size = 10.0;
constexpr double body_leading = 12.0;
constexpr double paragraph_space = 6.0;
constexpr double image_space = 6.0;
constexpr double table_space = 8.0;
constexpr double cell_pad_x = 4.0;
constexpr double cell_pad_y = 3.0;
constexpr double cell_paragraph_gap = 3.0;
constexpr double grid_width = 0.5;
// A justified line may widen its word gaps to this many ems; a line that would need more
// is set ragged. Roboto's own space is 0.25 em.
constexpr double max_word_gap_em = 0.5;

struct Color {
  double r, g, b;
};
constexpr Color text_color{0.13, 0.13, 0.13};
constexpr Color heading_color{0.10, 0.22, 0.36};
constexpr Color grid_color{0.55, 0.60, 0.66};
constexpr Color header_fill{0.86, 0.89, 0.93};
constexpr Color stripe_fill{0.95, 0.96, 0.97};

struct HeadingLook {
  double scale, before, after;
};
HeadingLook heading_look(int level) {
  switch (level) {
    case 1:
      return {1.75, 18.0, 10.0};
    case 2:
      return {1.50, 16.0, 8.0};
    case 3:
      return {1.25, 12.0, 6.0};
    default:
      return {1.10, 10.0, 4.0};
  }
}

// ---------------------------------------------------------------- resources

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LayoutPtr = std::shared_ptr<PangoLayout>;

// Side in pixels of the surface that stands for an image whose compressed pixels the PDF
// takes over.
constexpr int placeholder_size = 16;

struct LoadedImage {
  SurfacePtr surface;
  int width = 0, height = 0;  // pixels
  bool transparent = false;   // every pixel fully transparent: a spacer
};

bool fully_transparent(cairo_surface_t* surface) {
  if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return false;
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      if ((row[x] >> 24) != 0) return false;
    }
  }
  return true;
}

// What the shape renderer needs to draw one inline image.
struct InlineImage {
  const LoadedImage* image = nullptr;
  double width = 0.0, height = 0.0;  // points
  double top = 0.0;                  // top edge relative to the baseline (negative: above)
};

void draw_image(cairo_t* cr, const LoadedImage& image, double x, double y, double w, double h) {
  if (image.transparent || w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // The surface's own size: a placeholder is smaller than the image it stands for.
  cairo_scale(cr, w / cairo_image_surface_get_width(image.surface.get()),
              h / cairo_image_surface_get_height(image.surface.get()));
  cairo_set_source_surface(cr, image.surface.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void render_shape(cairo_t* cr, PangoAttrShape* attr, gboolean do_path, gpointer) {
  if (do_path || attr->data == nullptr) return;
  const auto* shape = static_cast<const InlineImage*>(attr->data);
  double x = 0, y = 0;
  cairo_get_current_point(cr, &x, &y);
  draw_image(cr, *shape->image, x, y + shape->top, shape->width, shape->height);
}

// Justifies a laid-out line to `width` (pango units) by widening its word gaps, its
// natural width measured with the hyphen of a hyphenated line (pango's own justification
// leaves that hyphen out and pushes it past the margin). A line whose widest gap would pass
// `max_gap` (pango units), or that has no gap, stays ragged. Returns whether it was widened.
bool justify_line(PangoLayoutLine* line, const std::string& text, int width, int max_gap) {
  PangoRectangle logical;
  pango_layout_line_get_extents(line, nullptr, &logical);
  const int extra = width - logical.width;
  if (extra <= 0) return false;
  const int line_end = line->start_index + line->length;
  int content_end = line_end;  // trailing spaces are not gaps
  while (content_end > line->start_index && text[static_cast<std::size_t>(content_end - 1)] == ' ') --content_end;
  std::vector<PangoGlyphGeometry*> gaps;
  int widest = 0;
  for (GSList* r = line->runs; r != nullptr; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const int at = run->item->offset + run->glyphs->log_clusters[i];
      if (at < line->start_index || at >= content_end || text[static_cast<std::size_t>(at)] != ' ') continue;
      gaps.push_back(&run->glyphs->glyphs[i].geometry);
      widest = std::max(widest, run->glyphs->glyphs[i].geometry.width);
    }
  }
  if (gaps.empty()) return false;
  const int n = static_cast<int>(gaps.size());
  if (widest + (extra + n - 1) / n > max_gap) return false;
  for (int g = 0; g < n; ++g) gaps[static_cast<std::size_t>(g)]->width += extra / n + (g < extra % n ? 1 : 0);
  return true;
}

// Pango shapes a run again from its start at every line it breaks, which costs time
// quadratic in a long run (a revision hash of thousands of characters, a name of thousands
// of words). A no-op attribute over every other stretch of about `stretch` bytes cuts a
// long text into short runs; the stretches end after a blank where one is near, else
// before a character that does not combine with the one before it. Texts of ordinary
// length stay one run, shaped (kerned) as a whole.
void bound_runs(PangoAttrList* attrs, const std::string& text) {
  constexpr std::size_t stretch = 64;
  constexpr std::size_t long_text = 2048;
  if (text.size() <= long_text) return;
  std::size_t from = 0;
  bool marked = false;
  while (from + 2 * stretch < text.size()) {
    std::size_t to = from + stretch;
    const std::size_t blank = text.find(' ', to);
    if (blank != std::string::npos && blank < from + 2 * stretch) {
      to = blank + 1;
    } else {
      for (;;) {
        while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
        if (to >= text.size()) break;
        const gunichar c = g_utf8_get_char(text.c_str() + to);
        const gunichar before = g_utf8_get_char(g_utf8_prev_char(text.c_str() + to));
        if (!g_unichar_ismark(c) && c != 0x200D && before != 0x200D && !(c >= 0xFE00 && c <= 0xFE0F)) break;
        ++to;
      }
    }
    if (to >= text.size()) break;
    if (marked) {
      PangoAttribute* attr = pango_attr_letter_spacing_new(0);
      attr->start_index = static_cast<guint>(from);
      attr->end_index = static_cast<guint>(to);
      pango_attr_list_insert(attrs, attr);
    }
    marked = !marked;
    from = to;
  }
}

// Keeps each piece of a long identifier or number in the span that starts at byte `start`
// of `text` on one line (unbreakable_ranges). Only a token that may be wider than a line of
// `width` (an em per character at most) needs it, and only its pieces that are sure to fit
// one: a longer piece breaks between any characters. Pango finds the place of each such
// range from the start of the text, so their number is bounded (`budget`, shared by the
// spans of one text) to keep the layout's cost linear in the text's length.
void protect_tokens(PangoAttrList* attrs, const std::string& text, std::size_t start, double size, double width,
                    bool literal, std::size_t& budget) {
  const std::string_view span = std::string_view(text).substr(start);
  const auto per_line = static_cast<std::size_t>(std::max(0.0, std::floor(width / size)));
  for (const auto& [from, to] : unbreakable_ranges(span, per_line + 1, literal)) {
    if (budget == 0) return;
    const auto characters = static_cast<std::size_t>(g_utf8_strlen(span.data() + from, static_cast<gssize>(to - from)));
    if (characters > per_line) continue;
    PangoAttribute* attr = pango_attr_allow_breaks_new(FALSE);
    attr->start_index = static_cast<guint>(start + from);
    attr->end_index = static_cast<guint>(start + to);
    pango_attr_list_insert(attrs, attr);
    --budget;
  }
}

// One unit of layout: a line of text, a table row, an image. Only a piece with `split`
// (a table row) may be divided, and only when no frame holds it whole.
struct Piece {
  double height = 0.0;
  std::function<void(cairo_t*, double x, double y)> draw;
  bool keep_with_next = false;  // no frame break between this piece and the next one of its block
  // The part that fits a height and the rest; nothing when not even a line fits.
  std::function<std::optional<std::pair<Piece, Piece>>(double room)> split{};
};

// The laid-out cells of one table row, shared by the parts of a row split across frames.
struct RowContent {
  std::vector<std::vector<Piece>> cells;  // lines per cell; a piece without draw is a spacer
  std::vector<std::vector<double>> tops;  // tops[c][i]: height of the lines of cell c before line i
  std::vector<double> columns;
  std::optional<Color> fill;
  RowContent(std::vector<std::vector<Piece>> cells_in, std::vector<double> columns_in, std::optional<Color> fill_in)
      : cells(std::move(cells_in)), columns(std::move(columns_in)), fill(fill_in) {
    for (const auto& lines : cells) {
      auto& t = tops.emplace_back(1, 0.0);
      for (const auto& line : lines) t.push_back(t.back() + line.height);
    }
  }
};

// The part of a row made of lines [from[c], to[c]) of each cell c, with its padding, fill
// and grid. Its split keeps in the part as many lines of each cell as `room` holds; the
// rest starts with the next line that is not a spacer.
Piece row_piece(std::shared_ptr<const RowContent> row, std::vector<std::size_t> from, std::vector<std::size_t> to) {
  double height = 0.0;
  for (std::size_t c = 0; c < row->cells.size(); ++c)
    height = std::max(height, row->tops[c][to[c]] - row->tops[c][from[c]]);
  height += 2 * cell_pad_y;
  Piece piece;
  piece.height = height;
  piece.draw = [row, from, to, height](cairo_t* cr, double x, double y) {
    double cx = x;
    for (std::size_t c = 0; c < row->columns.size(); ++c) {
      if (row->fill) {
        cairo_set_source_rgb(cr, row->fill->r, row->fill->g, row->fill->b);
        cairo_rectangle(cr, cx, y, row->columns[c], height);
        cairo_fill(cr);
      }
      double ly = y + cell_pad_y;
      for (std::size_t i = from[c]; i < to[c]; ++i) {
        const Piece& line = row->cells[c][i];
        if (line.draw) line.draw(cr, cx + cell_pad_x, ly);
        ly += line.height;
      }
      cx += row->columns[c];
    }
    cairo_set_source_rgb(cr, grid_color.r, grid_color.g, grid_color.b);
    cairo_set_line_width(cr, grid_width);
    cx = x;
    for (double w : row->columns) {
      cairo_rectangle(cr, cx, y, w, height);
      cx += w;
    }
    cairo_stroke(cr);
  };
  piece.split = [row, from, to](double room) -> std::optional<std::pair<Piece, Piece>> {
    const double lines_room = room - 2 * cell_pad_y + 1e-6;
    std::vector<std::size_t> cut = from;
    bool progress = false;
    for (std::size_t c = 0; c < row->cells.size(); ++c) {
      while (cut[c] < to[c] && row->tops[c][cut[c] + 1] - row->tops[c][from[c]] <= lines_room) ++cut[c];
      progress = progress || cut[c] > from[c];
    }
    if (!progress) return std::nullopt;
    std::vector<std::size_t> next = cut;
    for (std::size_t c = 0; c < row->cells.size(); ++c) {
      while (next[c] < to[c] && !row->cells[c][next[c]].draw) ++next[c];
    }
    return std::pair{row_piece(row, from, cut), row_piece(row, next, to)};
  };
  return piece;
}

struct Measured {
  std::vector<Piece> pieces;
  double space_before = 0.0, space_after = 0.0;
  bool keep_with_next = false;  // no frame break between the last piece and the next block
  int outline_level = 0;        // headings only
  std::string outline_title;
  // A table's header rows, drawn again at the top of every frame it continues into, and
  // the index of its first body row.
  std::vector<Piece> repeated;
  std::size_t body_start = 0;
};

// A paragraph of at most this many lines beside a table or below an image is its caption and
// goes with it whole; a longer one keeps only two lines with it.
constexpr std::size_t caption_lines = 5;

// The largest share of a frame's height that a section kept whole may take; a longer one
// flows as its blocks allow.
constexpr double short_section_share = 1.0 / 3.0;

void keep_lines(std::vector<Piece>& pieces, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i + 1 < to && i + 1 < pieces.size(); ++i) pieces[i].keep_with_next = true;
}

struct Rect {
  double x, y, w, h;  // points, y downwards from the page top
};

struct TextStyle {
  double size = body_size;
  double leading = body_leading;
  bool bold = false;
  bool justify = false;
  Color color = text_color;
};

// The texts of every span of `document` that may be hyphenated (images and literals left out).
std::vector<std::string_view> document_texts(const Document& document) {
  std::vector<std::string_view> texts;
  const auto add = [&](const Inline& spans) {
    for (const Span& span : spans) {
      if (span.kind != SpanKind::image && span.kind != SpanKind::literal) texts.push_back(span.text);
    }
  };
  for (const Block& block : document.blocks) {
    if (const auto* b = std::get_if<Heading>(&block)) add(b->title);
    if (const auto* b = std::get_if<Paragraph>(&block)) add(b->content);
    if (const auto* b = std::get_if<LineBlock>(&block)) {
      for (const Inline& line : b->lines) add(line);
    }
    if (const auto* b = std::get_if<Table>(&block)) {
      for (const auto& row : b->rows) {
        for (const TableCell& cell : row) {
          for (const Inline& paragraph : cell.paragraphs) add(paragraph);
        }
      }
    }
  }
  return texts;
}

std::string plain_text(const Inline& spans) {
  std::string out;
  for (const auto& span : spans) {
    if (span.kind != SpanKind::image) out += span.text;
  }
  return out;
}

std::string iso_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

cairo_status_t write_to_stream(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- renderer

class Renderer {
 public:
  // `pass_through`: PNG pixel data taken into the PDF as it is where the PNG allows.
  Renderer(const Document& document, const RenderOptions& options, std::ostream& out, bool pass_through)
      : document_(document),
        options_(options),
        sheet_(load_style_sheet(options.stylesheets, options.style_path, options.font_path, options.dpi)),
        fonts_(sheet_),
        out_(out),
        pass_through_(pass_through) {}

  // False, with nothing written, when the PNG pixel data could not be put into the PDF.
  bool run() {
    const PageSetup& page = sheet_.page;
    // Written into memory first: the stand-ins of PNG images are swapped for their pixels
    // on the way out.
    surface_.reset(cairo_pdf_surface_create_for_stream(write_to_stream, &pdf_, page.width, page.height));
    cr_.reset(cairo_create(surface_.get()));
    write_metadata();

    context_.reset(pango_font_map_create_context(fonts_.font_map()), GObjectDeleter());
    plot::set_up_text_context(context_.get());
    pango_cairo_context_set_shape_renderer(context_.get(), render_shape, nullptr, nullptr);
    pango_cairo_update_context(cr_.get(), context_.get());

    template_ = &sheet_.templates.front();
    const auto& blocks = document_.blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (const auto* page_break = std::get_if<PageBreak>(&blocks[i])) {
        apply_page_break(*page_break);
        measured_.clear();  // the next template's frames may be of another width
        continue;
      }
      place(i);
      measured_.erase(i);
    }
    if (pages_ == 0 && !page_open_) ensure_page();  // an empty document still has one page
    if (page_open_) finish_page();
    cr_.reset();
    cairo_surface_finish(surface_.get());
    const cairo_status_t status = cairo_surface_status(surface_.get());
    surface_.reset();
    if (status == CAIRO_STATUS_WRITE_ERROR)
      throw _expected_error(OSError("cannot write the PDF: the output stream failed"));
    if (status != CAIRO_STATUS_SUCCESS)
      throw RuntimeError(std::string("cannot write the PDF: ") + cairo_status_to_string(status));
    return write_out();
  }

 private:
  // ------------------------------------------------------------ pages and frames

  std::vector<Rect> frames_of(const PageTemplate& tpl, int page_number) const {
    const PageSetup& p = sheet_.page;
    const bool odd = page_number % 2 == 1;
    const double left = p.margin_left + (odd ? p.margin_gutter : 0.0);
    const double area_w = p.width - p.margin_left - p.margin_right - p.margin_gutter;
    const double area_h = p.height - p.margin_top - p.margin_bottom;
    std::vector<Rect> rects;
    for (const auto& f : tpl.frames) {
      const double w = to_points(f.width, options_.dpi, area_w);
      const double h = to_points(f.height, options_.dpi, area_h);
      const double x = left + to_points(f.x, options_.dpi, area_w);
      const double y_from_bottom = p.margin_bottom + to_points(f.y, options_.dpi, area_h);
      rects.push_back({x, p.height - y_from_bottom - h, w, h});
    }
    return rects;
  }

  double frame_width() const {
    if (page_open_) return frames_[frame_index_].w;
    return frames_of(*template_, pages_ + 1).front().w;
  }
  double frame_height() const {
    if (page_open_) return frames_[frame_index_].h;
    return frames_of(*template_, pages_ + 1).front().h;
  }
  const Rect& frame() const { return frames_[frame_index_]; }
  double frame_bottom() const { return frame().y + frame().h; }
  bool at_frame_top() const { return y_ <= frame().y; }

  void ensure_page() {
    if (page_open_) return;
    frames_ = frames_of(*template_, pages_ + 1);
    frame_index_ = 0;
    y_ = frames_.front().y;
    pending_space_ = 0.0;
    page_open_ = true;
  }

  void finish_page() {
    cairo_show_page(cr_.get());
    page_open_ = false;
    ++pages_;
  }

  void next_frame() {
    if (frame_index_ + 1 < frames_.size()) {
      ++frame_index_;
      y_ = frame().y;
      pending_space_ = 0.0;
      return;
    }
    finish_page();
    ensure_page();
  }

  void apply_page_break(const PageBreak& page_break) {
    if (page_open_) finish_page();
    if (page_break.template_name.empty()) return;
    for (const auto& tpl : sheet_.templates) {
      if (tpl.name == page_break.template_name) {
        template_ = &tpl;
        return;
      }
    }
    fail("unknown page template \"" + page_break.template_name + "\"");
  }

  Measured& measure_at(std::size_t i) {
    auto it = measured_.find(i);
    if (it != measured_.end()) return it->second;
    const auto& blocks = document_.blocks;
    Measured m = measure(blocks[i], frame_width());
    const bool table_next = i + 1 < blocks.size() && std::holds_alternative<Table>(blocks[i + 1]);
    const bool image_before = i > 0 && std::holds_alternative<Image>(blocks[i - 1]);
    const bool paragraph_next = i + 1 < blocks.size() && std::holds_alternative<Paragraph>(blocks[i + 1]);
    if (std::holds_alternative<Paragraph>(blocks[i]) && !m.pieces.empty()) {
      const std::size_t n = m.pieces.size();
      if (table_next) {  // the caption above a table
        keep_lines(m.pieces, n <= caption_lines ? 0 : n - 2, n);
        m.keep_with_next = true;
      }
      if (image_before) keep_lines(m.pieces, 0, n <= caption_lines ? n : 2);  // the caption below an image
    }
    if (std::holds_alternative<Image>(blocks[i]) && paragraph_next) m.keep_with_next = true;
    Measured& placed = measured_.emplace(i, std::move(m)).first->second;
    if (std::holds_alternative<Heading>(blocks[i])) keep_short_section(i);
    return placed;
  }

  // A short section, a heading and the blocks up to the next heading or page break that
  // together take at most `short_section_share` of a frame, is not split over two frames:
  // a heading with an image and the few lines that read with it (the rating of an aspect,
  // its bar and its two sentences) stays one unit.
  void keep_short_section(std::size_t heading) {
    const auto& blocks = document_.blocks;
    std::size_t end = heading + 1;
    while (end < blocks.size() && !std::holds_alternative<Heading>(blocks[end]) &&
           !std::holds_alternative<PageBreak>(blocks[end]))
      ++end;
    if (end == heading + 1) return;  // a heading alone already goes with what follows
    const double limit = short_section_share * frame_height();
    double height = 0.0;
    for (std::size_t k = heading; k < end; ++k) {
      const Measured& m = measure_at(k);
      if (k > heading) height += std::max(m.space_before, measured_.at(k - 1).space_after);
      for (const Piece& piece : m.pieces) height += piece.height;
      if (height > limit) return;
    }
    for (std::size_t k = heading; k < end; ++k) {
      Measured& m = measured_.at(k);
      keep_lines(m.pieces, 0, m.pieces.size());
      if (k + 1 < end) m.keep_with_next = true;
    }
  }

  // Height of the run of pieces from piece `k` of block `i` that must share a frame: up to
  // the first piece that may end a frame, continuing into later blocks (with the space
  // between them) past blocks kept with the next.
  double group_height(std::size_t i, std::size_t k) {
    const auto& blocks = document_.blocks;
    double height = 0.0;
    for (;;) {
      const Measured& m = measure_at(i);
      for (; k < m.pieces.size(); ++k) {
        height += m.pieces[k].height;
        if (!m.pieces[k].keep_with_next && k + 1 < m.pieces.size()) return height;
      }
      if (!m.keep_with_next || i + 1 >= blocks.size() || std::holds_alternative<PageBreak>(blocks[i + 1])) {
        return height;
      }
      ++i;
      k = 0;
      height += std::max(measure_at(i).space_before, m.space_after);
    }
  }

  void place(std::size_t i) {
    ensure_page();
    const Measured& block = measure_at(i);
    const double space = std::max(block.space_before, pending_space_);
    bool first = true;
    for (std::size_t k = 0; k < block.pieces.size(); ++k) {
      const Piece& piece = block.pieces[k];
      const bool in_body = !block.repeated.empty() && k >= block.body_start;
      const double gap = first && !at_frame_top() ? space : 0.0;
      const bool group_start = first || !block.pieces[k - 1].keep_with_next;
      const double needed = group_start ? group_height(i, k) : piece.height;
      double room = frame().h;
      if (in_body) {
        for (const auto& r : block.repeated) room -= r.height;
      }
      // Move on when the piece does not fit, or when the group it starts does not fit but
      // would in a fresh frame. A row that no frame holds starts where it is.
      const bool fits = y_ + gap + piece.height <= frame_bottom() + 1e-6;
      const bool group_fits = y_ + gap + needed <= frame_bottom() + 1e-6;
      const bool oversized = piece.split && piece.height > room + 1e-6;
      if (!at_frame_top() && !oversized && (!fits || (!group_fits && needed <= room + 1e-6))) {
        next_frame_of(block, in_body);
      } else {
        y_ += gap;
      }
      if (first && block.outline_level > 0) add_outline(block, y_);
      first = false;
      // A row taller than the room left fills it and continues in the next frames.
      std::optional<Piece> rest;
      const Piece* current = &piece;
      bool fresh = at_frame_top();
      bool stuck = false;  // not even one line of the row fits a fresh frame
      while (current->split && y_ + current->height > frame_bottom() + 1e-6) {
        auto parts = current->split(frame_bottom() - y_);
        if (parts) {
          parts->first.draw(cr_.get(), frame().x, y_);
          rest = std::move(parts->second);
          current = &*rest;
        } else if (fresh) {
          stuck = true;
          break;
        }
        next_frame_of(block, in_body);
        fresh = true;
      }
      if (stuck || current->height > frame().h + 1e-6) {
        char message[128];
        std::snprintf(message, sizeof message, "a text line is taller than its frame (%.1f pt > %.1f pt)",
                      current->height, frame().h);
        fail(message);
      }
      current->draw(cr_.get(), frame().x, y_);
      y_ += current->height;
    }
    pending_space_ = block.space_after;
  }

  // The next frame, with the table's repeated header rows drawn at its top for a body row.
  void next_frame_of(const Measured& block, bool in_body) {
    next_frame();
    if (!in_body) return;
    for (const auto& r : block.repeated) {
      r.draw(cr_.get(), frame().x, y_);
      y_ += r.height;
    }
  }

  void add_outline(const Measured& block, double y) {
    while (!outline_parents_.empty() && outline_parents_.back().first >= block.outline_level) {
      outline_parents_.pop_back();
    }
    const int parent = outline_parents_.empty() ? CAIRO_PDF_OUTLINE_ROOT : outline_parents_.back().second;
    char link[64];
    std::snprintf(link, sizeof link, "page=%d pos=[%.2f %.2f]", pages_ + 1, frame().x, y);
    const int id = cairo_pdf_surface_add_outline(surface_.get(), parent, block.outline_title.c_str(), link,
                                                 CAIRO_PDF_OUTLINE_FLAG_OPEN);
    outline_parents_.emplace_back(block.outline_level, id);
  }

  void write_metadata() {
    const Metadata& m = options_.metadata;
    auto set = [&](cairo_pdf_metadata_t key, const std::string& value) {
      if (!value.empty()) cairo_pdf_surface_set_metadata(surface_.get(), key, value.c_str());
    };
    std::string title = m.title;
    for (std::size_t i = 0; title.empty() && i < document_.blocks.size(); ++i) {
      if (const auto* heading = std::get_if<Heading>(&document_.blocks[i])) {
        for (const Span& span : heading->title)
          if (span.kind != SpanKind::image) title += span.text;
      }
    }
    set(CAIRO_PDF_METADATA_TITLE, title);
    set(CAIRO_PDF_METADATA_AUTHOR, m.author.empty() ? m.creator : m.author);
    set(CAIRO_PDF_METADATA_SUBJECT, m.subject);
    set(CAIRO_PDF_METADATA_CREATOR, m.creator);
    if (m.creation_date) set(CAIRO_PDF_METADATA_CREATE_DATE, iso_date(*m.creation_date));
  }

  // ------------------------------------------------------------ images

  const LoadedImage& load_image(const std::string& path) {
    const auto resolved = allowed_image_path(path, options_.allowed_image_dirs, true);
    if (!resolved) fail("image path \"" + path + "\" is outside the allowed image directories");
    auto it = images_.find(resolved->string());
    if (it != images_.end()) return *it->second;
    std::string bytes;
    {
      std::ifstream in(*resolved, std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      bytes = std::move(read).str();
      if (!in || bytes.size() < 8 || std::string_view(bytes).substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        fail("image file \"" + path + "\" is not a PNG file");
      }
    }
    // A file with the same bytes as one placed before is that image again: embedded once.
    const std::size_t content = std::hash<std::string_view>{}(bytes);
    for (auto [at, end] = by_content_.equal_range(content); at != end; ++at) {
      std::ifstream in(at->second.first, std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      if (in && read.view() == bytes) return *(images_[resolved->string()] = at->second.second);
    }
    auto placed = std::make_shared<LoadedImage>();
    LoadedImage& image = *placed;
    images_.emplace(resolved->string(), placed);
    by_content_.emplace(content, std::make_pair(*resolved, placed));
    const auto layout = pass_through_ ? detail::passthrough_layout(bytes) : std::nullopt;
    if (layout) {
      // Opaque by its colour type. cairo embeds the stand-in, which the PNG's own
      // compressed pixels replace when the PDF is written out; the placeholder surface is
      // only drawn to set the image's place, so a tiny one serves (cairo copies every
      // image it is given, a full-size one would cost the raster's memory again).
      const std::string token = marker() + std::to_string(passthrough_.size());
      passthrough_.push_back({detail::stand_in_jpeg(token, *layout), *resolved, *layout});
      SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::min(layout->width, placeholder_size),
                                                    std::min(layout->height, placeholder_size)));
      if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        fail("cannot read the image file \"" + path +
             "\": " + cairo_status_to_string(cairo_surface_status(surface.get())));
      }
      auto* jpeg = new std::string(passthrough_.back().stand_in);
      const cairo_status_t attached = cairo_surface_set_mime_data(
          surface.get(), CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(),
          [](void* data) { delete static_cast<std::string*>(data); }, jpeg);
      if (attached != CAIRO_STATUS_SUCCESS) {
        delete jpeg;
        fail("cannot read the image file \"" + path + "\": " + cairo_status_to_string(attached));
      }
      image.width = layout->width;
      image.height = layout->height;
      image.surface = std::move(surface);
      return image;
    }
    SurfacePtr surface(cairo_image_surface_create_from_png(resolved->c_str()));
    const cairo_status_t status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
      fail("cannot read the image file \"" + path + "\": " + cairo_status_to_string(status));
    }
    image.width = cairo_image_surface_get_width(surface.get());
    image.height = cairo_image_surface_get_height(surface.get());
    if (image.width <= 0 || image.height <= 0) fail("the image file \"" + path + "\" has no pixels");
    image.transparent = fully_transparent(surface.get());
    image.surface = std::move(surface);
    return image;
  }

  // The start of every stand-in token of this document: random, so that nothing else in
  // the PDF reads as one.
  const std::string& marker() {
    if (marker_.empty()) {
      std::random_device random;
      marker_ = "kalvorcore-png-";
      for (int i = 0; i < 4; ++i) marker_ += fmt::format("{:08x}", random());
      marker_ += "-";
    }
    return marker_;
  }

  bool write_out() {
    if (passthrough_.empty()) {
      out_.write(pdf_.data(), static_cast<std::streamsize>(pdf_.size()));
    } else {
      if (const auto filter = detail::cairo_output_filter()) filter(pdf_);
      if (!detail::write_with_png_streams(pdf_, passthrough_, out_)) return false;
    }
    if (!out_.good()) throw _expected_error(OSError("cannot write the PDF: the output stream failed"));
    return true;
  }

  // Width in points: as given, else the pixel width at the dpi setting.
  double image_width(const ImageSpec& spec, const LoadedImage& image, double frame_w) const {
    if (spec.width) return to_points(*spec.width, options_.dpi, frame_w);
    return image.width * 72.0 / options_.dpi;
  }

  // ------------------------------------------------------------ text

  // Lines of one paragraph set at `width`; each piece draws one line.
  std::vector<Piece> text_lines(const Inline& spans, const TextStyle& style, double width) {
    PangoFontDescription* base = fonts_.description(style.bold ? FontRole::bold : FontRole::regular, style.size);
    PangoFontMetrics* metrics = pango_context_get_metrics(context_.get(), base, nullptr);
    const double ascent = pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE);
    pango_font_metrics_unref(metrics);

    const bool hyphenate = style.justify && !options_.hyphenation_language.empty();
    std::size_t protect_budget = 1000;
    std::string text;
    PangoAttrList* attrs = pango_attr_list_new();
    // Words broken for lack of room (long fingerprints) get no hyphen: the text stays as
    // written. Words hyphenated from the dictionary show a hyphen where they break.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    for (const auto& span : spans) {
      const auto start = static_cast<guint>(text.size());
      if (span.kind == SpanKind::image) {
        const LoadedImage& image = load_image(span.image.path);
        auto shape = std::make_unique<InlineImage>();
        shape->image = &image;
        shape->width = std::min(image_width(span.image, image, width), width);
        shape->height = image.transparent ? 0.0 : shape->width * image.height / image.width;
        switch (span.image.align) {
          case ImageAlign::top:
            shape->top = -ascent;
            break;
          case ImageAlign::middle:
            shape->top = -0.25 * style.size - shape->height / 2;
            break;
          default:
            shape->top = -shape->height;
            break;
        }
        text += "\xEF\xBF\xBC";  // U+FFFC, the object replacement character
        PangoRectangle rect{0, static_cast<int>(std::lround(shape->top * PANGO_SCALE)),
                            static_cast<int>(std::lround(shape->width * PANGO_SCALE)),
                            static_cast<int>(std::lround(shape->height * PANGO_SCALE))};
        PangoAttribute* attr = pango_attr_shape_new_with_data(&rect, &rect, shape.get(), nullptr, nullptr);
        attr->start_index = start;
        attr->end_index = static_cast<guint>(text.size());
        pango_attr_list_insert(attrs, attr);
        shapes_.push_back(std::move(shape));
        continue;
      }
      const bool literal = span.kind == SpanKind::literal;
      if (hyphenate && !literal) {
        std::vector<std::pair<std::size_t, std::size_t>> words;
        text += insert_soft_hyphens(span.text, hyphenator_, &words);
        for (const auto& [from, to] : words) {
          PangoAttribute* attr = pango_attr_insert_hyphens_new(TRUE);
          attr->start_index = start + static_cast<guint>(from);
          attr->end_index = start + static_cast<guint>(to);
          pango_attr_list_change(attrs, attr);
        }
      } else {
        text += span.text;
      }
      protect_tokens(attrs, text, start, style.size, width, literal, protect_budget);
      if (span.kind == SpanKind::text || literal) continue;
      const bool bold = style.bold || span.kind == SpanKind::strong;
      const bool italic = span.kind == SpanKind::emphasis;
      const FontRole role = bold && italic ? FontRole::bold_italic
                            : bold         ? FontRole::bold
                            : italic       ? FontRole::italic
                                           : FontRole::regular;
      PangoFontDescription* desc = fonts_.description(role, style.size);
      PangoAttribute* attr = pango_attr_font_desc_new(desc);
      pango_font_description_free(desc);
      attr->start_index = start;
      attr->end_index = static_cast<guint>(text.size());
      pango_attr_list_insert(attrs, attr);
    }
    bound_runs(attrs, text);
    LayoutPtr layout(pango_layout_new(context_.get()), GObjectDeleter());
    pango_layout_set_font_description(layout.get(), base);
    const int layout_width = static_cast<int>(std::floor(width * PANGO_SCALE));
    pango_layout_set_width(layout.get(), layout_width);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
    pango_font_description_free(base);
    plot::warn_missing_glyphs(layout.get(), warned_);

    std::vector<Piece> pieces;
    const int max_gap = static_cast<int>(std::lround(max_word_gap_em * style.size * PANGO_SCALE));
    PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line(iter);
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      const double top = logical.y / double(PANGO_SCALE);
      const double natural = logical.height / double(PANGO_SCALE);
      const double baseline = pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE) - top;
      const double height = std::max(style.leading, natural);
      const double baseline_offset = baseline + (height - natural) / 2;
      const double x_offset = logical.x / double(PANGO_SCALE);
      // The last line of a paragraph stays ragged.
      if (style.justify && !pango_layout_iter_at_last_line(iter)) justify_line(line, text, layout_width, max_gap);
      const Color color = style.color;
      pieces.push_back({height, [layout, line, baseline_offset, x_offset, color](cairo_t* cr, double x, double y) {
                          cairo_set_source_rgb(cr, color.r, color.g, color.b);
                          cairo_move_to(cr, x + x_offset, y + baseline_offset);
                          pango_cairo_show_layout_line(cr, line);
                        }});
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return pieces;
  }

  // ------------------------------------------------------------ blocks

  // Sets a block at `width`. A block that continues into a frame of another width keeps
  // the width it was set at.
  Measured measure(const Block& block, double width) {
    Measured m;
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, Heading>) {
            const HeadingLook look = heading_look(b.level);
            TextStyle style;
            style.size = body_size * look.scale;
            style.leading = style.size * 1.2;
            style.bold = true;
            style.color = heading_color;
            m.pieces = text_lines(b.title, style, width);
            m.space_before = look.before;
            m.space_after = look.after;
            m.keep_with_next = true;
            keep_lines(m.pieces, 0, m.pieces.size());
            m.outline_level = b.level;
            m.outline_title = plain_text(b.title);
          } else if constexpr (std::is_same_v<T, Paragraph>) {
            TextStyle style;
            style.justify = sheet_.justify_body;
            m.pieces = text_lines(b.content, style, width);
            m.space_after = paragraph_space;
            // No line alone at a frame's foot or head: two lines at least on either side of
            // a break, so a paragraph of two or three lines stays whole.
            const std::size_t n = m.pieces.size();
            keep_lines(m.pieces, 0, std::min<std::size_t>(n, 2));
            if (n >= 2) keep_lines(m.pieces, n - 2, n);
          } else if constexpr (std::is_same_v<T, LineBlock>) {
            for (const auto& line : b.lines) {
              if (line.empty()) {
                m.pieces.push_back({body_leading, [](cairo_t*, double, double) {}});
                continue;
              }
              auto lines = text_lines(line, TextStyle{}, width);
              m.pieces.insert(m.pieces.end(), lines.begin(), lines.end());
            }
          } else if constexpr (std::is_same_v<T, Image>) {
            m.pieces.push_back(image_piece(b.image, width));
            m.space_before = image_space;
            m.space_after = image_space;
          } else if constexpr (std::is_same_v<T, Table>) {
            m.pieces = table_rows(b, width);
            // The header and the first two body rows start the table together; the last
            // body row does not stand alone.
            const auto header = static_cast<std::size_t>(std::clamp<int>(b.header_rows, 0, int(m.pieces.size())));
            keep_lines(m.pieces, 0, std::min(m.pieces.size(), header + 2));
            if (m.pieces.size() >= header + 2) m.pieces[m.pieces.size() - 2].keep_with_next = true;
            if (options_.repeat_table_rows && header > 0 && header < m.pieces.size()) {
              m.repeated.assign(m.pieces.begin(), m.pieces.begin() + static_cast<std::ptrdiff_t>(header));
              m.body_start = header;
            }
            m.space_before = table_space;
            m.space_after = table_space;
          }
        },
        block);
    return m;
  }

  Piece image_piece(const ImageSpec& spec, double frame_w) {
    const LoadedImage& image = load_image(spec.path);
    double w = image_width(spec, image, frame_w);
    double h = w * image.height / image.width;
    // "shrink" fit: never wider than the frame, never taller than any frame of the template.
    double frame_h = std::numeric_limits<double>::infinity();
    for (const auto& r : frames_of(*template_, pages_ + 1)) frame_h = std::min(frame_h, r.h);
    if (w > frame_w) {
      h *= frame_w / w;
      w = frame_w;
    }
    if (h > frame_h) {
      w *= frame_h / h;
      h = frame_h;
    }
    double dx = 0.0;
    if (spec.align == ImageAlign::center) dx = (frame_w - w) / 2;
    if (spec.align == ImageAlign::right) dx = frame_w - w;
    const LoadedImage* img = &image;
    return {h, [img, dx, w, h](cairo_t* cr, double x, double y) { draw_image(cr, *img, x + dx, y, w, h); }};
  }

  std::vector<Piece> table_rows(const Table& table, double width) {
    double total = 0;
    for (int w : table.widths) total += w;
    std::vector<double> columns;
    for (int w : table.widths) columns.push_back(width * w / total);
    std::vector<Piece> rows;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const bool header = static_cast<int>(r) < table.header_rows;
      const std::size_t body_index =
          r - static_cast<std::size_t>(std::min<int>(static_cast<int>(r), table.header_rows));
      const bool striped = !header && body_index % 2 == 1;
      TextStyle style;
      style.bold = header;
      std::vector<std::vector<Piece>> cells;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<Piece> lines;
        const auto& paragraphs = table.rows[r][c].paragraphs;
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
          if (p > 0) lines.push_back({cell_paragraph_gap, {}});  // a spacer: no draw
          for (auto& line : text_lines(paragraphs[p], style, std::max(1.0, columns[c] - 2 * cell_pad_x))) {
            lines.push_back(std::move(line));
          }
        }
        cells.push_back(std::move(lines));
      }
      const std::optional<Color> fill = header    ? std::optional(header_fill)
                                        : striped ? std::optional(stripe_fill)
                                                  : std::nullopt;
      auto content = std::make_shared<RowContent>(std::move(cells), columns, fill);
      const std::vector<std::size_t> none(columns.size(), 0);
      std::vector<std::size_t> all;
      for (const auto& lines : content->cells) all.push_back(lines.size());
      rows.push_back(row_piece(content, none, all));
      rows.back().height = std::max(rows.back().height, body_leading + 2 * cell_pad_y);
    }
    return rows;
  }

  const Document& document_;
  const RenderOptions& options_;
  StyleSheet sheet_;
  FontSet fonts_;
  std::ostream& out_;
  std::string pdf_;  // what cairo writes; outlives the surface, which may still write when released
  SurfacePtr surface_;
  CairoPtr cr_;
  std::shared_ptr<PangoContext> context_;
  bool pass_through_;
  std::map<std::string, std::shared_ptr<const LoadedImage>> images_;  // by resolved path
  // Every image placed, by a hash of its file's bytes: the file and the image.
  std::multimap<std::size_t, std::pair<std::filesystem::path, std::shared_ptr<const LoadedImage>>> by_content_;
  std::vector<std::unique_ptr<InlineImage>> shapes_;
  std::map<std::size_t, Measured> measured_;  // blocks measured ahead of placing them
  Hyphenator hyphenator_{options_.hyphenation_language, document_texts(document_)};
  std::set<std::uint32_t> warned_;  // characters without a glyph, logged once
  std::vector<detail::PngImage> passthrough_;
  std::string marker_;

  const PageTemplate* template_ = nullptr;
  std::vector<Rect> frames_;
  std::size_t frame_index_ = 0;
  double y_ = 0.0;
  double pending_space_ = 0.0;
  bool page_open_ = false;
  int pages_ = 0;
  std::vector<std::pair<int, int>> outline_parents_;
};

}  // namespace

void render_pdf(const Document& document, const RenderOptions& options, std::ostream& out) {
  if (!(options.dpi > 0) || !std::isfinite(options.dpi)) fail("the dpi setting must be a positive number");
  if (Renderer(document, options, out, true).run()) return;
  // Cairo wrote a file that the pixel data cannot be put into: every image is decoded and
  // compressed again instead, which costs time but gives the same pixels.
  log::info("Generate PDF file: the PDF's layout does not take the PNG data as it is; images are decoded instead");
  Renderer(document, options, out, false).run();  // nothing to put into the file: always written
}

void load_renderer() { load_font_stack(); }

}  // namespace kalvorcore::rstpdf
