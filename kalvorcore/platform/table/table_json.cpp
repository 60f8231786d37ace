#include "kalvorcore/platform/table/table_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/table/text_codes.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore {
namespace {

// ---------------------------------------------------------------- writing

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The texts of a coded column row by row, read through its codes.
struct CodedTextsAt {
  std::span<const std::uint32_t> codes;
  const std::vector<std::string>& dictionary;
  const std::string& operator[](std::size_t row) const { return dictionary[codes[row]]; }
};

// The table's text goes either bare into `out` or, with Nested set, as the body of a JSON
// string holding it (what dump_json writes for that text): the table's own text is ASCII
// without control characters, so nesting only escapes its quotes and backslashes.
template <bool Nested>
class TableWriter {
 public:
  explicit TableWriter(std::string& out) : out_(out) {}

  void quote() {
    if constexpr (Nested) {
      out_ += "\\\"";
    } else {
      out_ += '"';
    }
  }

  // A JSON string, ASCII only. Texts beyond ASCII keep the JSON library's handling (and its
  // refusal of bytes that are not UTF-8).
  void text(std::string_view text) {
    if (!Nested && is_ascii(text)) {
      append_json_string(out_, text);
      return;
    }
    scratch_.clear();
    if (is_ascii(text)) {
      append_json_string(scratch_, text);
    } else {
      scratch_ = nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true);
    }
    if constexpr (Nested) {
      for (char c : scratch_) {
        if (c == '"' || c == '\\') out_ += '\\';
        out_ += c;
      }
    } else {
      out_ += scratch_;
    }
  }

  void integer(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  // `"<label>":`
  void key(const Index& index, std::size_t row) {
    if (index.is_text()) {
      text(index.text_labels()[row]);
    } else {
      quote();
      integer(index.int_labels()[row]);
      quote();
    }
    out_ += ':';
  }

  // One "key":value pair per row; a missing cell is null. A NaN value is missing; checked
  // infinities were refused before writing.
  template <class Values, class Write>
  void cells(const Index& index, const Column& column, const Values& values, Write write) {
    const bool any_missing = column.has_missing();
    for (std::size_t i = 0; i < column.size(); ++i) {
      if (i > 0) out_ += ',';
      key(index, i);
      if (any_missing && column.is_missing(i)) {
        out_ += "null";
      } else {
        write(values[i]);
      }
    }
  }

  void column(const Index& index, const Column& column) {
    switch (column.kind()) {
      case ColumnKind::float64:
        return cells(index, column, column.float64_values(), [&](double v) { append_json_float(out_, v); });
      case ColumnKind::int64:
        return cells(index, column, column.int64_values(), [&](std::int64_t v) { integer(v); });
      case ColumnKind::boolean:
        return cells(index, column, column.bool_values(), [&](std::uint8_t v) { out_ += v != 0 ? "true" : "false"; });
      case ColumnKind::text:
        if (column.text_coded()) {
          return cells(index, column, CodedTextsAt{column.text_codes(), column.text_dictionary()},
                       [&](const std::string& v) { text(v); });
        }
        return cells(index, column, column.text_values(), [&](const std::string& v) { text(v); });
      case ColumnKind::mixed:
        for (std::size_t i = 0; i < column.size(); ++i) {
          if (i > 0) out_ += ',';
          key(index, i);
          cell(column.cell(i));
        }
        return;
    }
  }

  void cell(const Cell& cell) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            out_ += "null";
          } else if constexpr (std::is_same_v<V, bool>) {
            out_ += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            integer(v);
          } else if constexpr (std::is_same_v<V, double>) {
            append_json_float(out_, v);
          } else {
            text(v);
          }
        },
        cell);
  }

  void table(const Table& table) {
    const Index& index = table.index();
    out_ += '{';
    bool first_column = true;
    for (const std::string& name : table.column_names()) {
      if (!first_column) out_ += ',';
      first_column = false;
      text(name);
      out_ += ":{";
      column(index, table.column(name));
      out_ += '}';
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  std::string scratch_;
};

// The refusals of table_to_json, in its order: a repeated row label (the first row whose
// label was seen before), then the first infinite cell in column order.
void check_writable(const Table& table) {
  const Index& index = table.index();
  if (table.num_columns() > 0) {
    auto repeated = [](const std::string& key) {
      throw ValueError(fmt::format("Cannot write a table as JSON whose row label '{}' is not unique.", key));
    };
    if (index.is_text()) {
      const std::vector<std::string>& labels = index.text_labels();
      std::unordered_set<std::string_view> seen;
      seen.reserve(labels.size());
      for (const std::string& label : labels) {
        if (!seen.insert(label).second) repeated(label);
      }
    } else {
      // The usual labels 0..n-1 are told apart from the rest without hashing.
      const std::vector<std::int64_t>& labels = index.int_labels();
      std::size_t counted = 0;
      while (counted < labels.size() && labels[counted] == static_cast<std::int64_t>(counted)) ++counted;
      if (counted < labels.size()) {
        std::unordered_set<std::int64_t> seen(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(counted));
        for (std::size_t i = counted; i < labels.size(); ++i) {
          if (!seen.insert(labels[i]).second) repeated(std::to_string(labels[i]));
        }
      }
    }
  }
  for (const std::string& name : table.column_names()) {
    const Column& column = table.column(name);
    auto infinite = [&] {
      throw ValueError(fmt::format("Cannot write the infinite value in column '{}' as JSON.", name));
    };
    // A masked cell is written as null whatever value it keeps.
    const bool any_missing = column.has_missing();
    auto writes_infinity = [&](std::size_t i, double v) {
      return std::isinf(v) && !(any_missing && column.is_missing(i));
    };
    if (column.kind() == ColumnKind::float64) {
      const std::span<const double> values = column.float64_values();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (writes_infinity(i, values[i])) infinite();
      }
    } else if (column.kind() == ColumnKind::mixed) {
      const std::vector<Cell>& cells = column.mixed_values();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (const double* v = std::get_if<double>(&cells[i]); v != nullptr && writes_infinity(i, *v)) infinite();
      }
    }
  }
}

