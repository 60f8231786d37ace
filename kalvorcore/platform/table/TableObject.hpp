#pragma once

// A `Table` held in a `Value` (kind object), e.g. as an entry of a mapping of tables.

#include <memory>
#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

class KALVOR_API TableObject : public Object {
 public:
  explicit TableObject(Table table) : table_(std::move(table)) {}

  const Table& table() const noexcept { return table_; }
  Table& table() noexcept { return table_; }

  std::shared_ptr<Object> clone() const override;
  // "Table".
  std::string type_name() const override;
  // "<Table: R rows x C columns>".
  std::string repr() const override;
  // Equal tables (index, column names and order, cells).
  bool equals(const Object& other) const override;

 private:
  Table table_;
};

// A Value holding a copy of `table`.
KALVOR_API Value table_value(Table table);
// Whether `value` holds a table.
KALVOR_API bool is_table(const Value& value);
// The table held by `value`; TypeError when it holds none.
KALVOR_API const Table& as_table(const Value& value);
// The table held by `value`: moved out when no other value shares it (`value` then holds
// an empty table), copied otherwise; TypeError when it holds none. Spares a host a copy
// of every table it has just read.
KALVOR_API Table take_table(Value& value);

}  // namespace kalvorcore
