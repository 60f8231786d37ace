#pragma once

// Builds the statement tree of a template from its tokens, with Jinja's grammar and
// Jinja's syntax-error messages.

#include <functional>
#include <memory>
#include <string_view>

#include "kalvorcore/platform/jinja/ast.hpp"

namespace kalvorcore::jinja {

// `has_filter`/`has_test` tell which names are registered: an unknown one raises
// TemplateAssertionError after parsing unless it sits inside an if block, where it is
// left to fail when reached.
std::shared_ptr<const Template> parse_template(std::string_view source, std::string_view name,
                                               const std::function<bool(std::string_view)>& has_filter,
                                               const std::function<bool(std::string_view)>& has_test);

}  // namespace kalvorcore::jinja
