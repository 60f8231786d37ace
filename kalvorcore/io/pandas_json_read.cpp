#include "kalvorcore/io/pandas_json_read.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/io/os_error.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/table/TableObject.hpp"
#include "kalvorcore/platform/table/table_json.hpp"
#include "kalvorcore/platform/table/table_json_escaped.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::io {
namespace {

// The whole file in one buffer with the padding the JSON parser reads past the end.
simdjson::padded_string read_file(const std::string& filename) {
  std::FILE* file = std::fopen(filename.c_str(), "rb");
  if (file == nullptr) raise_os_error(errno, filename);
  struct stat info {};
  std::size_t size = 0;
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) size = static_cast<std::size_t>(info.st_size);
  std::string bytes;
  if (size == 0) {
    // Not a regular file (or an empty one): read what there is.
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  }
  simdjson::padded_string padded(size > 0 ? size : bytes.size());
  if (size > 0) {
    const std::size_t n = std::fread(padded.data(), 1, size, file);
    if (n != size && std::ferror(file) == 0) {
      // The file shrank while it was read: keep what was read.
      simdjson::padded_string shorter(std::string_view(padded.data(), n));
      padded.swap(shorter);
    }
  } else {
    std::copy(bytes.begin(), bytes.end(), padded.data());
  }
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) raise_os_error(read_errno, filename);
  return padded;
}

// Strict UTF-8 (no surrogates, no overlong forms), as the text decoding of the file demands.
void check_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII runs, eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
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

// The common file straight into tables: an object whose members are table texts in the
// common layout. Anything else (a null member, a duplicated name, a member that is not a
// text, a table outside the common layout, a document the parser refuses) gives
// std::nullopt, and the general reader takes over with its rules and messages.
std::optional<Dict> read_common_layout(const simdjson::padded_string& bytes) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(bytes).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  Dict members;
  std::unordered_set<std::string> names;  // the general reader decides what a repeated name means
  const char* end = bytes.data() + bytes.size();
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    std::string name(key);
    if (!names.insert(name).second) return std::nullopt;
    simdjson::ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return std::nullopt;
    simdjson::ondemand::raw_json_string raw;
    if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) return std::nullopt;
    std::optional<Table> table = table_from_escaped_json(raw.raw(), end);
    if (!table) return std::nullopt;
    members.set(name, table_value(std::move(*table)));
  }
  // Anything after the object (a second value, a stray bracket) is for the general reader.
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) return std::nullopt;
  return members;
}

}  // namespace

Dict read_json_with_pandas(const std::string& json_filename) {
  log::info(fmt::format("Read JSON input file '{}'", json_filename));
  const simdjson::padded_string bytes = read_file(json_filename);
  const std::string_view text(bytes.data(), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) {
    check_utf8(text);
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // The fast reader's parser validates UTF-8 as it indexes the document, so the file's
  // bytes are scanned separately only when it refuses them.
  if (std::optional<Dict> common = read_common_layout(bytes)) {
    log::info("Done reading input JSON file");
    return std::move(*common);
  }
  check_utf8(text);
  Value document = parse_json(std::string_view(bytes.data(), bytes.size()));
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
