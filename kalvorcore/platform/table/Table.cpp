/*
 * Implements the table: an Index plus an ordered vector of named columns, every column as long as
 * the index. from_columns, set_index and set_column enforce that length rule. Row operations such
 * as filter and sort_by_index reduce to take, which applies one list of positions to the index and
 * to every column. concat first merges column names and kinds across the parts and stacks their
 * indexes. It then fills each result column straight from typed storage through concat_typed or,
 * when that declines, through cells and column_from_cells.
 */
#include "kalvorcore/platform/table/Table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore {
namespace {

// Builds a column of `kind` from cells that each fit it (an integer cell fits float64).
Column column_from_cells(ColumnKind kind, std::vector<Cell> cells) {
  const std::size_t n = cells.size();
  switch (kind) {
    case ColumnKind::float64: {
      // Each slot starts as nullopt, and only a double or an int64 cell fills it (the int64
      // converted), so a text or boolean cell leaves its slot empty.
      std::vector<std::optional<double>> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (const auto* d = std::get_if<double>(&cells[i])) out[i] = *d;
        if (const auto* v = std::get_if<std::int64_t>(&cells[i])) out[i] = static_cast<double>(*v);
      }
      return Column(std::move(out));
    }
    case ColumnKind::int64: {
      std::vector<std::optional<std::int64_t>> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (const auto* v = std::get_if<std::int64_t>(&cells[i])) out[i] = *v;
      }
      return Column(std::move(out));
    }
    case ColumnKind::boolean: {
      std::vector<std::optional<bool>> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (const auto* v = std::get_if<bool>(&cells[i])) out[i] = *v;
      }
      return Column(std::move(out));
    }
    case ColumnKind::text: {
      std::vector<std::optional<std::string>> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Moves the string out of the cell, which is why cells is taken by value.
        if (auto* v = std::get_if<std::string>(&cells[i])) out[i] = std::move(*v);
      }
      return Column(std::move(out));
    }
    case ColumnKind::mixed:
      break;
  }
  // A mixed kind keeps the cells unchanged.
  return Column(std::move(cells));
}

}  // namespace

Table Table::from_columns(std::vector<NamedColumn> columns, std::optional<Index> index) {
  Table table;
  // Tables mostly have a few columns: those are compared pairwise, without a set of copied
  // names for every table a file holds.
  constexpr std::size_t few = 16;
  // Used only above 16 columns. It holds views into the names inside columns, which stay put until
  // columns is moved after the loop.
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].first;
    // A name is checked against the names before position i, so the error reports the later
    // occurrence: {"a","b","a"} fails at position 2.
    const bool repeated = columns.size() <= few
                              ? std::any_of(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i),
                                            [&name](const NamedColumn& earlier) { return earlier.first == name; })
                              : !names.insert(name).second;
    if (repeated) throw ValueError(fmt::format("column '{}' is given more than once", name));
    const Column& column = columns[i].second;
    // Every length is compared with the first column's, so the message always names that column.
    if (column.size() != columns.front().second.size()) {
      throw ValueError(fmt::format("column '{}' has {} rows, column '{}' has {}", name, column.size(),
                                   columns.front().first, columns.front().second.size()));
    }
  }
  // With no columns the row count comes from the index, or is 0 when there is no index.
  const std::size_t rows = columns.empty() ? (index ? index->size() : 0) : columns.front().second.size();
  if (index && index->size() != rows) {
    throw ValueError(fmt::format("index of {} labels does not match {} rows", index->size(), rows));
  }
  // The default is the integer range 0 .. rows-1, not decimal texts.
  table.index_ = index ? std::move(*index) : Index::range(rows);
  table.columns_ = std::move(columns);
  return table;
}

void Table::set_index(Index index) {
  if (index.size() != num_rows()) {
    throw ValueError(fmt::format("index of {} labels does not match {} rows", index.size(), num_rows()));
  }
  index_ = std::move(index);
}

std::vector<std::string> Table::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& named : columns_) names.push_back(named.first);
  return names;
}

bool Table::has_column(std::string_view name) const noexcept {
  return std::any_of(columns_.begin(), columns_.end(), [&](const NamedColumn& c) { return c.first == name; });
}

const Column& Table::column(std::string_view name) const {
  for (const auto& named : columns_) {
    if (named.first == name) return named.second;
  }
  throw KeyError(fmt::format("'{}'", name));
}

