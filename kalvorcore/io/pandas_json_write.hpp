#pragma once

// Writes a mapping of tables (and plain values) into one JSON file.

#include <string>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::io {

// Writes `json_like`, a dict from text keys to tables (Values made with `table_value`) or
// plain JSON values, to `filename` as one JSON object: one member per entry in the dict's
// order; a table is stored as a JSON string holding its column-oriented JSON text
// (`table_to_json`), every other value as the JSON value it is. The file is UTF-8 on one
// line, ASCII only (\u escapes), with ", " and ": " separators and non-finite floats of
// plain values as NaN, Infinity, -Infinity. The file is written through files::FileWriter:
// an existing file is replaced only once the whole text is flushed (a link followed, a
// device or FIFO written in place, the mode kept).
// Logs "Converted all pd.DataFrames to JSON format", "Writing JSON file" and, once the
// file is written and closed, "Done writing data to disk" on "Kalvor" at info level.
// Raises (never marked expected, never rewritten; `json_like` is not changed):
//   TypeError "json_like must be a mapping, not <type>" before any log line;
//   ValueError of `table_to_json` for a table it refuses, before any log line;
//   TypeError "Object of type <type> is not JSON serializable" for a value JSON cannot
//     hold (a table inside a list or an inner dict, any other object), after the first
//     two log lines and before the file is touched;
//   OSError kinds for a file that cannot be opened or written ("[Errno 2] No such file or
//     directory: '<filename>'", PermissionError, NotADirectoryError, ...).
KALVOR_API void write_json_with_pandas(const Value& json_like, const std::string& filename);

}  // namespace kalvorcore::io

namespace kalvorcore {
using io::write_json_with_pandas;
}  // namespace kalvorcore
