/*
 * Loads one or more JSON style sheets, found by name in a search path, and turns their merged
 * content into a StyleSheet. load_style_sheet reads each file, checks its top-level keys and lets
 * a later file replace a whole entry of an earlier one. It then requires pageSetup, pageTemplates
 * and embeddedFonts and passes each entry to its reader. The readers share a Reader for lengths
 * and a fail helper that throws an expected ValueError naming the JSON location, so a bad field
 * stops the load with a message pointing at it.
 */
#include "kalvorcore/platform/rstpdf/StyleSheet.hpp"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/rstpdf/Length.hpp"

namespace kalvorcore::rstpdf {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw _expected_error(ValueError(message)); }

// Lists the searched directories for not-found messages; an empty path is shown as "(empty)".
std::string joined(const std::vector<fs::path>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ", ") + d.string();
  return out.empty() ? "(empty)" : out;
}

// The first directory, in order, that holds a regular file of this name wins; filesystem errors
// land in the error_code and count as not found.
std::optional<fs::path> find_in(const std::vector<fs::path>& dirs, const std::string& name) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Page size names are looked up upper-cased, so "a4" finds A4.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Standard sheet sizes in millimetres or inches, portrait.
std::optional<std::pair<double, double>> standard_size(const std::string& name) {
  // Sizes are stored in points: A4 is 210×72/25.4 ≈ 595.3 by 297×72/25.4 ≈ 841.9.
  constexpr double mm = 72.0 / 25.4;
  static const std::map<std::string, std::pair<double, double>> sizes{
      {"A0", {841 * mm, 1189 * mm}},   {"A1", {594 * mm, 841 * mm}},    {"A2", {420 * mm, 594 * mm}},
      {"A3", {297 * mm, 420 * mm}},    {"A4", {210 * mm, 297 * mm}},    {"A5", {148 * mm, 210 * mm}},
      {"A6", {105 * mm, 148 * mm}},    {"B4", {250 * mm, 353 * mm}},    {"B5", {176 * mm, 250 * mm}},
      {"B6", {125 * mm, 176 * mm}},    {"LETTER", {8.5 * 72, 11 * 72}}, {"LEGAL", {8.5 * 72, 14 * 72}},
      {"TABLOID", {11 * 72, 17 * 72}}, {"LEDGER", {17 * 72, 11 * 72}},  {"EXECUTIVE", {7.25 * 72, 10.5 * 72}},
  };
  const auto it = sizes.find(upper(name));
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

// Holds the dpi used to convert pixel lengths while one merged sheet is read.
class Reader {
 public:
  explicit Reader(double dpi) : dpi_(dpi) {}

  // JSON numbers are points. Strings go through parse_length after trailing spaces are cut, and
  // percentages pass only where the caller allows them. Anything else fails with the location.
  Length length(const Json& value, const std::string& where, bool percent_allowed) const {
    if (value.is_number()) return {value.get<double>(), Unit::pt};
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      while (!text.empty() && text.back() == ' ') text.pop_back();
      std::optional<Length> parsed = parse_length(text);
      // A bare number in a style sheet is a number of points.
      if (parsed && !text.empty() && std::isdigit(static_cast<unsigned char>(text.back()))) parsed->unit = Unit::pt;
      if (parsed && (percent_allowed || parsed->unit != Unit::percent)) return *parsed;
    }
    fail("invalid length " + value.dump() + " at " + where);
  }

  // Percentages are refused here, so the reference of 0 passed to to_points is never used.
  double points(const Json& value, const std::string& where) const {
    return to_points(length(value, where, false), dpi_, 0.0);
  }

 private:
  double dpi_;
};

bool boolean(const Json& value, const std::string& where) {
  if (!value.is_boolean()) fail("expected true or false at " + where + ", got " + value.dump());
  return value.get<bool>();
}

