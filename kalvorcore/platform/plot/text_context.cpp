#include "kalvorcore/platform/plot/text_context.hpp"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::plot {

namespace {

// The system's rule that scales a bitmap face (the colour emoji) to the size asked for, as
// fontconfig installs it; a configuration of our own starts without rules, and cairo would then
// draw such glyphs at the size of their bitmaps (136 pixels, as many points in a PDF) and lose
// the text drawn with them. Null where the rule is not installed.
const FcChar8* bitmap_scaling_rule() {
  static FcChar8* const path = FcConfigGetFilename(nullptr, reinterpret_cast<const FcChar8*>("conf.d/10-scale-bitmap-fonts.conf"));
  return path;
}

// The files of the fallback faces on this system, looked up through the system's fontconfig
// configuration (upright and slanted, regular and bold, normal width).
std::vector<std::string> fallback_files() {
  std::vector<std::string> files;
  // The process's current configuration (made from the system's files once per process,
  // as pango's own start-up does): parsing those files again would cost time and memory.
  FcConfig* system = FcConfigReference(nullptr);
  if (system == nullptr) return files;
  const std::string families = fallback_families;
  std::size_t from = 0;
  while (from <= families.size()) {
    const std::size_t comma = std::min(families.find(',', from), families.size());
    const std::string family = families.substr(from, comma - from);
    from = comma + 1;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_FAMILY, FC_WIDTH, FC_WEIGHT, FC_OUTLINE, nullptr);
    FcFontSet* set = FcFontList(system, pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (set == nullptr) continue;
    // The faces of the width nearest to normal (Symbola has only a semi-condensed one).
    std::vector<std::pair<int, std::string>> faces;  // distance from normal width, file
    for (int i = 0; i < set->nfont; ++i) {
      int width = FC_WIDTH_NORMAL, weight = FC_WEIGHT_REGULAR;
      FcPatternGetInteger(set->fonts[i], FC_WIDTH, 0, &width);
      FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
      // A bitmap face only where it can be scaled to the text (see bitmap_scaling_rule).
      FcBool outline = FcTrue;
      FcPatternGetBool(set->fonts[i], FC_OUTLINE, 0, &outline);
      if (!outline && bitmap_scaling_rule() == nullptr) continue;
      if (weight == FC_WEIGHT_REGULAR || weight == FC_WEIGHT_BOOK || weight == FC_WEIGHT_MEDIUM ||
          weight == FC_WEIGHT_BOLD) {
        faces.emplace_back(std::abs(width - FC_WIDTH_NORMAL), reinterpret_cast<const char*>(file));
      }
    }
    FcFontSetDestroy(set);
    int nearest = 0;
    if (!faces.empty()) nearest = std::min_element(faces.begin(), faces.end())->first;
    for (const auto& [distance, file] : faces) {
      if (distance == nearest && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
  }
  FcConfigDestroy(system);
  std::sort(files.begin(), files.end());  // the same faces in the same order on every run
  return files;
}

// An empty configuration but for the bitmap scaling rule, where the system has it.
FcConfig* new_config() {
  FcConfig* c = FcConfigCreate();
  if (c == nullptr) throw ImportError("cannot create a fontconfig configuration");
  if (const FcChar8* rule = bitmap_scaling_rule(); rule != nullptr && !FcConfigParseAndLoad(c, rule, FcFalse)) {
    FcConfigDestroy(c);
    throw ImportError("cannot set up a fontconfig configuration");
  }
  return c;
}

// The fallback faces alone, read once per process and shared by every thread's font map
// (fontconfig configurations may be used from several threads at once).
FcConfig* fallback_config() {
  static FcConfig* const config = [] {
    FcConfig* c = new_config();
    for (const std::string& file : fallback_files()) {
      FcConfigAppFontAddFile(c, reinterpret_cast<const FcChar8*>(file.c_str()));
    }
    return c;
  }();
  return config;
}

// The calling thread's font map and what it was made of.
struct ThreadFonts {
  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;  // of thread_text_context
  std::vector<std::string> files;   // given to add_font_files, in order
  int scopes = 0;

  ~ThreadFonts() { drop(); }

  // The map's configuration: the fallback faces, after the added files' faces if any
  // (read into a configuration of the map's own; the fallback faces are shared with the
  // process-wide one). The font map takes its own reference on it.
  void configure() {
    FcConfig* fallback = fallback_config();
    if (files.empty()) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), fallback);
      return;
    }
    FcConfig* config = new_config();
    for (const std::string& file : files) {
      if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
        FcConfigDestroy(config);
        throw _expected_error(ValueError("cannot load the font file \"" + file + "\""));
      }
    }
    FcFontSet* faces = FcConfigGetFonts(config, FcSetApplication);
    if (const FcFontSet* shared = FcConfigGetFonts(fallback, FcSetApplication); faces != nullptr && shared != nullptr) {
      for (int i = 0; i < shared->nfont; ++i) {
        FcPatternReference(shared->fonts[i]);
        FcFontSetAdd(faces, shared->fonts[i]);
      }
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);
  }

  void drop() {
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
    if (map != nullptr) {
      pango_fc_font_map_shutdown(PANGO_FC_FONT_MAP(map));
      // The font map of this pango version never releases its configuration itself.
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), nullptr);
      g_object_unref(map);
      map = nullptr;
    }
    files.clear();
  }
};

thread_local ThreadFonts thread_fonts;
thread_local const char* lookup_name = nullptr;

}  // namespace

PangoFontMap* thread_font_map() {
  ThreadFonts& fonts = thread_fonts;
  if (fonts.map == nullptr) {
    fonts.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (fonts.map == nullptr) throw ImportError("cannot create a pango font map for FreeType fonts");
    try {
      fonts.configure();
    } catch (...) {
      fonts.drop();
      throw;
    }
  }
  return fonts.map;
}

void add_font_files(const std::vector<std::string>& files) {
  ThreadFonts& fonts = thread_fonts;
  const std::size_t had = fonts.files.size();
  for (const std::string& file : files) {
    if (std::find(fonts.files.begin(), fonts.files.end(), file) == fonts.files.end()) fonts.files.push_back(file);
  }
  if (fonts.files.size() == had) return;
  if (fonts.map == nullptr) {
    thread_font_map();
    return;
  }
  try {
    fonts.configure();
  } catch (...) {
    fonts.files.resize(had);  // the map keeps its configuration
    throw;
  }
}

FontScope::FontScope() { ++thread_fonts.scopes; }

FontScope::~FontScope() {
  if (--thread_fonts.scopes == 0) thread_fonts.drop();
}

PangoContext* thread_text_context() {
  ThreadFonts& fonts = thread_fonts;
  if (fonts.context == nullptr) {
    fonts.context = pango_font_map_create_context(thread_font_map());
    set_up_text_context(fonts.context);
  }
  return fonts.context;
}

void name_font_lookups(const char* name) { lookup_name = name; }

FontLookupName::FontLookupName() {
  if (lookup_name == nullptr) return;
  named_ = pthread_getname_np(pthread_self(), own_, sizeof own_) == 0 &&
           pthread_setname_np(pthread_self(), lookup_name) == 0;
}

FontLookupName::~FontLookupName() {
  if (named_) pthread_setname_np(pthread_self(), own_);
}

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
