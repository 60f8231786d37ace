#pragma once

// The parsed form of a template: expression and statement nodes with their lines.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    Literal,    // value
    Name,       // name
    List,       // items
    Tuple,      // items
    DictLit,    // keys (items[2i]) and values (items[2i+1])
    Getattr,    // items[0].name
    Getitem,    // items[0][items[1]]
    Slice,      // items[0][items[1]:items[2]:items[3]] (null parts allowed)
    Call,       // items[0](items[1..], kwargs)
    Filter,     // items[0]|name(items[1..], kwargs); known = registered when parsed
    Test,       // items[0] is [not] name(items[1..]); negated
    Neg,        // -items[0]
    Pos,        // +items[0]
    Not,        // not items[0]
    Binary,     // items[0] op items[1]: + - * / // % ** ~
    And,        // items[0] and items[1]
    Or,         // items[0] or items[1]
    Compare,    // items[0] ops[0] items[1] ops[1] items[2] ...
    CondExpr,   // items[0] if items[1] else items[2] (items[2] may be null)
  };
  Kind kind;
  int line = 1;
  Value value;
  std::string name;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<std::string> ops;
  bool negated = false;
  bool known = true;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  enum class Kind {
    Data,      // text
    Print,     // expr
    If,        // conditions[i] -> bodies[i]; else_body
    For,       // targets in expr [if condition]: body; else_body
    Set,       // targets = expr, or namespace attribute (ns_name.attr) = expr
    SetBlock,  // targets[0] = rendered body
    Macro,     // name(params with defaults): body
    Include,   // expr; ignore_missing; with_context
  };
  Kind kind;
  int line = 1;
  std::string text;
  ExprPtr expr;
  ExprPtr condition;
  std::vector<ExprPtr> conditions;
  std::vector<Body> bodies;
  Body body;
  Body else_body;
  std::vector<std::string> targets;
  bool unpack = false;  // targets came as a tuple ("a, b")
  std::string ns_attr;  // set ns.attr: targets[0] = "ns", ns_attr = "attr"
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // aligned with params; null when none
  bool ignore_missing = false;
  bool with_context = true;
};

struct Template {
  std::string name;
  Body body;
};

}  // namespace kalvorcore::jinja
