/*
 * Turns the lexer's token vector into a Body of statement nodes with a recursive-descent Parser
 * whose methods follow Jinja's grammar. subparse walks data, print and block tokens, and
 * parse_statement dispatches on the tag name. The expression methods descend from conditional
 * expressions through or, and, not and comparison, then arithmetic and power, down to unary,
 * primary, postfix and filter forms. Two stacks, one of awaited end tags and one of open tag
 * names, exist only to build syntax-error messages. The first unknown filter or test found outside
 * if blocks is kept and raised once the whole template has parsed without a syntax error.
 */
#include "kalvorcore/platform/jinja/parser.hpp"

#include <optional>

#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/jinja/lexer.hpp"
#include "kalvorcore/platform/jinja/text.hpp"

namespace kalvorcore::jinja {
namespace {

using Kind = Expr::Kind;

// Allocates a bare node; callers fill items, name or value afterwards.
ExprPtr make(Kind kind, int line) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->line = line;
  return e;
}

// "name:endfor" -> endfor; "end of statement block" etc. as they stand.
std::string describe_expected(std::string_view rule) {
  if (rule.substr(0, 5) == "name:") return std::string(rule.substr(5));
  return std::string(rule);
}

// Parses one token vector with cursor pos_; pos_ never moves past the last index, so once the
// final token is reached current() keeps returning it and the Eof checks end every loop.
class Parser {
 public:
  // has_filter and has_test are held by reference, so the caller's functions must outlive the
  // Parser; parse_template keeps the parser within its own call.
  Parser(std::vector<Token> tokens, std::string_view name, const std::function<bool(std::string_view)>& has_filter,
         const std::function<bool(std::string_view)>& has_test)
      : tokens_(std::move(tokens)), name_(name), has_filter_(has_filter), has_test_(has_test) {}

  // The top-level subparse has no end rules and runs to Eof; a noted unknown filter or test is
  // thrown only after that, so any syntax error anywhere in the template is reported in its place.
  Body parse() {
    Body body = subparse(nullptr);
    if (unknown_) throw TemplateAssertionError(unknown_->first + location(name_, unknown_->second));
    return body;
  }

 private:
  using Rules = std::vector<std::string>;

