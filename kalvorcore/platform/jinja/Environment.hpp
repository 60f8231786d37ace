#pragma once

// A template engine for Jinja-syntax templates with Jinja's semantics for the subset it
// supports: a template that works in Jinja renders the same text here.
//
// Environment defaults are Jinja's: no autoescaping, trim_blocks and lstrip_blocks off,
// the single trailing newline of every template (included ones too) dropped, newlines
// normalised to "\n", and lenient undefined values (print as "", false in conditions,
// empty in loops, length 0; reading an attribute or item of one, calling it, arithmetic
// and comparisons with it raise UndefinedError). With `Options::strict_undefined`
// every use of an undefined value other than the tests `defined`/`undefined` and the
// filter `default` raises UndefinedError.
//
// Supported: {{ }}, {% %}, {# #} with the "-" (and no-op "+") whitespace markers;
// statements if/elif/else, for (with unpacking, "if" filter, else, loop.*), set (plain,
// unpacking, ns.attr, block form), macro (positional and default arguments), include
// (with/without context, ignore missing), raw; the expression grammar of Jinja
// (literals, lists, tuples, dicts, attribute/item access and slices, calls with keyword
// arguments, filters, tests, all arithmetic, comparison and logical operators,
// conditional expressions); the filters length/count, string, format, default/d, join,
// upper, lower, replace, round, int, float, trim, first, last, list, abs, capitalize; the
// tests defined, undefined, none, boolean, true, false, integer, float, number, string,
// mapping, sequence, iterable, callable, odd, even, divisibleby, eq, ne, lt, le, gt, ge,
// in, sameas, lower, upper; the globals namespace, range, dict.
//
// Errors name the template and line: the message ends in ' (template "NAME", line N)'.
// Syntax errors raise TemplateSyntaxError, an unknown filter or test TemplateAssertionError
// when parsing (TemplateRuntimeError when it sits in an if block and is reached), a
// missing template TemplateNotFound, undefined values UndefinedError; operations raise
// the Python kind (TypeError, ZeroDivisionError, ValueError, ...) with Python's message.
// An error raised by a host callable or filter is raised again as the same kind with the
// location appended (its marks `expected` and `thrown_by_kalvor` kept).
//
// Integers are int64: results beyond that range raise ValueError "integer overflow".
// Tuple literals and dict items() are tuples (shown as (1, 2), spread by "%"); hosts
// see them as objects of type "tuple". Dict keys in templates are texts.
//
// Not supported (a syntax error or an undefined value says so): extends/block, import/
// from, call blocks, filter blocks, recursive loops, *args/**kwargs, the macro names
// varargs/kwargs/caller, autoescaping; of the Python methods only dict items/keys/
// values/get and str upper/lower/capitalize/strip/lstrip/rstrip/startswith/endswith/
// replace/split exist (other dict methods do not shadow keys of the same name).

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/export.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::jinja {

KALVOR_DEFINE_ERROR_KIND(TemplateError, Error);
KALVOR_DEFINE_ERROR_KIND(TemplateSyntaxError, TemplateError);
KALVOR_DEFINE_ERROR_KIND(TemplateAssertionError, TemplateSyntaxError);
KALVOR_DEFINE_ERROR_KIND(TemplateRuntimeError, TemplateError);
KALVOR_DEFINE_ERROR_KIND(UndefinedError, TemplateRuntimeError);
KALVOR_DEFINE_ERROR_KIND(FilterArgumentError, TemplateRuntimeError);
KALVOR_DEFINE_ERROR_KIND(TemplateNotFound, TemplateError);

// A host function callable from templates: f(args, kwargs). Undefined arguments arrive
// as undefined values (see is_undefined).
class KALVOR_API Callable : public Object {
 public:
  using Function = std::function<Value(const List& args, const Dict& kwargs)>;
  Callable(std::string name, Function function);
  Value call(const List& args, const Dict& kwargs) const { return function_(args, kwargs); }
  const std::string& name() const { return name_; }

  ObjectPtr clone() const override;
  std::string type_name() const override { return "function"; }
  std::string repr() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  Function function_;
};

// Lets a host object (an Object that also derives from Attributes) expose attributes
// and methods to `obj.name` and `obj["name"]`. A method is an attribute whose value is
// a Callable.
class KALVOR_API Attributes {
 public:
  virtual ~Attributes();
  // The attribute's value, or nullopt when there is none (the template sees undefined).
  virtual std::optional<Value> get_attribute(std::string_view name) const = 0;
};

// A host filter: value|name(args, kwargs).
using Filter = std::function<Value(const Value& value, const List& args, const Dict& kwargs)>;

// True for the undefined values the engine hands to host callables and filters.
KALVOR_API bool is_undefined(const Value& v);

// Serves template texts by name.
class KALVOR_API Loader {
 public:
  Loader() = default;
  explicit Loader(std::map<std::string, std::string, std::less<>> templates) : templates_(std::move(templates)) {}
  Loader(std::initializer_list<std::pair<const std::string, std::string>> templates) : templates_(templates) {}
  // The template's text, or nullptr when there is no template of that name.
  const std::string* find(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> templates_;
};

struct Options {
  bool strict_undefined = false;
};

// Not thread-safe: one thread renders at a time. While a template renders (render or
// render_string, including a render started again by a host callable or filter) the
// environment and the renderer hold references into the globals, the filters and the
// `context` mapping: the caller keeps `context` alive and unchanged until the call returns,
// and host callables must not change the globals or the filters (add_global and add_filter
// refuse) nor anything a render variable refers to.
class KALVOR_API Environment {
 public:
  explicit Environment(Loader loader = {}, Options options = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Registers (or replaces) a filter. Templates parsed before are parsed again.
  // Raises TemplateRuntimeError (an expected error) when called while a template renders
  // (from a host callable or filter); nothing is changed then.
  void add_filter(std::string name, Filter filter);
  // Adds (or replaces) a global variable seen by every template (below the render
  // variables). Raises TemplateRuntimeError like add_filter while a template renders.
  void add_global(std::string name, Value value);

  // Renders the named template with `context` as its variables.
  // Raises TemplateNotFound for an unknown name and the errors listed above.
  std::string render(std::string_view name, const Dict& context = {});
  // Renders `source` as a template named `name`; includes resolve through the loader.
  std::string render_string(std::string_view source, const Dict& context = {},
                            std::string_view name = "<template>");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvorcore::jinja
