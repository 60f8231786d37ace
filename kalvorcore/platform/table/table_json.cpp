#include "kalvorcore/platform/table/table_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {
namespace {

// ---------------------------------------------------------------- writing

// A JSON string, ASCII only.
void append_json_text(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true);
}

void append_cell(std::string& out, const Cell& cell, const std::string& column) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isinf(v)) {
            throw ValueError(fmt::format("Cannot write the infinite value in column '{}' as JSON.", column));
          }
          out += repr_float(v);  // shortest round-trip form, valid JSON for finite values
        } else {
          append_json_text(out, v);
        }
      },
      cell);
}

std::string row_key(const RowLabel& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return std::get<std::string>(label);
}

// ---------------------------------------------------------------- reading

// Two cells of one column under one row label: keeping either would lose the other.
[[noreturn]] void raise_repeated_row(const std::string& label, const std::string& column) {
  throw _expected_error(ValueError(
      fmt::format("Found row label '{}' more than once in column '{}' of a JSON table text.", label, column)));
}

// The cells of one column as read, before its kind is settled.
struct ColumnCells {
  std::string name;
  std::vector<std::pair<std::size_t, Cell>> cells;  // (row, cell), in document order
  bool any_int = false, any_float = false, any_bool = false, any_text = false;
  std::vector<std::uint8_t> seen = {};  // per row: a cell has been read (streaming reader)
};

Column settle_column(const ColumnCells& read, std::size_t rows) {
  std::vector<Cell> values(rows);
  for (const auto& [row, cell] : read.cells) values[row] = cell;  // a repeated label keeps the last value
  const int kinds = int(read.any_int || read.any_float) + int(read.any_bool) + int(read.any_text);
  if (kinds > 1) return Column(std::move(values));
  if (read.any_text) {
    std::vector<std::optional<std::string>> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (auto* s = std::get_if<std::string>(&values[i])) out[i] = std::move(*s);
    }
    return Column(std::move(out));
  }
  if (read.any_bool) {
    std::vector<std::optional<bool>> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (auto* b = std::get_if<bool>(&values[i])) out[i] = *b;
    }
    return Column(std::move(out));
  }
  if (read.any_int && !read.any_float) {
    std::vector<std::optional<std::int64_t>> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (auto* v = std::get_if<std::int64_t>(&values[i])) out[i] = *v;
    }
    return Column(std::move(out));
  }
  std::vector<std::optional<double>> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (auto* v = std::get_if<std::int64_t>(&values[i])) out[i] = static_cast<double>(*v);
    if (auto* d = std::get_if<double>(&values[i])) out[i] = *d;
  }
  return Column(std::move(out));
}

// Rows labelled in order of first appearance over all columns.
struct RowLabels {
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> row_of;
  std::size_t row(const std::string& label) {
    auto [it, inserted] = row_of.emplace(label, labels.size());
    if (inserted) labels.push_back(label);
    return it->second;
  }
};

Table assemble(std::vector<ColumnCells>& read, RowLabels& rows) {
  std::vector<Table::NamedColumn> columns;
  columns.reserve(read.size());
  for (const ColumnCells& c : read) columns.emplace_back(c.name, settle_column(c, rows.labels.size()));
  return Table::from_columns(std::move(columns), Index(std::move(rows.labels)));
}

