#pragma once

// How text is laid out for charts and PDF pages alike (internal; pango types are only
// declared here, so this header stays light).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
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
// DejaVu Sans (Latin, Greek, Cyrillic and most symbols, such as the check mark),
// WenQuanYi Micro Hei (Chinese, Japanese and Korean), Symbola (emoji up to Unicode 10,
// pictographs and the symbol blocks, outlines that cairo embeds as subsets like any other
// face) and last Noto Color Emoji (the emoji Symbola lacks, colour bitmaps that cairo puts
// into a PDF as images). All come from Debian packages (fonts-dejavu-core,
// fonts-wqy-microhei, fonts-symbola, fonts-noto-color-emoji) and are found through
// fontconfig at run time. Charts are set in these faces alone.
inline constexpr const char* fallback_families = "DejaVu Sans,WenQuanYi Micro Hei,Symbola,Noto Color Emoji";

// The font map of the calling thread: a private fontconfig configuration holding the
// fallback faces (looked up once per process) and the files add_font_files gave it, so
// that no other system font can stand in for a missing one. Pango objects belong to one
// thread, so each drawing thread has a map of its own, made on its first use and shared
// by all its charts and PDF pages; it is kept until the outermost FontScope open on the
// thread closes, or, used outside any, until the thread ends. Throws ImportError where
// pango makes no font map for FreeType fonts.
PangoFontMap* thread_font_map();

// Adds font files to the calling thread's font map (a file it holds already is skipped).
// Throws ValueError (expected) naming a file that fontconfig cannot read as a font.
void add_font_files(const std::vector<std::string>& files);

// Keeps the calling thread's font map, with the files added to it, for as long as the
// outermost scope on the thread is open (a report: its charts, then its PDF), and drops
// them when that scope closes.
class FontScope {
 public:
  FontScope();
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

// A context of the calling thread's font map, set up by set_up_text_context, for
// measuring text; it lives as long as the map.
PangoContext* thread_text_context();

// Pango (1.50) looks each new font up on two threads of its own whose names glib cannot
// set (they are longer than 15 bytes), so they keep the name of the thread that starts
// them. From this call on, the calling thread takes `name` (at most 15 bytes, a string
// literal) while a FontLookupName lives, and so do the lookup threads started meanwhile;
// nullptr (the default) leaves its name alone.
void name_font_lookups(const char* name);

// Around pango calls that may look fonts up (laying text out, loading a font).
class FontLookupName {
 public:
  FontLookupName();
  ~FontLookupName();
  FontLookupName(const FontLookupName&) = delete;
  FontLookupName& operator=(const FontLookupName&) = delete;

 private:
  char own_[16] = {};
  bool named_ = false;
};

// Logs one warning for each character of `layout` that no face could draw (pango prints a
// box with its code instead) and that `warned` does not hold yet; adds it to `warned`.
void warn_missing_glyphs(PangoLayout* layout, std::set<std::uint32_t>& warned);
// The same with one set for the whole process, for charts.
void warn_missing_glyphs(PangoLayout* layout);

// "U+6D4B '测'": how a warning names a character.
std::string describe_character(std::uint32_t c);

}  // namespace kalvorcore::plot
