#pragma once

// A data table: a row index and ordered, uniquely named columns of equal length.
//
// Tables are values: copying a table copies its index and every column (a deep copy); no
// two tables share storage. Nothing here logs.
//
// Building one from C++ vectors:
//   Table t = Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0}},
//                                  {"confidence", std::vector<double>{0.9, 0.2}}});
// gives two rows labelled 0 and 1.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Column.hpp"
#include "kalvorcore/platform/table/Index.hpp"

namespace kalvorcore {

class KALVOR_API Table {
 public:
  using NamedColumn = std::pair<std::string, Column>;

  // No rows, no columns.
  Table() = default;

  // The columns in the given order under `index` (default 0 .. n-1). ValueError when the
  // columns differ in length, when the index length differs from theirs, or when a name
  // occurs twice. With no columns the table has the rows of `index`.
  static Table from_columns(std::vector<NamedColumn> columns, std::optional<Index> index = std::nullopt);

  std::size_t num_rows() const noexcept { return index_.size(); }
  std::size_t num_columns() const noexcept { return columns_.size(); }
  // True when the table has no rows or no columns.
  bool empty() const noexcept { return num_rows() == 0 || num_columns() == 0; }

  const Index& index() const noexcept { return index_; }
  // ValueError when the length differs from the number of rows.
  void set_index(Index index);

  std::vector<std::string> column_names() const;
  bool has_column(std::string_view name) const noexcept;
  // KeyError (the name in quotes) when there is no such column.
  const Column& column(std::string_view name) const;
  // Replaces the column of that name in its position, or appends it. ValueError when its
  // length differs from the number of rows (a table without columns takes any length and
  // gets the index 0 .. n-1).
  void set_column(std::string name, Column column);
  // Removes the column `name` from the table and hands it over, the others keeping their
  // order; KeyError (the name in quotes) when there is no such column. The rows stay.
  Column release_column(std::string_view name);

  // The cell of the row labelled `row` in `column`: KeyError for an unknown column or
  // label, ValueError when several rows carry the label.
  Cell at(const RowLabel& row, std::string_view column) const;

  // The rows where `keep` is true, in order, with their labels; ValueError for a mask of
  // another length.
  Table filter(const std::vector<bool>& keep) const;
  // The rows at `positions`, in that order; IndexError past the end.
  Table take(std::span<const std::size_t> positions) const;
  // Rows in ascending order of their labels; rows with equal labels keep their order.
  Table sort_by_index() const;

  // Stacks `parts` vertically. Columns are matched by name and come in the order of first
  // appearance; a part without a column contributes missing cells to it. A column keeps
  // its kind when every part that has rows in it agrees, int64 and float64 give float64,
  // any other disagreement gives mixed. The row labels are those of the parts in order
  // (ValueError when parts with rows mix integer and text labels), or 0 .. n-1 with
  // `ignore_index`.
  static Table concat(std::span<const Table> parts, bool ignore_index = false);

  // Same index, the same column names in the same order and equal columns.
  friend KALVOR_API bool operator==(const Table& a, const Table& b);

 private:
  static std::optional<Column> concat_typed(ColumnKind kind, std::span<const Table> parts,
                                            std::span<const Column* const> sources, std::size_t rows);

  Index index_;
  std::vector<NamedColumn> columns_;
};

}  // namespace kalvorcore
