#include "kalvorcore/io/pandas_json_write.hpp"

#include <fmt/format.h>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/files/FileWriter.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/value/json.hpp"

namespace kalvorcore::io {

void write_json_with_pandas(const Value& json_like, const std::string& filename) {
  if (!json_like.is_dict()) throw TypeError(fmt::format("json_like must be a mapping, not {}", json_like.type_name()));
  const Dict& members = json_like.as_dict();
  // Tables a JSON text cannot hold are refused before anything is logged or written.
  for (const auto& [key, value] : members) {
    if (is_table(value)) check_table_json(as_table(value));
  }
  log::info("Converted all pd.DataFrames to JSON format");
  log::info("Writing JSON file");
  // The document is put together in one buffer, each table's text written straight into it
  // as the JSON string that holds it. Serialised before the file is opened, so that a value
  // JSON cannot hold leaves an existing file as it was.
  std::string text;
  text += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) text += ", ";
    first = false;
    append_json_string(text, key);
    text += ": ";
    if (is_table(value)) {
      append_table_json(text, as_table(value), /*as_json_string=*/true);
    } else {
      append_json(text, value);
    }
  }
  text += '}';

  files::write_file(filename, text);
  log::info("Done writing data to disk");
}

}  // namespace kalvorcore::io
