/*
 * Parses Jinja-style templates and renders them to text. Impl keeps the loader, the options, the
 * host filters, the globals and a cache of parsed templates by name. A Renderer walks one parsed
 * Template's statements and evaluates expressions against a chain of Frames: first the caller's
 * context, then the globals, then the built-in globals. render and render_string hold a
 * RenderScope for the whole render, so add_filter and add_global refuse to run while any render is
 * under way. An error raised inside a render gets the template name and line of the innermost node
 * that saw it, added only once.
 */
#include "kalvorcore/platform/jinja/Environment.hpp"

#include <map>

#include "kalvorcore/platform/jinja/parser.hpp"
#include "kalvorcore/platform/jinja/runtime.hpp"
#include "kalvorcore/platform/jinja/text.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::jinja {

Callable::Callable(std::string name, Function function) : name_(std::move(name)), function_(std::move(function)) {}

// Builds a new Callable with the same name and a copy of the function wrapper.
ObjectPtr Callable::clone() const { return std::make_shared<Callable>(name_, function_); }

Attributes::~Attributes() = default;

// The std::less<> comparator lets a string_view look up the map without building a std::string.
// The returned pointer stays valid while this Loader is unchanged.
const std::string* Loader::find(std::string_view name) const {
  const auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

// State shared by every render of one Environment: Renderer holds a reference to it and reads the
// filters, the globals and the cache while it runs.
struct Environment::Impl {
  Loader loader;
  Options options;
  // The transparent comparator lets the filters be looked up by string_view (Expr names,
  // has_filter below).
  std::map<std::string, Filter, std::less<>> filters;
  Dict globals;
  // Parsed templates by name, filled lazily by find. Shared pointers let a template that a render
  // still uses outlive a clear of the cache.
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> cache;
  // Renders under way (a host callable may start another): the renderer holds references
  // into `globals`, `filters` and the parsed templates while they run.
  int renders = 0;

  // Refuses a change of what a running render refers to.
  void check_not_rendering(const char* what) const {
    // Reached from add_filter and add_global. The error is marked expected, and it is thrown
    // before anything is changed.
    if (renders > 0)
      throw _expected_error(TemplateRuntimeError(std::string(what) +
                                                 " cannot be called while a template renders; call it before render"));
  }

  // The parser checks filter names against the host filters registered at this moment and against
  // the built-ins. This is why add_filter clears the cache. Tests can only be built-in.
  std::shared_ptr<const Template> parse(std::string_view source, std::string_view name) const {
    const std::function<bool(std::string_view)> has_filter = [this](std::string_view n) {
      return filters.find(n) != filters.end() || has_builtin_filter(n);
    };
    const std::function<bool(std::string_view)> has_test = [](std::string_view n) { return has_builtin_test(n); };
    return parse_template(source, name, has_filter, has_test);
  }

  // nullptr when the loader has no such template.
  std::shared_ptr<const Template> find(std::string_view name) {
    // A cache hit skips the loader entirely. A name the loader lacks is not cached, and a parse
    // error propagates before emplace, so both are tried again on the next call.
    const auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const std::string* source = loader.find(name);
    if (source == nullptr) return nullptr;
    auto t = parse(*source, name);
    cache.emplace(std::string(name), t);
    return t;
  }
};

namespace {

// Limit on the templates_ stack, which grows by one for each nested include and each macro call.
// It stops runaway recursion such as a template including itself.
constexpr int max_depth = 200;

// One Renderer serves one top-level render and is thrown away afterwards. Its templates_ stack
// names the template of the node being run, and annotated_ keeps an error from being located
// twice.
class Renderer {
 public:
  explicit Renderer(Environment::Impl& env) : env_(env) { policy_.strict = env.options.strict_undefined; }

  // The root frame only points at the caller's context, so lookups reach it without copying. If
  // exec throws, templates_ is left unpopped, which is harmless because the Renderer is discarded.
  std::string run(const std::shared_ptr<const Template>& t, const Dict& context) {
    auto frame = std::make_shared<Frame>();
    frame->context = &context;
    std::string out;
    templates_.push_back(t);
    exec(t->body, frame, out);
    templates_.pop_back();
    return out;
  }

 private:
  // The top of templates_: the included template or the macro's own template while one runs.
  const std::string& current_name() const { return templates_.back()->name; }

  template <class E>
  [[noreturn]] void fail(int line, const std::string& message) {
    // Set before throwing so that every enclosing annotate passes this error on unchanged; the
    // message already carries its location.
    annotated_ = true;
    throw E(message + location(current_name(), line));
  }

  // Re-raises an error from a helper, a filter or a host callable with the location of
  // the innermost node that saw it; later (outer) nodes pass it on unchanged.
  [[noreturn]] void annotate(Error& error, int line) {
    // The bare throw rethrows the exception being handled, so annotate must only be called from
    // inside a catch block. Syntax errors are rethrown as raised.
    if (annotated_ || dynamic_cast<const TemplateSyntaxError*>(&error) != nullptr) throw;
    annotated_ = true;
    // rebuild gives an error of the same kind with the new message. The expected mark, the
    // thrown_by_kalvor mark and the stack trace are then carried over to the copy.
    std::unique_ptr<Error> copy = error.rebuild(error.message() + location(current_name(), line));
    if (error.expected()) copy->mark_expected();
    // An error the library's error policy has dealt with stays dealt with.
    if (error.thrown_by_kalvor()) copy->mark_thrown_by_kalvor();
    copy->set_stack_trace(error.stack_trace());
    copy->raise();
    __builtin_unreachable();
  }

  // ------------------------------------------------------------ statements
  void exec(const Body& body, const FramePtr& frame, std::string& out) {
    // Each statement gets its own try, so an error raised directly by the statement, and not first
    // located by one of its expressions, is tagged with that statement's line.
    for (const StmtPtr& s : body) {
      try {
        exec_one(*s, frame, out);
      } catch (Error& e) {
        annotate(e, s->line);
      }
    }
  }

  void exec_one(const Stmt& s, const FramePtr& frame, std::string& out) {
    switch (s.kind) {
      // Literal template text is appended verbatim.
      case Stmt::Kind::Data: out += s.text; return;
      case Stmt::Kind::Print: {
        // eval_ref avoids copying a large variable only to turn it into text.
        Value scratch;
        out += to_text(eval_ref(*s.expr, frame, scratch), policy_);
        return;
      }
      case Stmt::Kind::If:
        // conditions and bodies are aligned. The first true condition runs its body; else_body may
        // be empty.
        for (std::size_t i = 0; i < s.conditions.size(); ++i) {
          Value scratch;
          if (truth(eval_ref(*s.conditions[i], frame, scratch), policy_)) {
            exec(s.bodies[i], frame, out);
            return;
          }
        }
        exec(s.else_body, frame, out);
        return;
      case Stmt::Kind::For: return exec_for(s, frame, out);
      case Stmt::Kind::Set: {
        if (s.ns_attr.empty() && !s.unpack) {
          // A part of the render variables is not copied: they stay as they are while the
          // template renders, and the report sets whole aspects of its result this way.
          Value scratch;
          bool stable = false;
          const Value& found = eval_ref(*s.expr, frame, scratch, &stable);
          // There are three cases. A temporary is moved in. A reference into the context or the
          // globals is aliased, which needs no copy. A reference into a frame's own variables is
          // copied, because that frame may reassign it later. For example, `{% set r = result.a
          // %}` with result in the context aliases r, while `{% set y = x %}` after `{% set x =
          // ... %}` copies.
          if (&found == &scratch) {
            frame->set(s.targets[0], std::move(scratch));
          } else if (stable) {
            frame->alias(s.targets[0], &found);
          } else {
            frame->set(s.targets[0], found);
          }
          return;
        }
        Value v = eval(*s.expr, frame);
        if (!s.ns_attr.empty()) {
          // The name is resolved through the frames and the globals. The value is written into the
          // Namespace object itself, so no variable is created in the current scope.
          const Value* target = lookup(s.targets[0], frame);
          Namespace* ns = target != nullptr && target->is_object()
                              ? dynamic_cast<Namespace*>(target->as_object().get())
                              : nullptr;
          if (ns == nullptr) fail<TemplateRuntimeError>(s.line, "cannot assign attribute on non-namespace object");
          ns->attrs.set(s.ns_attr, std::move(v));
          return;
        }
        assign(s, std::move(v), *frame);
        return;
      }
      case Stmt::Kind::SetBlock: {
        // The body renders into its own string, so its output is stored as text in the variable
        // instead of reaching `out`.
        std::string text;
        exec(s.body, frame, text);
        frame->set(s.targets[0], Value(std::move(text)));
        return;
      }
      case Stmt::Kind::Macro:
        // The Macro keeps the parsed template alive, which keeps the node pointer valid, together
        // with the defining frame that call_macro later locks as the macro's scope.
        frame->set(s.name, Value(std::make_shared<Macro>(templates_.back(), &s, frame)));
        return;
      case Stmt::Kind::Include: return exec_include(s, frame, out);
    }
  }

  void assign(const Stmt& s, Value v, Frame& frame) {
    if (!s.unpack) {
      frame.set(s.targets[0], std::move(v));
      return;
    }
    // Unpacking needs exactly one value per target; unpack enforces the count.
    List parts = unpack(v, s.targets.size());
    for (std::size_t i = 0; i < parts.size(); ++i) frame.set(s.targets[i], std::move(parts[i]));
  }

  // Only lists, texts, dicts and tuples unpack, and an undefined value raises its own error first.
  // For example, targets `a, b` with [1, 2, 3] raise "too many values to unpack (expected 2)".
  List unpack(const Value& v, std::size_t n) {
    if (!v.is_list() && !v.is_str() && !v.is_dict() && as_tuple(v) == nullptr) {
      if (is_undefined(v)) raise_undefined(v);
      throw TypeError("cannot unpack non-iterable " + v.type_name() + " object");
    }
    List parts = iterate(v, policy_);
    if (parts.size() > n) throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    if (parts.size() < n) {
      throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                       std::to_string(parts.size()) + ")");
    }
    return parts;
  }

  void exec_for(const Stmt& s, const FramePtr& frame, std::string& out) {
    Value scratch;
    // The iterable is materialised as a List first, so changes made during the loop cannot affect
    // which items are visited.
    List items = iterate(eval_ref(*s.expr, frame, scratch), policy_);
    // The loop's "if" filters before the loop runs, so `loop.index` and `loop.length` count only
    // the kept items. Each probe frame is discarded after its test.
    if (s.condition) {
      List kept;
      for (Value& item : items) {
        auto probe = std::make_shared<Frame>();
        probe->parent = frame;
        assign(s, item, *probe);
        if (truth(eval(*s.condition, probe), policy_)) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    // An empty sequence, including one emptied by the condition, runs the else body in a child
    // frame, so its assignments stay local.
    if (items.empty()) {
      auto child = std::make_shared<Frame>();
      child->parent = frame;
      exec(s.else_body, child, out);
      return;
    }
    // All Loop objects share one const list, so each can report its position and length without
    // copying the items.
    const auto all = std::make_shared<const List>(std::move(items));
    for (std::size_t i = 0; i < all->size(); ++i) {
      // Each iteration gets a fresh scope, as in Jinja: assignments do not survive it.
      auto child = std::make_shared<Frame>();
      child->parent = frame;
      assign(s, (*all)[i], *child);
      child->set("loop", Value(std::make_shared<Loop>(all, i)));
      exec(s.body, child, out);
    }
  }

  void exec_include(const Stmt& s, const FramePtr& frame, std::string& out) {
    const Value target = eval(*s.expr, frame);
    // A list or tuple of names is tried in order and the first found wins. For example, `include
    // ["a.html", "b.html"]` renders b.html only when a.html is missing.
    List names = target.is_list() || as_tuple(target) != nullptr ? iterate(target, policy_) : List{target};
    std::shared_ptr<const Template> t;
    for (const Value& n : names) {
      if (!n.is_str()) fail<TypeError>(s.line, "template name must be a string, not " + n.type_name());
      t = env_.find(n.as_str());
      if (t) break;
    }
    if (!t) {
      // ignore_missing silences only the not-found case; errors inside a found template still
      // propagate.
      if (s.ignore_missing) return;
      if (names.size() == 1) fail<TemplateNotFound>(s.line, names[0].as_str());
      std::string all;
      for (const Value& n : names) all += (all.empty() ? "" : ", ") + n.as_str();
      fail<TemplateNotFound>(s.line, "none of the templates given were found: " + all);
    }
    if (templates_.size() > max_depth) fail<RuntimeError>(s.line, "maximum include depth exceeded");
    auto root = std::make_shared<Frame>();
    // Without context the root frame has no parent, so the included template sees only the globals
    // and the built-in globals.
    if (s.with_context) root->parent = frame;
    templates_.push_back(t);
    exec(t->body, root, out);
    templates_.pop_back();
  }

  // ------------------------------------------------------------ expressions
  const Value* lookup(std::string_view name, const FramePtr& frame, bool* stable = nullptr) const {
    // Frames are searched first, then the globals. A global is marked stable because the globals
    // are not changed during a render. The built-in globals are not consulted here; eval_inner
    // handles them.
    if (const Value* v = frame->find(name, stable)) return v;
    if (stable != nullptr) *stable = true;
    return env_.globals.find(name);
  }

  // Gives an error the expression's line unless a deeper node already located it.
  Value eval(const Expr& e, const FramePtr& frame) {
    try {
      return eval_inner(e, frame);
    } catch (Error& error) {
      annotate(error, e.line);
    }
  }

  // The value of `e` without a copy where it is a variable or a path of attributes and items
  // into one: the variables may hold large trees (a report's whole result), and evaluating
  // `result.a.b` by value would copy all of `result` for one number. Anything else is
  // evaluated into `scratch`. The reference lives as long as the variables and `scratch`.
  // `stable`, when given, tells whether the reference lies in the render variables or the
  // globals (which outlive every frame) rather than in a frame's own variables.
  const Value& eval_ref(const Expr& e, const FramePtr& frame, Value& scratch, bool* stable = nullptr) {
    try {
      return eval_ref_inner(e, frame, scratch, stable);
    } catch (Error& error) {
      annotate(error, e.line);
    }
  }

  const Value& eval_ref_inner(const Expr& e, const FramePtr& frame, Value& scratch, bool* stable) {
    using K = Expr::Kind;
    // A name not found in the frames or globals falls through to eval_inner, which supplies a
    // built-in global or an undefined value in `scratch`.
    if (e.kind == K::Name) {
      if (const Value* v = lookup(e.name, frame, stable)) return *v;
    } else if (e.kind == K::Getattr || e.kind == K::Getitem) {
      Value base_scratch;
      // The base has its own scratch, and `stable` reflects where the base lives.
      const Value& base = eval_ref(*e.items[0], frame, base_scratch, stable);
      const Value key = e.kind == K::Getitem ? eval(*e.items[1], frame) : Value();
      const Value* found = e.kind == K::Getattr ? find_attribute(base, e.name) : find_item(base, key);
      // A reference is returned only when the base is not the local base_scratch, which dies on
      // return. For example, `result.a.b` with result in the context returns a reference into the
      // context at every level.
      if (found != nullptr && &base != &base_scratch) return *found;
      // A member of a temporary is copied out before the temporary goes.
      scratch = found != nullptr ? *found : e.kind == K::Getattr ? get_attribute(base, e.name) : get_item(base, key);
      if (stable != nullptr) *stable = false;
      return scratch;
    }
    scratch = eval_inner(e, frame);
    if (stable != nullptr) *stable = false;
    return scratch;
  }

  void eval_args(const Expr& e, std::size_t first, const FramePtr& frame, List& args, Dict& kwargs) {
    // Positional arguments start at index `first`; keyword arguments are evaluated in their
    // written order.
    for (std::size_t i = first; i < e.items.size(); ++i) args.push_back(eval(*e.items[i], frame));
    for (const auto& [key, value] : e.kwargs) kwargs.set(key, eval(*value, frame));
  }

  Value eval_inner(const Expr& e, const FramePtr& frame) {
    using K = Expr::Kind;
    switch (e.kind) {
      case K::Literal: return e.value;
      case K::Name: {
        // The order is frames, globals, then built-ins, so a host global called `range` hides the
        // built-in one. Only after that does the name become undefined.
        if (const Value* v = lookup(e.name, frame)) return *v;
        Value g = builtin_global(e.name);
        if (!g.is_none()) return g;
        return make_undefined(repr_text(e.name) + " is undefined");
      }
      case K::List:
      case K::Tuple: {
        List items;
        items.reserve(e.items.size());
        for (const ExprPtr& item : e.items) items.push_back(eval(*item, frame));
        return e.kind == K::Tuple ? make_tuple(std::move(items)) : Value(std::move(items));
      }
      case K::DictLit: {
        Dict d;
        // The items are stored as key, value pairs; a later duplicate key overwrites an earlier
        // one through Dict::set.
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
          const Value key = eval(*e.items[i], frame);
          if (!key.is_str()) fail<TypeError>(e.line, "dict keys must be texts, not " + key.type_name());
          d.set(key.as_str(), eval(*e.items[i + 1], frame));
        }
        return Value(std::move(d));
      }
      case K::Getattr:
      case K::Getitem: {
        Value scratch;
        const Value& found = eval_ref(e, frame, scratch);
        // A reference found through eval_ref is copied; a temporary is moved out.
        return &found == &scratch ? std::move(scratch) : found;
      }
      case K::Slice: {
        // Omitted slice parts become none values, as in Python's slice(None).
        auto part = [&](std::size_t i) { return e.items[i] ? eval(*e.items[i], frame) : Value(); };
        const Value obj = eval(*e.items[0], frame);
        return get_slice(obj, part(1), part(2), part(3));
      }
      case K::Call: {
        // The callee and then its arguments are evaluated left to right before the call.
        const Value callee = eval(*e.items[0], frame);
        List args;
        Dict kwargs;
        eval_args(e, 1, frame, args, kwargs);
        return call(callee, args, kwargs, e.line);
      }
      case K::Filter: {
        Value scratch;
        const Value& value = eval_ref(*e.items[0], frame, scratch);
        List args;
        Dict kwargs;
        eval_args(e, 1, frame, args, kwargs);
        const auto it = env_.filters.find(e.name);
        // A host filter overrides a built-in of the same name.
        if (it != env_.filters.end()) return it->second(value, args, kwargs);
        // The parser lets an unknown filter through in an if block; this raises when that branch
        // is reached.
        if (!has_builtin_filter(e.name)) fail<TemplateRuntimeError>(e.line, "No filter named '" + e.name + "' found.");
        return call_builtin_filter(e.name, value, args, kwargs, policy_);
      }
      case K::Test: {
        Value scratch;
        const Value& value = eval_ref(*e.items[0], frame, scratch);
        List args;
        Dict kwargs;
        eval_args(e, 1, frame, args, kwargs);
        if (!has_builtin_test(e.name)) fail<TemplateRuntimeError>(e.line, "No test named '" + e.name + "' found.");
        if (!kwargs.empty()) fail<TypeError>(e.line, "tests take no keyword arguments");
        const bool result = call_builtin_test(e.name, value, args, policy_);
        // `result != negated` turns `is not name` into the inverse of the test.
        return Value(result != e.negated);
      }
      case K::Neg: return negate(eval(*e.items[0], frame));
      case K::Pos: {
        const Value v = eval(*e.items[0], frame);
        if (is_undefined(v)) raise_undefined(v);
        // As in Python, +True gives 1.
        if (v.is_bool()) return Value(std::int64_t{v.as_bool()});
        if (!v.is_number()) fail<TypeError>(e.line, "bad operand type for unary +: '" + v.type_name() + "'");
        return v;
      }
      case K::Not: return Value(!truth(eval(*e.items[0], frame), policy_));
      case K::Binary: {
        const Value a = eval(*e.items[0], frame);
        const Value b = eval(*e.items[1], frame);
        // `~` joins the text forms of both operands; `%` with a text on the left formats instead
        // of computing a remainder.
        if (e.name == "~") return Value(to_text(a, policy_) + to_text(b, policy_));
        if (e.name == "%" && a.is_str()) {
          return Value(percent_format(a.as_str(), b, false, policy_));
        }
        return binary_op(e.name, a, b);
      }
      // Like Python, and/or return an operand rather than a bool, and the right side is evaluated
      // only when needed.
      case K::And: {
        Value a = eval(*e.items[0], frame);
        if (!truth(a, policy_)) return a;
        return eval(*e.items[1], frame);
      }
      case K::Or: {
        Value a = eval(*e.items[0], frame);
        if (truth(a, policy_)) return a;
        return eval(*e.items[1], frame);
      }
      case K::Compare: {
        Value left = eval(*e.items[0], frame);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.items[i + 1], frame);
          // A chain such as `1 < x < 5` is checked pair by pair. Each operand is evaluated once,
          // and evaluation stops at the first false pair.
          if (!compare(e.ops[i], left, right, policy_)) return Value(false);
          left = std::move(right);
        }
        return Value(true);
      }
      case K::CondExpr: {
        // items[1] is the condition. Without an else part a false condition yields an undefined
        // value naming the line.
        if (truth(eval(*e.items[1], frame), policy_)) return eval(*e.items[0], frame);
        if (e.items[2]) return eval(*e.items[2], frame);
        return make_undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
      }
    }
    return Value();
  }

  Value call(const Value& callee, const List& args, const Dict& kwargs, int line) {
    // Host Callables receive the arguments directly, and macros render. Any other value raises
    // TypeError.
    if (is_undefined(callee)) raise_undefined(callee);
    if (callee.is_object()) {
      const Object* o = callee.as_object().get();
      if (const auto* c = dynamic_cast<const Callable*>(o)) return c->call(args, kwargs);
      if (const auto* m = dynamic_cast<const Macro*>(o)) return call_macro(*m, args, kwargs, line);
    }
    fail<TypeError>(line, "'" + callee.type_name() + "' object is not callable");
  }

  Value call_macro(const Macro& m, const List& args, const Dict& kwargs, int line) {
    const Stmt& node = *m.node;
    const std::string prefix = "macro '" + node.name + "' ";
    // The arguments are checked before any frame exists. For example, macro m(a, b) called as m(1,
    // a=2) fails with "got multiple values for argument 'a'".
    if (args.size() > node.params.size()) {
      fail<TypeError>(line, prefix + "takes not more than " + std::to_string(node.params.size()) + " argument(s)");
    }
    for (const auto& [key, value] : kwargs) {
      std::size_t i = 0;
      while (i < node.params.size() && node.params[i] != key) ++i;
      if (i == node.params.size()) fail<TypeError>(line, prefix + "takes no keyword argument '" + key + "'");
      if (i < args.size()) fail<TypeError>(line, prefix + "got multiple values for argument '" + key + "'");
    }
    if (templates_.size() > max_depth) fail<RuntimeError>(line, "maximum recursion depth exceeded");
    auto frame = std::make_shared<Frame>();
    // The macro's scope is the frame it was defined in, not the caller's. A macro called after
    // that frame was released cannot run.
    frame->parent = m.frame.lock();
    if (!frame->parent) fail<TemplateRuntimeError>(line, prefix + "was called after its scope ended");
    // Pushed so that errors inside the macro name the macro's template.
    templates_.push_back(m.tpl);
    std::string out;
    // Parameters bind from positional arguments, then keywords, then defaults, then an undefined
    // value. Defaults are evaluated in the new frame, so they can see the parameters bound before
    // them.
    for (std::size_t i = 0; i < node.params.size(); ++i) {
      const std::string& p = node.params[i];
      if (i < args.size()) {
        frame->set(p, args[i]);
      } else if (const Value* v = kwargs.find(p)) {
        frame->set(p, *v);
      } else if (node.defaults[i]) {
        frame->set(p, eval(*node.defaults[i], frame));
      } else {
        frame->set(p, make_undefined("parameter " + repr_text(p) + " was not provided"));
      }
    }
    exec(node.body, frame, out);
    templates_.pop_back();
    // A macro call's value is its rendered text.
    return Value(std::move(out));
  }

  // Environment state: the cache, the filters and the globals.
  Environment::Impl& env_;
  // Built from Options::strict_undefined; decides how undefined values behave.
  Policy policy_;
  // Stack of templates being executed: the root, plus one for each include and each macro call.
  std::vector<std::shared_ptr<const Template>> templates_;
  // Never reset within one Renderer: once an error is located, every outer node passes it on.
  bool annotated_ = false;
};

}  // namespace

