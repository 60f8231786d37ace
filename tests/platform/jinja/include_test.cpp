/*
 * Renders templates from an in-memory Loader and checks three things: included templates share the
 * caller's variables and macros, errors name the template and line where they arose, and host
 * filters, globals and attribute objects plug into the Environment. Each test builds an
 * Environment over a map from template names to sources, renders one entry and compares the
 * output, or the message of the thrown error, with fixed text. expect_error runs a callable and
 * returns the caught error so a test can inspect it further. Two small Object/Attributes classes
 * act as host objects that expose a get method.
 */
#include <gtest/gtest.h>

#include "kalvorcore/platform/jinja/Environment.hpp"
#include "kalvorcore/platform/value/repr.hpp"

// Expected outputs are Jinja 3.1's for the same templates and variables.

namespace kalvorcore::jinja {
namespace {

// Runs f and expects it to throw E with exactly this message, then returns the caught error so the
// caller can check more of it, such as expected(). If f returns normally, the test is marked
// failed and an E built from an empty string is returned so the caller still receives a value. An
// error of any other type is not caught here and leaves the test.
template <class E, class F>
E expect_error(F&& f, const std::string& message) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message);
    return e;
  }
  ADD_FAILURE() << "no error, expected: " << message;
  return E("");
}

// A frame with the underline macro and a namespace of counters; two included templates
// advance the counters; one sets a plain variable that must stay its own.
TEST(JinjaInclude, NamespaceCountersAreSharedAcrossThreeTemplates) {
  // The frame defines the macro and ns, then includes front once and annex twice. ns is one shared
  // namespace object, so front leaves main_chap_counter at 2 and the two annex passes take
  // annex_chap_counter from 1 to 3. Each annex pass builds its own ns_chap, so figure numbers
  // restart at A.2.1. The local set in front does not reach annex, whose {{ local }} prints
  // nothing.
  Environment env(Loader({
      {"frame.rst.jinja2",
       "{%- macro underbrace(caption, level_char) -%}\012{{ level_char * (caption|length) }}\012{%- endmacro -%}\012{%- set ns = namespace(main_chap_counter=1, annex_chap_counter=1) -%}\012{% include \"front.rst.jinja2\" %}\012{% include \"annex.rst.jinja2\" %}\012{% include \"annex.rst.jinja2\" %}\012chapters: {{ ns.main_chap_counter }}, annexes: {{ ns.annex_chap_counter }}\012"},
      {"front.rst.jinja2",
       "{{ ns.main_chap_counter }}. {{ caption }}\012{{ underbrace(ns.main_chap_counter ~ \". \" ~ caption, \"=\") }}\012{% set ns.main_chap_counter = ns.main_chap_counter + 1 %}\012{% set local = \"hidden\" %}\012"},
      {"annex.rst.jinja2",
       "{% set ns_chap = namespace(figure_counter=1) %}\012A.{{ ns.annex_chap_counter }} {{ title }}\012{{ underbrace(\"A.\" ~ ns.annex_chap_counter ~ \" \" ~ title, \"-\") }}\012{% for t in thresholds %}\012**Fig. A.{{ ns.annex_chap_counter }}.{{ ns_chap.figure_counter }}**: IoU {{ \"%.4f\" % t }}{{ local }}\012{% set ns_chap.figure_counter = ns_chap.figure_counter + 1 %}\012{% endfor %}\012{% set ns.annex_chap_counter = ns.annex_chap_counter + 1 %}\012"},
  }));
  // thresholds drives two figures per annex pass, and "%.4f" turns 0.5 and 0.75 into 0.5000 and
  // 0.7500.
  const Dict context{{"caption", "\303\234bersicht"}, {"title", "Gr\303\266\303\237e"}, {"thresholds", Value::list({0.5, 0.75})}};
  // The umlaut counts once: "1. Übersicht" has 12 code points, "A.1 Größe" 9.
  EXPECT_EQ(env.render("frame.rst.jinja2", context),
            "1. \303\234bersicht\012============\012\012\012\012A.1 Gr\303\266\303\237e\012---------\012\012**Fig. "
            "A.1.1**: IoU 0.5000\012\012\012**Fig. A.1.2**: IoU 0.7500\012\012\012\012\012A.2 "
            "Gr\303\266\303\237e\012---------\012\012**Fig. A.2.1**: IoU 0.5000\012\012\012**Fig. A.2.2**: IoU "
            "0.7500\012\012\012\012chapters: 2, annexes: 3");
}

