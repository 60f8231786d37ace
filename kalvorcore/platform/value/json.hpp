#pragma once

// JSON text <-> Value, as Python's json module reads and writes it.
//
// Non-finite floats: written as the tokens NaN, Infinity and -Infinity (when allow_nan
// is set, the default) and read back from the same tokens, so a dump/parse round trip
// keeps every float. With allow_nan unset, dumping a non-finite float raises ValueError
// "Out of range float values are not JSON compliant".
//
// Reading: objects become insertion-ordered dicts (a repeated key keeps its first
// position and takes the last value, as a Python dict does), integers become int,
// numbers with a fraction or exponent become float (overflow gives ±inf, as Python),
// \u escapes become UTF-8 (a lone surrogate is kept as its three-byte form).
// Errors raise ValueError with Python's message and position, e.g.
// "Expecting value: line 1 column 4 (char 3)"; an integer outside int64 raises
// ValueError "Integer out of range: line L column C (char N)". Arrays and objects nest at
// most json_max_depth levels (a scalar at the top is level 1; configurations, results and
// table files use a few): text nested deeper raises ValueError "Nesting too deep: line L
// column C (char N)" at the first value past the limit, so reading fits in a 256 KiB
// thread stack, sanitizers included.
//
// Writing: floats as repr_float (1.0, 1e-05, 1e+16), true/false/null, texts escaped as
// json.dumps escapes them. Objects raise TypeError "Object of type X is not JSON
// serializable" (X = type_name()), unless `default_object` stands in for them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore {

namespace files {
class FileWriter;
}

struct JsonDumpOptions {
  // -1: one line; n >= 0: one item per line indented by n blanks per level.
  int indent = -1;
  // Escape every non-ASCII code point as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Unset: Python's defaults, ", " on one line and "," with an indent.
  std::optional<std::string> item_separator{};
  std::string key_separator = ": ";
  // Write non-finite floats as NaN/Infinity/-Infinity; otherwise raise ValueError.
  bool allow_nan = true;
  // Python's `default`: the value written in place of an object (it may raise to refuse
  // one). Unset: an object raises the TypeError above.
  std::function<Value(const Object&)> default_object{};
};

inline constexpr int json_max_depth = 100;

KALVOR_API Value parse_json(std::string_view text);
// The same, calling `on_repeated_key` with the keys of the enclosing objects (outermost
// first) and the key whenever an object holds a key a second time; the handler may throw
// to refuse the text, otherwise the later value wins as above.
using RepeatedKeyHandler = std::function<void(std::span<const std::string> path, const std::string& key)>;
KALVOR_API Value parse_json(std::string_view text, const RepeatedKeyHandler& on_repeated_key);
KALVOR_API std::string dump_json(const Value& v, const JsonDumpOptions& opts = {});

// Writes dump_json's text of `v`, then `ending`, into the file `path` as it is produced,
// without building the document in memory, through files::FileWriter (platform/files):
// a symbolic link is followed and its target replaced, a device or FIFO is written in
// place, an existing file keeps its mode; a replaced file changes only once the text is
// complete and flushed, so on any failure (an error of the writer such as the TypeError of
// an object, or of the file system such as a full disk) an old file stays as it was and no
// temporary remains. File-system failures raise the OSError kind of their errno,
// "[Errno N] <reason>: '<path>'"; a folder, or a target that may not be written, is
// refused before anything is written.
KALVOR_API void write_json_file(const std::string& path, const Value& v, const JsonDumpOptions& opts = {},
                                std::string_view ending = {});
// The same for a mapping held as a Dict (no Value around it needed).
KALVOR_API void write_json_file(const std::string& path, const Dict& v, const JsonDumpOptions& opts = {},
                                std::string_view ending = {});

// The same into a writer the caller made earlier (to have the path checked before the work
// that produces the document); commits it once the text is complete. On an error it is left
// uncommitted, so destroying it keeps an old file as it was.
KALVOR_API void write_json_file(files::FileWriter& file, const Dict& v, const JsonDumpOptions& opts = {},
                                std::string_view ending = {});

// Pieces of dump_json for writers that put a large document together in one buffer; each
// appends to `out` exactly what dump_json writes for the same value.
// The JSON text of `v` (raises as dump_json).
KALVOR_API void append_json(std::string& out, const Value& v, const JsonDumpOptions& opts = {});
// A text as a quoted JSON string.
KALVOR_API void append_json_string(std::string& out, std::string_view text, bool ensure_ascii = true);
// A finite float in repr_float's form (1.0, 0.1, 1e-05, 1e+16); precondition: x is finite.
KALVOR_API void append_json_float(std::string& out, double x);

}  // namespace kalvorcore
