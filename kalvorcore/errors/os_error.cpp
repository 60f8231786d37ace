/*
 * Turns an errno value into the matching OSError kind and raises it, with a message built from the
 * system's error text and the quoted file name.
 */
#include "kalvorcore/errors/os_error.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <cstring>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::errors {

std::unique_ptr<OSError> os_error_of(int err, std::string message) {
  switch (err) {
    case ENOENT:
      return std::make_unique<FileNotFoundError>(std::move(message));
    case EACCES:
    case EPERM:
      return std::make_unique<PermissionError>(std::move(message));
    case EEXIST:
      return std::make_unique<FileExistsError>(std::move(message));
    case ENOTDIR:
      return std::make_unique<NotADirectoryError>(std::move(message));
    case EISDIR:
      return std::make_unique<IsADirectoryError>(std::move(message));
    case EPIPE:
    case ESHUTDOWN:
      return std::make_unique<BrokenPipeError>(std::move(message));
    // Any errno value not listed above, including 0, gives plain OSError.
    default:
      return std::make_unique<OSError>(std::move(message));
  }
}

void raise_os_error(int err, const std::string& filename) {
  // strerror_r (GNU form): chart threads may raise at the same time.
  char buffer[256];
  // The GNU form returns the text, which may point into buffer or to a static string, so reason is
  // used rather than buffer.
  const char* reason = ::strerror_r(err, buffer, sizeof buffer);
  // For ENOENT and "a.txt" on Linux this raises FileNotFoundError with "[Errno 2] No such file or
  // directory: 'a.txt'".
  os_error_of(err, fmt::format("[Errno {}] {}: {}", err, reason, repr_text(filename)))->raise();
  __builtin_unreachable();  // raise() never returns; the compiler cannot see through the virtual call
}

}  // namespace kalvorcore::errors
