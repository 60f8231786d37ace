#pragma once

// Reading a table's JSON text (table_json.hpp) where it stands as a string literal inside
// another JSON document, without un-escaping it first: the table files hold each table as
// such a literal, and un-escaping a copy of every table costs a pass and a file-sized buffer.

#include <cstddef>
#include <optional>

#include "kalvorcore/platform/table/Table.hpp"

namespace kalvorcore {

// `literal` points just past the opening quote of a JSON string literal whose content is a
// table's JSON text; the literal must end with an unescaped quote before `end`.
// Returns the table that table_from_json gives for the un-escaped content, for the common
// layout only: every column lists the row labels "0", "1", … in that order, names, labels
// and text cells hold no escape, and each column's cells are numbers (and nulls), booleans
// (and nulls), texts (and nulls) or nulls only. Anything else (other labels, escapes, mixed
// cells, malformed text) gives std::nullopt, and the caller reads the un-escaped text with
// table_from_json, which has the rules and messages for every other case.
std::optional<Table> table_from_escaped_json(const char* literal, const char* end);

}  // namespace kalvorcore