// Inside the loop each include sees both i and top, giving <1t><2t>, and the final newline of item
// is dropped as a template's single trailing newline is. With "without context", bare sees neither
// name and gives []. "ignore missing" skips the absent template silently. A list of names renders
// the first one that exists, here bare with context, where only top is set: [t].
TEST(JinjaInclude, IncludeSeesLoopVariablesAndWithoutContextSeesNothing) {
  Environment env(Loader({{"item", "<{{ i }}{{ top }}>\n"}, {"bare", "[{{ i }}{{ top }}]"}}));
  EXPECT_EQ(env.render_string("{% set top = 't' %}{% for i in [1, 2] %}{% include 'item' %}{% endfor %}"
                              "{% include 'bare' without context %}{% include 'missing' ignore missing %}"
                              "{% include ['missing', 'bare'] %}"),
            "<1t><2t>[][t]");
}

// Host object whose only attribute is get, and calling get always throws, so the test can follow a
// host error through rendering and check that it keeps its type and its expected() mark.
class Language : public Object, public Attributes {
 public:
  ObjectPtr clone() const override { return std::make_shared<Language>(); }
  std::string type_name() const override { return "Language"; }
  std::string repr() const override { return "<Language>"; }
  // Any other name yields no attribute, which the renderer treats as undefined (see
  // HostObjectAttributes).
  std::optional<Value> get_attribute(std::string_view name) const override {
    if (name != "get") return std::nullopt;
    return Value(std::make_shared<Callable>("get", [](const List& keys, const Dict&) -> Value {
      // The message quotes the last argument, so text.get("nope") raises KeyError with the message
      // 'nope' before the location is added.
      throw _expected_error(KeyError("'" + keys.back().as_str() + "'"));
    }));
  }
};

TEST(JinjaErrors, NameTheTemplateAndLineWhereTheyHappen) {
  // Each entry feeds one error path: an undefined name two levels down an include, a parse error
  // reached directly and through an include, a division by zero in a macro defined in one template
  // and called from another, and a host KeyError.
  Environment env(Loader({
      {"main.jinja2", "line one\n{% include \"inner.jinja2\" %}\n"},
      {"inner.jinja2", "a\nb\n{{ missing.attr }}\n"},
      {"bad.jinja2", "x\n{% if %}\n"},
      {"uses_bad.jinja2", "{% include 'bad.jinja2' %}"},
      {"host.jinja2", "\n\n{{ text.get(\"nope\") }}"},
      {"m.jinja2", "{% macro boom() %}\nx{{ 1 // 0 }}{% endmacro %}{% include \"u.jinja2\" %}"},
      {"u.jinja2", "y\n{{ boom() }}"},
  }));
  expect_error<UndefinedError>([&] { env.render("main.jinja2"); },
                               "'missing' is undefined (template \"inner.jinja2\", line 3)");
  // Whether bad.jinja2 is rendered itself or only reached through the include in uses_bad.jinja2,
  // the syntax error carries bad.jinja2's own name and line.
  for (const char* name : {"bad.jinja2", "uses_bad.jinja2"}) {
    expect_error<TemplateSyntaxError>([&] { env.render(name); },
                                      "Expected an expression, got 'end of statement block' (template \"bad.jinja2\", line 2)");
  }
  expect_error<ZeroDivisionError>([&] { env.render("m.jinja2"); },
                                  "integer division or modulo by zero (template \"m.jinja2\", line 2)");
  // A host error keeps its kind and its mark, and gains the location once.
  const KeyError e = expect_error<KeyError>([&] { env.render("host.jinja2", {{"text", std::make_shared<Language>()}}); },
                                            "'nope' (template \"host.jinja2\", line 3)");
  // Adding the location suffix keeps the error's expected() mark that the host set.
  EXPECT_TRUE(e.expected());
  // A missing top-level template raises TemplateNotFound whose message is only the name, with no
  // location suffix.
  expect_error<TemplateNotFound>([&] { env.render("absent.jinja2"); }, "absent.jinja2");
}

