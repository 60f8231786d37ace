#include "kalvorcore/errors/os_error.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::errors {

void raise_os_error(int err, const std::string& filename) {
  // strerror_r (GNU form): chart threads may raise at the same time.
  char buffer[256];
  const char* reason = ::strerror_r(err, buffer, sizeof buffer);
  const std::string message = fmt::format("[Errno {}] {}: {}", err, reason, repr_text(filename));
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

}  // namespace kalvorcore::errors
