#pragma once

#include <string>

#include "kalvorcore/export.hpp"

namespace kalvorcore::errors {

// Raises the OSError kind of `err` (an errno value) with the message
// "[Errno <err>] <strerror>: '<filename>'": FileNotFoundError for ENOENT, PermissionError for
// EACCES and EPERM, FileExistsError for EEXIST, NotADirectoryError for ENOTDIR, else OSError.
[[noreturn]] KALVOR_API void raise_os_error(int err, const std::string& filename);

}  // namespace kalvorcore::errors