// Room for a table's text: a label and a number per cell, roughly.
std::size_t expected_size(const Table& table) { return 2 + table.num_columns() * (16 + table.index().size() * 28); }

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
    if (rows >= TextInterner::min_rows) {
      // Missing cells take the empty text's code; the mask hides it.
      TextInterner coded(rows);
      std::vector<std::uint8_t> valid(rows, 1);
      bool plain = false;
      for (std::size_t i = 0; i < rows && !plain; ++i) {
        const auto* s = std::get_if<std::string>(&values[i]);
        if (s == nullptr) valid[i] = 0;
        plain = !coded.add(s != nullptr ? std::string_view(*s) : std::string_view());
      }
      if (!plain) return coded.finish(std::move(valid));
    }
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
  bool null() override { return cell(std::monostate{}); }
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
  // The cell is built in its place: moving a variant made elsewhere has GCC 12 warn of
  // its inactive members.
  template <class T>
  bool cell(T&& value, bool ColumnCells::*seen = nullptr) {
    if (depth_ != 2) return false;
    ColumnCells& column = columns_.back();
    if (seen != nullptr) column.*seen = true;
    column.cells.emplace_back(std::piecewise_construct, std::forward_as_tuple(row_),
                              std::forward_as_tuple(std::forward<T>(value)));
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
  check_writable(table);
  std::string out;
  out.reserve(expected_size(table));
  TableWriter<false>(out).table(table);
  return out;
}

void append_table_json(std::string& out, const Table& table, bool as_json_string) {
  check_writable(table);
  out.reserve(out.size() + expected_size(table) + table.num_columns() * table.index().size() * 4);
  if (as_json_string) {
    out += '"';
    TableWriter<true>(out).table(table);
    out += '"';
  } else {
    TableWriter<false>(out).table(table);
  }
}

void check_table_json(const Table& table) { check_writable(table); }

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
