// The README's configuration reference against the schema that get_config validates
// against: every key has its row with the right default, and no row names a key the schema
// does not accept, so the reference cannot fall behind the library.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/platform/schema/Schema.hpp"
#include "kalvorcore/platform/value/json.hpp"

namespace {

using kalvorcore::schema::Field;
using kalvorcore::schema::Schema;

struct Key {
  std::string path;              // dotted, as the reference writes it
  std::string expected_default;  // the reference's default cell; empty: not checked (a section)
};

// Every key of the schema, depth first, sections before their keys.
void collect(const Schema& schema, const std::string& prefix, std::vector<Key>& out) {
  const std::vector<Field>* fields = schema.fields();
  if (fields == nullptr) return;
  for (const Field& field : *fields) {
    const std::string path = prefix.empty() ? field.key : prefix + "." + field.key;
    const bool section = field.schema->fields() != nullptr;
    std::string expected;
    switch (field.presence) {
      case Field::Presence::Required:
        expected = "required";
        break;
      case Field::Presence::Optional:
        expected = "absent unless given";
        break;
      case Field::Presence::Default:
        if (!section) expected = "`" + kalvorcore::dump_json(field.default_value) + "`";
        break;
    }
    out.push_back({path, expected});
    collect(*field.schema, path, out);
  }
}

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of the tables in the section `heading` of `markdown` whose first cell is a key
// in backticks: key -> the row's cells after the key.
std::map<std::string, std::vector<std::string>> reference_rows(const std::string& markdown,
                                                               const std::string& heading) {
  std::map<std::string, std::vector<std::string>> rows;
  const std::size_t begin = markdown.find("\n" + heading + "\n");
  if (begin == std::string::npos) return rows;
  const std::size_t end = markdown.find("\n## ", begin + 1);
  std::istringstream lines(markdown.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    for (std::size_t at = 1; at < line.size();) {
      const std::size_t bar = line.find(" |", at);
      if (bar == std::string::npos) break;
      cells.push_back(trim(line.substr(at, bar - at)));
      at = bar + 2;
    }
    if (cells.empty() || cells[0].size() < 3 || cells[0].back() != '`') continue;
    const std::string key = cells[0].substr(1, cells[0].size() - 2);
    cells.erase(cells.begin());
    rows[key] = cells;
  }
  return rows;
}

TEST(ReadmeConfigurationReference, ListsEveryKeyTheSchemaAcceptsWithItsDefault) {
  std::vector<Key> keys;
  collect(*kalvorcore::data::_configuration_schema(), "", keys);
  // The schema is read, not restated: its sections and a few keys of each kind are there.
  ASSERT_GT(keys.size(), 30u);

  auto rows = reference_rows(read_text(std::string(KALVOR_SOURCE_DIR) + "/README.md"), "## Configuration reference");
  for (const Key& key : keys) {
    const auto row = rows.find(key.path);
    if (row == rows.end()) {
      ADD_FAILURE() << "the README's configuration reference has no row for `" << key.path << "`";
      continue;
    }
    // Cells: type, default, allowed values, meaning.
    ASSERT_EQ(row->second.size(), 4u) << key.path;
    if (!key.expected_default.empty()) {
      EXPECT_EQ(row->second[1], key.expected_default) << key.path;
    }
    EXPECT_FALSE(row->second[3].empty()) << key.path << " has no meaning";
    rows.erase(row);
  }
  for (const auto& [key, cells] : rows)
    ADD_FAILURE() << "the reference lists `" << key << "`, which the schema refuses";
}

}  // namespace