TEST(JinjaEnvironment, HostFiltersAndGlobals) {
  // The same Environment fails before add_filter and succeeds after it, so filters are looked up
  // when a template is rendered, not when the Environment is built.
  Environment env(Loader({{"t", "{{ \"a*b\"|rst_escape }}|{{ 3|rst_escape }}|{{ version }}"}}));
  expect_error<TemplateAssertionError>([&] { env.render("t"); },
                                       "No filter named 'rst_escape'. (template \"t\", line 1)");
  // str() turns any input into text first, so 3 becomes "3", and a backslash goes before each '*':
  // a*b becomes a\*b.
  env.add_filter("rst_escape", [](const Value& v, const List&, const Dict&) {
    std::string out;
    for (char c : str(v)) {
      if (c == '*') out += '\\';
      out += c;
    }
    return Value(out);
  });
  env.add_global("version", "0.2.1");
  EXPECT_EQ(env.render("t"), "a\\*b|3|0.2.1");
  // Render variables shadow globals.
  EXPECT_EQ(env.render("t", {{"version", "local"}}), "a\\*b|3|local");
  env.add_filter("fail", [](const Value&, const List&, const Dict&) -> Value { throw ValueError("bad value"); });
  expect_error<ValueError>([&] { env.render_string("\n{{ 1|fail }}", {}, "f"); },
                           "bad value (template \"f\", line 2)");
}

// A missing host attribute follows the undefined rules: lenient rendering prints nothing and `is
// defined` gives False, while strict_undefined raises UndefinedError naming the type as 'Language
// object'.
TEST(JinjaEnvironment, HostObjectAttributes) {
  Environment lenient;
  Environment strict(Loader{}, Options{.strict_undefined = true});
  const Dict context{{"text", std::make_shared<Language>()}};
  EXPECT_EQ(lenient.render_string("[{{ text.nothing }}]{{ text.nothing is defined }}", context), "[]False");
  expect_error<UndefinedError>([&] { strict.render_string("{{ text.nothing }}", context); },
                               "'Language object' has no attribute 'nothing' (template \"<template>\", line 1)");
}

// Snippets looked up by key path, as the report's language object serves them.
class Snippets : public Object, public Attributes {
 public:
  explicit Snippets(Dict tree) : tree_(std::move(tree)) {}
  ObjectPtr clone() const override { return std::make_shared<Snippets>(tree_); }
  std::string type_name() const override { return "Snippets"; }
  std::string repr() const override { return "<Snippets>"; }
  // get walks the tree by its positional arguments in order, each one a key into the current dict:
  // get("main_headings", "fairness") reads tree_["main_headings"]["fairness"]. With no arguments
  // it returns the whole tree.
  std::optional<Value> get_attribute(std::string_view name) const override {
    if (name != "get") return std::nullopt;
    // The copy lets the lambda capture the tree by value, so the returned Callable does not refer
    // back to this object.
    const Dict tree = tree_;
    return Value(std::make_shared<Callable>("get", [tree](const List& keys, const Dict&) {
      Value node(tree);
      for (const Value& key : keys) node = node.as_dict().at(key.as_str());
      return node;
    }));
  }

 private:
  Dict tree_;
};

