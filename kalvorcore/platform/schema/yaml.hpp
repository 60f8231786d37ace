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
// small file cannot make the loader build an exponentially large tree, and so is a node
// that holds an alias of itself ("&m [*m]", "a: &m {x: *m}"), which would never end.
//
// Throws YamlError with a short description ("line 3, column 5: ...") for text that is
// not valid UTF-8 or not valid YAML, holds more than one document, holds a node with an
// alias of itself ("line 1, column 1: the node anchored here holds an alias of itself, so
// it would never end (in '<source>')"), or nests deeper than `max_depth` levels of nodes,
// aliases expanded ("the document nests deeper than the reader allows (at most 100 levels
// of nodes)"). Loading needs little stack: the conversion does not recurse, and the
// reader's own recursion stops at 499 levels of text, which fit in a 256 KiB thread stack.

#include <cstddef>
#include <string>
#include <string_view>

#include "kalvorcore/platform/schema/Schema.hpp"

namespace kalvorcore::schema {

KALVOR_DEFINE_ERROR_KIND(YamlError, ValueError);

struct YamlOptions {
  std::size_t max_nodes = 100000;
  std::size_t max_depth = 100;  // a scalar at the top is level 1; configurations use a few
  std::string source{};         // the text's file name for messages, where it has one
};

// An empty document gives a Null node.
Node load_yaml(std::string_view text, const YamlOptions& options = {});

}  // namespace kalvorcore::schema