  // ------------------------------------------------------------ token stream
  const Token& current() const { return tokens_[pos_]; }
  // Peeks one token ahead, clamped to the last token so looking past the end returns the end token
  // instead of reading beyond the vector.
  const Token& look() const { return tokens_[std::min(pos_ + 1, tokens_.size() - 1)]; }
  // Returns the consumed token by reference; tokens_ is never modified after construction, so the
  // reference stays valid.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  // Rules are strings: "name:x" matches only the name token x, "name" any name, the two end
  // descriptions the closing delimiters, anything else an operator with that text; e.g. "name:in"
  // matches Name "in" but not an Operator "in".
  static bool test(const Token& t, std::string_view rule) {
    if (rule.substr(0, 5) == "name:") return t.type == TokenType::Name && t.value == rule.substr(5);
    if (rule == "name") return t.type == TokenType::Name;
    if (rule == "end of statement block") return t.type == TokenType::BlockEnd;
    if (rule == "end of print statement") return t.type == TokenType::VarEnd;
    return t.type == TokenType::Operator && t.value == rule;
  }
  bool at(std::string_view rule) const { return test(current(), rule); }
  bool at_op(std::string_view op) const { return current().type == TokenType::Operator && current().value == op; }
  bool skip_if(std::string_view rule) {
    if (!at(rule)) return false;
    next();
    return true;
  }
  // On a mismatch the message depends on whether the template ended; e.g. expect("name:endfor") at
  // '}}' gives "expected token 'endfor', got '...'" with describe's wording. On success the
  // consumed token is returned.
  const Token& expect(std::string_view rule) {
    if (!at(rule)) {
      const std::string what = describe_expected(rule);
      if (current().type == TokenType::Eof) fail("unexpected end of template, expected '" + what + "'.", current().line);
      fail("expected token '" + what + "', got '" + describe(current()) + "'", current().line);
    }
    return next();
  }

  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message + location(name_, line));
  }

  // tag is nullopt when the template ended. The innermost end_stack_ entry lists the awaited tags,
  // and a tag awaited at any outer level is reported as a nesting mistake: with an open if around
  // a for, "{% endif %}" inside the for is such a mistake.
  [[noreturn]] void fail_unknown_tag(const std::optional<std::string>& tag, int line) const {
    std::string message = tag ? "Encountered unknown tag '" + *tag + "'." : "Unexpected end of template.";
    if (!end_stack_.empty()) {
      std::string looking;
      for (const std::string& rule : end_stack_.back()) {
        if (!looking.empty()) looking += " or ";
        looking += '\'';
        looking += describe_expected(rule);
        looking += '\'';
      }
      // Scans every level, not only the innermost, so an end tag that belongs to an outer block is
      // recognised.
      bool expected = false;
      for (const Rules& rules : end_stack_) {
        for (const std::string& rule : rules) expected = expected || (tag && describe_expected(rule) == *tag);
      }
      if (expected) {
        message += " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " +
                   looking + ".";
      } else {
        message += " Jinja was looking for the following tags: " + looking + ".";
      }
    }
    if (!tag_stack_.empty()) message += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    fail(message, line);
  }

  // ------------------------------------------------------------ statements
  Body subparse(const Rules* end_rules) {
    // The rules are pushed only to feed fail_unknown_tag while this body parses, and popped on
    // both normal return paths.
    if (end_rules != nullptr) end_stack_.push_back(*end_rules);
    Body body;
    while (current().type != TokenType::Eof) {
      const Token& t = current();
      if (t.type == TokenType::Data) {
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Data;
        s->line = t.line;
        s->text = t.value;
        body.push_back(std::move(s));
        next();
      } else if (t.type == TokenType::VarBegin) {
        next();
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Print;
        s->line = t.line;
        // The print body is a tuple with conditional expressions allowed, so "{{ a, b }}" prints a
        // tuple and "{{ x if y }}" parses.
        s->expr = parse_tuple(false, true, {}, false);
        expect("end of print statement");
        body.push_back(std::move(s));
      } else if (t.type == TokenType::BlockBegin) {
        next();
        // An end tag returns without consuming its name or its '%}'; the caller decides from the
        // name which branch follows, and the '%}' is consumed later by parse_statements or by the
        // expect below in an outer subparse.
        if (end_rules != nullptr) {
          for (const std::string& rule : *end_rules) {
            if (at(rule)) {
              end_stack_.pop_back();
              return body;
            }
          }
        }
        // parse_statement stops before the closing '%}'; for block tags that is the '%}' after
        // their end tag, e.g. the one after endfor.
        body.push_back(parse_statement());
        expect("end of statement block");
      } else {
        // Data, VarBegin and BlockBegin are the only tokens a body can start with here.
        fail("internal parser error", t.line);
      }
    }
    // Eof with end rules still pending; parse_statements sees the Eof and reports which tags were
    // awaited.
    if (end_rules != nullptr) end_stack_.pop_back();
    return body;
  }

  // parse_statements of Jinja: the tag's end, the body up to one of `rules`.
  Body parse_statements(const Rules& rules, bool drop_needle) {
    // Jinja accepts an optional colon before the '%}' of a block tag.
    skip_if(":");
    expect("end of statement block");
    Body body = subparse(&rules);
    // subparse stopped at Eof, so none of the rules was found.
    if (current().type == TokenType::Eof) fail_eof(rules);
    // Callers that need to tell elif, else and endif apart pass false and consume the tag name
    // themselves.
    if (drop_needle) next();
    return body;
  }

  [[noreturn]] void fail_eof(const Rules& rules) {
    // subparse already popped these rules on reaching Eof, so they are pushed again for the
    // message to list them.
    end_stack_.push_back(rules);
    fail_unknown_tag(std::nullopt, current().line);
  }

  // The tag stays on tag_stack_ while its statement parses, so errors inside it name it as the
  // innermost open block. Only if, for, set, macro and include are recognised.
  StmtPtr parse_statement() {
    const Token& t = current();
    if (t.type != TokenType::Name) fail("tag name expected", t.line);
    const std::string tag = t.value;
    const int line = t.line;
    tag_stack_.push_back(tag);
    StmtPtr s;
    if (tag == "if") s = parse_if();
    else if (tag == "for") s = parse_for();
    else if (tag == "set") s = parse_set();
    else if (tag == "macro") s = parse_macro();
    else if (tag == "include") s = parse_include();
    else {
      // Popped before reporting so the unknown tag itself is not named as the block that needs
      // closing.
      tag_stack_.pop_back();
      fail_unknown_tag(tag, line);
    }
    tag_stack_.pop_back();
    return s;
  }

  StmtPtr new_stmt(Stmt::Kind kind, int line) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->line = line;
    return s;
  }

  // soft_ counts open if blocks so unknown filters and tests inside them are not recorded. Each
  // condition is parsed without conditional expressions, so a bare 'if' cannot be swallowed.
  // next() consumes the end tag name: elif loops to parse another condition, else parses up to
  // endif and drops it, endif ends the loop.
  StmtPtr parse_if() {
    auto s = new_stmt(Stmt::Kind::If, next().line);
    ++soft_;
    while (true) {
      s->conditions.push_back(parse_tuple(false, false, {}, false));
      s->bodies.push_back(parse_statements({"name:elif", "name:else", "name:endif"}, false));
      const Token& t = next();
      if (test(t, "name:elif")) continue;
      if (test(t, "name:else")) s->else_body = parse_statements({"name:endif"}, true);
      break;
    }
    --soft_;
    return s;
  }

  // Names of an assignment target: a name or a tuple of names.
  void parse_targets(Stmt& s, const Rules& extra_end) {
    // Targets parse as primaries only, and extra_end ends the tuple early, so "for a, b in" gives
    // targets a and b with unpack set; "for a, in" gives one target with unpack still set.
    const int line = current().line;
    ExprPtr target = parse_tuple(true, false, extra_end, false);
    if (target->kind == Kind::Name) {
      s.targets.push_back(target->name);
      return;
    }
    if (target->kind == Kind::Tuple) {
      for (const ExprPtr& item : target->items) {
        // Only plain names may appear in a target tuple, so "for (a, b), c in" fails here.
        if (item->kind != Kind::Name) fail("can't assign to 'tuple'", line);
        s.targets.push_back(item->name);
      }
      s.unpack = true;
      return;
    }
    fail("can't assign to '" + node_name(*target) + "'", line);
  }

  // Jinja's node class names for the "can't assign to" message; Name and Tuple never reach it from
  // parse_targets.
  static std::string node_name(const Expr& e) {
    switch (e.kind) {
      case Kind::Literal: return "const";
      case Kind::List: return "list";
      case Kind::DictLit: return "dict";
      case Kind::Getattr: return "getattr";
      case Kind::Getitem: return "getitem";
      case Kind::Call: return "call";
      default: return "expr";
    }
  }

  // The iterable is parsed without conditional expressions so a trailing 'if' becomes the loop
  // filter, and 'recursive' ends the tuple so it can be reported.
  StmtPtr parse_for() {
    auto s = new_stmt(Stmt::Kind::For, next().line);
    parse_targets(*s, {"name:in"});
    expect("name:in");
    s->expr = parse_tuple(false, false, {"name:recursive"}, false);
    if (skip_if("name:if")) s->condition = parse_expression(true);
    if (at("name:recursive")) fail("recursive loops are not supported", current().line);
    s->body = parse_statements({"name:endfor", "name:else"}, false);
    // next() consumes endfor or else; after else the body runs to endfor, which is dropped there.
    if (next().value != "endfor") s->else_body = parse_statements({"name:endfor"}, true);
    return s;
  }

  // "set ns.attr = v" is recognised by a name followed by '.', storing ns as the only target and
  // attr in ns_attr. Without '=' the statement becomes a block set that captures its body up to
  // endset, which allows only one plain name.
  StmtPtr parse_set() {
    const int line = next().line;
    auto s = new_stmt(Stmt::Kind::Set, line);
    if (current().type == TokenType::Name && test(look(), ".")) {
      s->targets.push_back(next().value);
      next();
      s->ns_attr = expect("name").value;
    } else {
      parse_targets(*s, {});
    }
    if (skip_if("=")) {
      s->expr = parse_tuple(false, true, {}, false);
      return s;
    }
    if (!s->ns_attr.empty() || s->unpack) fail("block assignments take one name", line);
    s->kind = Stmt::Kind::SetBlock;
    s->body = parse_statements({"name:endset"}, true);
    return s;
  }

  // params and defaults are parallel vectors in which a null default marks a required parameter.
  StmtPtr parse_macro() {
    auto s = new_stmt(Stmt::Kind::Macro, next().line);
    s->name = expect("name").value;
    expect("(");
    while (!at(")")) {
      if (!s->params.empty()) expect(",");
      s->params.push_back(expect("name").value);
      if (skip_if("=")) {
        s->defaults.push_back(parse_expression(true));
      } else {
        // Any earlier non-null default means a required parameter follows a defaulted one; e.g.
        // "(a=1, b)" fails at b.
        for (const ExprPtr& d : s->defaults) {
          if (d) fail("non-default argument follows default argument", current().line);
        }
        s->defaults.push_back(nullptr);
      }
    }
    expect(")");
    // The macro body is parsed with soft_ at zero, so an unknown filter in a macro defined inside
    // an if is still recorded; the outer depth is restored afterwards.
    const int saved_soft = soft_;
    soft_ = 0;
    s->body = parse_statements({"name:endmacro"}, true);
    soft_ = saved_soft;
    return s;
  }

  StmtPtr parse_include() {
    // "ignore missing" and then "with context" or "without context" are each taken only as full
    // two-word pairs and only in that order; when absent, the Stmt keeps its default values.
    auto s = new_stmt(Stmt::Kind::Include, next().line);
    s->expr = parse_expression(true);
    if (at("name:ignore") && test(look(), "name:missing")) {
      s->ignore_missing = true;
      next();
      next();
    }
    if ((at("name:with") || at("name:without")) && test(look(), "name:context")) {
      s->with_context = next().value == "with";
      next();
    }
    return s;
  }

  // ------------------------------------------------------------ expressions
  bool is_tuple_end(const Rules& extra) const {
    // A tuple ends before a closing delimiter, before ')', or before any of the extra rules.
    const Token& t = current();
    if (t.type == TokenType::VarEnd || t.type == TokenType::BlockEnd || at_op(")")) return true;
    for (const std::string& rule : extra) {
      if (test(t, rule)) return true;
    }
    return false;
  }

  // Collects comma-separated items until is_tuple_end; a single item without a trailing comma is
  // returned bare. "a" gives Name a, "a," gives Tuple[a], "()" with explicit_parentheses gives an
  // empty Tuple, and an empty list anywhere else fails. The tuple takes the line of its last
  // comma.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const Rules& extra, bool explicit_parentheses) {
    int line = current().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect(",");
      if (is_tuple_end(extra)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (at_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
      line = current().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses) fail("Expected an expression, got '" + describe(current()) + "'", current().line);
    }
    auto e = make(Kind::Tuple, line);
    e->items = std::move(args);
    return e;
  }

  // with_condexpr chooses whether "x if y else z" is accepted at this level.
  ExprPtr parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

  // The else branch recurses, so "a if b else c if d else e" nests to the right; a missing else
  // stores a null third item, and "a if b if c" wraps the first CondExpr inside a second.
  ExprPtr parse_condexpr() {
    int line = current().line;
    ExprPtr expr1 = parse_or();
    while (skip_if("name:if")) {
      ExprPtr expr2 = parse_or();
      ExprPtr expr3 = skip_if("name:else") ? parse_condexpr() : nullptr;
      auto e = make(Kind::CondExpr, line);
      e->items.push_back(std::move(expr1));
      e->items.push_back(std::move(expr2));
      e->items.push_back(std::move(expr3));
      expr1 = std::move(e);
      line = current().line;
    }
    return expr1;
  }

  // op goes into name; And and Or nodes leave it empty.
  ExprPtr binary(Kind kind, int line, ExprPtr left, ExprPtr right, std::string op = "") {
    auto e = make(kind, line);
    e->name = std::move(op);
    e->items.push_back(std::move(left));
    e->items.push_back(std::move(right));
    return e;
  }

  // Left-associative: "a or b or c" gives Or(Or(a, b), c), and each node takes the line where its
  // leftmost operand starts.
  ExprPtr parse_or() {
    const int line = current().line;
    ExprPtr left = parse_and();
    while (skip_if("name:or")) left = binary(Kind::Or, line, std::move(left), parse_and());
    return left;
  }

  ExprPtr parse_and() {
    const int line = current().line;
    ExprPtr left = parse_not();
    while (skip_if("name:and")) left = binary(Kind::And, line, std::move(left), parse_not());
    return left;
  }

  // not binds looser than comparison, so "not a == b" is Not(Compare); the recursion accepts "not
  // not a".
  ExprPtr parse_not() {
    if (at("name:not")) {
      auto e = make(Kind::Not, next().line);
      e->items.push_back(parse_not());
      return e;
    }
    return parse_compare();
  }

  // A chain becomes one Compare node whose items are the first operand followed by each right
  // operand, with ops in order; "1 < x <= 3" gives items [1, x, 3] and ops ["<", "<="]. "not"
  // counts only when followed by "in".
  ExprPtr parse_compare() {
    int line = current().line;
    ExprPtr expr = parse_math1();
    std::vector<std::string> ops;
    std::vector<ExprPtr> operands;
    while (true) {
      const Token& t = current();
      if (t.type == TokenType::Operator &&
          (t.value == "==" || t.value == "!=" || t.value == "<" || t.value == "<=" || t.value == ">" || t.value == ">=")) {
        ops.push_back(next().value);
      } else if (skip_if("name:in")) {
        ops.push_back("in");
      } else if (at("name:not") && test(look(), "name:in")) {
        next();
        next();
        ops.push_back("not in");
      } else {
        break;
      }
      operands.push_back(parse_math1());
      line = current().line;
    }
    if (ops.empty()) return expr;
    auto e = make(Kind::Compare, line);
    e->items.push_back(std::move(expr));
    for (ExprPtr& o : operands) e->items.push_back(std::move(o));
    e->ops = std::move(ops);
    return e;
  }

  // Precedence runs + and - loosest, then ~, then * / // %, then **; e.g. "1 + 2 ~ 3" parses as 1
  // + (2 ~ 3).
  ExprPtr parse_math1() {
    const int line = current().line;
    ExprPtr left = parse_concat();
    while (at_op("+") || at_op("-")) {
      std::string op = next().value;
      left = binary(Kind::Binary, line, std::move(left), parse_concat(), op);
    }
    return left;
  }

  ExprPtr parse_concat() {
    const int line = current().line;
    ExprPtr left = parse_math2();
    while (at_op("~")) {
      next();
      left = binary(Kind::Binary, line, std::move(left), parse_math2(), "~");
    }
    return left;
  }

  ExprPtr parse_math2() {
    const int line = current().line;
    ExprPtr left = parse_pow();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      std::string op = next().value;
      left = binary(Kind::Binary, line, std::move(left), parse_pow(), op);
    }
    return left;
  }

  // ** is left-associative here and takes signed operands: "2 ** 3 ** 2" is (2 ** 3) ** 2, and "-2
  // ** 2" is (-2) ** 2.
  ExprPtr parse_pow() {
    const int line = current().line;
    ExprPtr left = parse_unary(true);
    while (at_op("**")) {
      next();
      left = binary(Kind::Binary, line, std::move(left), parse_unary(true), "**");
    }
    return left;
  }

  // The operand of a sign is parsed without filters, so filters and tests attach to the signed
  // node: "-x|abs" becomes abs applied to Neg(x).
  ExprPtr parse_unary(bool with_filter) {
    const int line = current().line;
    ExprPtr node;
    if (at_op("-") || at_op("+")) {
      const bool neg = next().value == "-";
      node = make(neg ? Kind::Neg : Kind::Pos, line);
      node->items.push_back(parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  // Both capitalisations of true, false and none are literals; a none literal leaves the node's
  // value default-constructed.
  ExprPtr parse_primary() {
    const Token& t = current();
    ExprPtr node;
    if (t.type == TokenType::Name) {
      if (t.value == "true" || t.value == "True" || t.value == "false" || t.value == "False") {
        node = make(Kind::Literal, t.line);
        node->value = Value(t.value == "true" || t.value == "True");
      } else if (t.value == "none" || t.value == "None") {
        node = make(Kind::Literal, t.line);
      } else {
        node = make(Kind::Name, t.line);
        node->name = t.value;
      }
      next();
    } else if (t.type == TokenType::String) {
      node = make(Kind::Literal, t.line);
      std::string text;
      while (current().type == TokenType::String) text += next().value;
      node->value = Value(std::move(text));
    } else if (t.type == TokenType::Integer || t.type == TokenType::Float) {
      node = make(Kind::Literal, t.line);
      node->value = t.type == TokenType::Integer ? Value(t.integer) : Value(t.floating);
      next();
    } else if (at_op("(")) {
      next();
      node = parse_tuple(false, true, {}, true);
      expect(")");
    } else if (at_op("[")) {
      node = make(Kind::List, next().line);
      while (!at_op("]")) {
        if (!node->items.empty()) expect(",");
        // Allows a trailing comma before ']'; the dict loop does the same before '}'.
        if (at_op("]")) break;
        node->items.push_back(parse_expression(true));
      }
      expect("]");
    } else if (at_op("{")) {
      node = make(Kind::DictLit, next().line);
      while (!at_op("}")) {
        if (!node->items.empty()) expect(",");
        if (at_op("}")) break;
        node->items.push_back(parse_expression(true));
        expect(":");
        node->items.push_back(parse_expression(true));
      }
      expect("}");
    } else {
      fail("unexpected '" + describe(t) + "'", t.line);
    }
    return node;
  }

  // Subscripts and calls chain left to right: "a.b[0]()" gives Call(Getitem(Getattr(a, b), 0)).
  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (at_op(".") || at_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (at_op("(")) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  // Runs after postfix parsing, so filters, tests and calls on their results may interleave, as in
  // "x|f(1)(2)" or "x|upper is string".
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (at_op("|")) {
        node = parse_filter(std::move(node));
      } else if (at("name:is")) {
        node = parse_test(std::move(node));
      } else if (at_op("(")) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  // ".name" becomes Getattr and ".0" becomes Getitem with an integer literal. Inside brackets
  // several comma-separated subscripts form a Tuple key; one slice becomes the result itself.
  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    if (t.value == ".") {
      const Token& attr = next();
      if (attr.type == TokenType::Name) {
        auto e = make(Kind::Getattr, t.line);
        e->name = attr.value;
        e->items.push_back(std::move(node));
        return e;
      }
      if (attr.type != TokenType::Integer) fail("expected name or number", attr.line);
      auto e = make(Kind::Getitem, t.line);
      e->items.push_back(std::move(node));
      auto index = make(Kind::Literal, attr.line);
      index->value = Value(attr.integer);
      e->items.push_back(std::move(index));
      return e;
    }
    std::vector<ExprPtr> args;
    while (!at_op("]")) {
      if (!args.empty()) expect(",");
      args.push_back(parse_subscribed());
    }
    expect("]");
    ExprPtr arg;
    if (args.size() == 1) {
      arg = std::move(args[0]);
    } else {
      arg = make(Kind::Tuple, t.line);
      arg->items = std::move(args);
    }
    if (arg->kind == Kind::Slice) {
      // A slice node carries its target as its first item.
      arg->items.insert(arg->items.begin(), std::move(node));
      return arg;
    }
    auto e = make(Kind::Getitem, t.line);
    e->items.push_back(std::move(node));
    e->items.push_back(std::move(arg));
    return e;
  }

  // No colon returns the plain expression; otherwise a Slice of three parts with null for each
  // omitted one: "[1:]" gives [1, null, null] and "[::2]" gives [null, null, 2].
  ExprPtr parse_subscribed() {
    const int line = current().line;
    std::vector<ExprPtr> parts;
    if (at_op(":")) {
      next();
      parts.push_back(nullptr);
    } else {
      ExprPtr node = parse_expression(true);
      if (!at_op(":")) return node;
      next();
      parts.push_back(std::move(node));
    }
    if (at_op(":")) {
      parts.push_back(nullptr);
    } else if (!at_op("]") && !at_op(",")) {
      parts.push_back(parse_expression(true));
    } else {
      parts.push_back(nullptr);
    }
    if (at_op(":")) {
      next();
      parts.push_back(!at_op("]") && !at_op(",") ? parse_expression(true) : nullptr);
    } else {
      parts.push_back(nullptr);
    }
    auto e = make(Kind::Slice, line);
    e->items = std::move(parts);
    return e;
  }

  // Positional arguments follow whatever items already holds (the callee, or the filter or test
  // subject); a name followed by '=' starts a keyword argument. A positional argument after a
  // keyword fails, a trailing comma is accepted, and * or ** is rejected.
  void parse_call_args(Expr& e) {
    const Token& open = expect("(");
    const int line = open.line;
    bool require_comma = false;
    while (!at_op(")")) {
      if (require_comma) {
        expect(",");
        if (at_op(")")) break;
      }
      if (at_op("*") || at_op("**")) fail("argument unpacking is not supported", current().line);
      if (current().type == TokenType::Name && test(look(), "=")) {
        std::string key = next().value;
        next();
        e.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        if (!e.kwargs.empty()) fail("invalid syntax for function call expression", line);
        e.items.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect(")");
  }

  ExprPtr parse_call(ExprPtr node) {
    auto e = make(Kind::Call, current().line);
    e->items.push_back(std::move(node));
    parse_call_args(*e);
    return e;
  }

  // Only the first unknown name is kept, and only when no if block is open at this point in the
  // parse.
  void note_unknown(const std::string& message, int line) {
    if (soft_ == 0 && !unknown_) unknown_ = std::make_pair(message, line);
  }

  // Chained filters wrap each other: "x|a|b(1)" gives Filter b(Filter a(x), 1).
  ExprPtr parse_filter(ExprPtr node) {
    while (at_op("|")) {
      next();
      const Token& t = expect("name");
      auto e = make(Kind::Filter, t.line);
      e->name = t.value;
      e->items.push_back(std::move(node));
      if (at_op("(")) parse_call_args(*e);
      e->known = has_filter_(e->name);
      if (!e->known) note_unknown("No filter named '" + e->name + "'.", e->line);
      node = std::move(e);
    }
    return node;
  }

  // "is not" sets negated. A test name may take one bare argument without parentheses, as in "x is
  // divisibleby 3", when the next token starts a primary other than else, or, and; a second "is"
  // there is rejected.
  ExprPtr parse_test(ExprPtr node) {
    const Token& is = next();
    const bool negated = skip_if("name:not");
    auto e = make(Kind::Test, is.line);
    e->name = expect("name").value;
    e->negated = negated;
    e->items.push_back(std::move(node));
    if (at_op("(")) {
      parse_call_args(*e);
    } else {
      const Token& t = current();
      const bool starts_primary = t.type == TokenType::Name || t.type == TokenType::String ||
                                  t.type == TokenType::Integer || t.type == TokenType::Float || at_op("(") ||
                                  at_op("[") || at_op("{");
      if (starts_primary && !at("name:else") && !at("name:or") && !at("name:and")) {
        if (at("name:is")) fail("You cannot chain multiple tests with is", t.line);
        e->items.push_back(parse_postfix(parse_primary()));
      }
    }
    e->known = has_test_(e->name);
    if (!e->known) note_unknown("No test named '" + e->name + "'.", e->line);
    return e;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string_view name_;
  const std::function<bool(std::string_view)>& has_filter_;
  const std::function<bool(std::string_view)>& has_test_;
  // end_stack_ and tag_stack_ are read only by fail_unknown_tag; soft_ is the depth of open if
  // blocks, reset inside macro bodies.
  std::vector<Rules> end_stack_;
  std::vector<std::string> tag_stack_;
  int soft_ = 0;
  std::optional<std::pair<std::string, int>> unknown_;
};

}  // namespace

std::shared_ptr<const Template> parse_template(std::string_view source, std::string_view name,
                                               const std::function<bool(std::string_view)>& has_filter,
                                               const std::function<bool(std::string_view)>& has_test) {
  auto t = std::make_shared<Template>();
  t->name = std::string(name);
  // The whole source is tokenized first, so lexer errors come before any parse error.
  Parser parser(tokenize(source, name), name, has_filter, has_test);
  t->body = parser.parse();
  return t;
}

}  // namespace kalvorcore::jinja
