#pragma once

// Loads a YAML document into a schema `Node` tree.
//
// Plain scalars are typed by YAML 1.1 rules as configuration files expect them: null
// (~, null, empty), booleans (true/false, yes/no, on/off in the usual spellings),
// integers (decimal, 0b, 0o-style leading 0, 0x, with "_" separators), floats (a dot is
// required; .inf, .nan); everything else, and every quoted scalar, is a text. Each
// scalar keeps its source text. The standard tags (!!str, !!int, !!float, !!bool, !!null,
// !!seq, !!map) are honoured; any other tag is rejected. Duplicate keys are rejected.
//
// Aliases are expanded; a document whose expansion exceeds `max_nodes` is rejected, so a
// small file cannot make the loader build an exponentially large tree.
//
// Throws YamlError with a short description ("line 3, column 5: ...") for text that is
// not valid UTF-8 or not valid YAML, holds more than one document, or nests deeper than the
// parser's recursion guard allows (499 levels of nodes).

#include <cstddef>
#include <string_view>

#include "kalvorcore/platform/schema/Schema.hpp"

namespace kalvorcore::schema {

KALVOR_DEFINE_ERROR_KIND(YamlError, ValueError);

struct YamlOptions {
  std::size_t max_nodes = 100000;
};

// An empty document gives a Null node.
Node load_yaml(std::string_view text, const YamlOptions& options = {});

}  // namespace kalvorcore::schema
