#include "kalvorcore/io/pandas_json_read.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/io/os_error.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::io {
namespace {

std::string read_file(const std::string& filename) {
  std::FILE* file = std::fopen(filename.c_str(), "rb");
  if (file == nullptr) raise_os_error(errno, filename);
  std::string bytes;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) raise_os_error(read_errno, filename);
  return bytes;
}

// Strict UTF-8 (no surrogates, no overlong forms), as the text decoding of the file demands.
void check_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto d = utf8::decode(bytes, pos);
    if (!d.valid || (d.code_point >= 0xD800 && d.code_point <= 0xDFFF)) {
      const auto byte = static_cast<unsigned char>(bytes[pos]);
      const bool start = byte < 0x80 || (byte >= 0xC2 && byte <= 0xF4);
      throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", byte, pos,
                                   start ? "invalid continuation byte" : "invalid start byte"));
    }
    pos += d.length;
  }
}

}  // namespace

Dict read_json_with_pandas(const std::string& json_filename) {
  log::info(fmt::format("Read JSON input file '{}'", json_filename));
  const std::string bytes = read_file(json_filename);
  check_utf8(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  Value document = parse_json(bytes);
  if (!document.is_dict()) {
    throw AttributeError(fmt::format("'{}' object has no attribute 'items'", document.type_name()));
  }
  Dict& members = document.as_dict();
  for (auto& [key, value] : members) {
    if (value.is_none()) {
      value = table_value(table_from_json(""));
    } else if (value.is_str()) {
      value = table_value(table_from_json(value.as_str()));
    } else {
      throw TypeError(fmt::format("initial_value must be str or None, not {}", value.type_name()));
    }
  }
  log::info("Done reading input JSON file");
  return std::move(members);
}

}  // namespace kalvorcore::io
