#pragma once

// Render variables from the hand-built cases in cases/*.json (the same files that
// render_goldens.py reads), and small file helpers for the report tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/reporting/generate.hpp"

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

// The report text of a case, rendered as in the goldens.
inline std::string fill(const Case& c) {
  return fill_template(c.config, c.metadata, c.result, golden_tmpdir, golden_tmpdir_rstpdf, golden_date);
}

}  // namespace kalvorcore::reporting::testing