// The shape of the report's frame and overview: aspect switches from nested mappings
// (an attribute of none is undefined, hence false), a loop over items() with snippets,
// printf formatting, an underline macro, a namespace counter and whitespace markers.
TEST(JinjaInclude, ReportLikeTemplatesRenderAsJinjaDoes) {
  // Filters bind tighter than *, so `level_char * caption|length` repeats the character once per
  // character of the caption, like the parenthesized form in the first test. performance_result is
  // none, so its .active is undefined and therefore false, and only the data and uncertainty annex
  // lines appear.
  Environment env(Loader({
      {"template.rst.jinja2", "{%- macro underbrace(caption, level_char) -%}\012{{ level_char * caption|length }}\012{%- endmacro -%}\012{%- set ns = namespace(main_chap_counter=1, annex_chap_counter=1) -%}\012{%- set ns_tasks = namespace(data_evaluation=result.data_evaluation.active, performance=performance_result.active, uncertainty=result.uncertainty.active) -%}\012{% include \"overview.rst.jinja2\" %}\012.. raw:: pdf\012\012  PageBreak oneColumn\012\012{% if ns_tasks.data_evaluation %}data annex{% endif %}\012{% if ns_tasks.performance %}performance annex{% endif %}\012{% if ns_tasks.uncertainty -%}\012uncertainty annex\012{%- endif %}\012"},
      {"overview.rst.jinja2", "{% for key, entry in result.items() %}\012{% set heading = ns.main_chap_counter ~ \". \" ~ text.get(\"main_headings\", entry.short_title) %}\012{{ heading }}\012{{ underbrace(heading, \"=\") }}\012\012{% if entry.active %}\012{{ text.get(\"main_headings\", entry.short_title) }} {{ text.get(\"main_chap_text\", \"evaluation_rating\") }} **{{ \"%.2f\"|format(entry.rating_score) }}** ({{ rating_enums[entry.short_title] }})\012\012{{ entry.rating_reasons }}\012\012.. image:: {{ tmpdir }}/{{ fsencode(\"rating_\" ~ entry.short_title ~ \"_fig\") }}.png\012   :width: 75%\012{% else %}\012{{ text.get(\"main_chap_text\", \"not_examined\") }}\012{% endif %}\012{% set ns.main_chap_counter = ns.main_chap_counter + 1 %}\012{% endfor %}\012"},
  }));
  const Dict snippets{
      {"main_headings", Value::dict({{"data_evaluation", "Datensatz"}, {"fairness", "Fairness"}, {"uncertainty", "Unsicherheit"}})},
      {"main_chap_text", Value::dict({{"evaluation_rating", "erreicht"}, {"not_examined", "Nicht untersucht."}})},
      {"figure", "Abbildung"}};
  const Dict context{
      {"text", std::make_shared<Snippets>(snippets)},
      {"fsencode", std::make_shared<Callable>("fsencode", [](const List& args, const Dict&) {
         std::string key = args.at(0).as_str();
         for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
         return Value(key);
       })},
      {"tmpdir", "/tmp/img"},
      {"result", Value::dict({
           {"data_evaluation", Value::dict({{"short_title", "data_evaluation"}, {"active", true}, {"rating_score", 0.875},
                                            {"rating_reasons", "Mehr Daten.\n\nBessere Daten."}})},
           {"fairness", Value::dict({{"short_title", "fairness"}, {"active", false}})},
           {"uncertainty", Value::dict({{"short_title", "uncertainty"}, {"active", true}, {"rating_score", 0.125},
                                        {"rating_reasons", ""}})},
       })},
      {"performance_result", Value()},
      {"rating_enums", Value::dict({{"data_evaluation", "GOOD"}, {"uncertainty", "BAD"}})},
  };
  // "%.2f" rounds the exact halves 0.875 and 0.125 to even, giving 0.88 and 0.12.
  EXPECT_EQ(env.render("template.rst.jinja2", context),
            "\012\0121. Datensatz\012============\012\012\012Datensatz erreicht **0.88** (GOOD)\012\012Mehr Daten.\012\012Bessere Daten.\012\012.. image:: /tmp/img/RATING_DATA_EVALUATION_FIG.png\012   :width: 75%\012\012\012\012\0122. Fairness\012===========\012\012\012Nicht untersucht.\012\012\012\012\0123. Unsicherheit\012===============\012\012\012Unsicherheit erreicht **0.12** (BAD)\012\012\012\012.. image:: /tmp/img/RATING_UNCERTAINTY_FIG.png\012   :width: 75%\012\012\012\012.. raw:: pdf\012\012  PageBreak oneColumn\012\012data annex\012\012uncertainty annex");
}

}  // namespace
}  // namespace kalvorcore::jinja