void Table::set_column(std::string name, Column column) {
  // A table without columns adopts the new column's length and resets its index to 0 .. n-1. When
  // the length already matches, the existing index is kept.
  if (columns_.empty() && column.size() != num_rows()) {
    index_ = Index::range(column.size());
  } else if (column.size() != num_rows()) {
    throw ValueError(fmt::format("column '{}' has {} rows, the table has {}", name, column.size(), num_rows()));
  }
  for (auto& named : columns_) {
    // Replacing a column keeps its position among the others.
    if (named.first == name) {
      named.second = std::move(column);
      return;
    }
  }
  columns_.emplace_back(std::move(name), std::move(column));
}

Column Table::release_column(std::string_view name) {
  for (auto it = columns_.begin(); it != columns_.end(); ++it) {
    if (it->first == name) {
      // The column is moved out before erase so the caller receives its storage. The index is
      // untouched, so num_rows stays the same even when no column remains.
      Column out = std::move(it->second);
      columns_.erase(it);
      return out;
    }
  }
  throw KeyError(fmt::format("'{}'", name));
}

Cell Table::at(const RowLabel& row, std::string_view name) const {
  // The column is looked up first, so an unknown column raises KeyError before the label is looked
  // up.
  const Column& c = column(name);
  return c.cell(index_.position(row));
}

Table Table::filter(const std::vector<bool>& keep) const {
  if (keep.size() != num_rows()) {
    throw ValueError(fmt::format("mask of length {} does not match a table of {} rows", keep.size(), num_rows()));
  }
  std::vector<std::size_t> positions;
  // Kept positions come out ascending, so the result keeps the original row order and labels.
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) positions.push_back(i);
  }
  return take(positions);
}

Table Table::take(std::span<const std::size_t> positions) const {
  Table out;
  // The index is taken first and checks every position, so a position past the end throws before
  // any column is copied.
  out.index_ = index_.take(positions);
  out.columns_.reserve(columns_.size());
  for (const auto& [name, column] : columns_) out.columns_.emplace_back(name, column.take(positions));
  return out;
}

Table Table::sort_by_index() const {
  const std::vector<std::size_t> order = index_.sort_order();
  return take(order);
}

Table Table::concat(std::span<const Table> parts, bool ignore_index) {
  // Column names in order of first appearance, with the kinds of the parts that have rows.
  std::vector<std::string> names;
  // kinds[k] is the merged kind over the parts where the column has rows, and it is empty when
  // none does. first_kinds[k] is the kind the name first appeared with, used as the fallback.
  std::vector<std::optional<ColumnKind>> kinds;
  std::vector<ColumnKind> first_kinds;
  for (const Table& part : parts) {
    for (const auto& [name, column] : part.columns_) {
      auto it = std::find(names.begin(), names.end(), name);
      std::size_t k = static_cast<std::size_t>(it - names.begin());
      if (it == names.end()) {
        names.push_back(name);
        kinds.emplace_back();
        first_kinds.push_back(column.kind());
      }
      // Columns with no rows do not vote, so an empty int64 column cannot push a text column to
      // mixed.
      if (column.size() == 0) continue;
      auto& kind = kinds[k];
      if (!kind) {
        kind = column.kind();
      } else if (*kind != column.kind()) {
        // int64 with float64 widens to float64. Any other mismatch, including one with a mixed
        // kind already recorded, gives mixed. For example, int64 then float64 then text goes int64
        // → float64 → mixed.
        const bool numeric = (*kind == ColumnKind::int64 || *kind == ColumnKind::float64) &&
                             (column.kind() == ColumnKind::int64 || column.kind() == ColumnKind::float64);
        kind = numeric ? ColumnKind::float64 : ColumnKind::mixed;
      }
    }
  }

  std::size_t rows = 0;
  std::optional<bool> text_labels;
  for (const Table& part : parts) {
    rows += part.num_rows();
    // Parts without rows, and every part under ignore_index, skip the label check, so an empty
    // part with text labels can join parts with integer labels.
    if (part.num_rows() == 0 || ignore_index) continue;
    if (text_labels && *text_labels != part.index_.is_text()) {
      throw ValueError("cannot stack tables whose row labels are integers in one and texts in another");
    }
    text_labels = part.index_.is_text();
  }

  Table out;
  if (ignore_index) {
    out.index_ = Index::range(rows);
  } else {
    std::vector<const Index*> indexes;
    indexes.reserve(parts.size());
    for (const Table& part : parts) {
      // Only parts with rows are stacked, matching the check above. With none, stack returns an
      // empty integer index.
      if (part.num_rows() > 0) indexes.push_back(&part.index_);
    }
    out.index_ = Index::stack(indexes);
  }

  std::vector<const Column*> sources(parts.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    // A column that has rows in no part keeps the kind it first appeared with.
    const ColumnKind kind = kinds[k].value_or(first_kinds[k]);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      // Parts mostly share one column order: the same position is tried first (names are
      // unique within a table, so a match there is the only one).
      const auto& columns = parts[p].columns_;
      // Reset for each column, so a part lacking this name leaves nullptr.
      sources[p] = nullptr;
      if (k < columns.size() && columns[k].first == names[k]) {
        sources[p] = &columns[k].second;
        continue;
      }
      // Otherwise every column of the part is scanned; names are unique within a part, so at most
      // one matches.
      for (const auto& named : columns) {
        if (named.first == names[k]) sources[p] = &named.second;
      }
    }
    // The typed path appends values without building a Cell per row whenever the parts allow it;
    // otherwise the cells are gathered below.
    if (std::optional<Column> typed = concat_typed(kind, parts, sources, rows)) {
      out.columns_.emplace_back(names[k], std::move(*typed));
      continue;
    }
    std::vector<Cell> cells;
    cells.reserve(rows);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      // A part lacking the column contributes one default Cell per row.
      for (std::size_t i = 0; i < parts[p].num_rows(); ++i) cells.push_back(sources[p] ? sources[p]->cell(i) : Cell{});
    }
    out.columns_.emplace_back(names[k], column_from_cells(kind, std::move(cells)));
  }
  return out;
}

