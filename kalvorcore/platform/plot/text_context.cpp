#include "kalvorcore/platform/plot/text_context.hpp"

#include <pango/pangocairo.h>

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

}  // namespace kalvorcore::plot
