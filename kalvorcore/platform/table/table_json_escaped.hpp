#pragma once

// Reading a table's JSON text (table_json.hpp) where it stands as a string literal inside
// another JSON document, without un-escaping it first: the table files hold each table as
// such a literal, and un-escaping a copy of every table costs a pass and a file-sized buffer.

#include <cstddef>
#include <functional>
#include <optional>

#include "kalvorcore/platform/table/Table.hpp"

namespace kalvorcore {

// `literal` points just past the opening quote of a JSON string literal whose content is a
// table's JSON text; the literal must end with an unescaped quote before `end`.
// Returns the table that table_from_json gives for the un-escaped content, for the common
// layout only: every column lists the row labels "0", "1", … in that order, names, labels
// and text cells hold no escape (nor a control character), and each column's cells are
// numbers (and nulls), booleans (and nulls), texts (and nulls) or nulls only. Anything else
// (other labels, escapes, mixed cells, malformed text) gives std::nullopt, and the caller
// reads the un-escaped text with table_from_json, which has the rules and messages for
// every other case.
std::optional<Table> table_from_escaped_json(const char* literal, const char* end);

struct EscapedReadOptions {
  // When set, called with the position reached after every `progress_every` bytes or so
  // (always at a cell's end); returning false stops the read, which then gives std::nullopt.
  // A reader of a large file uses it to check and release the bytes already read.
  std::function<bool(const char* reached)> progress;
  std::size_t progress_every = std::size_t{1} << 20;
};

// The same, also giving in `literal_end` the position just past the literal's closing
// quote when a table is returned.
std::optional<Table> table_from_escaped_json(const char* literal, const char* end, const char*& literal_end,
                                             const EscapedReadOptions& options);

}  // namespace kalvorcore
