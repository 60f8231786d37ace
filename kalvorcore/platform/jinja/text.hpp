#pragma once

// Text helpers with Python's str semantics (whitespace, case mapping) for the engine.

#include <string>
#include <string_view>

namespace kalvorcore::jinja {

// ' (template "NAME", line N)', appended to every engine error message.
std::string location(std::string_view template_name, int line);

// Python's str.isspace for one code point.
bool is_py_space(char32_t c);
// str.lstrip() / str.rstrip() / str.strip() without arguments.
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
std::string_view strip(std::string_view s);
// str.strip(chars): strips the code points of `chars`.
std::string strip_chars(std::string_view s, std::string_view chars);
// str.upper() / str.lower() / str.capitalize(), full Unicode simple case mapping plus ß -> SS.
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string capitalize(std::string_view s);

}  // namespace kalvorcore::jinja