void read_page_setup(const Json& node, const Reader& reader, PageSetup& page) {
  if (!node.is_object()) fail("\"pageSetup\" must be an object");
  std::optional<double> width, height;
  // The defaults, A4 with 2 cm margins, 0.5 cm header and footer spacing and no gutter, are set
  // before the fields override them.
  std::string size = "A4";
  constexpr double cm = 72.0 / 2.54;
  page.margin_top = page.margin_bottom = page.margin_left = page.margin_right = 2 * cm;
  page.spacing_header = page.spacing_footer = 0.5 * cm;
  page.margin_gutter = 0.0;
  for (const auto& [key, value] : node.items()) {
    const std::string where = "pageSetup." + key;
    if (key == "size") {
      // A null size turns the named size off, leaving the page size to width and height alone.
      if (value.is_null())
        size.clear();
      else if (value.is_string())
        size = value.get<std::string>();
      else
        fail("expected a page size name at " + where + ", got " + value.dump());
      continue;
    }
    // A null width or height keeps that side from the named size.
    if ((key == "width" || key == "height") && value.is_null()) continue;
    double* target = key == "margin-top"       ? &page.margin_top
                     : key == "margin-bottom"  ? &page.margin_bottom
                     : key == "margin-left"    ? &page.margin_left
                     : key == "margin-right"   ? &page.margin_right
                     : key == "margin-gutter"  ? &page.margin_gutter
                     : key == "spacing-header" ? &page.spacing_header
                     : key == "spacing-footer" ? &page.spacing_footer
                                               : nullptr;
    // Width and height are only stored here and applied after the loop, so their place relative to
    // "size" in the object does not matter.
    if (key == "width" || key == "height") {
      (key == "width" ? width : height) = reader.points(value, where);
    } else if (target != nullptr) {
      *target = reader.points(value, where);
      if (*target < 0) fail("negative length " + value.dump() + " at " + where);
    } else {
      fail("unknown field \"" + key + "\" in \"pageSetup\"");
    }
  }
  if (!size.empty()) {
    const auto standard = standard_size(size);
    if (!standard) fail("unknown page size \"" + size + "\" at pageSetup.size");
    page.width = standard->first;
    page.height = standard->second;
  }
  // Each explicit side overrides the named size on its own: "size": "A4" with "width": "100mm"
  // keeps A4's height.
  if (width) page.width = *width;
  if (height) page.height = *height;
  // Catches zero or negative explicit sizes, which the margin check alone would not name.
  if (page.width <= 0 || page.height <= 0) fail("the page set-up gives no page size");
  // The gutter reduces only the width. A4's 595.3 pt less two 2 cm margins of 56.7 pt leaves 481.9
  // pt.
  if (page.width - page.margin_left - page.margin_right - page.margin_gutter <= 0 ||
      page.height - page.margin_top - page.margin_bottom <= 0) {
    fail("the margins of the page set-up leave no printable area");
  }
}

void read_templates(const Json& node, const Reader& reader, std::vector<PageTemplate>& templates) {
  // Each call replaces all templates; they keep the file's order because Json is ordered_json.
  if (!node.is_object() || node.empty()) fail("\"pageTemplates\" must be an object holding at least one template");
  templates.clear();
  for (const auto& [name, spec] : node.items()) {
    const std::string where = "pageTemplates." + name;
    if (!spec.is_object()) fail(where + " must be an object");
    PageTemplate tpl;
    tpl.name = name;
    bool has_frames = false;
    for (const auto& [key, value] : spec.items()) {
      // showHeader and showFooter are optional and otherwise keep PageTemplate's defaults.
      if (key == "showHeader") {
        tpl.show_header = boolean(value, where + ".showHeader");
      } else if (key == "showFooter") {
        tpl.show_footer = boolean(value, where + ".showFooter");
      } else if (key == "frames") {
        has_frames = true;
        if (!value.is_array() || value.empty()) fail(where + ".frames must be a list of frames");
        for (std::size_t i = 0; i < value.size(); ++i) {
          const std::string fwhere = where + ".frames[" + std::to_string(i) + "]";
          const Json& f = value[i];
          if (!f.is_array() || f.size() != 4) fail(fwhere + " must be a list [x, y, width, height]");
          // Frame lengths may be percentages and stay unconverted here; they are turned into
          // points wherever the frames are laid out.
          FrameSpec frame{reader.length(f[0], fwhere, true), reader.length(f[1], fwhere, true),
                          reader.length(f[2], fwhere, true), reader.length(f[3], fwhere, true)};
          // Only the raw width and height values must be positive, whatever their units; x and y
          // are not checked.
          if (frame.width.value <= 0 || frame.height.value <= 0) fail(fwhere + " has no size");
          tpl.frames.push_back(frame);
        }
      } else {
        fail("unknown field \"" + key + "\" in " + where);
      }
    }
    // "frames" is the only required template field.
    if (!has_frames) fail(where + " has no \"frames\"");
    templates.push_back(std::move(tpl));
  }
}