Environment::Environment(Loader loader, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->loader = std::move(loader);
  impl_->options = options;
}

Environment::~Environment() = default;

namespace {

// Counts one render under way for as long as it runs, however it ends.
class RenderScope {
 public:
  // The destructor runs however the render ends, so the count drops even when the render throws.
  explicit RenderScope(Environment::Impl& impl) : impl_(impl) { ++impl_.renders; }
  ~RenderScope() { --impl_.renders; }
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  Environment::Impl& impl_;
};

}  // namespace

void Environment::add_filter(std::string name, Filter filter) {
  impl_->check_not_rendering("add_filter");
  impl_->filters[std::move(name)] = std::move(filter);
  // The parser's known-filter check depends on the registered filters, so every template is parsed
  // again on its next use.
  impl_->cache.clear();
}

void Environment::add_global(std::string name, Value value) {
  impl_->check_not_rendering("add_global");
  // Globals are looked up at render time, so the cache is kept.
  impl_->globals.set(name, std::move(value));
}

std::string Environment::render(std::string_view name, const Dict& context) {
  // The scope starts before find, so a parse error or a missing template still leaves the count
  // balanced.
  const RenderScope scope(*impl_);
  auto t = impl_->find(name);
  if (!t) throw TemplateNotFound(std::string(name));
  return Renderer(*impl_).run(t, context);
}

std::string Environment::render_string(std::string_view source, const Dict& context, std::string_view name) {
  const RenderScope scope(*impl_);
  // The source is parsed on every call and not cached; includes inside it go through the loader
  // and the cache.
  return Renderer(*impl_).run(impl_->parse(source, name), context);
}

}  // namespace kalvorcore::jinja
