#include "kalvorcore/platform/plot/text_context.hpp"

#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <mutex>

#include "kalvorcore/log.hpp"

namespace kalvorcore::plot {

void set_up_text_context(PangoContext* ctx) {
  static cairo_font_options_t* const options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    return o;
  }();
  pango_cairo_context_set_resolution(ctx, 72.0);
  pango_cairo_context_set_font_options(ctx, options);
  pango_context_set_round_glyph_positions(ctx, FALSE);
}

std::string describe_character(std::uint32_t c) {
  char utf8[8] = {};
  g_unichar_to_utf8(c, utf8);
  return fmt::format("U+{:04X} '{}'", c, utf8);
}

void warn_missing_glyphs(PangoLayout* layout, std::set<std::uint32_t>& warned) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    const PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    if (run == nullptr) continue;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyph glyph = run->glyphs->glyphs[i].glyph;
      if ((glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0 || glyph == PANGO_GLYPH_EMPTY) continue;
      const std::uint32_t c = glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
      // Controls and format characters (soft hyphens, zero-width spaces) print nothing anyway.
      const GUnicodeType type = g_unichar_type(c);
      if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT) continue;
      if (!warned.insert(c).second) continue;
      log::warning("No embedded font has a glyph for the character " + describe_character(c) +
                   "; it prints as a box showing its code.");
    }
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
}

void warn_missing_glyphs(PangoLayout* layout) {
  static std::mutex mutex;
  static std::set<std::uint32_t> warned;
  const std::lock_guard lock(mutex);
  warn_missing_glyphs(layout, warned);
}

}  // namespace kalvorcore::plot