// Streams the common case (an object of objects of scalars, no repeated column, plain JSON
// numbers) straight into columns, in linear time. Anything else makes it give up, and the
// text is read through the library's JSON codec, which gives the errors and the rules for
// the unusual cases.
class FastReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return cell(Cell{}); }
  bool boolean(bool v) override { return cell(v, &ColumnCells::any_bool); }
  bool number_integer(number_integer_t v) override { return cell(std::int64_t{v}, &ColumnCells::any_int); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return cell(static_cast<std::int64_t>(v), &ColumnCells::any_int);
  }
  bool number_float(number_float_t v, const string_t& lexeme) override {
    // An integer literal beyond 64 bits arrives here; the codec reports it.
    if (lexeme.find_first_of(".eE") == string_t::npos) return false;
    return cell(double{v}, &ColumnCells::any_float);
  }
  bool string(string_t& v) override { return cell(std::move(v), &ColumnCells::any_text); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && expecting_column_) {
      depth_ = 2;
      expecting_column_ = false;
      return true;
    }
    return false;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      for (const ColumnCells& c : columns_) {
        if (c.name == k) return false;  // a repeated column: left to the codec
      }
      columns_.push_back(ColumnCells{k, {}});
      expecting_column_ = true;
      return true;
    }
    row_ = rows_.row(k);
    ColumnCells& column = columns_.back();
    if (row_ >= column.seen.size()) column.seen.resize(rows_.labels.size(), 0);
    if (column.seen[row_] != 0) raise_repeated_row(k, column.name);
    column.seen[row_] = 1;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Table table() { return assemble(columns_, rows_); }

 private:
  bool cell(Cell value, bool ColumnCells::*seen = nullptr) {
    if (depth_ != 2) return false;
    ColumnCells& column = columns_.back();
    if (seen != nullptr) column.*seen = true;
    column.cells.emplace_back(row_, std::move(value));
    return true;
  }

  int depth_ = 0;
  bool expecting_column_ = false;
  std::size_t row_ = 0;
  std::vector<ColumnCells> columns_;
  RowLabels rows_;
};

Table table_from_value(const Value& doc) {
  if (!doc.is_dict()) {
    throw ValueError("A JSON table text must be an object of columns, each an object from row label to value.");
  }
  RowLabels rows;
  std::vector<ColumnCells> read;
  for (const auto& [name, cells] : doc.as_dict()) {
    if (!cells.is_dict()) {
      throw ValueError(
          fmt::format("Column '{}' of a JSON table text must be an object from row label to value, not {}.", name,
                      cells.type_name()));
    }
    ColumnCells column{name, {}};
    for (const auto& [label, value] : cells.as_dict()) {
      const std::size_t row = rows.row(label);
      Cell cell;
      if (value.is_bool()) {
        cell.emplace<bool>(value.as_bool());
        column.any_bool = true;
      } else if (value.is_int()) {
        cell.emplace<std::int64_t>(value.as_int());
        column.any_int = true;
      } else if (value.is_float()) {
        cell.emplace<double>(value.as_float());
        column.any_float = true;
      } else if (value.is_str()) {
        cell.emplace<std::string>(value.as_str());
        column.any_text = true;
      } else if (!value.is_none()) {
        throw ValueError(fmt::format("Column '{}' of a JSON table text holds a nested {} as a cell value.", name,
                                     value.type_name()));
      }
      column.cells.emplace_back(row, std::move(cell));
    }
    read.push_back(std::move(column));
  }
  return assemble(read, rows);
}

}  // namespace

std::string table_to_json(const Table& table) {
  const Index& index = table.index();
  std::vector<std::string> keys;
  keys.reserve(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) keys.push_back(row_key(index.label(i)));
  if (table.num_columns() > 0) {
    std::unordered_map<std::string, std::size_t> seen;
    for (const std::string& key : keys) {
      if (++seen[key] > 1) {
        throw ValueError(fmt::format("Cannot write a table as JSON whose row label '{}' is not unique.", key));
      }
    }
  }
  std::vector<std::string> quoted_keys;
  quoted_keys.reserve(keys.size());
  for (const std::string& key : keys) {
    std::string q;
    append_json_text(q, key);
    quoted_keys.push_back(std::move(q));
  }
  std::string out = "{";
  bool first_column = true;
  for (const std::string& name : table.column_names()) {
    if (!first_column) out += ',';
    first_column = false;
    append_json_text(out, name);
    out += ":{";
    const Column& column = table.column(name);
    for (std::size_t i = 0; i < column.size(); ++i) {
      if (i > 0) out += ',';
      out += quoted_keys[i];
      out += ':';
      append_cell(out, column.cell(i), name);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Table table_from_json(std::string_view text) {
  FastReader reader;
  // The streaming parser would skip a byte-order mark that the codec rejects.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  if (!bom && nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return reader.table();
  // The codec merges repeated keys; a repeated row label within a column is refused.
  return table_from_value(parse_json(text, [](std::span<const std::string> path, const std::string& key) {
    if (path.size() == 1) raise_repeated_row(key, path[0]);
  }));
}

}  // namespace kalvorcore
