#pragma once

// Render variables from the hand-built cases in cases/*.json (the same files that
// render_goldens.py reads), and small file helpers for the report tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/plot/Figure.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/reporting/generate.hpp"
#include "kalvorcore/utils/FigureObject.hpp"
#include "tests/support/command_output.hpp"

namespace kalvorcore::reporting::testing {

namespace fs = std::filesystem;

inline const fs::path cases_dir = fs::path(KALVOR_SOURCE_DIR) / "tests" / "reporting" / "cases";
inline const fs::path golden_dir = fs::path(KALVOR_SOURCE_DIR) / "tests" / "reporting" / "golden";

// The directories and date render_goldens.py uses.
inline const std::string golden_tmpdir = "/tmp/kalvor-img";
inline const std::string golden_tmpdir_rstpdf = "/tmp/kalvor-res";
inline const std::string golden_date = "2026-12-15 09:30:00";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Case {
  Value config;  // "task", "task_settings", "language" holding the language object
  Dict metadata;
  Dict result;
};

inline Case load_case(const std::string& name) {
  const Value doc = parse_json(read_text(cases_dir / (name + ".json")));
  Case c{doc["config"], doc["metadata"].as_dict(), doc["result"].as_dict()};
  c.config["language"] = Value(std::make_shared<language::Language>(c.config["language"]));
  return c;
}

// A small chart (2 x 1 inches) to stand where a case holds "<figure>".
inline Value small_chart() {
  auto fig = plot::figure({.figsize = std::pair{2.0, 1.0}});
  fig->add_subplot(1, 1, 1)->plot({0.0, 1.0, 2.0}, {1.0, 3.0, 2.0});
  return utils::figure_value(fig);
}

// `result` with every "<figure>" placeholder, at any depth, replaced by a chart object.
inline Dict with_charts(Dict result) {
  for (auto& [key, value] : result) {
    if (value.is_dict()) {
      value = Value(with_charts(value.as_dict()));
    } else if (value.is_str() && value.as_str() == "<figure>") {
      value = small_chart();
    }
  }
  return result;
}

// Standard output of a shell command (stderr dropped).
inline std::string run(const std::string& command) {
  return kalvorcore::testing::command_output(command + " 2>/dev/null");
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
inline std::string pdf_text(const fs::path& pdf) { return run("pdftotext -layout " + quoted(pdf) + " -"); }
// The PDF's text with every run of whitespace (line ends included) as one blank.
inline std::string pdf_flat_text(const fs::path& pdf) {
  std::string flat;
  for (char c : run("pdftotext " + quoted(pdf) + " -")) {
    const bool space = c == ' ' || c == '\n' || c == '\f' || c == '\t';
    if (!space)
      flat.push_back(c);
    else if (!flat.empty() && flat.back() != ' ')
      flat.push_back(' ');
  }
  return flat;
}
inline std::string pdf_info(const fs::path& pdf) { return run("pdfinfo " + quoted(pdf)); }
inline std::string pdf_fonts(const fs::path& pdf) { return run("pdffonts " + quoted(pdf)); }
// Rows of type "image" in `pdfimages -list` (soft masks not counted).
inline int pdf_image_count(const fs::path& pdf) {
  std::istringstream rows(run("pdfimages -list " + quoted(pdf)));
  int images = 0;
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    std::string page, num, type;
    fields >> page >> num >> type;
    images += type == "image";
  }
  return images;
}

// The value of a "Key:   value" line of pdfinfo.
inline std::string info_field(const std::string& info, const std::string& key) {
  std::istringstream lines(info);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::size_t v = key.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
  }
  return {};
}

// A scratch folder under the build tree, emptied on creation.
inline fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "reporting_tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The report text of a case, rendered as in the goldens.
inline std::string fill(const Case& c) {
  return fill_template(c.config, c.metadata, c.result, golden_tmpdir, golden_tmpdir_rstpdf, golden_date);
}

}  // namespace kalvorcore::reporting::testing
