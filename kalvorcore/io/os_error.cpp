/*
 * Converts an errno value and file name into the matching OSError subclass with a formatted
 * message.
 */
#include "kalvorcore/io/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::io {

void raise_os_error(int err, const std::string& filename) {
  const std::string message = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), repr_text(filename));
  // Each code not listed here, including EISDIR, falls back to a plain OSError carrying the same
  // message.
  switch (err) {
    case ENOENT:
      throw FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw PermissionError(message);
    case EEXIST:
      throw FileExistsError(message);
    case ENOTDIR:
      throw NotADirectoryError(message);
    default:
      throw OSError(message);
  }
}

}  // namespace kalvorcore::io
