#pragma once

// Splits a template source into Jinja's tokens: template data, tag delimiters and the
// expression tokens inside tags. Whitespace markers, comments and raw blocks are
// resolved here, so the parser sees data already stripped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorcore::jinja {

enum class TokenType { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, Eof };

struct Token {
  TokenType type;
  std::string value;  // data text, name, decoded string, operator
  int line = 1;
  std::int64_t integer = 0;
  double floating = 0.0;
};

// Jinja's description of a token in messages: names and operators as they stand,
// "end of print statement", "end of statement block", "end of template", ...
std::string describe(const Token& token);

// Raises TemplateSyntaxError naming `template_name` and the line.
std::vector<Token> tokenize(std::string_view source, std::string_view template_name);

}  // namespace kalvorcore::jinja
