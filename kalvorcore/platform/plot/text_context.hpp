#pragma once

// How text is laid out for charts and PDF pages alike (internal; pango types are only
// declared here, so this header stays light).

#include <cstdint>
#include <set>
#include <string>

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace kalvorcore::plot {

// Sets `ctx` up for device-independent text: 72 units per inch (one unit per point),
// unhinted outlines and metrics, grey antialiasing, and glyph positions kept fractional.
// Pango rounds glyph positions to whole units by default, which at 72 units per inch
// snaps every glyph to a whole point and makes letter and word spacing uneven.
// Call it before laying out and again after anything that resets the context's font
// options (pango_cairo_update_context keeps them).
void set_up_text_context(PangoContext* ctx);

// The faces that stand in, in this order, for characters the text's own face lacks:
// DejaVu Sans (Latin, Greek, Cyrillic and most symbols, such as the check mark) and
// WenQuanYi Micro Hei (Chinese, Japanese and Korean). Both come from Debian packages
// (fonts-dejavu-core, fonts-wqy-microhei) and are found through fontconfig at run time.
inline constexpr const char* fallback_families = "DejaVu Sans,WenQuanYi Micro Hei";

// Logs one warning for each character of `layout` that no face could draw (pango prints a
// box with its code instead) and that `warned` does not hold yet; adds it to `warned`.
void warn_missing_glyphs(PangoLayout* layout, std::set<std::uint32_t>& warned);
// The same with one set for the whole process, for charts.
void warn_missing_glyphs(PangoLayout* layout);

// "U+6D4B '测'": how a warning names a character.
std::string describe_character(std::uint32_t c);

}  // namespace kalvorcore::plot