void read_fonts(const Json& node, const std::vector<fs::path>& font_path,
                std::vector<std::array<fs::path, 4>>& families) {
  if (!node.is_array() || node.empty()) fail("\"embeddedFonts\" must be a list of font families");
  families.clear();
  for (std::size_t i = 0; i < node.size(); ++i) {
    const Json& family = node[i];
    const std::string where = "embeddedFonts[" + std::to_string(i) + "]";
    if (!family.is_array() || family.size() != 4) {
      fail(where + " must list four font files (regular, bold, italic, bold italic)");
    }
    std::array<fs::path, 4> files;
    for (std::size_t j = 0; j < 4; ++j) {
      if (!family[j].is_string()) fail("expected a font file name at " + where + ", got " + family[j].dump());
      const std::string name = family[j].get<std::string>();
      // Only a bare file name is looked up in the font path; "fonts/a.ttf", "." or ".." is
      // refused.
      if (name.empty() || fs::path(name).filename() != fs::path(name) || name == "." || name == "..") {
        fail("the font file name \"" + name + "\" at " + where + " must be a plain file name");
      }
      const auto found = find_in(font_path, name);
      if (!found) {
        // A missing font file is a FileNotFoundError rather than a ValueError, and its message
        // lists the searched directories.
        throw _expected_error(
            FileNotFoundError("font file \"" + name + "\" not found in the font path " + joined(font_path)));
      }
      files[j] = *found;
    }
    families.push_back(files);
  }
}

void read_aliases(const Json& node, std::array<std::string, 4>& aliases) {
  if (!node.is_object()) fail("\"fontsAlias\" must be an object");
  static const char* const names[] = {"stdFont", "stdBold", "stdItalic", "stdBoldItalic"};
  for (const auto& [key, value] : node.items()) {
    std::size_t role = 0;
    while (role < 4 && key != names[role]) ++role;
    if (role == 4) fail("unknown font alias \"" + key + "\" in \"fontsAlias\"");
    // The short-circuit ensures get<std::string>() runs only on a string value.
    if (!value.is_string() || value.get<std::string>().empty()) {
      fail("expected a PostScript font name at fontsAlias." + key + ", got " + value.dump());
    }
    aliases[role] = value.get<std::string>();
  }
}

void read_styles(const Json& node, StyleSheet& sheet) {
  if (!node.is_object()) fail("\"styles\" must be an object");
  for (const auto& [name, style] : node.items()) {
    // Only the bodytext style is known, and it holds only the alignment field.
    if (name != "bodytext") fail("unknown style \"" + name + "\" in \"styles\"");
    if (!style.is_object()) fail("styles.bodytext must be an object");
    for (const auto& [key, value] : style.items()) {
      if (key != "alignment") fail("unknown field \"" + key + "\" in styles.bodytext");
      // Comparing the JSON value with a string literal means a non-string value matches neither
      // choice and fails.
      if (value == "justify")
        sheet.justify_body = true;
      else if (value == "left")
        sheet.justify_body = false;
      else
        fail("expected \"justify\" or \"left\" at styles.bodytext.alignment, got " + value.dump());
    }
  }
}

}  // namespace

StyleSheet load_style_sheet(const std::vector<std::string>& names, const std::vector<fs::path>& style_path,
                            const std::vector<fs::path>& font_path, double dpi) {
  Json merged = Json::object();
  for (const auto& name : names) {
    const auto file = find_in(style_path, name);
    if (!file) {
      throw _expected_error(
          FileNotFoundError("style sheet \"" + name + "\" not found in the style path " + joined(style_path)));
    }
    std::ifstream in(*file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened or read leaves the stream failed and gives an OSError.
    if (!in) throw _expected_error(OSError("cannot read the style sheet \"" + file->string() + "\""));
    Json sheet;
    try {
      sheet = Json::parse(text.str());
    } catch (const Json::exception& error) {
      fail("the style sheet \"" + file->string() + "\" is not valid JSON: " + error.what());
    }
    if (!sheet.is_object()) fail("the style sheet \"" + file->string() + "\" must hold a JSON object");
    // Entries are replaced whole, not merged field by field: a later sheet's pageSetup drops every
    // field of an earlier one.
    for (const auto& [key, value] : sheet.items()) {
      if (key != "pageSetup" && key != "pageTemplates" && key != "embeddedFonts" && key != "fontsAlias" &&
          key != "styles") {
        fail("unknown entry \"" + key + "\" in the style sheet \"" + file->string() + "\"");
      }
      merged[key] = value;
    }
  }
  for (const char* required : {"pageSetup", "pageTemplates", "embeddedFonts"}) {
    if (!merged.contains(required)) fail(std::string("the style sheets define no \"") + required + "\"");
  }
  const Reader reader(dpi);
  StyleSheet sheet;
  // fontsAlias and styles are optional; without them font_aliases and justify_body keep
  // StyleSheet's defaults.
  read_page_setup(merged["pageSetup"], reader, sheet.page);
  read_templates(merged["pageTemplates"], reader, sheet.templates);
  read_fonts(merged["embeddedFonts"], font_path, sheet.font_families);
  if (merged.contains("fontsAlias")) read_aliases(merged["fontsAlias"], sheet.font_aliases);
  if (merged.contains("styles")) read_styles(merged["styles"], sheet);
  return sheet;
}

}  // namespace kalvorcore::rstpdf
