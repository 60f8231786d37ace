#pragma once

#include <memory>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/export.hpp"

namespace kalvorcore {

// The OSError kinds of errno values beside those of errors/exceptions.hpp.
KALVOR_DEFINE_ERROR_KIND(IsADirectoryError, OSError);
KALVOR_DEFINE_ERROR_KIND(BrokenPipeError, OSError);

}  // namespace kalvorcore

namespace kalvorcore::errors {

// The OSError kind of `err` (an errno value), as Python's OSError subclasses name it, holding
// `message`: FileNotFoundError for ENOENT, PermissionError for EACCES and EPERM,
// FileExistsError for EEXIST, NotADirectoryError for ENOTDIR, IsADirectoryError for EISDIR,
// BrokenPipeError for EPIPE and ESHUTDOWN, else OSError itself. Every file error of the library
// takes its kind from here.
KALVOR_API std::unique_ptr<OSError> os_error_of(int err, std::string message);

// Raises the OSError kind of `err` (os_error_of) with the message
// "[Errno <err>] <strerror>: '<filename>'".
[[noreturn]] KALVOR_API void raise_os_error(int err, const std::string& filename);

}  // namespace kalvorcore::errors
