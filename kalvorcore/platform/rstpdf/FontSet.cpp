/*
 * Loads the style sheet's embedded font files and maps the four text roles to pango font
 * descriptions. load_font_stack checks fontconfig and pango once per process through a replaceable
 * probe. The FontSet constructor then queries each file for its family, weight, slant and
 * PostScript name, picks a face for every role from the aliases or else from the first family, and
 * hands all the files to the drawing thread's font map. description later builds a pango
 * description from the chosen face, with the fallback families appended.
 */
#include "kalvorcore/platform/rstpdf/FontSet.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <map>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/plot/text_context.hpp"

namespace kalvorcore::rstpdf {

namespace {

// Wraps the ValueError as an expected error, the same way the style sheet reader reports bad
// input.
[[noreturn]] void fail(const std::string& message) { throw _expected_error(ValueError(message)); }

// Empty when the pattern lacks the object or holds no string there.
std::string pattern_string(FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return {};
  return reinterpret_cast<const char*>(value);
}

std::string probe_fontconfig_and_pango() {
  if (!FcInit()) return "The report renderer could not initialise fontconfig.";
  // The map is created only to prove FreeType support and is released at once.
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (map == nullptr) return "The report renderer found no FreeType font support in cairo and pango.";
  g_object_unref(map);
  return {};
}

}  // namespace

namespace detail {
std::string (*probe_font_stack)() = &probe_fontconfig_and_pango;
}  // namespace detail

void load_font_stack() {
  // The static local runs the probe on the first call only; later calls rethrow the cached failure
  // without trying again.
  static const std::string failure = detail::probe_font_stack();
  if (!failure.empty()) throw ImportError(failure);
}

FontSet::FontSet(const StyleSheet& sheet) {
  struct Loaded {
    std::string family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
  };
  // One entry of four faces per family, in the file order regular, bold, italic, bold italic that
  // the style sheet reader demands.
  std::vector<std::array<Loaded, 4>> families;
  std::map<std::string, Loaded> by_postscript;
  std::vector<std::string> files;
  for (const auto& family : sheet.font_families) {
    std::array<Loaded, 4>& faces = families.emplace_back();
    for (std::size_t i = 0; i < 4; ++i) {
      const auto* name = reinterpret_cast<const FcChar8*>(family[i].c_str());
      int count = 0;
      // Reads face 0 of the file directly rather than through the fontconfig configuration; a null
      // pattern means fontconfig cannot read the file as a font.
      FcPattern* p = FcFreeTypeQuery(name, 0, nullptr, &count);
      if (p == nullptr) fail("cannot load the font file \"" + family[i].string() + "\"");
      Loaded& loaded = faces[i];
      loaded.family = pattern_string(p, FC_FAMILY);
      FcPatternGetInteger(p, FC_WEIGHT, 0, &loaded.weight);
      FcPatternGetInteger(p, FC_SLANT, 0, &loaded.slant);
      const std::string postscript = pattern_string(p, FC_POSTSCRIPT_NAME);
      FcPatternDestroy(p);
      // emplace keeps the first file seen with a given PostScript name; later files with the same
      // name are ignored for alias lookup.
      if (!postscript.empty()) by_postscript.emplace(postscript, loaded);
      files.push_back(family[i].string());
    }
  }
  static const char* const alias_names[] = {"stdFont", "stdBold", "stdItalic", "stdBoldItalic"};
  for (std::size_t role = 0; role < 4; ++role) {
    Loaded loaded;
    if (!sheet.font_aliases[role].empty()) {
      const auto it = by_postscript.find(sheet.font_aliases[role]);
      if (it == by_postscript.end()) {
        fail(std::string("the font alias \"") + alias_names[role] + "\" names \"" + sheet.font_aliases[role] +
             "\", which none of the embedded fonts provides");
      }
      loaded = it->second;
    } else {
      // Needs at least one family; read_fonts refuses an empty embeddedFonts list.
      loaded = families.front()[role];
    }
    faces_[role].family = loaded.family;
    // fontconfig weights use their own scale and are converted to the OpenType 100–900 scale that
    // PangoWeight follows, e.g. FC_WEIGHT_BOLD becomes 700.
    faces_[role].weight = static_cast<PangoWeight>(FcWeightToOpenType(loaded.weight));
    // Any slant other than italic or oblique counts as upright.
    faces_[role].style = loaded.slant == FC_SLANT_ITALIC    ? PANGO_STYLE_ITALIC
                         : loaded.slant == FC_SLANT_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                            : PANGO_STYLE_NORMAL;
  }
  // The drawing thread's font map, which holds the fallback faces for characters the
  // sheet's fonts lack (cairo embeds only the glyphs used), takes the sheet's files.
  plot::add_font_files(files);
  font_map_ = plot::thread_font_map();
}

PangoFontDescription* FontSet::description(FontRole role, double size) const {
  const Face& face = faces_[static_cast<std::size_t>(role)];
  PangoFontDescription* description = pango_font_description_new();
  // Pango reads a comma-separated family list, so the chosen family comes first and the fallback
  // families supply the characters it lacks.
  const std::string families = face.family + "," + plot::fallback_families;
  pango_font_description_set_family(description, families.c_str());
  pango_font_description_set_weight(description, face.weight);
  pango_font_description_set_style(description, face.style);
  // Absolute size is given in device units times PANGO_SCALE, so `size` is used as device units
  // without any resolution scaling.
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  return description;
}

}  // namespace kalvorcore::rstpdf
