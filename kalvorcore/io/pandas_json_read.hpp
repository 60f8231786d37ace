#pragma once

// Reads a JSON file of tables written by `write_json_with_pandas` (or by another
// ecosystem's column-oriented table writer embedded the same way).

#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::io {

// The members of the JSON object in `json_filename`, in file order, each turned into a
// table (held as `TableObject`; read it with `as_table`) by `table_from_json`: row and
// column labels come back as texts (a table written with the row labels 0, 1, 2 has the
// labels "0", "1", "2"), cell kinds inferred from the JSON values.
// Logs "Read JSON input file '<json_filename>'" first and "Done reading input JSON file"
// once every member is a table, on "Kalvor" at info level.
// Raises (never marked expected, never rewritten):
//   OSError kinds when the file cannot be opened or read (FileNotFoundError "[Errno 2] No
//     such file or directory: '<json_filename>'", ...);
//   ValueError for content that is not UTF-8 ("'utf-8' codec can't decode byte 0xff in
//     position 3: invalid start byte"), that begins with a byte-order mark ("Unexpected
//     UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)") or that is not one
//     JSON document (the parser's message, e.g. "Expecting value: line 1 column 1 (char 0)");
//   AttributeError "'<type>' object has no attribute 'items'" when the document is not an
//     object;
//   TypeError "initial_value must be str or None, not <type>" for a member that is a
//     number, boolean, list or object;
//   ValueError of `table_from_json` for a text (or null, read as the empty text) that is no
//     table's JSON text.
KALVOR_API Dict read_json_with_pandas(const std::string& json_filename);

}  // namespace kalvorcore::io

namespace kalvorcore {
using io::read_json_with_pandas;
}  // namespace kalvorcore
