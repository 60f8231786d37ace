#pragma once

// How text is laid out for charts and PDF pages alike (internal; pango types are only
// declared here, so this header stays light).

typedef struct _PangoContext PangoContext;

namespace kalvorcore::plot {

// Sets `ctx` up for device-independent text: 72 units per inch (one unit per point),
// unhinted outlines and metrics, grey antialiasing, and glyph positions kept fractional.
// Pango rounds glyph positions to whole units by default, which at 72 units per inch
// snaps every glyph to a whole point and makes letter and word spacing uneven.
// Call it before laying out and again after anything that resets the context's font
// options (pango_cairo_update_context keeps them).
void set_up_text_context(PangoContext* ctx);

}  // namespace kalvorcore::plot