// The same column as the cell path builds, appended straight from the parts' typed storage:
// used when every part that has rows holds the column in the result's kind (or int64 under a
// float64 result) or lacks it. Anything else (mixed results) goes through cells.
std::optional<Column> Table::concat_typed(ColumnKind kind, std::span<const Table> parts,
                                          std::span<const Column* const> sources, std::size_t rows) {
  // A mixed result always goes through cells.
  if (kind == ColumnKind::mixed) return std::nullopt;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Column* c = sources[p];
    // Parts without rows cannot conflict, whatever kind their column holds.
    if (c == nullptr || parts[p].num_rows() == 0) continue;
    if (c->kind() != kind && !(kind == ColumnKind::float64 && c->kind() == ColumnKind::int64)) return std::nullopt;
  }
  // valid starts with every row set. Absent columns and missing cells clear their rows, and valid
  // is attached to the result only when something was cleared.
  std::vector<std::uint8_t> valid(rows, 1);
  bool any_missing = false;
  std::size_t at = 0;
  // fill stands in for absent or missing values and convert reads one present value. at is the
  // offset of the current part's first row in the result.
  const auto append = [&](auto& values, auto fill, auto convert) {
    values.reserve(rows);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const std::size_t n = parts[p].num_rows();
      const Column* c = sources[p];
      if (c == nullptr) {
        values.insert(values.end(), n, fill);
        std::fill_n(valid.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0});
        // The n > 0 test keeps a part with no rows from counting as missing data.
        any_missing = any_missing || n > 0;
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (c->is_missing(i)) {
            values.push_back(fill);
            valid[at + i] = 0;
            any_missing = true;
          } else {
            values.push_back(convert(*c, i));
          }
        }
      }
      at += n;
    }
  };
  Column out;
  switch (kind) {
    case ColumnKind::float64: {
      std::vector<double> values;
      // Missing float rows hold NaN in storage while valid marks them missing; values from int64
      // parts are widened here.
      append(values, std::numeric_limits<double>::quiet_NaN(), [](const Column& c, std::size_t i) {
        return c.kind() == ColumnKind::int64 ? static_cast<double>(std::get<1>(c.data_)[i]) : std::get<0>(c.data_)[i];
      });
      out.data_ = std::move(values);
      break;
    }
    case ColumnKind::int64: {
      std::vector<std::int64_t> values;
      append(values, std::int64_t{0}, [](const Column& c, std::size_t i) { return std::get<1>(c.data_)[i]; });
      out.data_ = std::move(values);
      break;
    }
    case ColumnKind::boolean: {
      std::vector<std::uint8_t> values;
      append(values, std::uint8_t{0},
             [](const Column& c, std::size_t i) { return std::uint8_t{std::get<2>(c.data_)[i] != 0}; });
      out.data_ = std::move(values);
      break;
    }
    case ColumnKind::text: {
      std::vector<std::string> values;
      append(values, std::string(), [](const Column& c, std::size_t i) { return c.text_at(i); });
      out.data_ = std::move(values);
      break;
    }
    case ColumnKind::mixed:
      return std::nullopt;
  }
  if (any_missing) out.valid_ = std::move(valid);
  return out;
}

// Index equality treats any two empty indexes as equal, and the columns compare pairwise in order,
// names included.
bool operator==(const Table& a, const Table& b) { return a.index_ == b.index_ && a.columns_ == b.columns_; }

}  // namespace kalvorcore
