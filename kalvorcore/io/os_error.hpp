#pragma once

#include <string>

namespace kalvorcore::io {

// Raises the OSError kind of `err` (an errno value) with the message
// "[Errno <err>] <strerror>: '<filename>'".
[[noreturn]] void raise_os_error(int err, const std::string& filename);

}  // namespace kalvorcore::io
