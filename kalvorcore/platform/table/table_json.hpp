#pragma once

// A table's JSON text in the column-oriented layout: one member per column (in column
// order) whose value is an object from row label to cell value (in row order):
//   {"labels":{"0":1,"1":0},"confidence":{"0":0.9,"1":0.25}}
// The layout that the common column-oriented JSON table readers and writers of other
// ecosystems exchange.

#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/table/Table.hpp"

namespace kalvorcore {

// Compact JSON text of `table`, ASCII only (other characters as \u escapes). Row labels
// are written as texts (integers in decimal), missing cells as null, integers as JSON
// integers, doubles in the shortest form that reads back as the same double, bools as
// true/false. A table without columns gives "{}".
// Raises ValueError when two rows share a label (their cells would collide) and when a
// cell holds an infinite double (JSON has no token for it; writing null would lose it).
KALVOR_API std::string table_to_json(const Table& table);
// Appends table_to_json(table) to `out`, or with `as_json_string` the JSON string holding
// that text (what dump_json writes for it), without the intermediate text. Raises as
// table_to_json, before appending anything.
KALVOR_API void append_table_json(std::string& out, const Table& table, bool as_json_string);
// Raises what table_to_json raises for `table`, without writing it.
KALVOR_API void check_table_json(const Table& table);

// The table of a JSON text in the layout above. Row labels are texts, in order of first
// appearance over the columns; a row absent from a column is a missing cell there, as is
// null. Each column's kind follows from its non-null values: all integers int64, integers
// and fractions float64, all booleans bool, all texts text, anything else mixed; a column
// of nothing but null is float64. Texts are never turned into numbers or dates.
// Raises ValueError when the text is no JSON (the JSON reader's message, e.g. "Expecting
// value: line 1 column 1 (char 0)", also for an integer outside int64's range), when it is
// not an object of objects, and when a cell is an array or object.
KALVOR_API Table table_from_json(std::string_view text);

}  // namespace kalvorcore
