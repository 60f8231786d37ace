#include "kalvorcore/platform/table/table_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/json.hpp"

namespace kalvorcore {
namespace {

Value cell_value(const Cell& cell, const std::string& column) {
  return std::visit(
      [&](const auto& v) -> Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isinf(v)) {
            throw ValueError(fmt::format("Cannot write the infinite value in column '{}' as JSON.", column));
          }
          return Value(v);
        } else {
          return Value(v);
        }
      },
      cell);
}

std::string row_key(const RowLabel& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label)) return std::to_string(*i);
  return std::get<std::string>(label);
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
  Dict out;
  for (const std::string& name : table.column_names()) {
    const Column& column = table.column(name);
    Dict cells;
    for (std::size_t i = 0; i < column.size(); ++i) cells.set(keys[i], cell_value(column.cell(i), name));
    out.set(name, Value(std::move(cells)));
  }
  JsonDumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  compact.allow_nan = false;
  return dump_json(Value(std::move(out)), compact);
}

Table table_from_json(std::string_view text) {
  const Value doc = parse_json(text);
  if (!doc.is_dict()) {
    throw ValueError("A JSON table text must be an object of columns, each an object from row label to value.");
  }
  // Row labels in order of first appearance over all columns.
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> row_of;
  for (const auto& [name, cells] : doc.as_dict()) {
    if (!cells.is_dict()) {
      throw ValueError(
          fmt::format("Column '{}' of a JSON table text must be an object from row label to value, not {}.", name,
                      cells.type_name()));
    }
    for (const auto& [label, value] : cells.as_dict()) {
      if (row_of.emplace(label, labels.size()).second) labels.push_back(label);
    }
  }

  std::vector<Table::NamedColumn> columns;
  for (const auto& [name, cells] : doc.as_dict()) {
    std::vector<Cell> values(labels.size());
    bool any_int = false, any_float = false, any_bool = false, any_text = false;
    for (const auto& [label, value] : cells.as_dict()) {
      Cell& cell = values[row_of.at(label)];
      switch (value.kind()) {
        case Value::Kind::None:
          break;
        case Value::Kind::Bool:
          cell = value.as_bool();
          any_bool = true;
          break;
        case Value::Kind::Int:
          cell = value.as_int();
          any_int = true;
          break;
        case Value::Kind::Float:
          cell = value.as_float();
          any_float = true;
          break;
        case Value::Kind::Str:
          cell = value.as_str();
          any_text = true;
          break;
        default:
          throw ValueError(fmt::format("Column '{}' of a JSON table text holds a nested {} as a cell value.", name,
                                       value.type_name()));
      }
    }
    const int kinds = int(any_int || any_float) + int(any_bool) + int(any_text);
    Column column;
    if (kinds > 1) {
      column = Column(std::move(values));
    } else if (any_text) {
      std::vector<std::optional<std::string>> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto* s = std::get_if<std::string>(&values[i])) out[i] = std::move(*s);
      }
      column = Column(std::move(out));
    } else if (any_bool) {
      std::vector<std::optional<bool>> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto* b = std::get_if<bool>(&values[i])) out[i] = *b;
      }
      column = Column(std::move(out));
    } else if (any_int && !any_float) {
      std::vector<std::optional<std::int64_t>> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto* v = std::get_if<std::int64_t>(&values[i])) out[i] = *v;
      }
      column = Column(std::move(out));
    } else {
      std::vector<std::optional<double>> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto* v = std::get_if<std::int64_t>(&values[i])) out[i] = static_cast<double>(*v);
        if (auto* d = std::get_if<double>(&values[i])) out[i] = *d;
      }
      column = Column(std::move(out));
    }
    columns.emplace_back(name, std::move(column));
  }
  return Table::from_columns(std::move(columns), Index(std::move(labels)));
}

}  // namespace kalvorcore
