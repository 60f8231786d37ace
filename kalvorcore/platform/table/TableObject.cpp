/*
 * Wraps a Table in an Object so that a Value can carry it. The free helpers build such a Value,
 * test for one, borrow its table, or take the table out of it.
 */
#include "kalvorcore/platform/table/TableObject.hpp"

#include <fmt/format.h>

#include <utility>

namespace kalvorcore {

std::shared_ptr<Object> TableObject::clone() const { return std::make_shared<TableObject>(table_); }

std::string TableObject::type_name() const { return "Table"; }

std::string TableObject::repr() const {
  return fmt::format("<Table: {} rows x {} columns>", table_.num_rows(), table_.num_columns());
}

bool TableObject::equals(const Object& other) const {
  const auto* t = dynamic_cast<const TableObject*>(&other);
  // A failed dynamic_cast gives null, so comparing with an object of any other kind yields false
  // instead of throwing.
  return t != nullptr && t->table_ == table_;
}

Value table_value(Table table) { return Value(std::make_shared<TableObject>(std::move(table))); }

bool is_table(const Value& value) {
  return value.is_object() && dynamic_cast<const TableObject*>(value.as_object().get()) != nullptr;
}

const Table& as_table(const Value& value) { return value.as<TableObject>()->table(); }

Table take_table(Value& value) {
  const std::shared_ptr<TableObject> held = value.as<TableObject>();
  // One owner is `value`, the other `held`.
  if (held.use_count() > 2) return held->table();
  // With only these two owners, no other Value can see the table, so std::exchange moves it out
  // and leaves an empty Table behind in `value`.
  return std::exchange(held->table(), Table());
}

}  // namespace kalvorcore
